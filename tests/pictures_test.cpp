// Production pictures through vorn: alpha conventions, colour spaces, depth, dithering,
// metadata and windows, compression, the errors that name what is wrong, and raw pipes.
// Expected values come from OpenImageIO's own conversions of the fixture's values.
#include <gtest/gtest.h>

#include <OpenImageIO/color.h>
#include <OpenImageIO/deepdata.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "image_io.h"
#include "testkit.h"

namespace fs = std::filesystem;
using testkit::RunVorn;

namespace {

// Color Offset with every offset 0 and wrapping: every pixel word comes out as it went in.
const std::string kIdentity =
    " --set \"Overflow Type=Wrap\" --set \"Red Offset=0\" --set \"Green Offset=0\" --set \"Blue Offset=0\" -q";

std::string Identity(const std::string& in, const std::string& out, const std::string& more = "") {
  return "render color_offset -i " + in + " -o " + out + kIdentity + " " + more;
}

// A fixture written straight through OpenImageIO: `px` holds the stored values, nchannels a
// pixel; `straight` marks them unassociated for the formats that can say so.
void Write(const std::string& path, const OIIO::ImageSpec& spec, const std::vector<float>& px, bool straight = false) {
  OIIO::ImageSpec s = spec;
  if (straight) s.attribute("oiio:UnassociatedAlpha", 1);
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, s)) << path << ": " << OIIO::geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, px.data())) << out->geterror();
  ASSERT_TRUE(out->close()) << out->geterror();
}

OIIO::ImageSpec Spec(int w, int h, int channels, OIIO::TypeDesc type, int bits = 0) {
  OIIO::ImageSpec s(w, h, channels, type);
  if (channels == 4) s.alpha_channel = 3;
  if (bits) s.attribute("oiio:BitsPerSample", bits);
  return s;
}

// A file's stored values as floats, unassociated where the file keeps them so.
struct Stored {
  OIIO::ImageSpec spec;
  std::vector<float> px;
};
Stored ReadStored(const std::string& path) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  EXPECT_TRUE(in) << path << ": " << OIIO::geterror();
  if (!in) return {};
  Stored s{in->spec(), {}};
  s.px.resize(static_cast<size_t>(s.spec.width) * s.spec.height * s.spec.nchannels);
  EXPECT_TRUE(in->read_image(0, 0, 0, s.spec.nchannels, OIIO::TypeDesc::FLOAT, s.px.data())) << in->geterror();
  return s;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Converts straight RGBA floats in place with OpenImageIO (the built-in config, or `config`).
void Convert(std::vector<float>* px, int w, int h, const char* from, const char* to, OIIO::ColorConfig* config = nullptr) {
  OIIO::ImageBuf buf(Spec(w, h, 4, OIIO::TypeDesc::FLOAT), px->data());
  ASSERT_TRUE(OIIO::ImageBufAlgo::colorconvert(buf, buf, from, to, false, "", "", config)) << buf.geterror();
}

