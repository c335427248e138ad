// Image files in and out: channel layouts, limits, odd inputs, full disks, finished frames.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "image_io.h"
#include "testkit.h"

namespace fs = std::filesystem;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#endif

// Outside the sanitizer (which owns operator new), every allocation is watched: the largest
// one is recorded, and one over the cap fails as it would when memory runs out.
#ifndef VORN_TEST_ASAN
namespace {
std::atomic<size_t> gLargestAllocation{0};
std::atomic<size_t> gAllocationCap{~size_t{0}};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (n > gAllocationCap.load()) throw std::bad_alloc();
  for (size_t seen = gLargestAllocation.load(); n > seen && !gLargestAllocation.compare_exchange_weak(seen, n);) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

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

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// vorn run with files limited to `maxFileBytes`, the way a full disk limits them: with
// SIGXFSZ ignored, a write past the limit fails with EFBIG.
struct Outcome {
  int status;
  std::string err;
};
Outcome RunVornWithFileLimit(const std::vector<std::string>& args, rlim_t maxFileBytes) {
  const std::string errPath = testkit::TempDir("limit-err") + "/stderr";
  std::vector<std::string> words = {std::string(VORN_BIN_DIR) + "/vorn"};
  words.insert(words.end(), args.begin(), args.end());
  words.insert(words.end(), {"--plugins", VORN_PLUGIN_DIR});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls before exec.
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(err, 2);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
    const struct rlimit limit = {maxFileBytes, maxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  std::ifstream f(errPath);
  return {status, std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>())};
}

std::unique_ptr<Image> Read(const std::string& path, std::string* error, const vornio::ReadOptions& options = {}) {
  error->clear();
  return vornio::ReadImage(path, error, options);
}

// EXR fixtures here hold colour already in the working space: only the channels are tested.
vornio::ReadOptions AsWorkingSpace() {
  vornio::ReadOptions o;
  o.colorspace = "sRGB";
  return o;
}

}  // namespace

TEST(ReadImage, MapsChannelsByNameAndTrustsNoLayoutBlindly) {
  const std::string dir = testkit::TempDir("read-layout");
  const float a = 10 / 255.0f, b = 20 / 255.0f, c = 30 / 255.0f, d = 40 / 255.0f;
  WriteFixture(dir + "/rgba.png", 1, 1, {"R", "G", "B", "A"}, {a, b, c, d});
  WriteFixture(dir + "/rgb.png", 1, 1, {"R", "G", "B"}, {a, b, c});
  WriteFixture(dir + "/ya.png", 1, 1, {"Y", "A"}, {0.4f, 0.6f});
  WriteFixture(dir + "/y.png", 1, 1, {"Y"}, {0.4f});
  WriteFixture(dir + "/rg.exr", 1, 1, {"R", "G"}, {1, 0.5f}, OIIO::TypeDesc::HALF);
  // EXR alpha is associated: grey 0.2 over alpha 0.5 is straight 0.4.
  WriteFixture(dir + "/ya.exr", 1, 1, {"Y", "A"}, {0.2f, 0.5f}, OIIO::TypeDesc::HALF);
  // Channels past the picture's four are never looked at.
  WriteFixture(dir + "/many.exr", 1, 1, {"R", "G", "B", "A", "Z", "N.x", "N.y", "N.z"}, {0.5f, 0.25f, 0, 0.5f, 9, 9, 9, 9},
               OIIO::TypeDesc::HALF);
  // GIF: OpenImageIO reports alpha as channel 4 of 4; the neighbour's red must not become alpha.
  WriteFixture(dir + "/three.gif", 3, 1, {"R", "G", "B", "A"}, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}, OIIO::TypeDesc::UINT8,
               3);
  // Four-ink CMYK is converted by OpenImageIO: full cyan is green plus blue, half black is half grey.
  WriteFixture(dir + "/cmyk.tif", 2, 1, {"C", "M", "Y", "K"}, {1, 0, 0, 0, 0, 0, 0, 0.5f}, OIIO::TypeDesc::UINT8, -1,
               "CMYK");
  struct Case {
    const char* name;
    std::vector<ARGB> words;
  } cases[] = {
      {"rgba.png", {0x280A141E}},  // R, G, B, A bytes are the word's channels exactly
      {"rgb.png", {0xFF0A141E}},
      {"ya.png", {0x99666666}},
      {"y.png", {0xFF666666}},
      {"rg.exr", {0xFFFF8000}},  // red and green, no blue, opaque: not grey plus alpha
      {"ya.exr", {0x80666666}},
      {"many.exr", {0x80FF8000}},
      {"three.gif", {0xFFFF0000, 0xFF00FF00, 0xFF0000FF}},
      {"cmyk.tif", {0xFF00FFFF, 0xFF7F7F7F}},
  };
  for (const Case& k : cases) {
    std::string e;
    auto img = Read(dir + "/" + k.name, &e, AsWorkingSpace());
    ASSERT_TRUE(img) << k.name << ": " << e;
    ASSERT_EQ(img->width, static_cast<int>(k.words.size())) << k.name;
    for (size_t x = 0; x < k.words.size(); ++x)
      EXPECT_EQ(img->Row(0)[x], k.words[x]) << k.name << " pixel " << x << std::hex << " got " << img->Row(0)[x];
  }
}

