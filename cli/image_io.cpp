#include "image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/strutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vornio {

namespace {

using OIIO::Strutil::iequals;

std::atomic<long long> gMaxPixels{kMaxPixels};

// Where the picture's red, green, blue and alpha come from: channel indices, -1 when absent
// (colour 0, alpha 255). Grey fills all three colours from one channel.
struct Layout {
  int r = -1, g = -1, b = -1, a = -1;
};

bool IsDepthChannel(const std::string& name) { return iequals(name, "Z") || iequals(name, "ZBack"); }

// Names decide where they are known (R, G, B, A, Y); positions only where they are not, and
// never a depth channel. The reader's alpha_channel is used only when it names one of the
// channels there are.
Layout ChooseChannels(const OIIO::ImageSpec& s) {
  const int n = s.nchannels;
  auto named = [&](const char* want) {
    for (int c = 0; c < n; ++c)
      if (iequals(s.channel_name(c), want)) return c;
    return -1;
  };
  Layout l;
  l.a = s.alpha_channel >= 0 && s.alpha_channel < n ? s.alpha_channel : named("A");
  l.r = named("R"), l.g = named("G"), l.b = named("B");
  if (l.r >= 0 || l.g >= 0 || l.b >= 0) return l;
  if (const int y = named("Y"); y >= 0) {
    l.r = l.g = l.b = y;
    return l;
  }
  if (l.a < 0 && (n == 2 || n == 4)) l.a = n - 1;  // grey plus alpha, or RGBA
  std::vector<int> colour;
  for (int c = 0; c < n && colour.size() < 3; ++c)
    if (c != l.a && !IsDepthChannel(s.channel_name(c))) colour.push_back(c);
  if (colour.size() == 3) {
    l.r = colour[0], l.g = colour[1], l.b = colour[2];
  } else if (!colour.empty()) {
    l.r = l.g = l.b = colour[0];
  }
  return l;
}

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Quantisation of values in 0..1 to bytes: rounding, or with --dither a threshold in [0, 1)
// from a hash of the frame, the pixel's place and the channel, so that the bytes are the same
// in any order on any thread. Either way the bytes average to the value.
class Quantiser {
 public:
  Quantiser(bool dither, long long seed) : dither_(dither), seed_(Mix(static_cast<uint64_t>(seed))) {}
  // The channel values of pixel (x, y) as bytes; notes values 8 bits cannot hold.
  void Pixel(const float* v, int channels, int x, int y, uint8_t* out) {
    uint64_t h = 0;
    if (dither_) h = Mix(seed_ ^ (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 32 | static_cast<uint32_t>(x)));
    for (int c = 0; c < channels; ++c) {
      const float t = dither_ ? static_cast<float>((h >> (16 * c)) & 0xFFFF) * (1.0f / 65536.0f) : 0.5f;
      out[c] = Byte(v[c], t);
    }
  }
  bool above = false, below = false;

 private:
  uint8_t Byte(float v, float t) {
    // Past half a level either way the value is lost, not merely rounded.
    if (v > 1 + 0.5f / 255) above = true;
    if (v < -0.5f / 255) below = true;
    if (!(v > 0)) return 0;
    const float s = v * 255.0f + t;
    return s >= 255.0f ? 255 : static_cast<uint8_t>(s);
  }
  bool dither_;
  uint64_t seed_;
};

bool MovieExtension(const std::string& path) {
  const std::string ext = OIIO::Strutil::lower(std::filesystem::path(path).extension().string());
  for (const char* e : {".mp4", ".mov", ".avi", ".mkv", ".webm", ".m4v", ".mxf", ".mpg", ".mpeg"})
    if (ext == e) return true;
  return false;
}

// The source of one of R, G, B, A: a value and the step to the next pixel's.
template <class T>
struct Source {
  const T* p;
  size_t stride;
};

// Decodes the channels the layout uses over the data window as `T`: one read of the span when
// it is narrow, else one read per channel, so that a picture with hundreds of channels costs
// what four do. `src` (R, G, B, A) points into `planes`, or stays as given where unused.
template <class T>
bool ReadChannels(OIIO::ImageInput* in, int subimage, const Layout& l, size_t n, OIIO::TypeDesc type,
                  std::vector<std::vector<T>>* planes, Source<T> src[4], std::string* error) {
  std::vector<int> used;
  for (int c : {l.r, l.g, l.b, l.a})
    if (c >= 0 && std::find(used.begin(), used.end(), c) == used.end()) used.push_back(c);
  if (used.empty()) return true;
  const int lo = *std::min_element(used.begin(), used.end()), hi = *std::max_element(used.begin(), used.end());
  std::vector<std::pair<int, int>> reads;  // [chbegin, chend)
  if (hi - lo < 4) {
    reads.push_back({lo, hi + 1});
  } else {
    for (int c : used) reads.push_back({c, c + 1});
  }
  planes->reserve(reads.size());
  for (auto [cb, ce] : reads) {
    planes->emplace_back(n * static_cast<size_t>(ce - cb));
    if (!in->read_image(subimage, 0, cb, ce, type, planes->back().data())) {
      const std::string e = in->geterror();
      *error = e.empty() ? "read failed" : e;
      return false;
    }
    const int* which[4] = {&l.r, &l.g, &l.b, &l.a};
    for (int k = 0; k < 4; ++k)
      if (*which[k] >= cb && *which[k] < ce)
        src[k] = {planes->back().data() + (*which[k] - cb), static_cast<size_t>(ce - cb)};
  }
  return true;
}

// Movies stay open between frames, so that a sequence decodes forward instead of seeking for
// every frame. Not near the end: where a stream stores frames out of order, OpenImageIO's
// movie reader leaves its last frames in the decoder, and reading on gives the frame before
// them again; a fresh seek there at least fails.
constexpr int kMovieTail = 16;  // the most frames H.264 may hold back

class MoviePool {
 public:
  // An open reader of the file (as `st` describes it) at a frame before `frame`, or null.
  std::unique_ptr<OIIO::ImageInput> Take(const std::string& path, const struct stat& st, int frame) {
    std::lock_guard<std::mutex> g(lock_);
    auto best = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
      if (it->path == path && Same(*it, st) && it->frame < frame && (best == open_.end() || it->frame > best->frame)) best = it;
    if (best == open_.end()) return nullptr;
    std::unique_ptr<OIIO::ImageInput> in = std::move(best->in);
    open_.erase(best);
    return in;
  }
  void Give(const std::string& path, const struct stat& st, int frame, std::unique_ptr<OIIO::ImageInput> in) {
    std::lock_guard<std::mutex> g(lock_);
    if (open_.size() >= kKept) open_.erase(open_.begin());
    open_.push_back({path, st.st_dev, st.st_ino, st.st_mtim, st.st_size, frame, std::move(in)});
  }