void Premult(std::vector<float>* px, int w, int h) {
  OIIO::ImageBuf buf(Spec(w, h, 4, OIIO::TypeDesc::FLOAT), px->data());
  ASSERT_TRUE(OIIO::ImageBufAlgo::premult(buf, buf));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string VornVersion() {
  std::string v = RunVorn("--version").out;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// vorn with standard input from a file and standard output kept as bytes.
struct Piped {
  int status = -1;
  std::vector<uint8_t> out;
  std::string err;
};
Piped RunPiped(const std::string& args, const std::string& stdinPath) {
  const std::string dir = testkit::TempDir("piped-run");
  const std::string cmd = std::string(VORN_BIN_DIR) + "/vorn " + args + " --plugins " + VORN_PLUGIN_DIR + " <" +
                          stdinPath + " >" + dir + "/out 2>" + dir + "/err";
  Piped p;
  const int status = std::system(cmd.c_str());
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  p.out = ReadBytes(dir + "/out");
  const std::vector<uint8_t> err = ReadBytes(dir + "/err");
  p.err.assign(err.begin(), err.end());
  return p;
}

// Raw RGBA bytes of an 8-bit RGBA file's pixels, straight.
std::vector<uint8_t> RawOf(const std::string& path) {
  const Stored s = ReadStored(path);
  std::vector<uint8_t> raw(s.px.size());
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(std::lround(s.px[i] * 255));
  return raw;
}

void WriteRaw(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A straight 8-bit RGBA PNG of noise, and its bytes.
std::vector<uint8_t> NoisePng(const std::string& path, int w, int h, uint32_t seed) {
  auto img = testkit::NoiseImage(w, h, seed);
  testkit::WritePng(path, *img);
  return RawOf(path);
}

}  // namespace

// Each format's own convention, through an identity render and back to the same format: the
// stored values of a picture whose straight values 8 bits hold come back as they were, with
// the file's depth. Associated fixtures hold the straight values times alpha, as OpenImageIO
// premultiplies them; the EXRs hold linear light, converted from the 8-bit sRGB values by
// OpenImageIO, which vorn turns into sRGB and back.
TEST(Pictures, IdentityRendersKeepEveryValueEightBitsHold) {
  const std::string dir = testkit::TempDir("pictures-round");
  struct Case {
    const char* name;
    OIIO::TypeDesc type;
    int bits;
    bool straight, linear;
    std::vector<int> alphas;  // small alphas need more than 10 bits to hold the colour under them
  } cases[] = {
      {"png8.png", OIIO::TypeDesc::UINT8, 0, true, false, {255, 128, 1, 0}},
      {"straight8.tif", OIIO::TypeDesc::UINT8, 0, true, false, {255, 128, 1, 0}},
      {"associated8.tif", OIIO::TypeDesc::UINT8, 0, false, false, {255, 128, 1, 0}},
      {"straight16.tif", OIIO::TypeDesc::UINT16, 0, true, false, {255, 128, 2, 0}},
      {"associated16.tif", OIIO::TypeDesc::UINT16, 0, false, false, {255, 128, 2, 0}},
      {"half.exr", OIIO::TypeDesc::HALF, 0, false, true, {255, 128, 1, 0}},
      {"float.exr", OIIO::TypeDesc::FLOAT, 0, false, true, {255, 128, 1, 0}},
      {"ten.dpx", OIIO::TypeDesc::UINT16, 10, false, false, {255, 200, 128}},
  };
  const int w = 18, h = 15;  // every 8-bit level; a width OpenImageIO reads 10-bit RGBA DPX at
  for (const Case& c : cases) {
    std::vector<float> px(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
      px[i * 4 + 0] = static_cast<float>(i & 255) / 255.0f;
      px[i * 4 + 1] = static_cast<float>(255 - (i & 255)) / 255.0f;
      px[i * 4 + 2] = static_cast<float>((i * 37) & 255) / 255.0f;
      px[i * 4 + 3] = static_cast<float>(c.alphas[i % c.alphas.size()]) / 255.0f;
    }
    if (c.linear) Convert(&px, w, h, "sRGB", "linear");
    if (!c.straight) Premult(&px, w, h);
    const std::string in = dir + "/" + c.name, out = dir + "/out-" + c.name;
    Write(in, Spec(w, h, 4, c.type, c.bits), px, c.straight);
    const auto r = RunVorn(Identity(in, out));
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    const Stored a = ReadStored(in), b = ReadStored(out);
    EXPECT_EQ(b.spec.format, a.spec.format) << c.name;
    EXPECT_EQ(b.spec.get_int_attribute("oiio:BitsPerSample"), a.spec.get_int_attribute("oiio:BitsPerSample")) << c.name;
    EXPECT_EQ(b.spec.get_int_attribute("oiio:UnassociatedAlpha"), a.spec.get_int_attribute("oiio:UnassociatedAlpha")) << c.name;
    ASSERT_EQ(b.px.size(), a.px.size()) << c.name;
    int bad = 0;
    for (size_t i = 0; i < a.px.size(); ++i) {
      // Color Offset clears what alpha 0 hides, which only straight files keep.
      const float want = a.px[i | 3] == 0 ? 0 : a.px[i];
      // Float data may differ in its last bit where OpenColorIO's vector and scalar paths meet.
      if (std::abs(b.px[i] - want) > (c.type == OIIO::TypeDesc::FLOAT ? 4e-7f * std::abs(want) : 0.0f) && bad++ < 3)
        ADD_FAILURE() << c.name << " value " << i << ": " << b.px[i] << " for " << want;
    }
  }
}

// 8-bit sRGB pictures pass untouched: a JPEG's decoded bytes are the PNG's, bit for bit, and
// a JPEG written again holds what OpenImageIO's writer makes of those bytes at that quality.
TEST(Pictures, JpegPassesUntouched) {
  const std::string dir = testkit::TempDir("pictures-jpeg");
  std::vector<float> px(32 * 16 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>((i * 7) % 256) / 255.0f;
  Write(dir + "/in.jpg", Spec(32, 16, 3, OIIO::TypeDesc::UINT8), px);
  ASSERT_EQ(RunVorn(Identity(dir + "/in.jpg", dir + "/out.png")).exitCode, 0);
  ASSERT_EQ(RunVorn(Identity(dir + "/in.jpg", dir + "/out.jpg", "--quality 90")).exitCode, 0);
  const Stored in = ReadStored(dir + "/in.jpg"), png = ReadStored(dir + "/out.png");
  ASSERT_EQ(png.px.size(), in.px.size() / 3 * 4);
  for (size_t i = 0; i < in.px.size() / 3; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(png.px[i * 4 + c], in.px[i * 3 + c]) << i;
  OIIO::ImageSpec again = Spec(32, 16, 3, OIIO::TypeDesc::UINT8);
  again.attribute("CompressionQuality", 90);
  Write(dir + "/again.jpg", again, in.px);
  EXPECT_EQ(ReadStored(dir + "/out.jpg").px, ReadStored(dir + "/again.jpg").px);
}

// A linear EXR through identity: the 8-bit output is OpenImageIO's own conversion of the
// straight values to sRGB within the quantisation, values above 1 clipped (said once); back
// in an EXR each value is the sRGB level it was quantised to, converted back to linear. A dark
// ramp keeps its sRGB levels instead of the 6 that straight quantisation of linear leaves.
TEST(Pictures, LinearExrMatchesOpenImageIOsConversion) {
  const std::string dir = testkit::TempDir("pictures-linear");
  const int w = 64;
  std::vector<float> px(w * 4);
  for (int i = 0; i < w; ++i) {
    px[i * 4 + 0] = static_cast<float>(i) / 40;     // up to 1.575
    px[i * 4 + 1] = static_cast<float>(i) / 3150;   // a dark ramp, 0 to 0.02
    px[i * 4 + 2] = 1 - static_cast<float>(i) / 64;
    px[i * 4 + 3] = i < 32 ? 1.0f : 0.5f;
  }
  Premult(&px, w, 1);
  Write(dir + "/in.exr", Spec(w, 1, 4, OIIO::TypeDesc::HALF), px);
  const auto r = RunVorn(Identity(dir + "/in.exr", dir + "/out.%d.png", "--frames 0-2"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "quantised to 8 bits in the working space"), 1) << r.err;
  EXPECT_EQ(Count(r.err, "values above 1 clipped"), 1) << r.err;
  ASSERT_EQ(RunVorn(Identity(dir + "/in.exr", dir + "/out.exr")).exitCode, 0);

  // The expected values, from the file as OpenImageIO reads it.
  Stored in = ReadStored(dir + "/in.exr");
  {
    OIIO::ImageBuf buf(Spec(w, 1, 4, OIIO::TypeDesc::FLOAT), in.px.data());
    ASSERT_TRUE(OIIO::ImageBufAlgo::unpremult(buf, buf));
  }
  std::vector<float> srgb = in.px;
  Convert(&srgb, w, 1, "linear", "sRGB");
  std::vector<float> levels(srgb.size());
  for (size_t i = 0; i < srgb.size(); ++i)
    levels[i] = static_cast<float>(std::lround(std::clamp(srgb[i], 0.0f, 1.0f) * 255)) / 255.0f;
  std::vector<float> back = levels;
  Convert(&back, w, 1, "sRGB", "linear");
  Premult(&back, w, 1);

  const Stored png = ReadStored(dir + "/out.0.png"), exr = ReadStored(dir + "/out.exr");
  std::set<float> darkLevels;
  for (size_t i = 0; i < srgb.size(); ++i) {
    EXPECT_NEAR(png.px[i], std::clamp(srgb[i], 0.0f, 1.0f), 0.5f / 255 + 1e-5f) << "value " << i;
    EXPECT_NEAR(exr.px[i], back[i], std::abs(back[i]) / 1024 + 1e-7f) << "value " << i;
    if (i % 4 == 1) darkLevels.insert(png.px[i]);
  }
  EXPECT_GT(darkLevels.size(), 30u);
  EXPECT_EQ(ReadBytes(dir + "/out.0.png"), ReadBytes(dir + "/out.2.png"));
}

// An 8-bit straight PNG written as EXR holds linear light, premultiplied.
TEST(Pictures, PngToExrIsLinearAndAssociated) {
  const std::string dir = testkit::TempDir("pictures-png-exr");
  std::vector<float> px = {1, 128 / 255.0f, 0, 128 / 255.0f, 64 / 255.0f, 1, 1, 1};
  Write(dir + "/in.png", Spec(2, 1, 4, OIIO::TypeDesc::UINT8), px, true);
  ASSERT_EQ(RunVorn(Identity(dir + "/in.png", dir + "/out.exr")).exitCode, 0);
  std::vector<float> want = ReadStored(dir + "/in.png").px;
  Convert(&want, 2, 1, "sRGB", "linear");
  Premult(&want, 2, 1);
  const Stored exr = ReadStored(dir + "/out.exr");
  EXPECT_EQ(exr.spec.format, OIIO::TypeDesc::HALF);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(exr.px[i], want[i], want[i] / 1024 + 1e-7f) << i;
}

// --dither: a ramp that climbs an eighth of a level per column keeps all its levels in the
// column averages (rounding leaves steps of eight columns), and the bytes follow the frame
// and the pixel only: the same for any --jobs, and a frame rendered alone is the frame of
// the sequence.
TEST(Pictures, DitherKeepsARampsLevelsAndTheSameBytesForAnyJobs) {
  const std::string dir = testkit::TempDir("pictures-dither");
  const int w = 32, h = 1024;
  std::vector<float> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) px[(static_cast<size_t>(y) * w + x) * 3 + c] = (100 + x / 8.0f) / 255;
  Write(dir + "/ramp.tif", Spec(w, h, 3, OIIO::TypeDesc::UINT16), px);
  const std::vector<float> stored = ReadStored(dir + "/ramp.tif").px;
  for (const bool dither : {false, true}) {
    const std::string out = dir + (dither ? "/dithered.png" : "/rounded.png");
    ASSERT_EQ(RunVorn(Identity(dir + "/ramp.tif", out, dither ? "--dither" : "")).exitCode, 0);
    const Stored s = ReadStored(out);
    std::set<long> means;
    for (int x = 0; x < w; ++x) {
      double sum = 0;
      for (int y = 0; y < h; ++y) sum += s.px[(static_cast<size_t>(y) * w + x) * 4] * 255;
      const double mean = sum / h, truth = stored[static_cast<size_t>(x) * 3] * 255;
      if (dither) {
        EXPECT_NEAR(mean, truth, 0.1) << "column " << x;
      }
      means.insert(std::lround(mean * 64));
    }
    EXPECT_EQ(means.size(), dither ? static_cast<size_t>(w) : 5u);
  }

  for (int f = 0; f < 6; ++f) fs::copy_file(dir + "/ramp.tif", dir + "/in." + std::to_string(f) + ".tif");
  // Linear 8-bit output: dithered again where it is written.
  const std::string both = " --dither --colorspace-out linear";
  for (const char* jobs : {"1", "4"}) {
    const auto r = RunVorn(Identity(dir + "/in.%d.tif", dir + "/j" + jobs + ".%d.png", both + " --frames 0-5 --jobs " + jobs));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_EQ(RunVorn(Identity(dir + "/in.%d.tif", dir + "/alone.png", both + " --time 4")).exitCode, 0);
  for (int f = 0; f < 6; ++f)
    EXPECT_EQ(ReadBytes(dir + "/j1." + std::to_string(f) + ".png"), ReadBytes(dir + "/j4." + std::to_string(f) + ".png")) << f;
  EXPECT_EQ(ReadBytes(dir + "/alone.png"), ReadBytes(dir + "/j1.4.png"));
  EXPECT_NE(RawOf(dir + "/j1.0.png"), RawOf(dir + "/j1.1.png"));  // the pattern follows the frame
}

// The input's metadata, pixel aspect and windows reach the output, with vorn as the software;
// a data window smaller than the display window renders over the display window, transparent
// outside it.
TEST(Pictures, MetadataAndWindowsAreKept) {
  const std::string dir = testkit::TempDir("pictures-metadata");
  OIIO::ImageSpec s = Spec(4, 3, 4, OIIO::TypeDesc::FLOAT);
  s.x = 2, s.y = 1, s.full_x = 0, s.full_y = 0, s.full_width = 8, s.full_height = 6;
  s.attribute("Artist", "Ada Lovelace");
  s.attribute("ImageDescription", "plate 12, take 3");
  s.attribute("Make", "Kelvora");
  s.attribute("Model", "K-35");
  s.attribute("PixelAspectRatio", 2.0f);
  const unsigned timecode[2] = {0x01020304u, 0};
  s.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
  s.attribute("shot", "vfx_042");  // an EXR's own attribute
  std::vector<float> red(4 * 3 * 4);
  for (size_t i = 0; i < red.size(); i += 4) red[i] = 1, red[i + 3] = 1;
  Write(dir + "/in.exr", s, red);
  ASSERT_EQ(RunVorn(Identity(dir + "/in.exr", dir + "/out.exr")).exitCode, 0);
  ASSERT_EQ(RunVorn(Identity(dir + "/in.exr", dir + "/out.png")).exitCode, 0);

  const Stored exr = ReadStored(dir + "/out.exr");
  const OIIO::ImageSpec& o = exr.spec;
  EXPECT_EQ(o.format, OIIO::TypeDesc::FLOAT);  // a float EXR stays float
  EXPECT_EQ(std::vector<int>({o.x, o.y, o.width, o.height}), std::vector<int>({2, 1, 4, 3}));
  EXPECT_EQ(std::vector<int>({o.full_x, o.full_y, o.full_width, o.full_height}), std::vector<int>({0, 0, 8, 6}));
  for (const char* name : {"Artist", "ImageDescription", "Make", "Model", "shot"})
    EXPECT_EQ(o.get_string_attribute(name), s.get_string_attribute(name)) << name;
  EXPECT_EQ(o.get_float_attribute("PixelAspectRatio"), 2.0f);
  const OIIO::ParamValue* tc = o.find_attribute("smpte:TimeCode");
  ASSERT_TRUE(tc);
  EXPECT_EQ(static_cast<const unsigned*>(tc->data())[0], timecode[0]);
  EXPECT_EQ(o.get_string_attribute("Software"), VornVersion());
  EXPECT_EQ(exr.px, red);

  const Stored png = ReadStored(dir + "/out.png");
  ASSERT_EQ(png.spec.width, 8);
  ASSERT_EQ(png.spec.height, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
      const float* p = &png.px[(static_cast<size_t>(y) * 8 + x) * 4];
      EXPECT_EQ(std::vector<float>(p, p + 4), inside ? std::vector<float>({1, 0, 0, 1}) : std::vector<float>(4, 0))
          << x << ", " << y;
    }

  // Formats with their own depths and fields: a 16-bit TIFF's artist, a 10-bit DPX's timecode.
  for (const bool dpx : {false, true}) {
    OIIO::ImageSpec t = Spec(4, 2, 3, OIIO::TypeDesc::UINT16, dpx ? 10 : 0);
    t.attribute("ImageDescription", "plate 12");
    if (dpx)
      t.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    else
      t.attribute("Artist", "Ada Lovelace");
    const std::string in = dir + (dpx ? "/in.dpx" : "/in.tif"), out = dir + (dpx ? "/out.dpx" : "/out.tif");
    Write(in, t, std::vector<float>(4 * 2 * 3, 0.5f));
    ASSERT_EQ(RunVorn(Identity(in, out)).exitCode, 0) << in;
    const OIIO::ImageSpec back = ReadStored(out).spec;
    EXPECT_EQ(back.format, OIIO::TypeDesc::UINT16) << in;
    EXPECT_EQ(back.get_int_attribute("oiio:BitsPerSample"), dpx ? 10 : 16) << in;
    EXPECT_EQ(back.get_string_attribute("ImageDescription"), "plate 12") << in;
    if (dpx) {
      const OIIO::ParamValue* code = back.find_attribute("smpte:TimeCode");
      ASSERT_TRUE(code);
      EXPECT_EQ(static_cast<const unsigned*>(code->data())[0], timecode[0]);
    } else {
      EXPECT_EQ(back.get_string_attribute("Artist"), "Ada Lovelace");
      EXPECT_EQ(back.get_string_attribute("Software"), VornVersion());
    }
  }
}

// -d as oiiotool takes it; otherwise the same format keeps the input's depth and another
// format gets 8 bits (or the least its writer holds).
TEST(Pictures, DepthAsAskedOrAsTheInput) {
  const std::string dir = testkit::TempDir("pictures-depth");
  std::vector<float> grey(64, 0.2f);
  for (size_t i = 3; i < grey.size(); i += 4) grey[i] = 1;
  Write(dir + "/in.exr", Spec(4, 4, 4, OIIO::TypeDesc::HALF), grey);
  struct Case {
    const char* out;
    const char* depth;
    OIIO::TypeDesc type;
  } cases[] = {
      {"a.exr", "", OIIO::TypeDesc::HALF},        {"b.exr", "float", OIIO::TypeDesc::FLOAT},
      {"c.png", "", OIIO::TypeDesc::UINT8},       {"d.png", "uint16", OIIO::TypeDesc::UINT16},
      {"e.tif", "", OIIO::TypeDesc::UINT8},       {"f.tif", "float", OIIO::TypeDesc::FLOAT},
  };
  for (const Case& c : cases) {
    const auto r = RunVorn(Identity(dir + "/in.exr", dir + "/" + c.out, *c.depth ? std::string("-d ") + c.depth : ""));
    ASSERT_EQ(r.exitCode, 0) << c.out << ": " << r.err;
    EXPECT_EQ(ReadStored(dir + "/" + c.out).spec.format, c.type) << c.out;
  }
  // Float data is linear light; 8 bits are sRGB: linear 0.2 is sRGB level 124 (0.2016 linear).
  EXPECT_NEAR(ReadStored(dir + "/f.tif").px[0], 0.2016f, 0.0005f);
  EXPECT_EQ(std::lround(ReadStored(dir + "/e.tif").px[0] * 255), 124);
}

// Bad input is refused before anything is written, naming what is wrong and what would do.
TEST(Pictures, RefusesWhatItCannotDoAndSaysWhatWould) {
  const std::string dir = testkit::TempDir("pictures-refuse");
  Write(dir + "/in.exr", Spec(4, 4, 4, OIIO::TypeDesc::HALF), std::vector<float>(64, 0.25f));
  testkit::WritePng(dir + "/in.png", *testkit::NoiseImage(4, 4, 1));
  {
    OIIO::ImageSpec s(4, 4, 1, OIIO::TypeDesc::HALF);
    s.channelnames = {"A"};
    s.alpha_channel = 0;
    Write(dir + "/alpha.exr", s, std::vector<float>(16, 1));
    s.channelnames = {"Z"};
    s.alpha_channel = -1;
    Write(dir + "/depth.exr", s, std::vector<float>(16, 3));
    Write(dir + "/rgba16.dpx", Spec(16, 2, 4, OIIO::TypeDesc::UINT16, 10), std::vector<float>(16 * 2 * 4, 0.5f));
  }
  {
    OIIO::ImageSpec s(2, 2, 4, OIIO::TypeDesc::FLOAT);
    s.channelnames = {"R", "G", "B", "Z"};
    s.deep = true;
    OIIO::DeepData deep(s);
    for (int p = 0; p < 4; ++p) deep.set_samples(p, 2);
    auto out = OIIO::ImageOutput::create(dir + "/deep.exr");
    ASSERT_TRUE(out->open(dir + "/deep.exr", s) && out->write_deep_image(deep) && out->close()) << out->geterror();
  }
  const std::string exr = dir + "/in.exr", png = dir + "/in.png";
  struct Case {
    std::string args, message;
  } cases[] = {
      {Identity(exr, dir + "/o.png", "--colorspace-in Bogus"), "unknown colour space \"Bogus\""},
      {Identity(exr, dir + "/o.png", "--colorspace-in Bogus"), "known: linear"},
      {Identity(exr, dir + "/o.png", "--colorspace-out Bogus"), "known: linear"},
      {Identity(exr, dir + "/o.png", "--working-space Bogus"), "--working-space \"Bogus\""},
      {Identity(exr, dir + "/o.png", "--colorconfig " + dir + "/none.ocio"), "--colorconfig " + dir + "/none.ocio"},
      {Identity(exr, dir + "/o.png", "-d half"), "png output takes uint8, uint16"},
      {Identity(png, dir + "/o.exr", "-d uint8"), "openexr output takes half, float"},
      {Identity(png, dir + "/o.jpg", "-d uint16"), "jpeg output takes uint8"},
      {Identity(png, dir + "/o.png", "-d uint10"), "png output takes uint8, uint16"},
      {Identity(png, dir + "/o.png", "-d int9"), "expected uint8, uint10, uint12, uint16, half or float"},
      {Identity(dir + "/deep.exr", dir + "/o.png"), "deep data"},
      {Identity(dir + "/alpha.exr", dir + "/o.png"), "no colour channel (the channels are A)"},
      {Identity(dir + "/depth.exr", dir + "/o.png"), "no colour channel (the channels are Z)"},
      {Identity(dir + "/rgba16.dpx", dir + "/o.png"), "misreads 10-bit RGBA DPX files whose width is one more than a multiple of 3"},
      {Identity(png, dir + "/o.exr", "--compression zap"), "openexr output takes none, rle, zip[:LEVEL]"},
      {Identity(png, dir + "/o.png", "--compression zip:12"), "the zip level is 0 to 9"},
      {Identity(png, dir + "/o.exr", "--compression piz:3"), "piz takes no level"},
      {Identity(png, dir + "/o.jpg", "--compression zip"), "--compression is for EXR, PNG and TIFF output"},
      {Identity(png, dir + "/o.png", "--quality 90"), "--quality is for JPEG"},
      {Identity(png, dir + "/o.jpg", "--quality 101"), "--quality must be 1 to 100"},
  };
  for (const Case& c : cases) {
    const auto r = RunVorn(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  for (const char* name : {"o.png", "o.exr", "o.jpg"}) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
}

// Another colour config, from --colorconfig or $OCIO: its spaces by name and alias, and
// OpenImageIO's conversion with it.
TEST(Pictures, ColourConfigFromAFileOrOcio) {
  const std::string dir = testkit::TempDir("pictures-ocio");
  const std::string config = dir + "/test.ocio";
  std::ofstream(config) << R"(ocio_profile_version: 2
roles:
  default: lin
  scene_linear: lin
colorspaces:
  - !<ColorSpace>
    name: lin
  - !<ColorSpace>
    name: g2
    aliases: [square]
    to_scene_reference: !<ExponentTransform> {value: 2}
)";
  const int w = 8;
  std::vector<float> px(w * 4);
  for (int i = 0; i < w * 4; ++i) px[i] = i % 4 == 3 ? 1.0f : static_cast<float>(i) / 40;
  Write(dir + "/in.exr", Spec(w, 1, 4, OIIO::TypeDesc::FLOAT), px);
  const std::string more = "--working-space square --colorspace-in lin";
  for (const bool env : {false, true}) {
    if (env) setenv("OCIO", config.c_str(), 1);
    const auto r = RunVorn(Identity(dir + "/in.exr", dir + "/out.png", env ? more : "--colorconfig " + config + " " + more));
    unsetenv("OCIO");
    ASSERT_EQ(r.exitCode, 0) << (env ? "$OCIO: " : "--colorconfig: ") << r.err;
    OIIO::ColorConfig cc(config);
    std::vector<float> want = px;
    Convert(&want, w, 1, "lin", "g2", &cc);
    const Stored out = ReadStored(dir + "/out.png");
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.px[i], std::min(want[i], 1.0f), 0.5f / 255 + 1e-5f) << env << " " << i;
  }
  // A PNG says "sRGB", which this config does not know (an EXR's "Linear" is its scene_linear).
  testkit::WritePng(dir + "/in.png", *testkit::NoiseImage(4, 4, 1));
  const auto r = RunVorn(Identity(dir + "/in.png", dir + "/o.png", "--colorconfig " + config + " --working-space g2"));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("\"sRGB\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("known: lin, g2"), std::string::npos) << r.err;
}

// --compression and --quality by oiiotool's names, and a PNG level chosen for speed.
TEST(Pictures, CompressionAsNamed) {
  const std::string dir = testkit::TempDir("pictures-compression");
  std::vector<float> px(64 * 64 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 1.0f : static_cast<float>((i / 4) % 64 + (i % 4) * 40) / 255.0f;
  Write(dir + "/in.png", Spec(64, 64, 4, OIIO::TypeDesc::UINT8), px, true);
  const std::string in = dir + "/in.png";
  for (const char* c : {"piz", "dwaa:45", "zips"}) {
    const std::string out = dir + "/o-" + std::string(c).substr(0, 4) + ".exr";
    ASSERT_EQ(RunVorn(Identity(in, out, std::string("--compression ") + c)).exitCode, 0) << c;
    EXPECT_EQ(ReadStored(out).spec.get_string_attribute("compression"), std::string(c).substr(0, std::string(c).find(':'))) << c;
  }
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o-zip9.png", "--compression zip:9")).exitCode, 0);
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o-none.png", "--compression none")).exitCode, 0);
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o-default.png")).exitCode, 0);
  const auto size = [&](const char* name) { return fs::file_size(dir + "/" + name); };
  EXPECT_LT(size("o-zip9.png"), size("o-default.png"));
  EXPECT_LT(size("o-default.png"), size("o-none.png"));
  for (const char* name : {"o-zip9.png", "o-none.png", "o-default.png"}) EXPECT_EQ(RawOf(dir + "/" + name), RawOf(in)) << name;
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o-20.jpg", "--quality 20")).exitCode, 0);
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o-95.jpg", "--quality 95")).exitCode, 0);
  EXPECT_LT(size("o-20.jpg"), size("o-95.jpg"));
  ASSERT_EQ(RunVorn(Identity(in, dir + "/o.tif", "--compression lzw")).exitCode, 0);
  EXPECT_EQ(ReadStored(dir + "/o.tif").spec.get_string_attribute("compression"), "lzw");
}

// Raw RGBA through standard input and output gives the bytes the files give, for one input
// and for two stacked in each frame; frames run over --frames, or from 0 until the input ends.
TEST(Pictures, PipesGiveTheBytesOfFiles) {
  const std::string dir = testkit::TempDir("pictures-pipe");
  const int w = 24, h = 10, frames = 3;
  std::vector<uint8_t> mains, stacked;
  for (int f = 0; f < frames; ++f) {
    const std::vector<uint8_t> a = NoisePng(dir + "/a." + std::to_string(f) + ".png", w, h, 10 + f);
    const std::vector<uint8_t> b = NoisePng(dir + "/b." + std::to_string(f) + ".png", w, h, 20 + f);
    mains.insert(mains.end(), a.begin(), a.end());
    stacked.insert(stacked.end(), a.begin(), a.end());
    stacked.insert(stacked.end(), b.begin(), b.end());
  }
  WriteRaw(dir + "/mains.raw", mains);
  WriteRaw(dir + "/stacked.raw", stacked);
  const std::string size = " --pipe " + std::to_string(w) + "x" + std::to_string(h);
  struct Case {
    std::string out, files, pipe, raw;
  } cases[] = {
      {"t", "threshold -i " + dir + "/a.%d.png --frames 0-2 --set Amount=0.4",
       "threshold -i - -o -" + size + " --frames 0-2 --set Amount=0.4", "mains"},
      {"u", "threshold -i " + dir + "/a.%d.png --frames 0-2", "threshold -i - -o -" + size + " --jobs 2", "mains"},
      {"p", "page_turn -i " + dir + "/a.%d.png --input2 " + dir + "/b.%d.png --frames 0-2 --range 0:2",
       "page_turn -i - --input2 - -o -" + size + " --frames 0-2 --range 0:2 --jobs 3", "stacked"},
      // A composition: the raw pictures go to its "-" inputs in node order.
      {"c", "color_offset -i " + dir + "/a.%d.png --key \"Red Offset@0=0\" --key \"Red Offset@2=200\" --then page_turn --input2 " +
                dir + "/b.%d.png --frames 0-2 --range 0:2",
       "color_offset -i - --key \"Red Offset@0=0\" --key \"Red Offset@2=200\" --then page_turn --input2 - -o -" + size +
           " --frames 0-2 --range 0:2 --jobs 2",
       "stacked"},
  };
  for (const Case& c : cases) {
    const auto r = RunVorn("render " + c.files + " -q -o " + dir + "/" + c.out + ".%d.png");
    ASSERT_EQ(r.exitCode, 0) << c.files << "\n" << r.err;
    const Piped p = RunPiped("render " + c.pipe, dir + "/" + c.raw + ".raw");
    ASSERT_EQ(p.status, 0) << c.pipe << "\n" << p.err;
    EXPECT_NE(p.err.find("wrote 3 frames to standard output"), std::string::npos) << p.err;
    std::vector<uint8_t> want;
    for (int f = 0; f < frames; ++f) {
      const std::vector<uint8_t> raw = RawOf(dir + "/" + c.out + "." + std::to_string(f) + ".png");
      want.insert(want.end(), raw.begin(), raw.end());
    }
    EXPECT_EQ(p.out, want) << c.pipe;
  }
  // Raw frames in, files out.
  const Piped p = RunPiped("render threshold -i -" + size + " --frames 0-2 --set Amount=0.4 -q -o " + dir + "/v.%d.png", dir + "/mains.raw");
  ASSERT_EQ(p.status, 0) << p.err;
  for (int f = 0; f < frames; ++f)
    EXPECT_EQ(RawOf(dir + "/v." + std::to_string(f) + ".png"), RawOf(dir + "/t." + std::to_string(f) + ".png")) << f;
}

// A short or broken stream is an error that names the frame; only whole frames come out.
TEST(Pictures, PipesRefuseShortFramesAndWriteOnlyWholeOnes) {
  const std::string dir = testkit::TempDir("pictures-pipe-short");
  const int w = 8, h = 4;
  const size_t frame = w * h * 4;
  std::vector<uint8_t> bytes(frame * 2 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  WriteRaw(dir + "/short.raw", bytes);
  bytes.resize(frame * 2);
  WriteRaw(dir + "/two.raw", bytes);
  const std::string pipe = "render threshold -i - -o - --pipe 8x4 -q";
  struct Case {
    std::string args, raw, message;
    size_t frames;  // written before the error
  } cases[] = {
      {pipe, "short.raw", "frame 2: standard input ended 100 bytes into it; a frame of 8x4 RGBA is 128 bytes", 2},
      {pipe + " --frames 5-9", "two.raw", "standard input ended before frame 7: it held 2 of the 5 frames asked for", 2},
      {"render page_turn -i - --input2 - -o - --pipe 8x4 -q", "short.raw", "frame 1: standard input ended 100 bytes into it; "
                                                                          "a frame of 8x4 RGBA with 2 pictures is 256 bytes", 1},
  };
  for (const Case& c : cases) {
    const Piped p = RunPiped(c.args, dir + "/" + c.raw);
    EXPECT_EQ(p.status, 1) << c.args << "\n" << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << c.args << "\n" << p.err;
    EXPECT_EQ(p.out.size(), c.frames * frame) << c.args;
  }
  struct Usage {
    std::string args, message;
  } usages[] = {
      {"render threshold -i - -o - -q", "give their size with --pipe WIDTHxHEIGHT"},
      {"render threshold -i " + dir + "/x.png -o - --pipe 8x4", "give -i -"},
      {"render threshold -i - -o - --pipe 8by4", "--pipe \"8by4\" is malformed"},
      {"render threshold -i - -o - --pipe 0x4", "is malformed"},
      {"render threshold -i - -o - --pipe 8x4 --max-pixels 31", "over the limit of 31 pixels"},
      {"render page_turn -i " + dir + "/x.png --input2 - -o o.png", "give -i - and --pipe"},
      {"render threshold -i - -o - --pipe 8x4 -d uint16", "drop -d"},
      {"render threshold -i - -o - --pipe 8x4 --skip-existing", "--skip-existing"},
      {"render threshold -i - -o " + dir + "/o.%d.png --pipe 8x4 --save-flow " + dir + "/f.flow", "cannot record -i - or -o -"},
      {"render threshold -i - -o " + dir + "/o.png --pipe 8x4", "needs a frame pattern"},
  };
  for (const Usage& u : usages) {
    const Piped p = RunPiped(u.args, dir + "/two.raw");
    EXPECT_EQ(p.status, 2) << u.args << "\n" << p.err;
    EXPECT_NE(p.err.find(u.message), std::string::npos) << u.args << "\n" << p.err;
    EXPECT_TRUE(p.out.empty()) << u.args;
  }
}

// Ctrl-C while vorn waits for the next frame: it stops with 130, having written whole frames.
// Whichever of its threads takes the signal, and whenever, the wait ends: several renders
// are interrupted at once, and one that does not stop within half a minute fails the test.
TEST(Pictures, PipesStopCleanlyOnInterrupt) {
  const std::string dir = testkit::TempDir("pictures-pipe-interrupt");
  struct Run {
    pid_t pid = -1;
    int feed = -1;
    std::string out, err;
  };
  std::vector<Run> runs(16);
  for (size_t k = 0; k < runs.size(); ++k) {
    Run& run = runs[k];
    run.out = dir + "/out" + std::to_string(k), run.err = dir + "/err" + std::to_string(k);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    run.pid = fork();
    if (run.pid == 0) {
      const int out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), err = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0), dup2(out, 1), dup2(err, 2);
      close(in[1]);
      const std::string vorn = std::string(VORN_BIN_DIR) + "/vorn";
      execl(vorn.c_str(), vorn.c_str(), "render", "threshold", "-i", "-", "-o", "-", "--pipe", "8x4", "-q", "--plugins",
            VORN_PLUGIN_DIR, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    run.feed = in[1];
    const std::vector<uint8_t> frames(8 * 4 * 4 * 2 + 50, 0x80);  // two frames and part of a third
    ASSERT_EQ(write(run.feed, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  }
  for (Run& run : runs) {
    // Wait for both frames to come out, then interrupt the wait for the third.
    for (int i = 0; i < 1000 && (!fs::exists(run.out) || fs::file_size(run.out) < 256); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(run.pid, SIGINT);
  }
  for (Run& run : runs) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = waitpid(run.pid, &status, WNOHANG) == run.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
    }
    close(run.feed);
    EXPECT_TRUE(ended) << "vorn went on waiting for its input after Ctrl-C";
    if (!ended) continue;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(fs::file_size(run.out), 256u);
    const std::vector<uint8_t> err = ReadBytes(run.err);
    EXPECT_NE(std::string(err.begin(), err.end()).find("interrupted"), std::string::npos);
  }
}

// Flows and compositions keep the picture options they were saved with, so that a farm's
// tasks (which render the file) write what the command line asked for; the command line
// still wins, and a misspelt setting is named.
TEST(Pictures, SavedFilesKeepThePictureOptions) {
  const std::string dir = testkit::TempDir("pictures-saved");
  const std::vector<float> px = {0.5f, 0.25f, 0.125f, 1.0f, 0.0f, 2.0f, 0.75f, 0.5f};
  Write(dir + "/in.exr", Spec(2, 1, 4, OIIO::TypeDesc::HALF), px);
  auto r = RunVorn(Identity(dir + "/in.exr", dir + "/direct.exr", "-d float --compression zip --working-space linear --save-flow " +
                                                                      dir + "/f.flow"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunVorn(Identity(dir + "/in.exr", dir + "/direct.exr", "-d float --compression zip --working-space linear --save-comp " +
                                                                 dir + "/c.comp"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Stored direct = ReadStored(dir + "/direct.exr");
  ASSERT_EQ(direct.spec.format, OIIO::TypeDesc::FLOAT);
  struct Case {
    std::string args, file;
    OIIO::TypeDesc type;
  };
  const Case cases[] = {
      {"render -q --flow " + dir + "/f.flow -o " + dir + "/flow.exr", "flow.exr", OIIO::TypeDesc::FLOAT},
      {"render -q --comp " + dir + "/c.comp -o " + dir + "/comp.exr", "comp.exr", OIIO::TypeDesc::FLOAT},
      {"render -q --flow " + dir + "/f.flow -d half -o " + dir + "/half.exr", "half.exr", OIIO::TypeDesc::HALF},
  };
  for (const Case& c : cases) {
    r = RunVorn(c.args);
    ASSERT_EQ(r.exitCode, 0) << c.args << "\n" << r.err;
    const Stored got = ReadStored(dir + "/" + c.file);
    EXPECT_EQ(got.spec.format, c.type) << c.file;
    EXPECT_EQ(got.spec.get_string_attribute("compression"), "zip") << c.file;
    if (c.type == OIIO::TypeDesc::FLOAT) {
      EXPECT_EQ(got.px, direct.px) << c.file;
    }
  }

  // Settings that are not settings, or out of their range, are named.
  const std::string flow = testkit::Slurp(dir + "/f.flow");
  ASSERT_NE(flow.find("\"pictures\""), std::string::npos);
  for (const auto& [from, to, says] : {std::tuple<std::string, std::string, std::string>{"\"depth\"", "\"depht\"", "no setting \"depht\""},
                                       {"\"compression\": \"zip\"", "\"quality\": 500", "\"quality\" must be a whole number"}}) {
    std::string bad = flow;
    bad.replace(bad.find(from), from.size(), to);
    std::ofstream(dir + "/bad.flow") << bad;
    r = RunVorn("render -q --flow " + dir + "/bad.flow -o " + dir + "/bad.exr");
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/bad.exr"));
  }
}
