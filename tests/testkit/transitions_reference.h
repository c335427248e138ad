// Reference helpers of the transitions family: tag lists as the host received them, renders of an
// effect object over small fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testkit.h"

namespace transitions_reference {

struct Tag {
  uint32_t tag;
  double value;  // 32-bit values as numbers too
};

inline void ExpectControl(Operator* op, size_t index, const char* label, uint32_t id, uint32_t dataType,
                          std::vector<Tag> expected) {
  ASSERT_LT(index, op->inputs.size());
  const Input* in = op->inputs[index].get();
  EXPECT_EQ(in->name, label) << index;
  EXPECT_EQ(in->id, id) << label;
  EXPECT_EQ(in->dataType, dataType) << label;
  ASSERT_EQ(in->tags.items.size(), expected.size()) << label;
  for (size_t i = 0; i < expected.size(); ++i) {
    const TagItem& t = in->tags.items[i];
    EXPECT_EQ(t.tag, expected[i].tag) << label << " tag " << i;
    const double got = TagClass(t.tag) == 2 ? t.number : static_cast<double>(t.word);
    EXPECT_EQ(got, expected[i].value) << label << " tag " << i;
  }
}

inline double AsDouble(float f) { return static_cast<double>(f); }
inline double Address(const Input* in) { return static_cast<double>(reinterpret_cast<uintptr_t>(in)); }

using testkit::ExpectRegistration;

// Renders an effect over `in` into `out` at the given quality; returns Render's result.
template <class E>
int32_t RenderInto(E& e, testkit::Pixels& in, testkit::Pixels& out, int quality) {
  ImageView vi = in.view(), vo = out.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &vo;
  e.quality = quality;
  e.SetImages(&info);
  return e.Render();
}

inline testkit::Pixels Noise(int w, int h, uint32_t seed) {
  testkit::Pixels p(w, h);
  auto img = testkit::NoiseImage(w, h, seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = img->Row(y)[x];
  return p;
}

inline testkit::Pixels FromImage(const Image& img) {
  testkit::Pixels p(img.width, img.height);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) p.at(x, y) = img.Row(y)[x];
  return p;
}

inline bool AllZero(const Image& img) {
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.Row(y)[x] != 0) return false;
  return true;
}

}  // namespace transitions_reference

namespace transitions_reference {

// An opaque noise picture (file round trips keep it exactly).
inline std::unique_ptr<Image> OpaqueNoise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img->Row(y)[x] |= 0xFF000000u;
  return img;
}

// Renders frames 0 to `last` of a deliverable through the vorn command line, with the
// input written to a file first; returns the frames read back (empty on failure).
inline std::vector<std::unique_ptr<Image>> RenderSequence(const std::string& deliverable, const Image& input,
                                                          const std::string& options, int last) {
  const std::string dir = testkit::TempDir(deliverable + "-sequence");
  testkit::WritePng(dir + "/in.png", input);
  const auto r = testkit::RunVorn("render " + deliverable + " -q -i " + dir + "/in.png -o " + dir +
                                  "/out.%04d.png --frames 0-" + std::to_string(last) + " " + options);
  std::vector<std::unique_ptr<Image>> frames;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return frames;
  for (int f = 0; f <= last; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/out.%04d.png", f);
    frames.push_back(testkit::ReadPng(dir + name));
  }
  return frames;
}

}  // namespace transitions_reference
