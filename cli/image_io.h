// Image files to and from host images of 8-bit ARGB words with straight alpha.
#pragma once

#include <memory>
#include <string>

#include "VornSystem.h"

namespace vornio {

// Reads any format OpenImageIO knows; an image without alpha gets alpha 255. Null with
// `error` naming the problem when the file is missing, unreadable or too large.
std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error);
// Writes to `path` through a temporary name in the same folder, renamed at the end, so
// that no half-written file is ever left under the final name.
bool WriteImage(const std::string& path, const Image& img, std::string* error);

// True for a finished frame: a regular, non-empty file that OpenImageIO opens and decodes to
// the end without an error. A 0-byte, truncated or unreadable file is not finished.
bool FrameComplete(const std::string& path);

// The largest picture accepted (pixels), so that a damaged header cannot ask for terabytes.
constexpr long long kMaxPixels = 1LL << 28;

}  // namespace vornio