TEST(ReadImage, RefusesWhatItCannotReadFaithfully) {
  const std::string dir = testkit::TempDir("read-refuse");
  // CMYK with alpha stays as raw inks in OpenImageIO: read as RGB it would be inverted.
  WriteFixture(dir + "/cmyka.tif", 1, 1, {"C", "M", "Y", "K", "A"}, {1, 0, 0, 0, 0.5f}, OIIO::TypeDesc::UINT8, 4, "CMYK");
  // A header alone, claiming 16384 x 16384 pixels of 200 channels.
  {
    OIIO::ImageSpec s(16384, 16384, 200, OIIO::TypeDesc::HALF);
    auto out = OIIO::ImageOutput::create(dir + "/huge.exr");
    ASSERT_TRUE(out->open(dir + "/huge.exr", s) && out->close());
  }
  ASSERT_EQ(mkfifo((dir + "/fifo.png").c_str(), 0600), 0);
  fs::create_directory(dir + "/folder.png");
  fs::create_symlink("/dev/zero", dir + "/zero.png");
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir + "/cmyka.tif", "CMYK"},
      {dir + "/huge.exr", "--max-pixels"},
      {dir + "/none.png", "no such file"},
      {dir + "/fifo.png", "not a regular file"},
      {dir + "/folder.png", "not a regular file"},
      {dir + "/zero.png", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/urandom", "not a regular file"},
  };
  for (const Case& c : cases) {
    std::string e;
    EXPECT_FALSE(Read(c.path, &e)) << c.path;
    EXPECT_NE(e.find(c.path + ": "), std::string::npos) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << c.path << ": " << e;
  }
}

#ifndef VORN_TEST_ASAN
TEST(ReadImage, DecodesOnlyTheChannelsItUsesAndNamesALackOfMemory) {
  const std::string dir = testkit::TempDir("read-memory");
  // 200 channels; uncompressed, so that the format's own chunks are single rows.
  const int w = 64, h = 1024, n = 200;
  {
    std::vector<std::string> names = {"R", "G", "B", "A"};
    while (names.size() < n) names.push_back("x" + std::to_string(names.size()));
    OIIO::ImageSpec s(w, h, n, OIIO::TypeDesc::HALF);
    s.channelnames = names;
    s.attribute("compression", "none");
    std::vector<float> px(static_cast<size_t>(w) * h * n, 9.0f);
    for (size_t i = 0; i < px.size(); i += n) px[i] = 0.5f, px[i + 1] = 0.25f, px[i + 2] = 0, px[i + 3] = 0.5f;
    auto out = OIIO::ImageOutput::create(dir + "/wide.exr");
    ASSERT_TRUE(out->open(dir + "/wide.exr", s) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) && out->close());
  }
  gLargestAllocation = 0;
  std::string e;
  auto img = Read(dir + "/wide.exr", &e, AsWorkingSpace());
  ASSERT_TRUE(img) << e;
  EXPECT_EQ(img->Row(h - 1)[w - 1], 0x80FF8000u);
  // Every channel at once would be w * h * n bytes in one piece.
  EXPECT_LT(gLargestAllocation.load(), size_t{w} * h * n / 4);

  // A header of 16384 x 16384 RGBA pixels, allowed in, with memory for much less.
  {
    OIIO::ImageSpec s(16384, 16384, 4, OIIO::TypeDesc::HALF);
    auto out = OIIO::ImageOutput::create(dir + "/huge.exr");
    ASSERT_TRUE(out->open(dir + "/huge.exr", s) && out->close());
  }
  gAllocationCap = size_t{256} << 20;
  vornio::ReadOptions large;
  large.maxPixels = 1LL << 30;
  img = vornio::ReadImage(dir + "/huge.exr", &e, large);
  gAllocationCap = ~size_t{0};
  EXPECT_FALSE(img);
  EXPECT_NE(e.find("not enough memory"), std::string::npos) << e;
}
#endif

