// Twister: a hand-worked half twist on an 8 x 8 fixture, the horizontal directions as the
// transpose of the vertical ones, the column table against the plain column walk, bad
// values, the host controls and a keyed transition through vorn.
#include "twister.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "pixel_toolkit.h"
#include "testkit.h"
#include "surfaces_reference.h"
#include "vorn_tags.h"

using namespace twister;

namespace {

using surfaces_reference::RenderViews;

// Copies the host image into a Pixels buffer, whose view the render functions take and whose data
// can be compared directly. The same size and seed are used again wherever a test needs the same
// picture.
testkit::Pixels Noise(int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::Pixels p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.at(x, y) = img->Row(y)[x];
  return p;
}

// Swaps rows and columns, so a w x h picture becomes h x w and pixel (x, y) moves to (y, x).
testkit::Pixels Transposed(testkit::Pixels& p) {
  testkit::Pixels t(p.height, p.width);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) t.at(y, x) = p.at(x, y);
  return t;
}

// Renders through the effect class and returns the output words. A negative w or h takes the size
// of the input, and a null back leaves the second input unconnected.
std::vector<ARGB> Render(const TwisterParams& p, testkit::Pixels& in, testkit::Pixels* back, int quality,
                         int w = -1, int h = -1) {
  // The filler is not 0, so a pixel that the effect fails to clear or write shows up in the
  // comparison.
  testkit::Pixels out(w < 0 ? in.width : w, h < 0 ? in.height : h, 0xDEADBEEF);
  ImageView vi = in.view(), vo = out.view(), vb;
  if (back) vb = back->view();
  TwisterEffect e;
  e.params = p;
  EXPECT_EQ(RenderViews(e, &vo, &vi, back ? &vb : nullptr, quality), 1);
  return out.data;
}

// Amount 0.5 top to bottom on 8 x 8 (cx = 4): row i has t = i and u = cos(pi i / 8). Row 0
// is a copy of the front; rows 1-3 squeeze the front, row 4 is edge-on, rows 5-7 the back.
struct Sampled {
  // Position in the output. A column of rows 1 to 7 that has no entry is expected to be 0.
  int row, col;
  bool front;
  float x;     // cx + (j - cx) * s
  int shade;   // trunc((1 - |u|) * 120) front, * 180 back
  double f;    // soft edge factor (1: none)
};
// Row 2 worked through: u = cos(45 degrees) = 0.7071 and s = 1.4142, so column 2 reads x = 4 - 2 *
// 1.4142 = 1.1716, with shade trunc(0.2929 * 120) = 35 and factor 1.1716 / 1.4142 = 0.8284.
// Columns 1 and 7 would read -0.24 and 8.24, outside 0 to 7, and so are missing.
constexpr Sampled kHalfTwist[] = {
    {1, 1, true, 0.752823399f, 9, 0.69551813},  {1, 2, true, 1.8352156f, 9, 1},   {1, 3, true, 2.9176078f, 9, 1},
    {1, 4, true, 4, 9, 1},                      {1, 5, true, 5.0823922f, 9, 1},   {1, 6, true, 6.1647844f, 9, 0.771638598},
    {2, 2, true, 1.17157288f, 35, 0.828427125}, {2, 3, true, 2.58578644f, 35, 1}, {2, 4, true, 4, 35, 1},
    {2, 5, true, 5.41421356f, 35, 1},           {2, 6, true, 6.82842712f, 35, 0.121320344},
    {3, 3, true, 1.38687407f, 74, 0.530733729}, {3, 4, true, 4, 74, 1},           {3, 5, true, 6.61312593f, 74, 0.148050297},
    {4, 4, true, 4, 119, 0},  // s = 1.6e16: the factor (7 - 4) / s truncates any alpha to 0
    {5, 3, false, 1.38687407f, 111, 0.530733729}, {5, 4, false, 4, 111, 1}, {5, 5, false, 6.61312593f, 111, 0.148050297},
    {6, 2, false, 1.17157288f, 52, 0.828427125},  {6, 3, false, 2.58578644f, 52, 1}, {6, 4, false, 4, 52, 1},
    {6, 5, false, 5.41421356f, 52, 1},            {6, 6, false, 6.82842712f, 52, 0.121320344},
    {7, 1, false, 0.752823399f, 13, 0.69551813},  {7, 2, false, 1.8352156f, 13, 1}, {7, 3, false, 2.9176078f, 13, 1},
    {7, 4, false, 4, 13, 1},                      {7, 5, false, 5.0823922f, 13, 1}, {7, 6, false, 6.1647844f, 13, 0.771638598},
};

