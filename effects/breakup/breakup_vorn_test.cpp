// The four break-up plug-ins rendered from end to end by the vorn command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "breakup_reference.h"
#include "pixel_toolkit.h"

namespace {

// Each test skips itself when the command line program is absent, so the suite can run in a build
// without it.
bool HaveVorn() { return std::filesystem::exists(std::string(VORN_BIN_DIR) + "/vorn"); }

// Writes `img` as dir/in.png and reads it back, so that comparisons see what vorn reads.
std::unique_ptr<Image> WriteInput(const std::string& dir, const Image& img) {
  testkit::WritePng(dir + "/in.png", img);
  return testkit::ReadPng(dir + "/in.png");
}

std::string Frame(const std::string& dir, int n) {
  char name[32];
  // Must agree with the out.%04d.png pattern given to the command line: frame 3 is /out.0003.png.
  std::snprintf(name, sizeof name, "/out.%04d.png", n);
  return dir + name;
}

}  // namespace

TEST(BreakupVorn, GriddlerTwoPixelCells) {
  if (!HaveVorn()) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("griddler_vorn");
  // Green holds x and blue holds y, so every input pixel is unique and a mismatch shows which
  // pixel was read instead.
  auto in = WriteInput(dir, *testkit::MakeImage(8, 4, [](int x, int y) { return 0xFF000000u | (x << 8) | y; }));
  auto r = testkit::RunVorn("render griddler -q -i " + dir + "/in.png -o " + dir +
                            "/out.png --set Size=0 --set \"Scale - X=0.5\" --set \"Scale - Y=0.5\" --set Rotation=0"
                            " --set \"Cut Tiles=0\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  // Clearing the lowest bit gives the top left pixel of each 2 by 2 cell: output (5, 3) must show
  // input (4, 2).
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out->Row(y)[x], in->Row(y & ~1)[x & ~1]) << x << "," << y;
}

TEST(BreakupVorn, TilerHalfScale) {
  if (!HaveVorn()) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("tiler_vorn");
  auto in = WriteInput(dir, *testkit::NoiseImage(8, 8, 21));
  auto r = testkit::RunVorn("render tiler -q --fast -i " + dir + "/in.png -o " + dir + "/out.png --set Scale=0.5");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  // The output repeats every two pixels and reads the input two pixels apart, so only input
  // columns and rows 0 and 2 appear: output (5, 2) must show input (2, 0).
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(out->Row(y)[x], in->Row(2 * (y % 2))[2 * (x % 2)]) << x << "," << y;
}

TEST(BreakupVorn, KaleidaSizeZeroIsFlat) {
  if (!HaveVorn()) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("kaleida_vorn");
  auto in = WriteInput(dir, *testkit::NoiseImage(9, 7, 22));
  // Style and Rotation are set away from zero on purpose: at size 0 neither may affect the result.
  auto r = testkit::RunVorn("render kaleida -q -i " + dir + "/in.png -o " + dir +
                            "/out.png --set Size=0 --set Style=3 --set Rotation=30");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = testkit::ReadPng(dir + "/out.png");
  testkit::Pixels p = breakup_reference::ToPixels(*in);
  ImageView v = p.view();
  // The sampler takes y before x. For a 9 by 7 picture the centre is x 4.5, y 3.5, an even blend
  // of columns 4 and 5 and rows 3 and 4, and every output pixel must equal it.
  const ARGB centre = SampleBilinearClamp(&v, 3.5f, 4.5f);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(out->Row(y)[x], centre) << x << "," << y;
}

// A keyed sequence over two workers (each its own operator and batch) matches the same
// frames rendered in one batch in this process.
TEST(BreakupVorn, ScatterizeSequence) {
  if (!HaveVorn()) GTEST_SKIP() << "vorn is not built";
  const std::string dir = testkit::TempDir("scatterize_vorn");
  auto in = WriteInput(dir, *testkit::NoiseImage(330, 6, 23));
  // These settings are repeated on the in-process operator below; a value changed in one place
  // must be changed in the other, or the frames stop matching.
  auto r = testkit::RunVorn("render scatterize -q --jobs 2 -i " + dir + "/in.png -o " + dir +
                            "/out.%04d.png --frames 0-3 --key Amount@0=0 --key Amount@3=1.5"
                            " --key \"Left Angle@0=-20\" --key \"Left Angle@3=40\" --set \"Right Angle=15\""
                            " --set Roll=-1 --set \"Center Offset=0.45,0.5\"");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto op = testkit::NewOperator("scatterize");
  // The arguments are frame and value, matching Amount@0=0 and Amount@3=1.5 above; frames 1 and 2
  // test the values between the keys.
  testkit::FindControl(op.get(), "Amount")->values[0].SetKey(0, 0);
  testkit::FindControl(op.get(), "Amount")->values[0].SetKey(3, 1.5);
  testkit::FindControl(op.get(), "Left Angle")->values[0].SetKey(0, -20);
  testkit::FindControl(op.get(), "Left Angle")->values[0].SetKey(3, 40);
  testkit::SetControl(op.get(), "Right Angle", 15);
  testkit::SetControl(op.get(), "Roll", -1);
  testkit::SetControl(op.get(), "Center Offset", 0.45, 0.5);
  // The same range as --frames 0-3. The batch is opened once for all four frames, so anything an
  // effect carries from frame to frame would show as a difference from the two workers.
  RenderMessage msg{0, 3};
  op->OnStartRender(&msg);
  for (int t = 0; t <= 3; ++t) {
    // Renders from the image read back from in.png, the same pixels the workers load.
    auto want = vornhost::Render(op.get(), t, false, in.get());
    auto got = testkit::ReadPng(Frame(dir, t));
    // Ends the test if a render or an output file is absent, before either pointer is
    // dereferenced.
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(testkit::SameImage(*got, *want)) << "frame " << t;
  }
  op->OnEndRender();
}
