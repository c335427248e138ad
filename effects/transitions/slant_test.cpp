// Slant on hand-worked fixtures, the silhouette, a height of 0, bad values and the host.
#include <gtest/gtest.h>

#include <limits>

#include "pixel_toolkit.h"
#include "slant.h"
#include "transitions_reference.h"
#include "vorn_tags.h"

using namespace slant;

namespace {

using testkit::Pixels;

SlantParams Params(float amount, float height, float floorOffset, int32_t matte = 0) {
  return SlantParams{amount, height, floorOffset, matte, 255, 0, 0};
}

Pixels RenderEffect(const SlantParams& p, Pixels& in, int w, int h, int quality, int32_t expect = 1,
                    ARGB fill = 0x5A5A5A5A) {
  Pixels out(w, h, fill);
  SlantEffect e;
  e.SetParams(&p);
  EXPECT_EQ(transitions_reference::RenderInto(e, in, out, quality), expect);
  return out;
}

// Output rows as lists of input columns (-1 for transparent), for a picture of row r.
std::vector<ARGB> RowOf(Pixels& in, int r, std::vector<int> cols) {
  std::vector<ARGB> out;
  for (int c : cols) out.push_back(c < 0 || r < 0 ? 0u : in.at(c, r));
  return out;
}

std::vector<ARGB> OutRow(Pixels& out, int y) {
  return std::vector<ARGB>(out.data.begin() + y * out.width, out.data.begin() + (y + 1) * out.width);
}

// The steps written out with the frame's sampler through its function pointer (the
// silhouette shortcut aside).
Pixels Reference(const SlantParams& p, Pixels& in, int W, int H, int quality) {
  Pixels out(W, H);
  ImageView vi = in.view();
  const ARGB M = 0xFF000000u | ((p.matteRed & 0xFF) << 16) | ((p.matteGreen & 0xFF) << 8) | (p.matteBlue & 0xFF);
  const float aW = static_cast<float>(p.amount * static_cast<double>(static_cast<float>(W)));
  const float L = static_cast<float>(p.floorOffset * static_cast<double>(static_cast<float>(H)));
  const float m = static_cast<float>(1.0 / (static_cast<double>(p.height) * H)), g = static_cast<float>(1.0 / p.height);
  const Sampler sample = SelectSampler(quality != 2, 1);
  float r = 0 - L;
  for (int i = 0; i < H; ++i, r = r + 1.0f) {
    const double t = L + static_cast<double>(r) * g;
    const float u = static_cast<float>(t);
    if (t < -1 || u > H) continue;
    float v = static_cast<float>(static_cast<double>(r) * aW * m);
    int j = 0;
    while (v < -1) v = v + 1.0f, ++j;
    while (j < W) {
      const ARGB s = sample(&vi, u, v);
      out.at(j, i) = p.useMatteColor ? ((M & 0xFFFFFF) | (s & 0xFF000000u)) : s;
      if (v > W) break;
      v = v + 1.0f;
      ++j;
    }
  }
  return out;
}

}  // namespace

TEST(Slant, EveryPixelMatchesTheStepsWrittenOut) {
  Pixels in = transitions_reference::Noise(29, 17, 4);
  const SlantParams cases[] = {
      Params(0.5f, 0.8f, 0.5f),  Params(-1.3f, 1.7f, 1),    Params(0.3f, -0.6f, 0.2f, 1), Params(2, 0.1f, -2),
      Params(-2, -2, 2),         Params(0.01f, 1, 0.75f),   Params(1, 1, 1, 1),           Params(0.77f, 0.33f, 0.9f),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      Pixels ref = Reference(p, in, in.width, in.height, quality);
      Pixels got = RenderEffect(p, in, in.width, in.height, quality);
      for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
          ASSERT_EQ(got.at(x, y), ref.at(x, y)) << p.amount << " " << p.height << " " << p.floorOffset << " q"
                                                << quality << " at " << x << "," << y;
    }
}

