// Scale Wipe on hand-worked fixtures, its cached rotation, bad values and the host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "math_toolkit.h"
#include "pixel_toolkit.h"
#include "scale_wipe.h"
#include "transitions_reference.h"
#include "vorn_tags.h"

using namespace scale_wipe;

namespace {

using testkit::Pixels;

ScalewipeParams Params(float amount, float direction, float cx = 0.5f, float cy = 0.5f) {
  return ScalewipeParams{amount, direction, cx, cy};
}

Pixels RenderEffect(ScalewipeEffect& e, const ScalewipeParams& p, Pixels& in, int w, int h, int quality,
                    ARGB fill = 0x5A5A5A5A) {
  Pixels out(w, h, fill);
  e.SetParams(&p);
  EXPECT_EQ(transitions_reference::RenderInto(e, in, out, quality), 1);
  return out;
}

Pixels RenderEffect(const ScalewipeParams& p, Pixels& in, int w, int h, int quality, ARGB fill = 0x5A5A5A5A) {
  ScalewipeEffect e;
  return RenderEffect(e, p, in, w, h, quality, fill);
}

// Blue codes the column, green the row.
Pixels Grid(int w, int h) {
  Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = PackARGB(255, 0, y * 10, x * 20);
  return p;
}

// Each row one colour.
Pixels Rows(int w, int h) {
  Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = PackARGB(255, y * 20, 255 - y * 20, 7);
  return p;
}

// The input row that output row y shows on the stretched half above the centre of a 9x9
// picture at amount 1: distance d above the line maps to d / (1 + f d), f = 10 / halfDiag.
int StretchedRow(int y) {
  const double d = 4.5 - y, f = 10.0 / (std::sqrt(162.0) * 0.5);
  return static_cast<int>(4.5 - d / (1.0 + f * d));
}

// The steps written out with the frame's sampler through its function pointer.
Pixels Reference(const ScalewipeParams& p, Pixels& in, int w, int h, int quality) {
  Pixels out(w, h);
  ImageView vi = in.view();
  const double theta = (p.direction * 360.0 - 90.0) * static_cast<double>(0.017453292f);
  const float c1 = static_cast<float>(std::cos(theta)), ns = static_cast<float>(-std::sin(theta));
  const float s = static_cast<float>(std::sin(theta)), c2 = static_cast<float>(std::cos(theta));
  const float halfDiag = static_cast<float>(FastSqrt(static_cast<float>(w * w + h * h)) * 0.5);
  const float e = static_cast<float>(p.amount * 10.0);
  const float cx = static_cast<float>(p.centerX * static_cast<double>(static_cast<float>(w)));
  const float cy = static_cast<float>(p.centerY * static_cast<double>(static_cast<float>(h)));
  for (int y = 0; y < h && y < in.height; ++y)
    for (int x = 0; x < w && x < in.width; ++x) out.at(x, y) = in.at(x, y);
  if (e == 0) return out;
  const float f = static_cast<float>(e / static_cast<double>(halfDiag));
  const Sampler sample = SelectSampler(quality != 2, 1);
  for (int y = 0; y < h; ++y) {
    const double dy = y - static_cast<double>(cy);
    const float m = static_cast<float>(dy * s), o = static_cast<float>(dy * c2);
    float dx = -cx;
    for (int x = 0; x < w; ++x, dx = dx + 1.0f) {
      const float v = static_cast<float>(static_cast<double>(dx) * c1 + m);
      if ((e > 0 && v > 0) || (e < 0 && v < 0)) {
        const double wd = v / (static_cast<double>(v) * f + 1);
        const float wf = static_cast<float>(wd);
        const double B = static_cast<double>(dx) * ns + o;
        out.at(x, y) = sample(&vi, static_cast<float>(cy + static_cast<double>(wf) * s + B * c2),
                              static_cast<float>(cx + wd * c1 + B * ns));
      }
    }
  }
  return out;
}

}  // namespace