// Builds the expected picture from the table instead of calling TwisterLine, so an error in the
// geometry cannot cancel itself out. It starts from zeros, copies row 0 of the front and then
// places the table's pixels.
std::vector<ARGB> PredictedHalfTwist(testkit::Pixels& front, testkit::Pixels& back, bool shading, int quality) {
  std::vector<ARGB> out(64, 0);
  for (int x = 0; x < 8; ++x) out[x] = front.at(x, 0);
  const ImageView vf = front.view(), vb = back.view();
  for (const Sampled& s : kHalfTwist) {
    const ImageView& src = s.front ? vf : vb;
    // The row is a whole number, so the bilinear blend only works along x.
    ARGB p = quality == 2 ? SampleBilinearClamp(&src, static_cast<float>(s.row), s.x)
                          : SampleNearestClamp(&src, static_cast<float>(s.row), s.x);
    // Shading comes before the edge fade, as in Finish, because the test for a transparent pixel
    // must see the alpha as sampled.
    if (shading && Alpha(p)) p = s.front ? Lighten(p, s.shade) : Darken(p, s.shade);
    // The fade belongs to quality 2 only. At quality 0 the pixel in row 4, column 4 therefore
    // stays visible, although its factor is 0.
    if (quality == 2 && s.f < 1) p = (p & 0xFFFFFFu) | static_cast<ARGB>(static_cast<int>(Alpha(p) * s.f)) << 24;
    out[s.row * 8 + s.col] = p;
  }
  return out;
}

}  // namespace

// Compares all 64 pixels, so the cleared ones beside the squeezed rows are checked along with the
// sampled ones.
TEST(Twister, HalfTwistTopToBottom) {
  testkit::Pixels front = Noise(8, 8, 11), back = Noise(8, 8, 12);
  for (int quality : {2, 0})
    for (int shading : {0, 1}) {
      const std::vector<ARGB> got = Render({0.5f, 1, shading}, front, &back, quality);
      const std::vector<ARGB> want = PredictedHalfTwist(front, back, shading, quality);
      for (int i = 0; i < 64; ++i)
        ASSERT_EQ(got[i], want[i]) << "quality " << quality << " shading " << shading << " at " << i % 8 << "," << i / 8;
    }
}

TEST(Twister, BottomToTopMirrorsTheTwistInTime) {
  // Row i of bottom to top has t = 8 - i: row 0 shows the back, row 6 the geometry of
  // row 2 above, sampled in row 6.
  testkit::Pixels front = Noise(8, 8, 21), back = Noise(8, 8, 22);
  const std::vector<ARGB> got = Render({0.5f, 2, 1}, front, &back, 2);
  // Row 0 has t = 8, the full count, and is a plain copy of the back without shading or fade.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(got[x], back.at(x, 0));
  const ImageView vf = front.view();
  const ARGB s = Lighten(SampleBilinearClamp(&vf, 6, 1.17157288f), 35);
  // Row 6 has t = 2, which gives the stretch, shade 35 and factor 0.828 of row 2 in the table.
  EXPECT_EQ(got[6 * 8 + 2], (s & 0xFFFFFFu) | static_cast<ARGB>(static_cast<int>(Alpha(s) * 0.828427125)) << 24);
  // Column 1 would read x = 4 - 3 * 1.4142 = -0.24, so it stays cleared.
  EXPECT_EQ(got[6 * 8 + 1], 0u);
}

// Direction 3 on a picture must equal direction 1 on its transpose, and 4 must equal 2. The match
// can be exact because one coordinate of each sample is whole: only one of the two blends changes
// anything, and their order cannot alter the rounding. The sides 13 and 9 differ, so a mix-up of
// width and height would show.
TEST(Twister, HorizontalDirectionsAreTheTransposedVerticalOnes) {
  testkit::Pixels front = Noise(13, 9, 31), back = Noise(13, 9, 32);
  testkit::Pixels tf = Transposed(front), tb = Transposed(back);
  for (float amount : {0.1f, 0.37f, 0.5f, 0.81f})
    for (int quality : {2, 0})
      for (int pair = 0; pair < 2; ++pair) {
        const std::vector<ARGB> h = Render({amount, 3 + pair, 1}, front, &back, quality);
        const std::vector<ARGB> v = Render({amount, 1 + pair, 1}, tf, &tb, quality);
        // Pixel (x, y) of the 13 wide result sits at row x, column y of the 9 wide transposed one.
        for (int y = 0; y < 9; ++y)
          for (int x = 0; x < 13; ++x)
            ASSERT_EQ(h[y * 13 + x], v[x * 9 + y]) << amount << " q" << quality << " dir " << 3 + pair << " " << x << "," << y;
      }
}

