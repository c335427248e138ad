// Reference helpers of the surfaces family: what the page turn, twister and flow motion tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "effect.h"
#include "testkit.h"

namespace surfaces_reference {

// Runs the render call sequence on views at the given quality; returns Render's result.
inline int32_t RenderViews(CEffect& e, ImageView* out, ImageView* in, ImageView* in2 = nullptr, int32_t quality = 2) {
  FrameInfo info{};
  info.output = out;
  info.input = in;
  info.input2 = in2;
  e.quality = quality;
  return e.SetupAndRender(&info, nullptr);
}

// One expected tag: a number (top bits 2), a word (top bits 1), a string or an input pointer.
struct Tag {
  uint32_t tag;
  std::variant<double, uintptr_t, std::string, const Input*> value;
};
inline Tag Num(uint32_t t, double v) { return {t, v}; }
inline Tag Word(uint32_t t, uintptr_t w) { return {t, w}; }
inline Tag Str(uint32_t t, const char* s) { return {t, std::string(s)}; }
inline Tag Ptr(uint32_t t, const Input* in) { return {t, in}; }

struct ExpectedInput {
  std::string label;
  uint32_t dataType;
  uint32_t id;
  std::vector<Tag> tags;
};

// Every input of the operator, in creation order, with its exact tag list.
inline void ExpectInputs(Operator* op, const std::vector<ExpectedInput>& want) {
  ASSERT_EQ(op->inputs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Input& in = *op->inputs[i];
    const ExpectedInput& w = want[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(in.name, w.label);
    EXPECT_EQ(in.dataType, w.dataType);
    EXPECT_EQ(in.id, w.id);
    ASSERT_EQ(in.tags.items.size(), w.tags.size());
    for (size_t k = 0; k < w.tags.size(); ++k) {
      const TagItem& got = in.tags.items[k];
      const Tag& t = w.tags[k];
      EXPECT_EQ(got.tag, t.tag) << "tag " << k;
      if (auto* d = std::get_if<double>(&t.value)) {
        EXPECT_DOUBLE_EQ(got.number, *d) << "tag " << k;
      } else if (auto* u = std::get_if<uintptr_t>(&t.value)) {
        EXPECT_EQ(got.word, *u) << "tag " << k;
      } else if (auto* s = std::get_if<std::string>(&t.value)) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.word)), *s) << "tag " << k;
      } else if (auto* p = std::get_if<const Input*>(&t.value)) {
        EXPECT_EQ(reinterpret_cast<const Input*>(got.word), *p) << "tag " << k;
      }
    }
  }
}

// Every pixel of a view.
inline std::vector<ARGB> ViewPixels(const ImageView& v) {
  std::vector<ARGB> out;
  for (int32_t y = 0; y < v.height; ++y)
    for (int32_t x = 0; x < v.width; ++x) out.push_back(ViewRow(v, y)[x]);
  return out;
}

inline std::vector<ARGB> ImagePixels(const Image& img) {
  std::vector<ARGB> out;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) out.push_back(img.Row(y)[x]);
  return out;
}

// An operator's rendering is driven through the loaded plug-in; the host's image for a view.
inline ImageView ViewOf(Image& img) { return MakeImageView(img.Row(img.height - 1), img.strideBytes, img.width, img.height, 0); }

// A noise picture made fully opaque.
inline std::unique_ptr<Image> OpaqueNoise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->Row(y)[x] |= 0xFF000000u;
  return img;
}

}  // namespace surfaces_reference
