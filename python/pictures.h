// Pictures between numpy arrays and host images.
#pragma once

#include <pybind11/numpy.h>

#include <memory>
#include <string>

#include "VornSystem.h"
#include "colour.h"

namespace vornpy {

// A checked uint8 picture's memory: H x W x 3 or 4, any strides. Reading it needs no GIL while
// the array it came from is kept alive.
struct PictureMemory {
  const uint8_t* data = nullptr;
  ptrdiff_t height = 0, width = 0, channels = 0;
  ptrdiff_t rowStride = 0, pixelStride = 0, channelStride = 0;  // in bytes
};

// The array behind `obj`, checked to be a picture; raises TypeError (pointing at to_uint8)
// or ValueError naming `what`.
pybind11::array CheckPicture(pybind11::handle obj, const char* what, PictureMemory* memory);

// The host image of a picture: ARGB words, straight alpha, alpha 255 for three channels.
// Throws std::bad_alloc when there is no memory for it.
std::unique_ptr<Image> ToImage(const PictureMemory& m);

// A new H x W x 4 RGBA uint8 array with the image's pixels.
pybind11::array_t<uint8_t> ToArray(const Image& img);

// The colour config in `file` ("": $OCIO, else the built-in one) with `working` as the working
// space, loaded once per process; raises ValueError as vorn's --colorconfig and --working-space do.
std::shared_ptr<const vornio::Colour> ColourFor(const std::string& file, const std::string& working);

// How to_uint8 reads a picture: what vorn render's --colorspace-in, --working-space,
// --colorconfig and --dither say of a file, and the alpha convention a file's format gives.
struct Uint8Options {
  std::string colorspace;  // the picture's space; "": linear for floats, the working space for integers
  std::string workingSpace = "sRGB", colorConfig;
  bool associated = false;  // colour premultiplied by alpha
  bool dither = false;
  long long frame = 0;      // the frame the dither pattern follows
};

// Any picture as H x W x 4 uint8 with straight alpha in the working space, converted as vorn
// reads image files.
pybind11::array_t<uint8_t> ToUint8(pybind11::handle obj, const Uint8Options& options);

}  // namespace vornpy