TEST(Slant, DefaultsAndIdentity) {
  SlantEffect e;
  EXPECT_STREQ(e.GetName(), "SlantEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 28);
  const SlantParams& p = e.params;
  EXPECT_EQ(p.amount, 0.0f);
  EXPECT_EQ(p.height, 1.0f);
  EXPECT_EQ(p.floorOffset, 1.0f);
  EXPECT_EQ(p.useMatteColor, 0);
  EXPECT_EQ(p.matteRed, 255);
  EXPECT_EQ(p.matteGreen, 0);
  EXPECT_EQ(p.matteBlue, 0);
  Pixels in = transitions_reference::Noise(10, 7, 3);
  for (float floorOffset : {1.0f, 0.5f, 0.3f, -1.5f})
    for (int quality : {0, 2}) EXPECT_EQ(RenderEffect(Params(0, 1, floorOffset), in, 10, 7, quality).data, in.data);
}

TEST(Slant, ShearAndFlipWorkedOut) {
  Pixels in = transitions_reference::Noise(4, 4, 7);
  for (int quality : {0, 2}) {
    // Floor at the bottom edge (L = 4), amount 1: row i is shifted right by 4 - i columns,
    // so the top row's content leaves the picture.
    Pixels sheared = RenderEffect(Params(1, 1, 1), in, 4, 4, quality);
    EXPECT_EQ(OutRow(sheared, 0), RowOf(in, 0, {-1, -1, -1, -1}));
    EXPECT_EQ(OutRow(sheared, 1), RowOf(in, 1, {-1, -1, -1, 0}));
    EXPECT_EQ(OutRow(sheared, 2), RowOf(in, 2, {-1, -1, 0, 1}));
    EXPECT_EQ(OutRow(sheared, 3), RowOf(in, 3, {-1, 0, 1, 2}));
    // Height -1 about the middle (L = 2): row i shows input row 4 - i; row 0 falls below it.
    Pixels flipped = RenderEffect(Params(0, -1, 0.5f), in, 4, 4, quality);
    EXPECT_EQ(OutRow(flipped, 0), RowOf(in, -1, {0, 1, 2, 3}));
    EXPECT_EQ(OutRow(flipped, 1), RowOf(in, 3, {0, 1, 2, 3}));
    EXPECT_EQ(OutRow(flipped, 2), RowOf(in, 2, {0, 1, 2, 3}));
    EXPECT_EQ(OutRow(flipped, 3), RowOf(in, 1, {0, 1, 2, 3}));
    // Height 2 about the bottom edge: row i shows input row 4 + (i - 4) / 2.
    Pixels tall = RenderEffect(Params(0, 2, 1), in, 4, 4, 0);
    EXPECT_EQ(OutRow(tall, 0), RowOf(in, 2, {0, 1, 2, 3}));
    EXPECT_EQ(OutRow(tall, 1), RowOf(in, 2, {0, 1, 2, 3}));  // row 2.5, nearest
    EXPECT_EQ(OutRow(tall, 3), RowOf(in, 3, {0, 1, 2, 3}));
  }
}

TEST(Slant, HeightZeroClearsTheOutput) {
  Pixels in = transitions_reference::Noise(5, 5, 1);
  for (int matte : {0, 1}) {
    Pixels out = RenderEffect(Params(0.5f, 0, 0.5f, matte), in, 5, 5, 2, 0);
    EXPECT_EQ(out.data, std::vector<ARGB>(25, 0u));
  }
  // Missing views: nothing written.
  SlantEffect e;
  Pixels out(3, 3, 0x12345678);
  ImageView vo = out.view();
  FrameInfo info{};
  info.output = &vo;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
  EXPECT_EQ(out.data[4], 0x12345678u);
}

TEST(Slant, SilhouetteShortcutMatchesTheGeneralPath) {
  // Matte on with the other controls at their defaults: pure red with the input's alpha.
  Pixels in = transitions_reference::Noise(9, 6, 11);
  Pixels shortcut = RenderEffect(Params(0, 1, 1, 1), in, 9, 6, 2);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(shortcut.at(x, y), (in.at(x, y) & 0xFF000000u) | 0xFF0000u) << x << "," << y;
  // A shear too small to move a pixel takes the general path and draws the same picture.
  for (int quality : {0, 2}) EXPECT_EQ(RenderEffect(Params(1e-9f, 1, 1, 1), in, 9, 6, quality).data, shortcut.data);
  // Matte components are reduced to their low bytes; a smaller input leaves plain matte.
  SlantParams p = Params(0, 1, 1, 1);
  p.matteRed = 0x112;
  p.matteGreen = -1;
  p.matteBlue = 0x34;
  EXPECT_EQ(SlantMatte(p), 0xFF12FF34u);
  Pixels big = RenderEffect(p, in, 12, 8, 0);
  EXPECT_EQ(big.at(2, 3), (in.at(2, 3) & 0xFF000000u) | 0x12FF34u);
  EXPECT_EQ(big.at(11, 7), 0xFF12FF34u);
  EXPECT_EQ(big.at(10, 1), 0xFF12FF34u);
}

TEST(Slant, BadValuesEndEveryRow) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Pixels in = transitions_reference::Noise(9, 7, 2);
  // A shear so strong that adding 1 to the column no longer moves it must still end the row.
  const SlantParams cases[] = {
      Params(-1e30f, 1, 1),  Params(1e30f, 1, 0), Params(-inf, 1, 1),   Params(nan, 1, 1), Params(1, nan, 1),
      Params(1, inf, 1),     Params(1, 1e-45f, 1), Params(1, -1e-45f, 0.5f), Params(1, 1, nan), Params(-2, -2, inf),
      Params(-inf, 1, 1, 1), Params(2, 1e-30f, -2, 1),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      Pixels a = RenderEffect(p, in, 9, 7, quality, 1, 0x11111111);
      Pixels b = RenderEffect(p, in, 9, 7, quality, 1, 0x22222222);
      EXPECT_EQ(a.data, b.data) << p.amount << " " << p.height << " " << p.floorOffset;
    }
  Pixels sheared = RenderEffect(Params(-1e30f, 1, 1), in, 9, 7, 2);
  EXPECT_EQ(sheared.data, std::vector<ARGB>(63, 0u));
  // No pixels to draw: no division by height times 0.
  SlantEffect e;
  ImageView empty{}, vi = in.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &empty;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 1);
}

