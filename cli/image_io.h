// Image files to and from host images of 8-bit ARGB words with straight alpha in the working
// colour space, with what the file was (alpha convention, colour space, depth, metadata,
// windows) carried from the read to the write.
#pragma once

#include <OpenImageIO/imageio.h>

#include <memory>
#include <string>
#include <vector>

#include "VornSystem.h"
#include "colour.h"

namespace vornio {

// The largest picture read by default (pixels), so that a damaged header cannot ask for
// gigabytes; `vorn render --max-pixels` raises it.
constexpr long long kMaxPixels = 64LL << 20;

struct ReadOptions {
  long long maxPixels = 0;  // width times height; 0: the process-wide limit (SetMaxPixels)
  std::shared_ptr<const Colour> colour;  // null: Colour::Default()
  std::string colorspace;   // the file's colour space, whatever it says; "": what it says
  bool dither = false;      // dither the quantisation to 8 bits
  long long seed = 0;       // the frame number the dither pattern follows
  int subimage = 0;         // a movie's frame
};

// What a read found, for the write of the frame made from it.
struct PictureInfo {
  std::string format;                           // OpenImageIO's name: "openexr", "png", ...
  OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;  // the file's pixel type
  int bits = 8;                                 // bits per channel
  std::string colorSpace;                       // the space the file's pixels are in
  bool associated = false;                      // its alpha was associated (premultiplied)
  OIIO::ParamValueList metadata;                // attributes worth copying to an output
  OIIO::ROI display, data;                      // display (full) and data windows
  int movieFrames = 0;                          // frames of a movie; 0 for a still
  bool quantised = false;                       // it held more than 8 bits, or float data
  bool above = false, below = false;            // values above 1 or below 0 in the working space
};

// Reads a regular file in any format OpenImageIO knows (a movie's frame `subimage`).
// Channels are taken by name (R, G, B, A, Y) where the file names them, else by position; only
// those are decoded. Associated alpha is divided out; the colour is converted from the file's
// space to the working space; an image without alpha gets alpha 255. The picture covers the
// display window, transparent outside the data window. Null with `error` naming the file and
// the problem when it is missing, not a regular file, unreadable, of a layout that cannot be
// read faithfully (deep data, no colour channel), in an unknown colour space, or too large.
std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error, const ReadOptions& options = {},
                                 PictureInfo* info = nullptr);
// The steps ReadImage takes from decoded pixels to a host image, for pictures that come from
// elsewhere. ToWorkingSpace: float RGBA pixels (width * height * 4) with alpha associated or not
// to straight alpha in the working space, in place; "" or why not, a failed conversion with
// `hint` (what names the space) after the cause. QuantiseRGBA: such pixels to the words of `img` (of their size),
// rounded, or dithered for frame `seed`; `above` and `below` note values 8 bits cannot hold.
std::string ToWorkingSpace(float* rgba, int width, int height, bool associated, const std::string& space,
                           const Colour& colour, const std::string& hint);
void QuantiseRGBA(const float* rgba, Image* img, bool dither, long long seed, bool* above = nullptr, bool* below = nullptr);
// The limit ReadImage applies when the options give none (kMaxPixels until set; 0 restores it).
void SetMaxPixels(long long pixels);
long long MaxPixels();
// Writes to `path` through a temporary name in the same folder (TemporaryPath), renamed at
// the end, so that no half-written file is ever left under the final name. Every write, the
// flush to disk and the close are checked; on failure the temporary is removed and `error`
// names the file and the cause. Temporaries of the same target left by a dead process of this
// host, or by any host more than a day ago, are removed first.
//
// The output keeps the source picture's metadata (with Software "vorn VERSION"), pixel aspect
// and windows; its colour space is the one asked for, else the source's for the same format,
// else linear for float data and the working space otherwise; its depth the one asked for,
// else the source's for the same format, else 8 bits where the format takes them. Associated
// formats (all but PNG, TIFF and Targa; a TIFF from an associated TIFF) get premultiplied colour.
struct WriteOptions {
  const PictureInfo* source = nullptr;   // what the main input was, if anything
  std::shared_ptr<const Colour> colour;  // null: Colour::Default()
  std::string colorspace;                // "": as above
  std::string depth;                     // uint8, uint10, uint12, uint16, half, float; "": as above
  std::string compression;               // as oiiotool names it: "zip", "piz", "dwaa:45", "zip:6"
  int quality = 0;                       // JPEG, WebP and HEIF quality 1 to 100; 0: the writer's
  bool dither = false;                   // dither a quantisation to 8 bits
  long long seed = 0;                    // the frame number the dither pattern follows
};
bool WriteImage(const std::string& path, const Image& img, std::string* error, const WriteOptions& options = {});
// What WriteImage would refuse before any pixel: the format, the depth it takes, the
// compression and quality, the colour space. "" when all is well.
std::string CheckOutput(const std::string& path, const WriteOptions& options);
// The hidden temporary WriteImage uses for `path` on `host` in process `pid` (its `seq`th):
// the stem, host, pid and sequence number, kept within the folder's longest file name.
std::string TemporaryPath(const std::string& path, const std::string& host, long pid, unsigned seq);
// This machine's name as temporaries carry it.
const std::string& HostName();

// Raw frames: R, G, B, A bytes a pixel, top row first, straight alpha. FromRGBA gives null
// when memory runs out.
std::unique_ptr<Image> FromRGBA(const uint8_t* bytes, int width, int height);
void ToRGBA(const Image& img, uint8_t* bytes);

// True for a finished frame: a regular, non-empty file that OpenImageIO opens and decodes to
// the end without an error. A 0-byte, truncated or unreadable file is not finished.
bool FrameComplete(const std::string& path);

}  // namespace vornio
