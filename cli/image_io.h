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
// Writes to `path` through a temporary name in the same folder (TemporaryPath), renamed at
// the end, so that no half-written file is ever left under the final name. Every write, the
// flush to disk and the close are checked; on failure the temporary is removed and `error`
// names the file and the cause. Temporaries of the same target left by a dead process of this
// host, or by any host more than a day ago, are removed first.
bool WriteImage(const std::string& path, const Image& img, std::string* error);
// The hidden temporary WriteImage uses for `path` on `host` in process `pid` (its `seq`th):
// the stem, host, pid and sequence number, kept within the folder's longest file name.
std::string TemporaryPath(const std::string& path, const std::string& host, long pid, unsigned seq);
// This machine's name as temporaries carry it.
const std::string& HostName();

// True for a finished frame: a regular, non-empty file that OpenImageIO opens and decodes to
// the end without an error. A 0-byte, truncated or unreadable file is not finished.
bool FrameComplete(const std::string& path);

}  // namespace vornio