TEST(ScaleWipe, EveryPixelMatchesTheStepsWrittenOut) {
  Pixels in = transitions_reference::Noise(31, 19, 8);
  const ScalewipeParams cases[] = {
      Params(1, 0.25f),  Params(1, -0.0f),          Params(0.5f, 0.1f, 0.3f, 0.6f), Params(0.2f, 0.6f, 0.8f, 0.2f),
      Params(1, 0.875f), Params(-0.7f, 0.33f),      Params(0.05f, -0.4f, 1.5f, -0.5f), Params(1, 0.5f, -1, 2),
      Params(0.9f, 0.0125f, 0.51f, 0.49f),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      Pixels ref = Reference(p, in, in.width, in.height, quality);
      Pixels got = RenderEffect(p, in, in.width, in.height, quality);
      for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
          ASSERT_EQ(got.at(x, y), ref.at(x, y)) << p.amount << " " << p.direction << " q" << quality << " at " << x
                                                << "," << y;
    }
}

TEST(ScaleWipe, RotationIsCachedUntilTheDirectionChanges) {
  ScalewipeEffect e;
  EXPECT_STREQ(e.GetName(), "ScalewipeEffect");
  EXPECT_EQ(e.GetParamBlockSize(), 16);
  EXPECT_EQ(e.params.amount, 0.0f);
  EXPECT_EQ(e.params.direction, 0.25f);
  EXPECT_EQ(e.params.centerX, 0.5f);
  EXPECT_EQ(e.params.centerY, 0.5f);
  EXPECT_EQ(e.c1, 1.0f);
  EXPECT_EQ(e.ns, 0.0f);
  EXPECT_EQ(e.s, 0.0f);
  EXPECT_EQ(e.c2, 1.0f);
  // A dial reading of 90 degrees arrives as direction -0: theta -90 degrees.
  ScalewipeParams p = Params(0.5f, -0.0f);
  e.SetParams(&p);
  EXPECT_EQ(e.s, -1.0f);
  EXPECT_EQ(e.ns, 1.0f);
  EXPECT_NEAR(e.c1, 0.0f, 1e-7);
  EXPECT_EQ(e.c1, e.c2);
  // The same direction again leaves the cache alone (a marker survives); another one
  // recomputes it: direction 0.5 is a dial reading of -90 degrees, theta +90.
  e.c1 = 7;
  p.amount = 0.7f;
  e.SetParams(&p);
  EXPECT_EQ(e.c1, 7.0f);
  EXPECT_EQ(e.params.amount, 0.7f);
  p.direction = 0.5f;
  e.SetParams(&p);
  EXPECT_EQ(e.s, 1.0f);
  EXPECT_NEAR(e.c1, 0.0f, 1e-7);
  // SetImages keeps the whole frame record.
  Pixels a(2, 2), b(2, 2);
  ImageView va = a.view(), vb = b.view();
  FrameInfo info{};
  info.time = 12.5f;
  info.frame = 12;
  info.input = &va;
  info.output = &vb;
  e.SetImages(&info);
  EXPECT_EQ(e.info.time, 12.5f);
  EXPECT_EQ(e.info.frame, 12);
  EXPECT_EQ(e.input, &va);
  EXPECT_EQ(e.output, &vb);
}

TEST(ScaleWipe, StretchRightOfTheCentreWorkedOut) {
  // Direction 0.25 (theta 0): the half right of cx = 4 is stretched. 8x6: halfDiag = 5,
  // amount 1 gives f = 2, so column 4 + dx shows column 4 + dx / (2 dx + 1).
  Pixels in = Grid(8, 6);
  Pixels full = RenderEffect(Params(1, 0.25f), in, 8, 6, 2);
  Pixels fast = RenderEffect(Params(1, 0.25f), in, 8, 6, 0);
  const int fx[3] = {85, 102, 109};  // (1/3, 2/5, 3/7) * 256, truncated
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x <= 4; ++x) {
      EXPECT_EQ(full.at(x, y), in.at(x, y)) << x << "," << y;
      EXPECT_EQ(fast.at(x, y), in.at(x, y)) << x << "," << y;
    }
    for (int x = 5; x < 8; ++x) {
      const int blue = 80 + (20 * fx[x - 5]) / 256;
      EXPECT_EQ(full.at(x, y), PackARGB(255, 0, y * 10, blue)) << x << "," << y;
      EXPECT_EQ(fast.at(x, y), in.at(4, y)) << x << "," << y;
    }
  }
  // A negative amount stretches the other side: columns 3 - k show column 4 - (k+1)/(2k+3).
  Pixels left = RenderEffect(Params(-1, 0.25f), in, 8, 6, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(left.at(x, y), in.at(x < 4 ? 3 : x, y)) << x << "," << y;
}