TEST(ReadImage, MaxPixelsOptionSetsTheLimit) {
  const std::string dir = testkit::TempDir("read-limit");
  WriteNoise(dir + "/in.png", 64, 64);
  const std::string render = "render threshold -i " + dir + "/in.png -o " + dir + "/out.png";
  auto r = testkit::RunVorn(render + " --max-pixels 4095");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("over the limit of 4095 pixels"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir + "/out.png"));
  r = testkit::RunVorn(render + " --max-pixels 0");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--max-pixels must be at least 1"), std::string::npos) << r.err;
  r = testkit::RunVorn(render + " --max-pixels 4096");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(vornio::FrameComplete(dir + "/out.png"));
}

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

TEST(WriteImage, AFullDiskFailsTheRenderNamesTheFileAndLeavesNothing) {
  const std::string dir = testkit::TempDir("full-disk");
  WriteNoise(dir + "/in.png", 256, 256);
  struct Case {
    const char* ext;
    const char* message;  // the cause, past the file's name
  } cases[] = {
      {"png", "File too large"}, {"jpg", "File too large"}, {"tif", "File too large"},
      {"exr", "File too large"}, {"sgi", "cannot write"},  // written by its own writer, then decoded to check
  };
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      const std::string out = dir + "/out-" + c.ext + "-" + jobs;
      fs::create_directory(out);
      const Outcome r = RunVornWithFileLimit({"render", "threshold", "-i", dir + "/in.png", "-o",
                                              out + "/o.%04d." + c.ext, "--frames", "0-2", "--jobs", jobs, "-q"},
                                             4096);
      const std::string what = std::string(c.ext) + " --jobs " + jobs;
      ASSERT_TRUE(WIFEXITED(r.status)) << what << ": killed by signal " << WTERMSIG(r.status) << "\n" << r.err;
      EXPECT_EQ(WEXITSTATUS(r.status), 1) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(out + "/o.000"), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
      EXPECT_EQ(Files(out), std::vector<std::string>{}) << what;
    }
  }
}

TEST(WriteImage, RoundTripsEveryWriterAndLeavesOnlyTheFile) {
  const std::string dir = testkit::TempDir("write-round");
  auto img = testkit::NoiseImage(7, 5, 3);
  // Straight alpha: the bytes of an 8-bit RGBA PNG are the word's channels.
  ASSERT_TRUE(vornio::WriteImage(dir + "/o.png", *img, nullptr));
  OIIO::ImageSpec raw;
  raw.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(dir + "/o.png", &raw);
  ASSERT_TRUE(in);
  std::vector<unsigned char> bytes(7 * 5 * 4);
  ASSERT_TRUE(in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, bytes.data()));
  for (int i = 0; i < 7 * 5; ++i) {
    const ARGB p = img->Row(i / 7)[i % 7];
    EXPECT_EQ((ARGB{bytes[i * 4 + 3]} << 24) | (ARGB{bytes[i * 4]} << 16) | (ARGB{bytes[i * 4 + 1]} << 8) | bytes[i * 4 + 2], p)
        << i;
  }
  // Lossless formats, encoded in memory or (SGI, RLA) written by the library itself. Straight
  // ones give the words back. Associated ones keep alpha and lose the colour under alpha 0;
  // in 8 bits the premultiplied value is rounded to a level, which dividing by alpha a again
  // magnifies to 255 / 2a levels at most.
  struct Case {
    const char* name;
    bool straight, eightBit;
  } cases[] = {{"o.tif", true, true},  {"o.tga", true, true}, {"o.exr", false, false},
               {"o.bmp", false, true}, {"o.sgi", false, true}, {"o.rla", false, true}};
  for (const Case& c : cases) {
    std::string e;
    ASSERT_TRUE(vornio::WriteImage(dir + "/" + c.name, *img, &e)) << e;
    auto back = Read(dir + "/" + c.name, &e);
    ASSERT_TRUE(back) << e;
    int bad = 0;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const ARGB want = img->Row(y)[x], got = back->Row(y)[x];
        const int a = static_cast<int>(want >> 24);
        bool ok = c.straight ? got == want : (got >> 24) == (want >> 24);
        for (int shift = 0; shift < 24 && !c.straight; shift += 8) {
          const int wc = a ? static_cast<int>((want >> shift) & 0xFF) : 0, gc = static_cast<int>((got >> shift) & 0xFF);
          ok = ok && std::abs(gc - wc) <= (c.eightBit && a ? 0.5 * 255 / a + 0.5 : 0);
        }
        if (!ok && bad++ == 0) ADD_FAILURE() << c.name << " (" << x << ", " << y << "): " << std::hex << got << " for " << want;
      }
  }
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"o.bmp", "o.exr", "o.png", "o.rla", "o.sgi", "o.tga", "o.tif"}));
}