 private:
  static constexpr size_t kKept = 16;
  struct Open {
    std::string path;
    dev_t dev;
    ino_t ino;
    timespec mtime;
    off_t size;
    int frame;
    std::unique_ptr<OIIO::ImageInput> in;
  };
  static bool Same(const Open& o, const struct stat& st) {
    return o.dev == st.st_dev && o.ino == st.st_ino && o.size == st.st_size && o.mtime.tv_sec == st.st_mtim.tv_sec &&
           o.mtime.tv_nsec == st.st_mtim.tv_nsec;
  }
  std::mutex lock_;
  std::vector<Open> open_;
};

// Kept for the whole process: readers closed at exit could outlive the format plug-ins.
MoviePool& Movies() {
  static MoviePool* pool = new MoviePool;
  return *pool;
}

}  // namespace

std::string ToWorkingSpace(float* rgba, int width, int height, bool associated, const std::string& space,
                           const Colour& colour, const std::string& hint) {
  OIIO::ImageSpec fs(width, height, 4, OIIO::TypeDesc::FLOAT);
  fs.alpha_channel = 3;
  OIIO::ImageBuf buf(fs, rgba);
  if (associated && !OIIO::ImageBufAlgo::unpremult(buf, buf)) return "cannot divide out alpha: " + buf.geterror();
  std::string e;
  if (!colour.Same(space, colour.working()) && !colour.Convert(buf, space, colour.working(), &e))
    return e + " (" + hint + ")";
  return "";
}