TEST(ScaleWipe, DialAtHalfATurnUsesTheFloatDegreeConstant) {
  // Direction 0.75 (a dial at -180 degrees): theta = 180 x 0.017453292, the float nearest
  // pi/180, which falls short of pi by s = sin(theta) = 2.43e-8 (c1 = c2 = -1, ns = -s).
  // The double 0.017453292 falls short by 9.36e-8 instead.
  const float sFloat = static_cast<float>(std::sin(180.0 * static_cast<double>(0.017453292f)));
  const float sDouble = static_cast<float>(std::sin(180.0 * 0.017453292));
  EXPECT_NEAR(sFloat, 2.43e-8, 1e-10);
  EXPECT_NEAR(sDouble, 9.36e-8, 1e-10);
  // 2x2, amount 1: halfDiag = sqrt(8) / 2, f = 10 / halfDiag = 7.071, cx = cy = 1. Pixel
  // (0, 1): dy = 0, dx = -1, so v = 1 (left of the line is the stretched side) and
  // w = 1 / (f + 1) = 0.1239; B = dx ns = s; row = cy + w s - B = 1 - s (1 - w) and
  // column = cx - w - s^2 = 0.876. The float next below 1 is 1 - 5.96e-8, so the row
  // rounds to 1 with the float constant and to 0.99999994 (row 0) with the double.
  const double w = 1.0 / (10.0 / (std::sqrt(8.0) / 2) + 1);
  EXPECT_EQ(static_cast<float>(1 - sFloat * (1 - w)), 1.0f);
  EXPECT_LT(static_cast<float>(1 - sDouble * (1 - w)), 1.0f);
  // Row 0 black, row 1 red 200. Pixel (0, 0) (v = 1 - s, row -s (1 - w), column 0.876)
  // shows itself; (1, 0) and (1, 1) lie on the unstretched side (v = -s and 0).
  Pixels in(2, 2);
  for (int x = 0; x < 2; ++x) {
    in.at(x, 0) = PackARGB(255, 0, 0, 0);
    in.at(x, 1) = PackARGB(255, 200, 0, 0);
  }
  const ScalewipeParams p = Params(1, 0.75f);
  // Fast: row 1, column 0 (the double would show black here).
  EXPECT_EQ(RenderEffect(p, in, 2, 2, 0).data, in.data);
  // Full: row 1 with fy 0 over a transparent row 2, fx 224 between two equal pixels; the
  // double would blend rows 0 and 1 with fy 255, giving (254, 199, 0, 0).
  EXPECT_EQ(RenderEffect(p, in, 2, 2, 2).at(0, 1), PackARGB(255, 200, 0, 0));
}

