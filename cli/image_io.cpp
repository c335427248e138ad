#include "image_io.h"

#include <OpenImageIO/imageio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace vornio {

std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return fail("no such file");
  // Straight alpha in and out: the pixel bytes must not be premultiplied on the way.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    std::string e = OIIO::geterror();
    return fail(e.empty() ? "unsupported or unreadable image" : e);
  }
  const OIIO::ImageSpec& format = in->spec();
  if (format.width <= 0 || format.height <= 0) return fail("the image has no pixels");
  if (static_cast<long long>(format.width) * format.height > kMaxPixels)
    return fail("the image is too large (" + std::to_string(format.width) + "x" + std::to_string(format.height) + ")");
  const int channels = format.nchannels;
  if (channels < 1) return fail("the image has no channels");
  std::vector<unsigned char> buf(static_cast<size_t>(format.width) * format.height * channels);
  if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, buf.data())) return fail(in->geterror());
  in->close();
  auto img = std::make_unique<Image>(format.width, format.height);
  if (!img->Valid()) return fail("not enough memory for the image");
  const int alphaChannel = format.alpha_channel >= 0 ? format.alpha_channel : (channels == 4 ? 3 : (channels == 2 ? 1 : -1));
  for (int y = 0; y < format.height; ++y) {
    uint32_t* row = img->Row(y);
    for (int x = 0; x < format.width; ++x) {
      const unsigned char* p = &buf[(static_cast<size_t>(y) * format.width + x) * channels];
      uint32_t r, g, b;
      if (channels >= 3) {
        r = p[0], g = p[1], b = p[2];
      } else {
        r = g = b = p[0];
      }
      const uint32_t a = alphaChannel >= 0 ? p[alphaChannel] : 255u;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return img;
}

bool WriteImage(const std::string& path, const Image& img, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  if (img.width <= 0 || img.height <= 0) return fail("nothing to write: the picture is empty");
  std::filesystem::path target(path);
  std::string ext = target.extension().string();
  // The temporary keeps the extension so that the writer picks the same format.
  std::filesystem::path tmp = target;
  tmp.replace_filename("." + target.stem().string() + ".part" + std::to_string(getpid()) + ext);
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return fail("unsupported output format '" + ext + "'");
  OIIO::ImageSpec format(img.width, img.height, 4, OIIO::TypeDesc::UINT8);
  format.alpha_channel = 3;
  format.attribute("oiio:UnassociatedAlpha", 1);
  std::vector<unsigned char> buf(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y) {
    const uint32_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x) {
      unsigned char* p = &buf[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = static_cast<unsigned char>(row[x] >> 16);
      p[1] = static_cast<unsigned char>(row[x] >> 8);
      p[2] = static_cast<unsigned char>(row[x]);
      p[3] = static_cast<unsigned char>(row[x] >> 24);
    }
  }
  if (!out->supports("alpha")) {
    // Formats without alpha get the colour channels only.
    format = OIIO::ImageSpec(img.width, img.height, 3, OIIO::TypeDesc::UINT8);
    std::vector<unsigned char> rgb(static_cast<size_t>(img.width) * img.height * 3);
    for (size_t i = 0, n = static_cast<size_t>(img.width) * img.height; i < n; ++i)
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = buf[i * 4 + c];
    buf.swap(rgb);
  }
  if (!out->open(tmp.string(), format)) {
    (void)out->geterror();  // it names the temporary file, which the user never asked for
    return fail("cannot create a file in " + std::filesystem::absolute(target).parent_path().string());
  }
  const bool ok = out->write_image(OIIO::TypeDesc::UINT8, buf.data());
  std::string e = out->geterror();
  out->close();
  std::error_code ec;
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return fail(e.empty() ? "write failed" : e);
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("cannot rename the finished file into place");
  }
  return true;
}

bool FrameComplete(const std::string& path) {
  // stat first: opening a FIFO or a device could block or never end.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    (void)OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& s = in->spec();
  // Frames are flat 2D pictures; anything else is not one of ours.
  if (s.width <= 0 || s.height <= 0 || s.nchannels <= 0 || s.depth != 1 || s.deep) return false;
  // Decoded in bands of rows in the file's own type, so that a large frame needs little memory.
  const size_t rowBytes = s.pixel_bytes(true) * static_cast<size_t>(s.width);
  const int unit = s.tile_width > 0 ? std::max(1, s.tile_height) : 1;
  const int band = std::max(unit, static_cast<int>((size_t{16} << 20) / std::max<size_t>(rowBytes * unit, 1)) * unit);
  bool ok = true;
  try {
    std::vector<unsigned char> buf(rowBytes * static_cast<size_t>(std::min(band, s.height)));
    for (int y = s.y; ok && y < s.y + s.height; y += band) {
      const int yend = std::min(y + band, s.y + s.height);
      ok = s.tile_width > 0
               ? in->read_tiles(0, 0, s.x, s.x + s.width, y, yend, s.z, s.z + 1, 0, s.nchannels, OIIO::TypeUnknown, buf.data())
               : in->read_scanlines(0, 0, y, yend, s.z, 0, s.nchannels, OIIO::TypeUnknown, buf.data());
    }
  } catch (const std::exception&) {
    ok = false;
  }
  // Some readers (JPEG, TIFF) fill a truncated file's missing rows and only record an error.
  ok = ok && !in->has_error();
  in->close();
  (void)in->geterror();
  return ok;
}

}  // namespace vornio
