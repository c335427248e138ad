// Pictures between numpy arrays and host images.
#pragma once

#include <pybind11/numpy.h>

#include <memory>

#include "VornSystem.h"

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

// Any picture as H x W x 4 uint8 with straight alpha, converted as vorn reads image files.
pybind11::array_t<uint8_t> ToUint8(pybind11::handle obj);

}  // namespace vornpy