TEST(WriteImage, NamesWhatStopsIt) {
  const std::string dir = testkit::TempDir("write-errors");
  auto small = testkit::NoiseImage(4, 4, 1);
  auto wide = testkit::NoiseImage(65501, 1, 1);
  // 250 bytes fit a folder; the temporary's longer name must still fit.
  const std::string longest = std::string(246, 'n') + ".png";
  std::string e;
  ASSERT_TRUE(vornio::WriteImage(dir + "/" + longest, *small, &e)) << e;
  EXPECT_TRUE(vornio::FrameComplete(dir + "/" + longest));
  struct Case {
    std::string name;
    const Image* img;
    std::string message;
  } cases[] = {
      {std::string(296, 'n') + ".png", small.get(), "the file name is too long (300 bytes"},
      {"missing/o.png", small.get(), "cannot create a file in " + dir + "/missing: No such file or directory"},
      {"o.nosuchformat", small.get(), "unsupported output format"},
      {"wide.jpg", wide.get(), "at most 65500 pixels"},  // libjpeg would end the process
  };
  for (const Case& c : cases) {
    e.clear();
    EXPECT_FALSE(vornio::WriteImage(dir + "/" + c.name, *c.img, &e)) << c.name;
    EXPECT_EQ(e.rfind(dir + "/" + c.name + ": ", 0), 0u) << e;
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
  EXPECT_EQ(Files(dir), std::vector<std::string>{longest});
}

TEST(WriteImage, RemovesOnlyStaleTemporariesOfItsTarget) {
  const std::string dir = testkit::TempDir("write-stale");
  const std::string target = dir + "/o.png", other = dir + "/p.png";
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string& host = vornio::HostName();
  auto name = [](const std::string& path) { return fs::path(path).filename().string(); };
  const std::string deadHere = name(vornio::TemporaryPath(target, host, dead, 0));
  const std::string liveHere = name(vornio::TemporaryPath(target, host, getppid(), 0));
  const std::string otherHost = name(vornio::TemporaryPath(target, "node7", dead, 0));
  const std::string oldOtherHost = name(vornio::TemporaryPath(target, "node7", dead, 1));
  const std::string otherTarget = name(vornio::TemporaryPath(other, host, dead, 0));
  for (const std::string& n : {deadHere, liveHere, otherHost, oldOtherHost, otherTarget, std::string(".o.part-x.png")})
    std::ofstream(dir + "/" + n) << "partial";
  fs::last_write_time(dir + "/" + oldOtherHost, fs::file_time_type::clock::now() - std::chrono::hours(25));
  ASSERT_TRUE(vornio::WriteImage(target, *testkit::NoiseImage(3, 3, 1), nullptr));
  std::vector<std::string> kept = {"o.png", liveHere, otherHost, otherTarget, ".o.part-x.png"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Files(dir), kept);
  // A shortened stem is still recognised (a folder is listed once, at its first write).
  const std::string longTarget = testkit::TempDir("write-stale-long") + "/" + std::string(240, 'l') + ".png";
  const std::string longDead = vornio::TemporaryPath(longTarget, host, dead, 12);
  EXPECT_LE(name(longDead).size(), 255u);
  std::ofstream(longDead) << "partial";
  ASSERT_TRUE(vornio::WriteImage(longTarget, *testkit::NoiseImage(3, 3, 1), nullptr));
  EXPECT_FALSE(fs::exists(longDead));
}