TEST(ScaleWipe, AmountZeroAndBadValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Pixels in = transitions_reference::Noise(11, 7, 6);
  for (int quality : {0, 2}) EXPECT_EQ(RenderEffect(Params(0, 0.1f, 0.3f, 0.9f), in, 11, 7, quality).data, in.data);
  const ScalewipeParams cases[] = {
      Params(nan, 0.1f), Params(inf, 0.1f), Params(-inf, 0.3f), Params(1, nan), Params(1, inf),
      Params(1, 0.1f, nan, 0.5f), Params(1, 0.1f, 1e30f, -1e30f), Params(1e30f, 0.7f, -inf, inf),
  };
  for (const auto& p : cases)
    for (int quality : {0, 2}) {
      ScalewipeEffect e;
      Pixels a = RenderEffect(e, p, in, 11, 7, quality, 0x11111111);
      Pixels b = RenderEffect(e, p, in, 11, 7, quality, 0x22222222);
      EXPECT_EQ(a.data, b.data) << p.amount << " " << p.direction << " " << p.centerX;
    }
  // No pixels, a smaller input, missing views.
  ScalewipeEffect e;
  ScalewipeParams p = Params(1, 0.1f);
  e.SetParams(&p);
  ImageView empty{}, vi = in.view();
  FrameInfo info{};
  info.input = &vi;
  info.output = &empty;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 1);
  Pixels big = RenderEffect(Params(0, 0.1f), in, 13, 9, 2, 0x77777777);
  EXPECT_EQ(big.at(3, 2), in.at(3, 2));
  EXPECT_EQ(big.at(12, 8), 0u);
  EXPECT_EQ(big.at(12, 0), 0u);
  info.input = nullptr;
  e.SetImages(&info);
  EXPECT_EQ(e.Render(), 0);
}

TEST(ScaleWipe, EndToEndThroughTheHost) {
  transitions_reference::ExpectRegistration("scale_wipe", 0x80055753u, "SWipe", "Sliding Wipe", "Scale Wipe");
  auto op = testkit::NewOperator("scale_wipe");
  ASSERT_EQ(op->inputs.size(), 4u);
  transitions_reference::ExpectControl(op.get(), 1, "Amount", 0x746E6DC1, kTypeNumber,
                          {{kTagControlKind, kControlSlider}, {kTagMin, 0}, {kTagMax, 1}, {kTagDefault, 0}});
  transitions_reference::ExpectControl(op.get(), 2, "Center Offset", 0x746E65C3, kTypePoint,
                          {{kTagControlKind, kControlPoint}, {kTagControlStyle, kStyleCrosshair}, {kTagMin, -2}, {kTagMax, 2},
                           {kTagDefaultX, 0.5}, {kTagDefaultY, 0.5}});
  transitions_reference::ExpectControl(op.get(), 3, "Direction", 0x6C676EC1, kTypeNumber,
                          {{kTagControlKind, kControlScrubber}, {kTagControlStyle, kStyleAngle}, {kTagDefault, 90}, {kTagSoftMin, -360},
                           {kTagSoftMax, 360}, {kTagAngleCentre, transitions_reference::Address(op->inputs[2].get())}});

  // Amount keyed from 0 at frame 0 to 1 at frame 10; the default dial (90 degrees)
  // stretches the half above the centre and leaves the rows below it alone.
  Pixels in = Rows(9, 9);
  auto img = testkit::MakeImage(9, 9, [&](int x, int y) { return in.at(x, y); });
  Input* amount = testkit::FindControl(op.get(), "Amount");
  amount->values[0].SetKey(0, 0);
  amount->values[0].SetKey(10, 1);
  for (bool fast : {false, true}) {
    auto first = vornhost::Render(op.get(), 0, fast, img.get());
    ASSERT_TRUE(first);
    EXPECT_TRUE(testkit::SameImage(*first, *img));
  }
  auto last = vornhost::Render(op.get(), 10, true, img.get());
  ASSERT_TRUE(last);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(last->Row(y)[x], in.at(x, y < 5 ? StretchedRow(y) : y)) << x << "," << y;
  // Row 0 (distance 4.5 above the line) shows the row 0.56 above it; rows 2 and 1 are
  // drawn out from just above the line.
  EXPECT_EQ(StretchedRow(0), 3);
  EXPECT_EQ(StretchedRow(3), 4);
}

TEST(ScaleWipe, KeyedSequenceThroughVorn) {
  Pixels in = Rows(9, 9);
  auto img = testkit::MakeImage(9, 9, [&](int x, int y) { return in.at(x, y); });
  auto frames = transitions_reference::RenderSequence("scale_wipe", *img, "--fast --key \"Amount@0=0\" --key \"Amount@4=1\"", 4);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(testkit::SameImage(*frames[0], *img));
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      EXPECT_EQ(frames[4]->Row(y)[x], in.at(x, y < 5 ? StretchedRow(y) : y)) << x << "," << y;
}