void QuantiseRGBA(const float* rgba, Image* img, bool dither, long long seed, bool* above, bool* below) {
  Quantiser q(dither, seed);
  const int w = img->width;
  for (int y = 0; y < img->height; ++y) {
    uint32_t* row = img->Row(y);
    for (int x = 0; x < w; ++x) {
      uint8_t b[4];
      q.Pixel(&rgba[(static_cast<size_t>(y) * w + x) * 4], 4, x, y, b);
      row[x] = (uint32_t{b[3]} << 24) | (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
    }
  }
  if (above) *above = q.above;
  if (below) *below = q.below;
}

void SetMaxPixels(long long pixels) { gMaxPixels.store(pixels > 0 ? pixels : kMaxPixels); }
long long MaxPixels() { return gMaxPixels.load(); }

std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error, const ReadOptions& options,
                                 PictureInfo* info) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  // Only regular files: a device or a FIFO would never end or never start.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(errno == ENOENT ? "no such file" : std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Straight formats give their bytes as they are and say so (oiio:UnassociatedAlpha);
  // everything else comes associated, as OpenImageIO's convention has it.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  const int sub = options.subimage;
  std::unique_ptr<OIIO::ImageInput> in = sub > 0 ? Movies().Take(path, st, sub) : nullptr;
  if (in && sub >= in->spec().get_int_attribute("oiio:subimages", 0) - kMovieTail) in.reset();
  if (!in) in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    std::string e = OIIO::geterror();
    if (MovieExtension(path) && OIIO::get_string_attribute("input_format_list").find("ffmpeg") == std::string::npos)
      return fail("this OpenImageIO has no movie reader (it was built without FFmpeg): decode the movie with ffmpeg "
                  "and give vorn its frames with --pipe");
    return fail(e.empty() ? "unsupported or unreadable image" : e);
  }
  const int movieFrames = in->spec().get_int_attribute("oiio:Movie", 0) ? in->spec().get_int_attribute("oiio:subimages", 0) : 0;
  if (sub != 0 || movieFrames > 0) {
    if (movieFrames <= 0) return fail("a still picture has no frame " + std::to_string(sub));
    if (sub < 0 || sub >= movieFrames)
      return fail("the movie has " + std::to_string(movieFrames) + " frames (0 to " + std::to_string(movieFrames - 1) +
                  "); frame " + std::to_string(sub) + " is not one of them");
    if (!in->seek_subimage(sub, 0)) return fail("cannot seek to frame " + std::to_string(sub) + ": " + in->geterror());
  }
  const OIIO::ImageSpec format = in->spec();
  if (format.deep) return fail("deep data (several samples a pixel) is not supported: flatten it first (oiiotool --flatten)");
  if (format.width <= 0 || format.height <= 0 || format.nchannels < 1) return fail("the image has no pixels");
  if (format.depth != 1) return fail("volume images are not supported");
  const OIIO::ROI data(format.x, format.x + format.width, format.y, format.y + format.height);
  const OIIO::ROI display = format.full_width > 0 && format.full_height > 0
                                ? OIIO::ROI(format.full_x, format.full_x + format.full_width, format.full_y,
                                            format.full_y + format.full_height)
                                : data;
  const long long limit = options.maxPixels > 0 ? options.maxPixels : MaxPixels();
  for (const OIIO::ROI& r : {display, data})
    if (static_cast<long long>(r.width()) * r.height() > limit)
      return fail("the image is too large (" + std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                  " is over the limit of " + std::to_string(limit) + " pixels; --max-pixels raises it)");
  // OpenImageIO converts four-ink CMYK to RGB and leaves any other separation as raw inks.
  if (format.get_int_attribute("tiff:PhotometricInterpretation", -1) == 5 && format.channelindex("R") < 0)
    return fail("a CMYK image with " + std::to_string(format.nchannels) +
                " channels; only plain four-ink CMYK is converted to RGB: save it as RGB or RGBA");

  // OpenImageIO 2.4 decodes the last word of each row wrongly when it holds one value of a
  // 10-bit RGBA DPX: such a file would come out with damaged pixels.
  if (std::string(in->format_name()) == "dpx" && format.nchannels == 4 && format.width % 3 == 1 &&
      format.get_int_attribute("oiio:BitsPerSample") == 10 &&
      OIIO::Strutil::starts_with(format.get_string_attribute("dpx:Packing"), "Filled"))
    return fail("OpenImageIO " OIIO_VERSION_STRING " misreads 10-bit RGBA DPX files whose width is one more than a multiple of 3 (this one is " +
                std::to_string(format.width) + " wide); ffmpeg reads them: ffmpeg -i IN.dpx -pix_fmt rgba64le OUT.tif");
  const Layout l = ChooseChannels(format);
  if (l.r < 0 && l.g < 0 && l.b < 0) {
    std::string names;
    for (int c = 0; c < format.nchannels; ++c) names += (c ? ", " : "") + std::string(format.channel_name(c));
    return fail("no colour channel (the channels are " + names + ")");
  }
  const Colour& colour = options.colour ? *options.colour : *Colour::Default();
  const bool floating = format.format.is_floating_point();
  const int bits = format.get_int_attribute("oiio:BitsPerSample", static_cast<int>(format.format.size() * 8));
  std::string space = options.colorspace;
  if (space.empty()) space = format.get_string_attribute("oiio:ColorSpace");
  if (space.empty()) space = colour.Untagged(floating);
  const bool associated = l.a >= 0 && !format.get_int_attribute("oiio:UnassociatedAlpha", 0);
  const bool convert = !colour.Same(space, colour.working());
  if (info) {
    info->format = in->format_name();
    info->type = format.format;
    info->bits = bits;
    info->colorSpace = space;
    info->associated = associated;
    info->metadata = format.extra_attribs;
    info->display = display;
    info->data = data;
    info->movieFrames = movieFrames;
    info->quantised = floating || bits > 8;
    info->above = info->below = false;
  }

  const int w = display.width(), h = display.height();
  const size_t n = static_cast<size_t>(format.width) * format.height;
  std::string e;
  auto read = [&](OIIO::TypeDesc type, auto* planes, auto* src) {
    if (ReadChannels(in.get(), sub, l, n, type, planes, src, &e)) return true;
    if (movieFrames > 0)
      e = "OpenImageIO's movie reader cannot decode frame " + std::to_string(sub) + " of " + std::to_string(movieFrames) +
          " (" + e + "; the last frames of a stream stored out of order stay in its decoder): decode the movie with ffmpeg "
          "and give vorn its frames with --pipe";
    return false;
  };
  // A movie stays open for its next frame.
  auto done = [&] {
    if (movieFrames > 0)
      Movies().Give(path, st, sub, std::move(in));
    else
      in->close();
  };
  try {
    auto img = std::make_unique<Image>(w, h);
    if (!img->Valid()) throw std::bad_alloc();
    if (format.format == OIIO::TypeDesc::UINT8 && bits <= 8 && !associated && !convert && data == display) {
      // 8-bit straight pictures in the working space: the bytes are the pixel words' channels.
      static const unsigned char kZero = 0, kOpaque = 255;
      Source<unsigned char> src[4] = {{&kZero, 0}, {&kZero, 0}, {&kZero, 0}, {&kOpaque, 0}};
      std::vector<std::vector<unsigned char>> planes;
      if (!read(OIIO::TypeDesc::UINT8, &planes, src)) return fail(e);
      done();
      for (int y = 0; y < h; ++y) {
        uint32_t* row = img->Row(y);
        const size_t i0 = static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
          const size_t i = i0 + x;
          row[x] = (uint32_t{src[3].p[i * src[3].stride]} << 24) | (uint32_t{src[0].p[i * src[0].stride]} << 16) |
                   (uint32_t{src[1].p[i * src[1].stride]} << 8) | src[2].p[i * src[2].stride];
        }
      }
      return img;
    }

    // Everything else as float RGBA over the display window, transparent outside the data
    // window: alpha divided out, the colour converted, then quantised.
    std::vector<float> px(static_cast<size_t>(w) * h * 4, 0.0f);
    static const float kNone = 0, kOne = 1;
    Source<float> src[4] = {{&kNone, 0}, {&kNone, 0}, {&kNone, 0}, {&kOne, 0}};
    std::vector<std::vector<float>> planes;
    if (!read(OIIO::TypeDesc::FLOAT, &planes, src)) return fail(e);
    done();
    const OIIO::ROI inside = OIIO::roi_intersection(data, display);
    for (int y = inside.ybegin; y < inside.yend; ++y)
      for (int x = inside.xbegin; x < inside.xend; ++x) {
        const size_t i = static_cast<size_t>(y - data.ybegin) * format.width + (x - data.xbegin);
        float* p = &px[(static_cast<size_t>(y - display.ybegin) * w + (x - display.xbegin)) * 4];
        for (int k = 0; k < 4; ++k) p[k] = src[k].p[i * src[k].stride];
      }
    planes.clear();
    e = ToWorkingSpace(px.data(), w, h, associated, space, colour, "--colorspace-in names the file's space");
    if (!e.empty()) return fail(e);
    bool above, below;
    QuantiseRGBA(px.data(), img.get(), options.dither, options.seed, &above, &below);
    if (info) info->above = above, info->below = below;
    return img;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to read the image (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  }
}

