// Image files to and from host images of 8-bit ARGB words with straight alpha.
#pragma once

#include <memory>
#include <string>

#include "VornSystem.h"

namespace vornio {

// The largest picture read by default (pixels), so that a damaged header cannot ask for
// gigabytes; `vorn render --max-pixels` raises it.
constexpr long long kMaxPixels = 64LL << 20;

struct ReadOptions {
  long long maxPixels = 0;  // width times height; 0: the process-wide limit (SetMaxPixels)
};

// Reads a regular file in any format OpenImageIO knows. Channels are taken by name (R, G, B,
// A, Y) where the file names them, else by position; only those are decoded. An image without
// alpha gets alpha 255. Null with `error` naming the file and the problem when it is missing,
// not a regular file, unreadable, of a layout that cannot be read faithfully, or too large.
std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error, const ReadOptions& options = {});
// The limit ReadImage applies when the options give none (kMaxPixels until set; 0 restores it).
void SetMaxPixels(long long pixels);
long long MaxPixels();
// Writes to `path` through a temporary name in the same folder, renamed at the end, so
// that no half-written file is ever left under the final name.
bool WriteImage(const std::string& path, const Image& img, std::string* error);

// True for a finished frame: a regular, non-empty file that OpenImageIO opens and decodes to
// the end without an error. A 0-byte, truncated or unreadable file is not finished.
bool FrameComplete(const std::string& path);

}  // namespace vornio