TEST(Slant, EndToEndThroughTheHost) {
  transitions_reference::ExpectRegistration("slant", 0x80054C53u, "Slant", "Slant Transition", "Slant");
  auto op = testkit::NewOperator("slant");
  ASSERT_EQ(op->inputs.size(), 8u);
  using transitions_reference::Tag;
  transitions_reference::ExpectControl(op.get(), 1, "Amount", 0x746E6DC1, kTypeNumber,
                          {{kTagControlKind, kControlSlider}, {kTagMin, -2}, {kTagMax, 2}, {kTagDefault, 0}});
  transitions_reference::ExpectControl(op.get(), 2, "Height", 0x326E6DC1, kTypeNumber,
                          {{kTagControlKind, kControlSlider}, {kTagMin, -2}, {kTagMax, 2}, {kTagDefault, 1}});
  transitions_reference::ExpectControl(op.get(), 3, "Floor Offset", 0x664F6CC6, kTypeNumber,
                          {{kTagControlKind, kControlSlider}, {kTagMin, -2}, {kTagMax, 2}, {kTagDefault, 1}});
  transitions_reference::ExpectControl(op.get(), 4, "Use Matte Color", 0x706172D7, kTypeNumber,
                          {{kTagControlKind, kControlCheckBox}, {kTagDefault, 0}, {kTagCheckBoxGroup, 1}});
  const char* names[3] = {"Red", "Green", "Blue"};
  for (uint32_t i = 0; i < 3; ++i) {
    const Input* in = op->inputs[5 + i].get();
    EXPECT_EQ(in->name, names[i]);
    EXPECT_EQ(in->id, 0x726C6FC3u + i);
    ASSERT_EQ(in->tags.items.size(), 7u);
    EXPECT_EQ(in->tags.items[0].tag, kTagGroupLabel);
    EXPECT_STREQ(reinterpret_cast<const char*>(in->tags.items[0].word), "Matte Color");
    const std::vector<Tag> rest = {{kTagControlKind, kControlColor}, {kTagColorFirstId, 0x726C6FC3}, {kTagColorComponent, double(i)},
                                   {kTagMin, 0},          {kTagMax, 1},          {kTagDefault, i == 0 ? 1.0 : 0.0}};
    for (size_t k = 0; k < rest.size(); ++k) {
      const TagItem& t = in->tags.items[k + 1];
      EXPECT_EQ(t.tag, rest[k].tag);
      EXPECT_EQ(TagClass(t.tag) == 2 ? t.number : static_cast<double>(t.word), rest[k].value) << names[i] << k;
    }
  }

  // Height keyed from 1 at frame 0 to -1 at frame 10 about the middle of a 6x6 picture: the
  // picture in place, then squashed to nothing at frame 5, then upside down.
  Pixels in = transitions_reference::Noise(6, 6, 21);
  auto img = testkit::MakeImage(6, 6, [&](int x, int y) { return in.at(x, y); });
  testkit::SetControl(op.get(), "Floor Offset", 0.5);
  Input* height = testkit::FindControl(op.get(), "Height");
  height->values[0].SetKey(0, 1);
  height->values[0].SetKey(10, -1);
  for (bool fast : {false, true}) {
    auto first = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(first);
    EXPECT_TRUE(testkit::SameImage(*first, *img));
    auto middle = vornhost::Render(op.get(), 5, fast, img.get());
    ASSERT_TRUE(middle);
    EXPECT_TRUE(transitions_reference::AllZero(*middle));
    auto last = vornhost::Render(op.get(), 10, fast, img.get());
    ASSERT_TRUE(last);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(last->Row(y)[x], y == 0 ? 0u : in.at(x, 6 - y)) << x << "," << y;
  }
  // The silhouette through the host: matte colour (0, 1, 0) with the input's alpha.
  testkit::SetControl(op.get(), "Use Matte Color", 1);
  testkit::SetControl(op.get(), "Red", 0);
  testkit::SetControl(op.get(), "Green", 1);
  auto sil = vornhost::Render(op.get(), 0, false, img.get());
  ASSERT_TRUE(sil);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(sil->Row(y)[x], (in.at(x, y) & 0xFF000000u) | 0x00FF00u);
}

TEST(Slant, KeyedSequenceThroughVorn) {
  auto img = transitions_reference::OpaqueNoise(6, 6, 17);
  auto frames = transitions_reference::RenderSequence("slant", *img,
                                         "--set \"Floor Offset=0.5\" --key \"Height@0=1\" --key \"Height@4=-1\"", 4);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(testkit::SameImage(*frames[0], *img));  // in place
  EXPECT_TRUE(transitions_reference::AllZero(*frames[2]));         // height 0: cleared
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(frames[4]->Row(y)[x], y == 0 ? 0u : img->Row(6 - y)[x]) << x << "," << y;
}