TEST(Twister, ColumnTableMatchesThePlainColumnWalk) {
  testkit::Pixels front = Noise(37, 23, 41), back = Noise(30, 19, 42);  // a smaller back side
  ImageView vf = front.view(), vb = back.view();
  for (float amount : {0.0f, 0.05f, 0.3f, 0.5f, 0.77f, 1.0f})
    for (int dir : {3, 4})
      for (int quality : {2, 0})
        for (int shading : {0, 1}) {
          // Both functions are called directly, not through Render, and neither clears its output.
          // The buffers therefore have to start at 0 for the skipped pixels to agree.
          testkit::Pixels a(37, 23, 0), b(37, 23, 0);
          ImageView va = a.view(), vbv = b.view();
          const TwisterParams p{amount, dir, shading};
          // At amounts 0 and 1 the columns are plain copies, which also exercises the missing rows
          // and columns of the smaller back; the amounts between mix copied and squeezed columns.
          TwisterColumns(p, dir, quality, &vf, &vb, &va);
          TwisterColumnsPlain(p, dir, quality, &vf, &vb, &vbv);
          ASSERT_EQ(a.data, b.data) << amount << " " << dir << " " << quality << " " << shading;
        }
}

// At amount 1 every line has t <= 0 and at amount 0 every line has t >= count. The frame is then
// an exact copy of one side, untouched by shading, quality or the soft edge, in all four
// directions.
TEST(Twister, EndsOfTheTransitionInEveryDirection) {
  testkit::Pixels front = Noise(10, 7, 51), back = Noise(10, 7, 52), small = Noise(6, 4, 53);
  for (int dir = 1; dir <= 4; ++dir)
    for (int quality : {2, 0}) {
      SCOPED_TRACE("direction " + std::to_string(dir) + " quality " + std::to_string(quality));
      EXPECT_EQ(Render({1, dir, 1}, front, &back, quality), front.data);
      EXPECT_EQ(Render({0, dir, 1}, front, &back, quality), back.data);
      // Without a back side the front takes its place, so amount 0 shows the front as well.
      EXPECT_EQ(Render({0, dir, 1}, front, nullptr, quality), front.data);
      // A smaller back side supplies only the rows and columns it has.
      const std::vector<ARGB> got = Render({0, dir, 0}, front, &small, quality);
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 10; ++x) EXPECT_EQ(got[y * 10 + x], x < 6 && y < 4 ? small.at(x, y) : 0u) << x << "," << y;
    }
}

TEST(Twister, BadValuesRenderSafely) {
  testkit::Pixels front = Noise(9, 8, 61), back = Noise(9, 8, 62);
  // The reference is direction 1, which Render substitutes for a value outside 1 to 4.
  const std::vector<ARGB> top = Render({0.4f, 1, 1}, front, &back, 2);
  for (int32_t dir : {0, 5, -3, std::numeric_limits<int32_t>::max()})
    EXPECT_EQ(Render({0.4f, dir, 1}, front, &back, 2), top) << dir;
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity drives t to minus infinity, which takes the front branch for each column; minus
  // infinity does the reverse and gives the back.
  EXPECT_EQ(Render({inf, 3, 1}, front, &back, 2), front.data);
  EXPECT_EQ(Render({-inf, 4, 1}, front, &back, 2), back.data);
  // These renders are only required to return 1, which the helper checks; their pixels are not
  // compared.
  for (float a : {std::numeric_limits<float>::quiet_NaN(), 3e38f, -3e38f, 0.5f + 1e-7f})
    for (int dir = 1; dir <= 4; ++dir)
      for (int q : {0, 2}) Render({a, dir, 1}, front, &back, q);
  // One-pixel and odd sizes, and an output larger than both sources.
  testkit::Pixels one = Noise(1, 1, 63);
  for (int dir = 1; dir <= 4; ++dir) {
    Render({0.5f, dir, 1}, one, nullptr, 2);
    Render({0.5f, dir, 1}, one, &back, 2, 5, 3);
  }
  // Missing views: 0, nothing written.
  testkit::Pixels keep(2, 2, 0x77777777);
  ImageView vk = keep.view(), vf = front.view();
  TwisterEffect e;
  // The output comes before the input in this call, so the first line lacks the input and the
  // second the output. Render returns before FillView, which is why the pixels of keep survive.
  EXPECT_EQ(RenderViews(e, &vk, nullptr), 0);
  EXPECT_EQ(RenderViews(e, nullptr, &vf), 0);
  for (ARGB px : keep.data) EXPECT_EQ(px, 0x77777777u);
}

