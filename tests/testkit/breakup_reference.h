// Reference helpers of the break-up family: a control's exact host tag list, and small views.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"
#include "vorn_tags.h"

namespace breakup_reference {

// One expected tag: a number (top bits 2), a word, a string, or the input with a label.
struct Tag {
  // Positional braces in the helpers below fill these fields, so their order matters.
  // ExpectControls compares just one value per tag: the input when inputLabel is set, else the
  // string when text is set, else the number for class 2 tags, else the word.
  uint32_t tag;
  double number = 0;
  uint32_t word = 0;
  const char* text = nullptr;
  const char* inputLabel = nullptr;
};
inline Tag Num(uint32_t tag, double v) { return {tag, v}; }
inline Tag Word(uint32_t tag, uint32_t w) { return {tag, 0, w}; }
inline Tag Text(uint32_t tag, const char* s) { return {tag, 0, 0, s}; }
inline Tag InputOf(uint32_t tag, const char* label) { return {tag, 0, 0, nullptr, label}; }

struct Control {
  const char* label;
  uint32_t dataType;
  uint32_t id;
  std::vector<Tag> tags;
};

// The floats widen to double and are compared exactly, so a default of 0.1f expects the float's
// value, not the double 0.1.
inline std::vector<Tag> SliderTags(float min, float max, float def) {
  return {Word(kTagControlKind, kControlSlider), Num(kTagMin, min), Num(kTagMax, max), Num(kTagDefault, def)};
}
inline std::vector<Tag> ScrubberTags(float min, float max, float def) {
  std::vector<Tag> t = {Word(kTagControlKind, kControlScrubber), Num(kTagSoftMin, min), Num(kTagSoftMax, max),
                        Num(kTagDefault, def)};
  // The hard minimum comes last, after the default, and only for a range that starts at 0: (0,
  // 100, 50) gives five tags, (-100, 100, 0) gives four.
  if (min == 0) t.push_back(Num(kTagMin, 0.0));
  return t;
}
inline std::vector<Tag> DialTags(double defDegrees, const char* centreLabel) {
  std::vector<Tag> t = {Word(kTagControlKind, kControlScrubber), Word(kTagControlStyle, kStyleAngle), Num(kTagDefault, defDegrees),
                        Num(kTagSoftMin, -360.0), Num(kTagSoftMax, 360.0)};
  // A null label leaves the tag out, so the list has five entries instead of six.
  if (centreLabel) t.push_back(InputOf(kTagAngleCentre, centreLabel));
  return t;
}
inline std::vector<Tag> PointTags(float x, float y) {
  return {Word(kTagControlKind, kControlPoint), Word(kTagControlStyle, kStyleCrosshair), Num(kTagMin, -2.0), Num(kTagMax, 2.0),
          Num(kTagDefaultX, x), Num(kTagDefaultY, y)};
}
// The default comes before the group here, the reverse of overlays_reference::CheckBoxTags; both
// are ints, so swapped arguments still compile.
inline std::vector<Tag> CheckBoxTags(int def, int group) {
  return {Word(kTagControlKind, kControlCheckBox), Num(kTagDefault, def),
          Word(kTagCheckBoxGroup, static_cast<uint32_t>(group))};
}
// The index is expected as given, while the overlay family's ComboTags subtracts 1 from its item
// number. Text keeps only the pointers, so the item strings must outlive the list.
inline std::vector<Tag> ComboTags(const std::vector<const char*>& items, int defaultIndex) {
  std::vector<Tag> t = {Word(kTagControlKind, kControlCombo)};
  for (const char* s : items) t.push_back(Text(kTagComboItem, s));
  t.push_back(Num(kTagDefault, defaultIndex));
  return t;
}

// The operator's inputs after "Main Input" are exactly `controls`, in creation order.
inline void ExpectControls(Operator* op, const std::vector<Control>& controls) {
  // A wrong count returns from this function at once, which keeps inputs[k + 1] below in range;
  // the calling test carries on.
  ASSERT_EQ(op->inputs.size(), controls.size() + 1);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  EXPECT_EQ(op->inputs[0]->id, 0x01706EC9u);
  for (size_t k = 0; k < controls.size(); ++k) {
    const Input& in = *op->inputs[k + 1];
    const Control& c = controls[k];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(in.name, c.label);
    EXPECT_EQ(in.dataType, c.dataType);
    EXPECT_EQ(in.id, c.id);
    ASSERT_EQ(in.tags.items.size(), c.tags.size());
    for (size_t t = 0; t < c.tags.size(); ++t) {
      const TagItem& got = in.tags.items[t];
      const Tag& want = c.tags[t];
      // A wrong tag does not stop the loop, and the value below is still read by the kind of the
      // expected tag, not the received one.
      EXPECT_EQ(got.tag, want.tag) << "tag " << t;
      if (want.inputLabel) {
        // The host holds the linked input as an address, known only once the operator exists, so
        // the expected one is looked up by label here.
        const Input* target = testkit::FindControl(op, want.inputLabel);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(got.word, reinterpret_cast<uintptr_t>(target)) << "tag " << t;
      } else if (want.text) {
        ASSERT_NE(got.word, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(got.word), want.text) << "tag " << t;
      } else if (TagClass(want.tag) == 2) {
        EXPECT_EQ(got.number, want.number) << "tag " << t;
      } else {
        EXPECT_EQ(got.word, want.word) << "tag " << t;
      }
    }
  }
}

// The registration record's strings and version word.
inline void ExpectRegistration(const std::string& deliverable, const char* id, const char* desc, const char* name,
                               uint32_t version) {
  // LoadPlugin throws when the plug-in cannot be opened, so that case ends the test with an
  // exception instead of a failed expectation.
  Registry* reg = testkit::LoadPlugin(deliverable)->registry();
  EXPECT_EQ(reg->className, "VornInterface");
  EXPECT_EQ(reg->String(kRegId), id);
  EXPECT_EQ(reg->String(kRegDescription), desc);
  EXPECT_EQ(reg->String(kRegName), name);
  EXPECT_EQ(reg->String(kRegCompany), "Kelvora");
  EXPECT_EQ(reg->Version(), version);
}

// A host image as a top-down pixel buffer, and back.
inline testkit::Pixels ToPixels(const Image& img) {
  testkit::Pixels p(img.width, img.height);
  // Rows are copied one at a time because the host image has its own stride, while Pixels packs
  // width * 4 bytes per row without padding.
  for (int y = 0; y < img.height; ++y) std::memcpy(&p.at(0, y), img.Row(y), static_cast<size_t>(img.width) * 4);
  return p;
}

// Renders `e` from `in` into a fresh output of the same size (filled with junk first, so
// that every pixel the effect leaves alone shows).
inline testkit::Pixels RenderEffect(CEffect& e, testkit::Pixels& in, int quality, int* result = nullptr,
                                    ARGB junk = 0x5A5A5A5A) {
  testkit::Pixels out(in.width, in.height, junk);
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  e.quality = quality;
  // The views and info are locals that the effect is given by address, so EndRender is called
  // before they go out of scope.
  const int r = e.SetupAndRender(&info, nullptr);
  if (result) *result = r;
  e.EndRender();
  return out;
}

}  // namespace breakup_reference
