/*
 * Moves pictures between numpy arrays and the host's packed 32-bit images. The strict way in is
 * CheckPicture, which validates a uint8 RGB or RGBA array and describes its memory, followed by
 * ToImage, which copies the pixels out; ToArray is the way back. ToUint8 is the lenient one: it
 * spreads gray, 16-bit and float arrays to RGBA, converts their colour and quantises them as if
 * read from a file. The description from CheckPicture points into the array, so the returned array
 * must be kept alive until ToImage is done.
 */
#include "pictures.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "image_io.h"

namespace py = pybind11;

namespace vornpy {

namespace {

constexpr const char* kPictureForm = "pictures are H x W x 4 (RGBA, straight alpha) or H x W x 3 uint8 arrays";

// Written as Python writes tuples, with the trailing comma for one dimension: "(5,)".
std::string Shape(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string DtypeName(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Accepts whatever numpy can make an array of, such as nested lists. numpy's own error is cleared
// so that it is not left pending beside the TypeError thrown here.
py::array AsArray(py::handle obj, const char* what) {
  py::array a = py::array::ensure(obj);
  if (!a) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " is not an array: " + kPictureForm);
  }
  return a;
}

void CheckSize(py::ssize_t h, py::ssize_t w, const char* what) {
  if (h <= 0 || w <= 0) throw py::value_error(std::string(what) + " has no pixels");
  // The limit vorn reads files with: what the effects are built and tested for.
  const long long limit = vornio::MaxPixels();
  // One factor is widened before the multiplication, so the product is 64-bit even where ssize_t
  // is not.
  if (static_cast<long long>(h) * w > limit)
    throw py::value_error(std::string(what) + " is too large (" + std::to_string(w) + "x" + std::to_string(h) +
                          " is over the limit of " + std::to_string(limit) + " pixels)");
}

// One sample as OpenImageIO decodes it to float when vorn reads a file: integers scaled to
// 0..1 by a float reciprocal, floats as they are (the caller narrows doubles).
inline float Sample(uint8_t v) { return static_cast<float>(v) * (1.0f / 255.0f); }
inline float Sample(uint16_t v) { return static_cast<float>(v) * (1.0f / 65535.0f); }
inline float Sample(float v) { return v; }

// Gray, gray and alpha, RGB or RGBA (as the file reader takes 1 to 4 channels by position) to
// RGBA: bytes as they are, or float samples for the reader's colour steps.
template <typename T, typename Out>
void Spread(const py::array& a, Out* o, Out opaque) {
  // Writes h * w * 4 values to `o` without gaps; the caller provides the room. A two-dimensional
  // array counts as one channel with a channel stride of 0.
  const py::ssize_t h = a.shape(0), w = a.shape(1), c = a.ndim() == 3 ? a.shape(2) : 1;
  // Strides are in bytes and may be negative or leave gaps, so slices and flipped views work
  // without a copy. A packed uint8 RGB array 10 wide has 30, 3 and 1.
  const py::ssize_t sy = a.strides(0), sx = a.strides(1), sc = a.ndim() == 3 ? a.strides(2) : 0;
  const char* base = static_cast<const char*>(a.data());
  auto at = [&](py::ssize_t y, py::ssize_t x, py::ssize_t k) -> Out {
    T v;
    // Copied bytewise because numpy does not promise that an element is aligned for T.
    std::memcpy(&v, base + y * sy + x * sx + k * sc, sizeof v);
    if constexpr (std::is_same_v<Out, uint8_t>) return v;
    else return Sample(v);
  };
  for (py::ssize_t y = 0; y < h; ++y)
    for (py::ssize_t x = 0; x < w; ++x, o += 4) {
      o[0] = at(y, x, 0);
      o[1] = c >= 3 ? at(y, x, 1) : o[0];
      o[2] = c >= 3 ? at(y, x, 2) : o[0];
      // The alpha is the fourth channel of four or the second of two. With one or three there is
      // none and `opaque` fills in: 255 for bytes, 1.0 for floats.
      o[3] = c == 4 ? at(y, x, 3) : (c == 2 ? at(y, x, 1) : opaque);
    }
}

}  // namespace

py::array CheckPicture(py::handle obj, const char* what, PictureMemory* m) {
  py::array a = AsArray(obj, what);
  // No conversion is made here: another type would need a choice of scale and colour space, which
  // is left to to_uint8.
  if (!a.dtype().is(py::dtype::of<uint8_t>()))
    throw py::type_error(std::string(what) + " is " + DtypeName(a) + ": " + kPictureForm +
                         "; vorn.to_uint8 converts float, uint16 and gray pictures as vorn reads image files");
  if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))
    throw py::value_error(std::string(what) + " has shape " + Shape(a) + ": " + kPictureForm +
                          (a.ndim() == 2 || (a.ndim() == 3 && a.shape(2) <= 2) ? "; vorn.to_uint8 converts gray pictures"
                                                                                : ""));
  CheckSize(a.shape(0), a.shape(1), what);
  m->data = static_cast<const uint8_t*>(a.data());
  m->height = a.shape(0);
  m->width = a.shape(1);
  m->channels = a.shape(2);
  // Taken from the array as it is, so a view with steps or a flip is read correctly in ToImage
  // without being made contiguous.
  m->rowStride = a.strides(0);
  m->pixelStride = a.strides(1);
  m->channelStride = a.strides(2);
  return a;
}