TEST(Twister, EndToEndThroughTheHost) {
  auto plugin = testkit::LoadPlugin("twister");
  Registry* reg = plugin->registry();
  EXPECT_EQ(reg->Version(), 0x80057754u);
  EXPECT_EQ(reg->String(kRegId), "Twst");
  EXPECT_EQ(reg->String(kRegDescription), "Twister");
  EXPECT_EQ(reg->String(kRegName), "Twister");
  auto op = testkit::NewOperator("twister");
  using namespace surfaces_reference;
  // The expected default of Direction is 0 although the parameter starts at 1: the host counts
  // combo items from 0, the effect counts directions from 1.
  ExpectInputs(op.get(),
               {{"Main Input", kTypeImage, 0x01706EC9, {}},
                {"Amount", kTypeNumber, 0x746E6DC1,
                 {Word(kTagControlKind, kControlSlider), Num(kTagMin, 0), Num(kTagMax, 1), Num(kTagDefault, 0)}},
                {"Direction", kTypeNumber, 0x6C7974D3,
                 {Word(kTagControlKind, kControlCombo), Str(kTagComboItem, "Top To Bottom"), Str(kTagComboItem, "Bottom To Top"),
                  Str(kTagComboItem, "Left To Right"), Str(kTagComboItem, "Right To Left"), Num(kTagDefault, 0)}},
                {"Shading", kTypeNumber, 0x646168D3,
                 {Word(kTagControlKind, kControlCheckBox), Num(kTagDefault, 0), Word(kTagCheckBoxGroup, 1)}},
                {"Back Side", kTypeImage, 0x02706EC9, {Word(kTagImageFlag, 0)}}});

  // The half twist of the fixture, read from the controls: Amount as it stands, the
  // combo's item 0 as direction 1, the check box 0.9 truncated to off.
  testkit::Pixels front = Noise(8, 8, 11), back = Noise(8, 8, 12);
  auto mi = testkit::MakeImage(8, 8, [&](int x, int y) { return front.at(x, y); });
  auto bi = testkit::MakeImage(8, 8, [&](int x, int y) { return back.at(x, y); });
  testkit::SetControl(op.get(), "Amount", 0.5);
  testkit::SetControl(op.get(), "Shading", 0.9);
  // The third argument decides the quality: false matches the prediction for quality 2, true the
  // one for quality 0 further down.
  auto out = vornhost::Render(op.get(), 0, false, mi.get(), bi.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(ImagePixels(*out), PredictedHalfTwist(front, back, false, 2));
  testkit::SetControl(op.get(), "Shading", 1);
  out = vornhost::Render(op.get(), 0, true, mi.get(), bi.get());
  EXPECT_EQ(ImagePixels(*out), PredictedHalfTwist(front, back, true, 0));
  // Item 1 is bottom to top.
  testkit::SetControl(op.get(), "Direction", 1);
  out = vornhost::Render(op.get(), 0, false, mi.get(), bi.get());
  // Shading is still on from the step before, hence the 1 in the expected parameters.
  EXPECT_EQ(ImagePixels(*out), Render({0.5f, 2, 1}, front, &back, 2));
}

// Checks the transition when Amount is driven by keys, first inside the test and then through the
// command line program.
TEST(Twister, KeyedTransitionFirstAndLastFrames) {
  auto front = surfaces_reference::OpaqueNoise(24, 16, 71), back = surfaces_reference::OpaqueNoise(24, 16, 72);
  auto op = testkit::NewOperator("twister");
  Input* amount = testkit::FindControl(op.get(), "Amount");
  // Amount runs from 0 at frame 0 to 1 at frame 4.
  amount->values[0].SetKey(0, 0);
  amount->values[0].SetKey(4, 1);
  // Untouched at the start: the back side (or the picture itself when none is connected);
  // finished at the end: the front.
  EXPECT_TRUE(testkit::SameImage(*vornhost::Render(op.get(), 0, false, front.get(), back.get()), *back));
  EXPECT_TRUE(testkit::SameImage(*vornhost::Render(op.get(), 4, false, front.get(), back.get()), *front));
  EXPECT_TRUE(testkit::SameImage(*vornhost::Render(op.get(), 0, false, front.get()), *front));
  // Frame 2 has no simple expected picture, so this render is kept and compared with the one the
  // program writes.
  auto middle = vornhost::Render(op.get(), 2, false, front.get(), back.get());

  // The checks above have already run by now; only the command line part depends on the program.
  if (!std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn")) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("twister_frames");
  testkit::WritePng(dir + "/front.png", *front);
  testkit::WritePng(dir + "/back.png", *back);
  // Uses the same pictures and the same two keys as the operator above, so the numbered frames
  // must match its renders.
  auto r = testkit::RunVorn("render twister -q -i " + dir + "/front.png --input2 " + dir + "/back.png -o " + dir +
                            "/out.%04d.png --frames 0-4 --key \"Amount@0=0\" --key \"Amount@4=1\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/out.0000.png"), *back));
  EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/out.0004.png"), *front));
  EXPECT_TRUE(testkit::SameImage(*testkit::ReadPng(dir + "/out.0002.png"), *middle));
}