namespace {

size_t NameMax(const std::filesystem::path& dir) {
  const long n = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// The first `n` bytes of `s`, not splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Hidden names in each folder that may be temporaries, listed once per process and folder, so
// that a long sequence does not list its folder for every frame.
std::mutex gCandidatesLock;
std::map<std::string, std::vector<std::string>> gCandidates;

void RemoveStaleTemporaries(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  const std::string key = fs::absolute(dir, ec).lexically_normal().string();
  std::lock_guard<std::mutex> g(gCandidatesLock);
  auto [it, fresh] = gCandidates.try_emplace(key);
  if (fresh) {
    for (fs::directory_iterator e(dir, ec), end; !ec && e != end; e.increment(ec)) {
      const std::string name = e->path().filename().string();
      if (name.size() > 1 && name[0] == '.' && name.find(".part-") != std::string::npos) it->second.push_back(name);
    }
  }
  const std::string ext = target.extension().string();
  std::vector<std::string>& names = it->second;
  for (auto n = names.begin(); n != names.end();) {
    // ".<stem>.part-<host>-<pid>-<seq><ext>", recognised by building the name again.
    std::string_view body(*n);
    bool stale = false;
    if (body.size() > ext.size() && body.substr(body.size() - ext.size()) == ext) {
      body.remove_suffix(ext.size());
      const size_t seqDash = body.rfind('-');
      const size_t pidDash = seqDash == std::string::npos || seqDash == 0 ? std::string::npos : body.rfind('-', seqDash - 1);
      const size_t part = pidDash == std::string::npos ? std::string::npos : body.rfind(".part-", pidDash);
      if (part != std::string::npos && AllDigits(body.substr(pidDash + 1, seqDash - pidDash - 1)) &&
          AllDigits(body.substr(seqDash + 1))) {
        const std::string host(body.substr(part + 6, pidDash - part - 6));
        const long pid = std::stol(std::string(body.substr(pidDash + 1, seqDash - pidDash - 1)));
        const unsigned seq = static_cast<unsigned>(std::stoul(std::string(body.substr(seqDash + 1))));
        if (pid > 0 && fs::path(TemporaryPath(target.string(), host, pid, seq)).filename() == *n) {
          const fs::path file = dir / *n;
          if (host == HostName()) {
            stale = kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
          } else {
            // Another node's process cannot be asked; a day without finishing is long dead.
            const auto age = fs::file_time_type::clock::now() - fs::last_write_time(file, ec);
            stale = !ec && age > std::chrono::hours(24);
          }
          if (stale) fs::remove(file, ec);
        }
      }
    }
    n = stale ? names.erase(n) : n + 1;
  }
}

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<unsigned> gTemporaryCount{0};

}  // namespace

const std::string& HostName() {
  static const std::string host = [] {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return std::string("localhost");
    std::string h(buf);
    std::replace(h.begin(), h.end(), '/', '_');
    return h.substr(0, 64);
  }();
  return host;
}

std::string TemporaryPath(const std::string& path, const std::string& host, long pid, unsigned seq) {
  const std::filesystem::path target(path);
  const std::string tail =
      ".part-" + host + "-" + std::to_string(pid) + "-" + std::to_string(seq) + target.extension().string();
  const size_t limit = NameMax(target.parent_path());
  const size_t room = limit > tail.size() + 1 ? limit - tail.size() - 1 : 0;
  // The extension stays last so that a writer choosing by name picks the same format.
  return (target.parent_path() / ("." + CutUtf8(target.stem().string(), room) + tail)).string();
}


namespace {

struct Depth {
  OIIO::TypeDesc type = OIIO::TypeDesc::UNKNOWN;
  int bits = 0;
  bool operator==(const Depth& o) const { return type == o.type && bits == o.bits; }
};

const char* const kDepthNames[] = {"uint8", "uint10", "uint12", "uint16", "half", "float"};

std::optional<Depth> ParseDepth(const std::string& s) {
  if (s == "uint8") return Depth{OIIO::TypeDesc::UINT8, 8};
  if (s == "uint10") return Depth{OIIO::TypeDesc::UINT16, 10};
  if (s == "uint12") return Depth{OIIO::TypeDesc::UINT16, 12};
  if (s == "uint16") return Depth{OIIO::TypeDesc::UINT16, 16};
  if (s == "half") return Depth{OIIO::TypeDesc::HALF, 16};
  if (s == "float") return Depth{OIIO::TypeDesc::FLOAT, 32};
  return std::nullopt;
}

// What the format's writer makes of a depth: writers quietly store what they can instead
// (PNG half as uint8, EXR uint8 as half), so each is asked once, on a picture of one pixel.
Depth WrittenDepth(const std::string& format, Depth want) {
  static std::mutex lock;
  static std::map<std::string, Depth> known;
  const std::string key = format + "/" + want.type.c_str() + "/" + std::to_string(want.bits);
  {
    std::lock_guard<std::mutex> g(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  Depth got;
  if (auto out = OIIO::ImageOutput::create(format)) {
    OIIO::ImageSpec s(1, 1, 4, want.type);
    s.alpha_channel = 3;
    if (want.bits != static_cast<int>(want.type.size() * 8)) s.attribute("oiio:BitsPerSample", want.bits);
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput memory(bytes);
    std::string file;
    bool open;
    if (out->supports("ioproxy")) {
      open = out->set_ioproxy(&memory) && out->open("depth." + format, s);
    } else {
      // A writer that writes its own file gets a private one that is removed at once.
      std::error_code ec;
      file = (std::filesystem::temp_directory_path(ec) / (".vorn-depth-" + std::to_string(getpid()) + "-" + format)).string();
      open = out->open(file, s);
    }
    if (open) {
      const OIIO::ImageSpec& w = out->spec();
      const int bits = w.get_int_attribute("oiio:BitsPerSample", static_cast<int>(w.format.size() * 8));
      // Only these pack 10 and 12 bits; others keep the attribute and write 16.
      const bool packs = format == "dpx" || format == "tiff";
      got = {w.format, w.format == OIIO::TypeDesc::UINT16 && !packs ? 16 : bits};
      // In the writer's own type: a conversion would start OpenImageIO's thread pool.
      const std::vector<unsigned char> px(w.pixel_bytes());
      (void)out->write_image(w.format, px.data());
      (void)out->close();
    }
    (void)out->geterror();
    if (!file.empty()) unlink(file.c_str());
  }
  (void)OIIO::geterror();
  std::lock_guard<std::mutex> g(lock);
  known[key] = got;
  return got;
}

std::string DepthsTaken(const std::string& format) {
  std::string s;
  for (const char* d : kDepthNames)
    if (WrittenDepth(format, *ParseDepth(d)) == *ParseDepth(d)) s += (s.empty() ? "" : ", ") + std::string(d);
  return s.empty() ? "none of uint8, uint10, uint12, uint16, half, float" : s;
}

// Compression by the names oiiotool gives them, with the formats that take each and the range
// of its level after a colon.
struct Codec {
  const char* format;
  const char* name;
  int minLevel, maxLevel;  // 0, 0: no level
};
constexpr Codec kCodecs[] = {
    {"openexr", "none", 0, 0}, {"openexr", "rle", 0, 0},    {"openexr", "zip", 1, 9},   {"openexr", "zips", 1, 9},
    {"openexr", "piz", 0, 0},  {"openexr", "pxr24", 0, 0},  {"openexr", "b44", 0, 0},   {"openexr", "b44a", 0, 0},
    {"openexr", "dwaa", 1, 1000000}, {"openexr", "dwab", 1, 1000000},
    {"tiff", "none", 0, 0},    {"tiff", "lzw", 0, 0},       {"tiff", "zip", 1, 9},      {"tiff", "packbits", 0, 0},
    {"tiff", "jpeg", 1, 100},
    {"png", "none", 0, 0},     {"png", "zip", 0, 9},
};
// PNG encoding dominates cheap sequences: zlib's fastest level costs a fifth of its default
// for files about a tenth larger.
constexpr int kDefaultPngLevel = 1;

std::string CheckCompression(const std::string& format, const std::string& c, int* level) {
  const size_t colon = c.find(':');
  const std::string name = c.substr(0, colon);
  std::string names;
  for (const Codec& k : kCodecs) {
    if (format != k.format) continue;
    names += (names.empty() ? "" : ", ") + std::string(k.name) + (k.maxLevel ? "[:LEVEL]" : "");
    if (name != k.name) continue;
    *level = -1;
    if (colon == std::string::npos) return "";
    const std::string digits = c.substr(colon + 1);
    char* end = nullptr;
    const long v = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
    if (!k.maxLevel || *end || v < k.minLevel || v > k.maxLevel)
      return k.maxLevel ? "--compression " + c + ": the " + name + " level is " + std::to_string(k.minLevel) + " to " +
                              std::to_string(k.maxLevel)
                        : "--compression " + c + ": " + name + " takes no level";
    *level = static_cast<int>(v);
    return "";
  }
  if (names.empty()) return "--compression is for EXR, PNG and TIFF output, not " + format;
  return "--compression " + c + ": " + format + " output takes " + names;
}

bool TakesQuality(const std::string& format) { return format == "jpeg" || format == "webp" || format == "heif"; }

// The formats whose writers keep straight alpha when told so; every other writer stores what
// it is given, which OpenImageIO reads back as associated.
bool StraightFormat(const std::string& format) { return format == "png" || format == "tiff" || format == "targa"; }

// Metadata that describes the picture, not the encoding of the file it came in: the rest is
// the writer's to set (layout, compression, depth, the reader's own notes), and colour tags
// go when the colour changes.
bool CopiedAttribute(const std::string& name, bool sameColour) {
  for (const char* prefix : {"oiio:", "tiff:", "openexr:", "png:", "jpeg:", "ffmpeg:"})
    if (OIIO::Strutil::istarts_with(name, prefix)) return false;
  for (const char* n : {"compression", "CompressionQuality", "planarconfig", "Software", "dpx:Packing",
                        "dpx:ImageDescriptor", "dpx:EndOfLinePadding", "dpx:EndOfImagePadding", "dpx:HighData",
                        "dpx:LowData", "dpx:HighQuantity", "dpx:LowQuantity"})
    if (iequals(name, n)) return false;
  for (const char* n : {"ICCProfile", "chromaticities", "dpx:Transfer", "dpx:Colorimetric", "Exif:ColorSpace"})
    if (iequals(name, n)) return sameColour;
  return true;
}

// Everything about the file to be written that does not depend on the pixels.
struct Target {
  Depth depth;        // what the writer writes
  std::string space;  // colour space
  bool straight = true;
  int channels = 4;
  OIIO::ImageSpec layout;
};

bool PlanOutput(const OIIO::ImageOutput& out, int w, int h, const WriteOptions& o, const Colour& colour, Target* t,
                std::string* error) {
  const std::string format = out.format_name();
  const PictureInfo* src = o.source;
  const bool sameFormat = src && src->format == format;
  Depth want{OIIO::TypeDesc::UINT8, 8};
  if (!o.depth.empty()) {
    const auto d = ParseDepth(o.depth);
    if (!d) {
      *error = "-d " + o.depth + ": expected uint8, uint10, uint12, uint16, half or float";
      return false;
    }
    want = *d;
  } else if (sameFormat) {
    want = {src->type, src->bits};
  }
  t->depth = WrittenDepth(format, want);
  if (t->depth.type == OIIO::TypeDesc::UNKNOWN) {
    *error = "the " + format + " writer cannot open a picture";
    return false;
  }
  if (!o.depth.empty() && !(t->depth == want)) {
    *error = "-d " + o.depth + ": " + format + " output takes " + DepthsTaken(format);
    return false;
  }
  const bool floating = t->depth.type.is_floating_point();
  if (!o.colorspace.empty())
    t->space = o.colorspace;
  else if (sameFormat && floating == src->type.is_floating_point())
    t->space = src->colorSpace;
  else
    t->space = colour.Untagged(floating);
  if (!colour.Same(t->space, colour.working())) {
    const std::string why = colour.Check(t->space);
    if (!why.empty()) {
      *error = (o.colorspace.empty() ? "the output's colour space: " : "--colorspace-out: ") + why;
      return false;
    }
  }
  // A TIFF keeps the convention of the TIFF it came from.
  t->straight = StraightFormat(format) && !(format == "tiff" && sameFormat && src->associated);
  t->channels = out.supports("alpha") ? 4 : 3;

  OIIO::ImageSpec& s = t->layout;
  s = OIIO::ImageSpec(w, h, t->channels, t->depth.type);
  if (t->channels == 4) s.alpha_channel = 3;
  if (src)
    for (const OIIO::ParamValue& p : src->metadata)
      if (CopiedAttribute(p.name().string(), colour.Same(t->space, src->colorSpace))) s.extra_attribs.push_back(p);
  s.attribute("Software", "vorn " VORN_VERSION);
  // OpenImageIO's TIFF writer turns an sRGB tag into an EXIF colour space that, encoded in
  // memory, leaves a file without its image directory; TIFF has no colour space tag anyway.
  if (format == "tiff")
    s.erase_attribute("Exif:ColorSpace");
  else
    s.attribute("oiio:ColorSpace", t->space);
  if (t->depth.bits != static_cast<int>(t->depth.type.size() * 8)) s.attribute("oiio:BitsPerSample", t->depth.bits);
  if (t->straight && t->channels == 4) s.attribute("oiio:UnassociatedAlpha", 1);
  int level = -1;
  if (!o.compression.empty()) {
    const std::string why = CheckCompression(format, o.compression, &level);
    if (!why.empty()) {
      *error = why;
      return false;
    }
  }
  if (format == "png") {
    const bool none = o.compression.rfind("none", 0) == 0;
    s.attribute("png:compressionLevel", none ? 0 : level >= 0 ? level : o.compression.empty() ? kDefaultPngLevel : 6);
  } else if (!o.compression.empty()) {
    s.attribute("compression", o.compression);
  } else if (sameFormat) {
    if (const OIIO::ParamValue* c = src->metadata.find_pv("compression")) s.extra_attribs.push_back(*c);
  }
  if (o.quality != 0) {
    if (!TakesQuality(format)) {
      *error = "--quality is for JPEG, WebP and HEIF output, not " + format;
      return false;
    }
    if (o.quality < 1 || o.quality > 100) {
      *error = "--quality must be 1 to 100";
      return false;
    }
    s.attribute("CompressionQuality", o.quality);
  }
  return true;
}

}  // namespace

std::string CheckOutput(const std::string& path, const WriteOptions& options) {
  auto out = OIIO::ImageOutput::create(path);
  if (!out) {
    (void)OIIO::geterror();
    return "unsupported output format '" + std::filesystem::path(path).extension().string() + "'";
  }
  Target t;
  std::string e;
  if (!PlanOutput(*out, 1, 1, options, options.colour ? *options.colour : *Colour::Default(), &t, &e)) return e;
  return "";
}

bool WriteImage(const std::string& path, const Image& img, std::string* error, const WriteOptions& options) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  if (img.width <= 0 || img.height <= 0) return fail("nothing to write: the picture is empty");
  const fs::path target(path);
  const std::string ext = target.extension().string();
  std::error_code ec;
  const std::string dirName = fs::absolute(target, ec).parent_path().string();
  const size_t nameMax = NameMax(target.parent_path());
  if (target.filename().string().size() > nameMax)
    return fail("the file name is too long (" + std::to_string(target.filename().string().size()) +
                " bytes; this folder takes at most " + std::to_string(nameMax) + ")");
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return fail("unsupported output format '" + ext + "'");
  // libjpeg ends the whole process on a picture it cannot hold.
  if (std::string(out->format_name()) == "jpeg" && (img.width > 65500 || img.height > 65500))
    return fail("JPEG holds at most 65500 pixels a side; the picture is " + std::to_string(img.width) + "x" +
                std::to_string(img.height));
  const Colour& colour = options.colour ? *options.colour : *Colour::Default();
  Target t;
  std::string e;
  if (!PlanOutput(*out, img.width, img.height, options, colour, &t, &e)) return fail(e);
  OIIO::ImageSpec& format = t.layout;

  // The written part: all of it, or for a format with windows the source's windows, the data
  // window grown to hold anything the effect drew outside it.
  OIIO::ROI roi(0, img.width, 0, img.height);
  const PictureInfo* src = options.source;
  if (src && out->supports("displaywindow") && src->display.width() == img.width && src->display.height() == img.height) {
    const OIIO::ROI& d = src->display;
    OIIO::ROI keep = OIIO::roi_intersection(src->data, d);
    keep = keep.defined() && keep.npixels() > 0
               ? OIIO::ROI(keep.xbegin - d.xbegin, keep.xend - d.xbegin, keep.ybegin - d.ybegin, keep.yend - d.ybegin)
               : OIIO::ROI();
    // Transparent black is what lies outside a data window anyway.
    const uint32_t visible = t.straight ? 0xFFFFFFFFu : 0xFF000000u;
    int x0 = img.width, x1 = 0, y0 = img.height, y1 = 0;
    for (int y = 0; y < img.height; ++y) {
      const uint32_t* row = img.Row(y);
      for (int x = 0; x < img.width; ++x)
        if (row[x] & visible) x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
    }
    if (x0 < x1) keep = keep.defined() ? OIIO::roi_union(keep, OIIO::ROI(x0, x1, y0, y1)) : OIIO::ROI(x0, x1, y0, y1);
    if (!keep.defined()) keep = OIIO::ROI(0, 1, 0, 1);
    roi = keep;
    format.full_x = d.xbegin, format.full_y = d.ybegin, format.full_width = d.width(), format.full_height = d.height();
    format.x = d.xbegin + roi.xbegin, format.y = d.ybegin + roi.ybegin;
    format.width = roi.width(), format.height = roi.height();
  }

  const int rw = roi.width(), rh = roi.height(), nc = t.channels;
  const size_t count = static_cast<size_t>(rw) * rh;
  std::vector<unsigned char> bytes;
  std::vector<float> floats;
  OIIO::TypeDesc dataType = OIIO::TypeDesc::UINT8;
  const bool eightBit = t.depth.type == OIIO::TypeDesc::UINT8 && t.depth.bits == 8;
  try {
    if (eightBit && colour.Same(t.space, colour.working()) && (t.straight || nc == 3)) {
      // Straight 8-bit output in the working space: the pixel words' channels are the bytes.
      bytes.resize(count * nc);
      for (int y = 0; y < rh; ++y) {
        const uint32_t* row = img.Row(roi.ybegin + y) + roi.xbegin;
        unsigned char* p = &bytes[static_cast<size_t>(y) * rw * nc];
        for (int x = 0; x < rw; ++x, p += nc) {
          p[0] = static_cast<unsigned char>(row[x] >> 16);
          p[1] = static_cast<unsigned char>(row[x] >> 8);
          p[2] = static_cast<unsigned char>(row[x]);
          if (nc == 4) p[3] = static_cast<unsigned char>(row[x] >> 24);
        }
      }
    } else {
      std::vector<float> px(count * 4);
      for (int y = 0; y < rh; ++y) {
        const uint32_t* row = img.Row(roi.ybegin + y) + roi.xbegin;
        float* p = &px[static_cast<size_t>(y) * rw * 4];
        for (int x = 0; x < rw; ++x, p += 4) {
          p[0] = static_cast<float>((row[x] >> 16) & 0xFF) / 255.0f;
          p[1] = static_cast<float>((row[x] >> 8) & 0xFF) / 255.0f;
          p[2] = static_cast<float>(row[x] & 0xFF) / 255.0f;
          p[3] = static_cast<float>(row[x] >> 24) / 255.0f;
        }
      }
      OIIO::ImageSpec fs(rw, rh, 4, OIIO::TypeDesc::FLOAT);
      fs.alpha_channel = 3;
      OIIO::ImageBuf buf(fs, px.data());
      if (!colour.Same(colour.working(), t.space) && !colour.Convert(buf, colour.working(), t.space, &e)) return fail(e);
      if (!t.straight && nc == 4 && !OIIO::ImageBufAlgo::premult(buf, buf))
        return fail("cannot premultiply: " + buf.geterror());
      if (eightBit) {
        Quantiser q(options.dither, options.seed);
        bytes.resize(count * nc);
        for (int y = 0; y < rh; ++y)
          for (int x = 0; x < rw; ++x) {
            const size_t i = static_cast<size_t>(y) * rw + x;
            q.Pixel(&px[i * 4], nc, roi.xbegin + x, roi.ybegin + y, &bytes[i * nc]);
          }
      } else {
        dataType = OIIO::TypeDesc::FLOAT;
        if (nc == 4) {
          floats.swap(px);
        } else {
          floats.resize(count * 3);
          for (size_t i = 0; i < count; ++i)
            for (int c = 0; c < 3; ++c) floats[i * 3 + c] = px[i * 4 + c];
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to encode the picture (" + std::to_string(img.width) + "x" + std::to_string(img.height) + ")");
  }
  const void* data = dataType == OIIO::TypeDesc::FLOAT ? static_cast<const void*>(floats.data()) : bytes.data();

  RemoveStaleTemporaries(target);
  std::string tmp;
  int fd;
  do {
    tmp = TemporaryPath(path, HostName(), getpid(), gTemporaryCount++);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) return fail("cannot create a file in " + dirName + ": " + std::strerror(errno));
  auto abandon = [&](const std::string& why) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return fail(why);
  };
  auto systemError = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };

  if (out->supports("ioproxy")) {
    // Encoded in memory, so that no library meets a failing disk: our own writes are checked.
    std::vector<unsigned char> encoded;
    OIIO::Filesystem::IOVecOutput memory(encoded);
    bool ok = out->set_ioproxy(&memory) && out->open(path, format) && out->write_image(dataType, data);
    ok = out->close() && ok;
    if (!ok || encoded.empty()) {
      const std::string why = out->geterror();
      return abandon("cannot encode the picture" + (why.empty() ? std::string() : ": " + why));
    }
    if (!WriteAll(fd, encoded)) return abandon(systemError("cannot write"));
  } else {
    // The writer writes the file itself; what it fails to report, a full decode finds.
    close(fd);
    fd = -1;
    bool ok = out->open(tmp, format) && out->write_image(dataType, data);
    ok = out->close() && ok;
    const std::string why = out->geterror();
    if (!ok) return abandon("cannot write" + (why.empty() ? std::string() : ": " + why));
    if (!FrameComplete(tmp)) return abandon("cannot write: the file came out incomplete (is the disk full?)");
    fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return abandon(systemError("cannot reopen the written file"));
  }
  if (fsync(fd) != 0) return abandon(systemError("cannot write"));
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return abandon(systemError("cannot write"));
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon(systemError("cannot rename the finished file into place"));
  // The rename reaches the disk with the folder. Some file systems refuse to sync a folder;
  // the file is whole under its name either way.
  const int dirFd = open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  return true;
}

std::unique_ptr<Image> FromRGBA(const uint8_t* p, int w, int h) {
  auto img = std::make_unique<Image>(w, h);
  if (!img->Valid()) return nullptr;
  for (int y = 0; y < h; ++y) {
    uint32_t* row = img->Row(y);
    for (int x = 0; x < w; ++x, p += 4)
      row[x] = (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  return img;
}

void ToRGBA(const Image& img, uint8_t* p) {
  for (int y = 0; y < img.height; ++y) {
    const uint32_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x, p += 4) {
      p[0] = static_cast<uint8_t>(row[x] >> 16);
      p[1] = static_cast<uint8_t>(row[x] >> 8);
      p[2] = static_cast<uint8_t>(row[x]);
      p[3] = static_cast<uint8_t>(row[x] >> 24);
    }
  }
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
  (void)in->geterror();
  in->close();
  return ok;
}

}  // namespace vornio