std::unique_ptr<Image> ToImage(const PictureMemory& m) {
  auto img = std::make_unique<Image>(static_cast<int>(m.width), static_cast<int>(m.height));
  // A failed allocation shows as an invalid image, not an exception; pybind11 turns this one into
  // MemoryError.
  if (!img->Valid()) throw std::bad_alloc();
  for (ptrdiff_t y = 0; y < m.height; ++y) {
    uint32_t* row = img->Row(static_cast<int>(y));
    const uint8_t* p = m.data + y * m.rowStride;
    for (ptrdiff_t x = 0; x < m.width; ++x, p += m.pixelStride) {
      const uint32_t r = p[0], g = p[m.channelStride], b = p[2 * m.channelStride];
      const uint32_t a = m.channels == 4 ? p[3 * m.channelStride] : 255u;
      // Alpha is in the top byte, then red, green and blue: opaque (0x11, 0x22, 0x33) becomes
      // 0xFF112233. The samples are uint32_t so that shifting alpha by 24 cannot overflow a signed
      // int.
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return img;
}

py::array_t<uint8_t> ToArray(const Image& img) {
  py::array_t<uint8_t> out({py::ssize_t{img.height}, py::ssize_t{img.width}, py::ssize_t{4}});
  uint8_t* o = out.mutable_data();
  for (int y = 0; y < img.height; ++y) {
    const uint32_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x, o += 4) {
      // Undoes ToImage's packing; each cast keeps the low eight bits. 0xFF112233 gives 0x11, 0x22,
      // 0x33, 0xFF.
      o[0] = static_cast<uint8_t>(row[x] >> 16);
      o[1] = static_cast<uint8_t>(row[x] >> 8);
      o[2] = static_cast<uint8_t>(row[x]);
      o[3] = static_cast<uint8_t>(row[x] >> 24);
    }
  }
  return out;
}

// Keeps each configuration once loaded, by file and working space, for the life of the process.
// The lock is held while loading too, so two threads asking for the same one load it once.
std::shared_ptr<const vornio::Colour> ColourFor(const std::string& file, const std::string& working) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const vornio::Colour>> loaded;
  std::lock_guard<std::mutex> g(lock);
  auto& slot = loaded[{file, working}];
  if (!slot) {
    std::string e;
    slot = vornio::Colour::Create(file, working, &e);
    if (!slot) {
      // A failed load leaves no empty entry behind, and the next call tries again. `slot` is
      // dangling after this, so only `e` may be used.
      loaded.erase({file, working});
      throw py::value_error(e);
    }
  }
  return slot;
}

py::array_t<uint8_t> ToUint8(py::handle obj, const Uint8Options& o) {
  py::array a = AsArray(obj, "the picture");
  if (a.ndim() < 2 || a.ndim() > 3 || (a.ndim() == 3 && (a.shape(2) < 1 || a.shape(2) > 4)))
    throw py::value_error("the picture has shape " + Shape(a) +
                          ": expected H x W (gray) or H x W x C with 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) channels");
  CheckSize(a.shape(0), a.shape(1), "the picture");
  // Spread copies raw bytes into native types, so big-endian samples have to be swapped first.
  if (a.dtype().byteorder() == '>') a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
  const char kind = a.dtype().kind();
  const py::ssize_t size = a.dtype().itemsize();
  // `kind`, `size` and `floating` describe the array as given. They are not updated when floats
  // become float32 below, and the choice of colour space and of Spread relies on them.
  const bool floating = kind == 'f' && (size == 2 || size == 4 || size == 8);
  if (!floating && !(kind == 'u' && (size == 1 || size == 2)))
    throw py::type_error("the picture is " + DtypeName(a) + ": vorn.to_uint8 takes uint8, uint16, float16, float32 or float64");
  // Half floats widen exactly; doubles narrow to float first, as the file reader does.
  if (floating && size != 4) a = a.attr("astype")("float32");

  const std::shared_ptr<const vornio::Colour> colour = ColourFor(o.colorConfig, o.workingSpace);
  // With no space named, the configuration's default for untagged pictures applies, which can
  // differ between integer and float samples.
  const std::string space = o.colorspace.empty() ? colour->Untagged(floating) : o.colorspace;
  const bool convert = !colour->Same(space, colour->working());
  if (convert)
    if (const std::string why = colour->Check(space); !why.empty()) throw py::value_error("colorspace: " + why);
  const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
  // Without an alpha channel there is nothing to divide by, so the option is ignored for gray and
  // RGB.
  const bool associated = o.associated && (channels == 2 || channels == 4);
  const py::ssize_t h = a.shape(0), w = a.shape(1);
  py::array_t<uint8_t> out({h, w, py::ssize_t{4}});
  if (kind == 'u' && size == 1 && !associated && !convert) {
    // 8-bit straight pictures in the working space: the bytes are the pixels', as read from a file.
    Spread<uint8_t, uint8_t>(a, out.mutable_data(), 255);
    return out;
  }
  // The cast comes first so that the whole product is computed in size_t.
  std::vector<float> px(static_cast<size_t>(h) * w * 4);
  if (floating)
    Spread<float, float>(a, px.data(), 1.0f);
  else if (size == 1)
    Spread<uint8_t, float>(a, px.data(), 1.0f);
  else
    Spread<uint16_t, float>(a, px.data(), 1.0f);
  Image img(static_cast<int>(w), static_cast<int>(h));
  if (!img.Valid()) throw std::bad_alloc();
  std::string e;
  {
    // Only plain memory is touched in this block, so other Python threads can run. The exception
    // is thrown after it, when the GIL is held again.
    py::gil_scoped_release nogil;
    e = vornio::ToWorkingSpace(px.data(), img.width, img.height, associated, space, *colour, "colorspace= names the array's space");
    if (e.empty()) vornio::QuantiseRGBA(px.data(), &img, o.dither, o.frame);
  }
  if (!e.empty()) throw py::value_error(e);
  return ToArray(img);
}

}  // namespace vornpy
