#include "image_io.h"

#include <OpenImageIO/filesystem.h>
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
#include <string_view>
#include <vector>

namespace vornio {

namespace {

std::atomic<long long> gMaxPixels{kMaxPixels};

// Where the picture's red, green, blue and alpha come from: channel indices, -1 when absent
// (colour 0, alpha 255). Grey fills all three colours from one channel.
struct Layout {
  int r = -1, g = -1, b = -1, a = -1;
};

// Names decide where they are known (R, G, B, A, Y); positions only where they are not. The
// reader's alpha_channel is used only when it names one of the channels there are.
Layout ChooseChannels(const OIIO::ImageSpec& s) {
  const int n = s.nchannels;
  auto named = [&](const char* want) {
    for (int c = 0; c < n; ++c)
      if (OIIO::Strutil::iequals(s.channel_name(c), want)) return c;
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
    if (c != l.a) colour.push_back(c);
  if (colour.size() == 3) {
    l.r = colour[0], l.g = colour[1], l.b = colour[2];
  } else if (!colour.empty()) {
    l.r = l.g = l.b = colour[0];
  }
  return l;
}

}  // namespace

void SetMaxPixels(long long pixels) { gMaxPixels.store(pixels > 0 ? pixels : kMaxPixels); }
long long MaxPixels() { return gMaxPixels.load(); }

std::unique_ptr<Image> ReadImage(const std::string& path, std::string* error, const ReadOptions& options) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  // Only regular files: a device or a FIFO would never end or never start.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(errno == ENOENT ? "no such file" : std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Straight alpha in and out: the pixel bytes must not be premultiplied on the way.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) {
    std::string e = OIIO::geterror();
    return fail(e.empty() ? "unsupported or unreadable image" : e);
  }
  const OIIO::ImageSpec& format = in->spec();
  if (format.width <= 0 || format.height <= 0 || format.nchannels < 1) return fail("the image has no pixels");
  if (format.depth != 1 || format.deep) return fail("volume and deep images are not supported");
  const long long pixels = static_cast<long long>(format.width) * format.height;
  const long long limit = options.maxPixels > 0 ? options.maxPixels : MaxPixels();
  if (pixels > limit)
    return fail("the image is too large (" + std::to_string(format.width) + "x" + std::to_string(format.height) +
                " is over the limit of " + std::to_string(limit) + " pixels; --max-pixels raises it)");
  // OpenImageIO converts four-ink CMYK to RGB and leaves any other separation as raw inks.
  if (format.get_int_attribute("tiff:PhotometricInterpretation", -1) == 5 && format.channelindex("R") < 0)
    return fail("a CMYK image with " + std::to_string(format.nchannels) +
                " channels; only plain four-ink CMYK is converted to RGB: save it as RGB or RGBA");

  const Layout l = ChooseChannels(format);
  // Only the channels used are decoded: one read of the span when it is narrow, else one read
  // per channel, so that a picture with hundreds of channels costs what four do.
  std::vector<int> used;
  for (int c : {l.r, l.g, l.b, l.a})
    if (c >= 0 && std::find(used.begin(), used.end(), c) == used.end()) used.push_back(c);
  struct Source {
    const unsigned char* p;
    size_t stride;
  };
  static const unsigned char kZero = 0, kOpaque = 255;
  Source src[4] = {{&kZero, 0}, {&kZero, 0}, {&kZero, 0}, {&kOpaque, 0}};
  std::vector<std::vector<unsigned char>> planes;
  const size_t n = static_cast<size_t>(pixels);
  try {
    if (!used.empty()) {
      const int lo = *std::min_element(used.begin(), used.end()), hi = *std::max_element(used.begin(), used.end());
      std::vector<std::pair<int, int>> reads;  // [chbegin, chend)
      if (hi - lo < 4) {
        reads.push_back({lo, hi + 1});
      } else {
        for (int c : used) reads.push_back({c, c + 1});
      }
      planes.reserve(reads.size());
      for (auto [cb, ce] : reads) {
        planes.emplace_back(n * static_cast<size_t>(ce - cb));
        if (!in->read_image(0, 0, cb, ce, OIIO::TypeDesc::UINT8, planes.back().data())) {
          std::string e = in->geterror();
          return fail(e.empty() ? "read failed" : e);
        }
        const int* which[4] = {&l.r, &l.g, &l.b, &l.a};
        for (int k = 0; k < 4; ++k)
          if (*which[k] >= cb && *which[k] < ce)
            src[k] = {planes.back().data() + (*which[k] - cb), static_cast<size_t>(ce - cb)};
      }
    }
    in->close();
    auto img = std::make_unique<Image>(format.width, format.height);
    if (!img->Valid()) throw std::bad_alloc();
    for (int y = 0; y < format.height; ++y) {
      uint32_t* row = img->Row(y);
      const size_t i0 = static_cast<size_t>(y) * format.width;
      for (int x = 0; x < format.width; ++x) {
        const size_t i = i0 + x;
        row[x] = (uint32_t{src[3].p[i * src[3].stride]} << 24) | (uint32_t{src[0].p[i * src[0].stride]} << 16) |
                 (uint32_t{src[1].p[i * src[1].stride]} << 8) | src[2].p[i * src[2].stride];
      }
    }
    return img;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to read the image (" + std::to_string(format.width) + "x" +
                std::to_string(format.height) + ")");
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

bool WriteImage(const std::string& path, const Image& img, std::string* error) {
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
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput memory(bytes);
    bool ok = out->set_ioproxy(&memory) && out->open(path, format) && out->write_image(OIIO::TypeDesc::UINT8, buf.data());
    ok = out->close() && ok;
    if (!ok || bytes.empty()) {
      const std::string e = out->geterror();
      return abandon("cannot encode the picture" + (e.empty() ? std::string() : ": " + e));
    }
    if (!WriteAll(fd, bytes)) return abandon(systemError("cannot write"));
  } else {
    // The writer writes the file itself; what it fails to report, a full decode finds.
    close(fd);
    fd = -1;
    bool ok = out->open(tmp, format) && out->write_image(OIIO::TypeDesc::UINT8, buf.data());
    ok = out->close() && ok;
    const std::string e = out->geterror();
    if (!ok) return abandon("cannot write" + (e.empty() ? std::string() : ": " + e));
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
