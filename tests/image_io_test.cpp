// Image files in and out: channel layouts, limits, odd inputs, full disks, finished frames.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "image_io.h"
#include "testkit.h"

namespace fs = std::filesystem;

namespace {

// A fixture file written straight through OpenImageIO, so that the reader under test meets
// the layout the format really has. `pixels` holds nchannels values per pixel, as floats.
void WriteFixture(const std::string& path, int w, int h, const std::vector<std::string>& names,
                  const std::vector<float>& pixels, OIIO::TypeDesc type = OIIO::TypeDesc::UINT8,
                  int alpha = -2, const char* colorSpace = nullptr) {
  OIIO::ImageSpec s(w, h, static_cast<int>(names.size()), type);
  s.channelnames = names;
  if (alpha != -2) s.alpha_channel = alpha;
  if (colorSpace) s.attribute("tiff:ColorSpace", colorSpace);
  s.attribute("oiio:UnassociatedAlpha", 1);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, s)) << path << ": " << OIIO::geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data())) << out->geterror();
  ASSERT_TRUE(out->close()) << out->geterror();
}

// A picture whose bytes do not compress, written as 8-bit RGBA.
void WriteNoise(const std::string& path, int w, int h) {
  std::vector<float> px(static_cast<size_t>(w) * h * 4);
  uint32_t v = 12345;
  for (float& p : px) p = ((v = v * 1664525u + 1013904223u) >> 24) / 255.0f;
  WriteFixture(path, w, h, {"R", "G", "B", "A"}, px);
}

void Truncate(const std::string& from, const std::string& to, double fraction) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::resize_file(to, static_cast<uintmax_t>(fs::file_size(to) * fraction));
}

}  // namespace

TEST(FrameComplete, OnlyAFileThatDecodesToTheEnd) {
  const std::string dir = testkit::TempDir("frame-complete");
  for (const char* ext : {"png", "jpg", "tif", "exr"}) WriteNoise(dir + "/whole." + ext, 64, 64);
  Truncate(dir + "/whole.png", dir + "/cut.png", 0.5);
  Truncate(dir + "/whole.jpg", dir + "/cut.jpg", 0.9);  // the decoder fills the rest with grey
  Truncate(dir + "/whole.tif", dir + "/cut.tif", 0.9);
  Truncate(dir + "/whole.exr", dir + "/cut.exr", 0.9);
  std::ofstream(dir + "/empty.png");
  std::ofstream(dir + "/text.png") << "not a picture";
  fs::create_directory(dir + "/folder.png");
  fs::create_symlink(dir + "/whole.png", dir + "/link.png");
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool complete;
  } cases[] = {
      {"whole.png", true}, {"whole.jpg", true},  {"whole.tif", true},    {"whole.exr", true},
      {"link.png", true},  {"cut.png", false},   {"cut.jpg", false},     {"cut.tif", false},
      {"cut.exr", false},  {"empty.png", false}, {"text.png", false},    {"folder.png", false},
      {"fifo.png", false}, {"none.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vornio::FrameComplete(dir + "/" + c.name), c.complete) << c.name;
}
