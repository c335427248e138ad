// Test helpers of the break-up family: a control's exact host tag list, and small views.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"

namespace breakup_testing {

// One expected tag: a number (top bits 2), a word, a string, or the input with a label.
struct Tag {
  // The helpers below fill these fields by position, so their order matters. Only one payload is
  // compared: ExpectControls takes inputLabel first, then text, and otherwise lets the tag's class
  // choose between number and word.
  uint32_t tag;
  double number = 0;
  uint32_t word = 0;
  const char* text = nullptr;
  // Label of another control on the same operator; the expected tag value is that input's address,
  // known only at run time.
  const char* inputLabel = nullptr;
};
inline Tag Num(uint32_t tag, double v) { return {tag, v}; }
inline Tag Word(uint32_t tag, uint32_t w) { return {tag, 0, w}; }
inline Tag Text(uint32_t tag, const char* s) { return {tag, 0, 0, s}; }
inline Tag InputOf(uint32_t tag, const char* label) { return {tag, 0, 0, nullptr, label}; }

// One expected input. The tags are compared by position, so they must be listed in the order the
// plug-in adds them.
struct Control {
  const char* label;
  uint32_t dataType;
  uint32_t id;
  std::vector<Tag> tags;
};

// Kind tags of the control kinds.
constexpr uint32_t kSlider = 0x43696C53, kScrubber = 0x43726353, kAngle = 0x43676E41, kPoint = 0x4366664F,
                   kCrosshair = 0x43724858, kCombo = 0x436D6F43, kCheckBox = 0x43426843;

// A slider states its range under 0x20030000 and 0x20030001, a scrubber under 0x20030002 and
// 0x20030003, so the two lists are not interchangeable.
inline std::vector<Tag> SliderTags(float min, float max, float def) {
  return {Word(0x10030006, kSlider), Num(0x20030000, min), Num(0x20030001, max), Num(0x20030004, def)};
}
inline std::vector<Tag> ScrubberTags(float min, float max, float def) {
  std::vector<Tag> t = {Word(0x10030006, kScrubber), Num(0x20030002, min), Num(0x20030003, max),
                        Num(0x20030004, def)};
  // A minimum of exactly 0 adds a fifth tag at the end: ScrubberTags(0, 2, 0) has five tags,
  // ScrubberTags(-1, 1, 0) four.
  if (min == 0) t.push_back(Num(0x20030000, 0.0));
  return t;
}
// A dial is a scrubber with a second kind word, a fixed range of -360 to 360 and its default in
// degrees. Pass null for centreLabel when the dial is tied to no point control; the list then ends
// after the range.
inline std::vector<Tag> DialTags(double defDegrees, const char* centreLabel) {
  std::vector<Tag> t = {Word(0x10030006, kScrubber), Word(0x10030007, kAngle), Num(0x20030004, defDegrees),
                        Num(0x20030002, -360.0), Num(0x20030003, 360.0)};
  if (centreLabel) t.push_back(InputOf(0x10058000, centreLabel));
  return t;
}
// The range of -2 to 2 is shared by both axes, while each axis has its own default tag.
inline std::vector<Tag> PointTags(float x, float y) {
  return {Word(0x10030006, kPoint), Word(0x10030007, kCrosshair), Num(0x20030000, -2.0), Num(0x20030001, 2.0),
          Num(0x20030005, x), Num(0x20030006, y)};
}
inline std::vector<Tag> CheckBoxTags(int def, int group) {
  return {Word(0x10030006, kCheckBox), Num(0x20030004, def), Word(0x10040006, static_cast<uint32_t>(group))};
}
// Each item gets its own tag with the same code, so only position tells them apart. Twelve items
// make 14 tags: the kind, the items and the default. The default is compared as given, with no
// shift between 0-based and 1-based.
inline std::vector<Tag> ComboTags(const std::vector<const char*>& items, int defaultIndex) {
  std::vector<Tag> t = {Word(0x10030006, kCombo)};
  for (const char* s : items) t.push_back(Text(0x18050000, s));
  t.push_back(Num(0x20030004, defaultIndex));
  return t;
}

// The operator's inputs after "Main Input" are exactly `controls`, in creation order.
inline void ExpectControls(Operator* op, const std::vector<Control>& controls) {
  // Stops here on a wrong count, because the loop below indexes inputs[k + 1] for every expected
  // control.
  ASSERT_EQ(op->inputs.size(), controls.size() + 1);
  EXPECT_EQ(op->inputs[0]->name, "Main Input");
  EXPECT_EQ(op->inputs[0]->id, 0x01706EC9u);
  for (size_t k = 0; k < controls.size(); ++k) {
    const Input& in = *op->inputs[k + 1];
    const Control& c = controls[k];
    // Adds the control's label to each failure message below, which otherwise shows only a tag
    // index.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(in.name, c.label);
    EXPECT_EQ(in.dataType, c.dataType);
    EXPECT_EQ(in.id, c.id);
    // Also fatal, since the tags are read in pairs by index; controls after this one are then not
    // compared.
    ASSERT_EQ(in.tags.items.size(), c.tags.size());
    for (size_t t = 0; t < c.tags.size(); ++t) {
      const TagItem& got = in.tags.items[t];
      const Tag& want = c.tags[t];
      EXPECT_EQ(got.tag, want.tag) << "tag " << t;
      if (want.inputLabel) {
        // The lookup goes through the same operator, as the tag holds a pointer to that operator's
        // own input and not a label or an id.
        const Input* target = testkit::FindControl(op, want.inputLabel);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(got.word, reinterpret_cast<uintptr_t>(target)) << "tag " << t;
      } else if (want.text) {
        // The word is about to be read as a string pointer, so null has to stop the check first.
        ASSERT_NE(got.word, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(got.word), want.text) << "tag " << t;
      } else if (TagClass(want.tag) == 2) {
        // Class 2 tags carry their value in `number`; the remaining ones are compared through
        // `word`.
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
  // Copies by row through Row(y), so the result is top-down however the image stores its rows.
  for (int y = 0; y < img.height; ++y) std::memcpy(&p.at(0, y), img.Row(y), static_cast<size_t>(img.width) * 4);
  return p;
}

// Renders `e` from `in` into a fresh output of the same size (filled with junk first, so
// that every pixel the effect leaves alone shows).
inline testkit::Pixels RenderEffect(CEffect& e, testkit::Pixels& in, int quality, int* result = nullptr,
                                    ARGB junk = 0x5A5A5A5A) {
  testkit::Pixels out(in.width, in.height, junk);
  // The views point into `in` and `out`, so both buffers must stay alive and unmoved until
  // EndRender has run.
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  // Must be set before SetupAndRender, which is the call that renders with it.
  e.quality = quality;
  const int r = e.SetupAndRender(&info, nullptr);
  if (result) *result = r;
  // Runs whatever SetupAndRender returned, so a test that expects a failure still closes the
  // render.
  e.EndRender();
  return out;
}

}  // namespace breakup_testing
