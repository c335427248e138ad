// Sequence lines: a 1920x1080 frame read, then written to disk as vorn render does (colour
// conversion, alpha convention, metadata, fsync and rename), in frames per second.
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench_util.h"
#include "image_io.h"

namespace {

constexpr int kFrames = 4;

// The frames live in a folder of this process, removed at exit.
struct Folder {
  std::string path = (std::filesystem::temp_directory_path() / ("vorn-bench-" + std::to_string(getpid()))).string();
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// kFrames frames of the gradient in `ext`: 8-bit straight for PNG, linear half premultiplied
// for EXR (as vornio writes them from the same 8-bit picture).
std::string Sequence(const std::string& ext) {
  static const Folder folder;
  const std::string& dir = folder.path;
  std::filesystem::create_directories(dir);
  const std::string first = dir + "/in.0." + ext;
  if (!std::filesystem::exists(first)) {
    bench::Frame frame(0);
    Image img(bench::kWidth, bench::kHeight);
    for (int y = 0; y < bench::kHeight; ++y)
      for (int x = 0; x < bench::kWidth; ++x) {
        // Some alpha, so that the associated formats do their premultiplying.
        const ARGB p = frame.pixels[static_cast<size_t>(y) * bench::kWidth + x];
        img.Row(y)[x] = (p & 0x00FFFFFFu) | (static_cast<ARGB>(128 + (x * 127) / bench::kWidth) << 24);
      }
    for (int i = 0; i < kFrames; ++i) vornio::WriteImage(dir + "/in." + std::to_string(i) + "." + ext, img, nullptr);
  }
  return dir;
}

void Pictures(benchmark::State& state, const std::string& in, const std::string& out, const char* compression = "") {
  const std::string dir = Sequence(in);
  std::string error;
  int i = 0;
  for (auto _ : state) {
    vornio::PictureInfo info;
    auto img = vornio::ReadImage(dir + "/in." + std::to_string(i % kFrames) + "." + in, &error, {}, &info);
    vornio::WriteOptions w;
    w.source = &info;
    w.compression = compression;
    if (!img || !vornio::WriteImage(dir + "/out." + std::to_string(i % kFrames) + "." + out, *img, &error, w)) {
      state.SkipWithError(error.c_str());
      break;
    }
    ++i;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(Pictures, exr_exr, "exr", "exr")->Name("pictures/exr_in_exr_out")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pictures, png_tif, "png", "tif")->Name("pictures/png_in_tiff_out")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pictures, png_png, "png", "png")->Name("pictures/png_in_png_out")->Unit(benchmark::kMillisecond)->UseRealTime();
// PNG at zlib's usual level, beside the faster default above.
BENCHMARK_CAPTURE(Pictures, png_png6, "png", "png", "zip:6")->Name("pictures/png_in_png_out_zip6")->Unit(benchmark::kMillisecond)->UseRealTime();
