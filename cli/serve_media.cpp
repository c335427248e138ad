/*
 * Supplies the pictures that renders read and bounds the memory their decoded pixels take.
 * Pictures registers the command-line inputs, the built-in samples and the uploads, while WorkDir
 * provides the folder for files written here. PictureCache decodes or shrinks a picture on demand:
 * bytes are reserved against the budget first, and given back when the last reference to the image
 * goes, whether the cache or a request held it. A request passes a Held along, which keeps its
 * images alive and tells the cache how much of the total is its own.
 */
#include "serve_media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "image_io.h"
#include "sample.h"
#include "serve_http.h"
#include "vorn_host.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorn::serve {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WorkDir::Open(const std::string& dir, std::string* error) {
  std::error_code ec;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path(ec) / "vorn-serve-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, which is why tmpl itself becomes the
    // path.
    if (!mkdtemp(tmpl.data())) {
      *error = "cannot create a temporary folder";
      return false;
    }
    path_ = tmpl;
    own_ = true;
  } else {
    fs::create_directories(dir, ec);
    // This test decides, not the result of create_directories, so a folder that already exists is
    // accepted.
    if (!fs::is_directory(dir, ec)) {
      *error = "--uploads " + dir + ": not a folder";
      return false;
    }
    path_ = fs::absolute(dir).lexically_normal().string();
  }
  return true;
}

WorkDir::~WorkDir() {
  // Only a folder made by mkdtemp is removed; one the user named stays, with its uploads.
  if (own_) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

std::string WorkDir::TempPath(const std::string& stem, const std::string& ext) {
  return (fs::path(path_) / (stem + "-" + std::to_string(Next()) + ext)).string();
}

// WriteImage only writes to a path, so the PNG takes a detour through a numbered file in the work
// folder.
bool WorkDir::EncodePng(const Image& img, std::string* png, std::string* error) {
  const std::string path = TempPath(".encode", ".png");
  if (!vornio::WriteImage(path, img, error)) return false;
  *png = ReadFile(path);
  std::error_code ec;
  fs::remove(path, ec);
  return true;
}

namespace {

// The casts come before the multiplication because the product can pass the range of int: 40000 x
// 20000 x 4 is 3.2 billion.
size_t ImageBytes(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }

// The picture averaged over factor x factor blocks (the edge blocks over what is there).
std::unique_ptr<Image> Reduce(const Image& image, int factor) {
  // Rounded up so that leftover pixels get a block of their own: 1000 pixels at factor 3 give 334,
  // the last averaging pixel 999 alone. Every block therefore covers at least one pixel and n is
  // not zero below.
  const int w = (image.width + factor - 1) / factor, h = (image.height + factor - 1) / factor;
  auto out = std::make_unique<Image>(w, h);
  if (!out->Valid()) return nullptr;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint64_t sum[4] = {0, 0, 0, 0}, n = 0;
      for (int yy = y * factor; yy < std::min(image.height, (y + 1) * factor); ++yy)
        for (int xx = x * factor; xx < std::min(image.width, (x + 1) * factor); ++xx, ++n) {
          const uint32_t p = image.Row(yy)[xx];
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
        }
      uint32_t word = 0;
      // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3, where
      // plain division would give 2.
      for (int c = 0; c < 4; ++c) word |= static_cast<uint32_t>((sum[c] + n / 2) / n) << (8 * c);
      out->Row(y)[x] = word;
    }
  return out;
}

}  // namespace

std::shared_ptr<Image> PictureCache::Get(Picture& p, int factor, Held* held, std::string* error, int* status) {
  const Key key{p.id, std::max(1, factor)};
  if (auto hit = Find(key)) return Hold(held, hit);
  std::shared_ptr<Image> full;
  // The full-size picture is fetched before decodeLock is taken, because this nested call locks
  // the same mutex. It also goes into `held`, so a request for a reduced picture holds both sizes.
  if (key.second > 1 && !(full = Get(p, 1, held, error, status))) return nullptr;
  std::lock_guard<std::mutex> once(p.decodeLock);
  // Looked up again because another thread may have produced this size while this one waited for
  // decodeLock.
  if (auto hit = Find(key)) return Hold(held, hit);
  const int f = key.second;
  const size_t bytes = ImageBytes((p.width + f - 1) / f, (p.height + f - 1) / f);
  {
    // lock_ covers the reservation only, not the decoding, so a slow picture does not block
    // lookups of others. Reserving first lets concurrent decodes see each other's bytes.
    std::lock_guard<std::mutex> g(lock_);
    if (!Reserve(bytes, held->bytes)) {
      *status = 503;
      *error = "the pictures other renders are using fill this server's " + std::to_string(budget_) +
               " bytes for decoded pictures; try again when they are done";
      return nullptr;
    }
  }
  std::unique_ptr<Image> img;
  std::string e;
  if (full) {
    img = Reduce(*full, f);
  } else if ((img = vornio::ReadImage(p.path, &e)) && (img->width != p.width || img->height != p.height)) {
    img.reset();
  }
  if (!img || !img->Valid()) {
    // No tracked image exists yet whose deleter would return these bytes, so they are given back
    // by hand.
    live_ -= bytes;
    *status = 500;
    *error = p.name + ": cannot read the picture" + (full ? " (not enough memory)" : "");
    return nullptr;
  }
  auto shared = Track(std::move(img), bytes);
  Insert(key, shared);
  return Hold(held, shared);
}

void PictureCache::Put(const Picture& p, std::unique_ptr<Image> img) {
  const size_t bytes = ImageBytes(img->width, img->height);
  {
    std::lock_guard<std::mutex> g(lock_);
    // With the largest possible `mine`, Reserve cannot refuse: it still drops unused pictures, but
    // the new one is counted even if that passes the budget.
    Reserve(bytes, std::numeric_limits<size_t>::max());
  }
  Insert({p.id, 1}, Track(std::move(img), bytes));
}

std::shared_ptr<Image> PictureCache::Find(const Key& key) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // splice moves the key to the front without invalidating list iterators, so the one stored in
  // the entry stays good.
  order_.splice(order_.begin(), order_, it->second.second);
  return it->second.first;
}

void PictureCache::Insert(const Key& key, std::shared_ptr<Image> img) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(key);
  // An earlier entry for the key leaves both containers, keeping one order_ node for each entry.
  if (it != entries_.end()) order_.erase(it->second.second), entries_.erase(it);
  order_.push_front(key);
  entries_[key] = {std::move(img), order_.begin()};
}

// Counts the bytes for as long as the image lives, in the cache or in a request.
std::shared_ptr<Image> PictureCache::Track(std::unique_ptr<Image> img, size_t bytes) {
  // The deleter captures this cache, so the cache must outlive every image it has handed out.
  return std::shared_ptr<Image>(img.release(), [this, bytes](Image* i) {
    delete i;
    live_ -= bytes;
  });
}

std::shared_ptr<Image> PictureCache::Hold(Held* held, std::shared_ptr<Image> img) {
  // An image asked for twice is counted once, since its memory exists only once.
  if (std::find(held->images.begin(), held->images.end(), img) == held->images.end()) {
    held->bytes += ImageBytes(img->width, img->height);
    held->images.push_back(img);
  }
  return img;
}

// Makes room for `bytes` more (lock_ held), dropping pictures no request holds, least
// recently used first. The asking request holds `mine` already; false when others hold
// too much.
bool PictureCache::Reserve(size_t bytes, size_t mine) {
  for (auto it = order_.end(); live_ + bytes > budget_ && it != order_.begin();) {
    auto entry = entries_.find(*--it);
    // Only the cache can hand out another reference, and it is locked: one owner means unused.
    if (entry->second.first.use_count() > 1) continue;
    // Erasing the entry drops the last reference, so Track's deleter lowers live_ at once and the
    // loop condition sees it. The list erase returns the following node, from which the next --it
    // steps on towards the front.
    entries_.erase(entry);
    it = order_.erase(it);
  }
  // A request is refused only if others hold some of the total. With a budget of 100, live_ at 60
  // and 50 wanted, it passes when `mine` is 60, taking live_ to 110, and fails when `mine` is 20.
  if (live_ + bytes > budget_ && live_ > mine) return false;
  live_ += bytes;
  return true;
}

Picture* Pictures::Find(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  // Pictures are held through unique_ptr, so the returned pointer stays good while the list grows.
  for (auto& p : pictures_)
    if (p->id == id) return p.get();
  return nullptr;
}

Picture* Pictures::FindByPath(const std::string& path) {
  if (path.empty()) return nullptr;
  // Must be the same normal form that Make stores, or equal paths would not match.
  const std::string want = fs::absolute(path).lexically_normal().string();
  std::lock_guard<std::mutex> g(lock_);
  for (auto& p : pictures_)
    if (p->path == want) return p.get();
  return nullptr;
}

std::unique_ptr<Picture> Pictures::Make(const std::string& id, const std::string& name, const std::string& path,
                                        int width, int height) {
  auto p = std::make_unique<Picture>();
  p->id = id;
  p->name = name;
  p->path = fs::absolute(path).lexically_normal().string();
  p->width = width;
  p->height = height;
  return p;
}

Picture* Pictures::Add(std::unique_ptr<Picture> p) {
  Picture* raw = p.get();
  std::lock_guard<std::mutex> g(lock_);
  pictures_.push_back(std::move(p));
  return raw;
}

// A picture decoded at start, kept in the cache until the budget needs its room.
void Pictures::AddDecoded(const std::string& id, const std::string& name, const std::string& path,
                          std::unique_ptr<Image> img) {
  Picture* p = Add(Make(id, name, path, img->width, img->height));
  cache_.Put(*p, std::move(img));
}

json Pictures::Json(const Picture& p) { return {{"id", p.id}, {"name", p.name}, {"width", p.width}, {"height", p.height}}; }

std::string Pictures::SampleId(int variant) {
  if (variant == 0) return "sample";
  if (variant == 1) return "sample2";
  return "";
}

json Pictures::List() {
  json list = json::array();
  std::lock_guard<std::mutex> g(lock_);
  for (auto& p : pictures_) list.push_back(Json(*p));
  return list;
}

bool Pictures::Load(std::string* error) {
  int n = 0;
  // Inputs get the ids in1, in2 and so on in their given order, and the first unreadable one fails
  // the whole load.
  for (const std::string& path : options_.inputs) {
    auto img = vornio::ReadImage(path, error);
    if (!img) return false;
    AddDecoded("in" + std::to_string(++n), fs::path(path).filename().string(), path, std::move(img));
  }
  // Built-in pictures, written out so that a saved flow can name them.
  for (int variant = 0; variant < 2; ++variant) {
    auto img = MakeSamplePicture(kSampleWidth, kSampleHeight, variant);
    const std::string name = variant == 0 ? "sample.png" : "sample2.png";
    const std::string path = (fs::path(work_.path()) / name).string();
    if (!vornio::WriteImage(path, *img, error)) return false;
    AddDecoded(SampleId(variant), name, path, std::move(img));
  }
  return true;
}

// Its pixels are decoded once to check it, and later only as renders need them.
void Pictures::Upload(const httplib::Request& req, httplib::Response& res) {
  const auto part = req.files.find("file");
  if (part == req.files.end()) return ErrorReply(res, 400, "the form has no \"file\" field");
  const std::string& bytes = part->second.content;
  if (bytes.empty()) return ErrorReply(res, 400, "the upload is empty");
  if (bytes.size() > options_.maxUploadBytes)
    return ErrorReply(res, 413, "the upload is larger than " + std::to_string(options_.maxUploadBytes) + " bytes");
  {
    std::lock_guard<std::mutex> g(lock_);
    if (uploads_ >= options_.maxPictures) return ErrorReply(res, 413, "no more uploads are accepted in this run");
    // Compares with the room left rather than adding, so nothing can wrap: with a limit of 100 and
    // 90 used, 10 bytes fit and 11 do not.
    if (bytes.size() > options_.maxUploadTotalBytes - std::min(uploadedBytes_, options_.maxUploadTotalBytes))
      return ErrorReply(res, 413, "the upload would pass this server's limit of " + std::to_string(options_.maxUploadTotalBytes) +
                                      " bytes for all uploads together (" + std::to_string(uploadedBytes_) + " used)");
    ++uploads_;
    // Charged under the same lock as the checks, so two simultaneous uploads cannot both take the
    // last of the room.
    uploadedBytes_ += bytes.size();
  }
  // The file name only names the picture in the page and picks a reader by its extension.
  std::string name = fs::path(part->second.filename).filename().string();
  if (name.empty() || name.size() > 200) name = "upload";
  std::string ext = Lower(fs::path(name).extension().string());
  static const std::set<std::string> known = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".tga",
                                              ".dpx", ".bmp", ".gif", ".webp", ".hdr", ".psd", ".sgi"};
  // photo.JPG is kept as .jpg, while notes.txt or a name with no extension is stored as .png.
  if (!known.count(ext)) ext = ".png";
  // A name no file has yet: an uploads folder kept from an earlier run holds files that its
  // saved flows name, and they are never written over.
  std::string id, path;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100000; ++tries) {
    id = "up" + std::to_string(work_.Next());
    path = (fs::path(work_.path()) / (id + ext)).string();
    // O_EXCL makes creation fail with EEXIST if the name is taken, and the next number is tried.
    // Other errors end the loop, as a new name would not help.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    std::lock_guard<std::mutex> g(lock_);
    uploadedBytes_ -= bytes.size();
    return ErrorReply(res, 500, "cannot keep the upload in " + work_.path());
  }
  // For failures once the file exists: deletes it and returns its bytes to the total. It takes
  // lock_, so it must not be called with that held.
  auto refuse = [&](int status, const std::string& why) {
    std::error_code ec;
    fs::remove(path, ec);
    {
      std::lock_guard<std::mutex> g(lock_);
      uploadedBytes_ -= bytes.size();
    }
    ErrorReply(res, status, why);
  };
  {
    bool written = true;
    for (size_t done = 0; written && done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      // write may take only part of the data, so the loop goes on from what was accepted.
      done += written ? static_cast<size_t>(n) : 0;
    }
    // close stands first so that it runs even after a failed write, and its own failure counts as
    // one too.
    written = ::close(fd) == 0 && written;
    if (!written) return refuse(500, "cannot keep the upload");
  }
  int width = 0, height = 0;
  {
    // The size from the header, before any pixels are decoded.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) {
      (void)OIIO::geterror();
      return refuse(400, name + ": not a picture this server can read");
    }
    const OIIO::ImageSpec& format = in->spec();
    if (format.width <= 0 || format.height <= 0 || format.nchannels < 1) return refuse(400, name + ": the picture has no pixels");
    // Channels past four are decoded too, so they count against the limit.
    const long long pixels = static_cast<long long>(format.width) * format.height;
    // Fewer than four channels count as four. At a limit of 67108864 pixels, 8000x8000 passes with
    // four channels (256000000 of 268435456 samples) but not with five (320000000).
    if (pixels > options_.maxUploadPixels || pixels * std::max(4, format.nchannels) > options_.maxUploadPixels * 4 ||
        format.depth > 1)
      return refuse(413, name + ": the picture is too large (" + std::to_string(format.width) + "x" +
                             std::to_string(format.height) + "; at most " + std::to_string(options_.maxUploadPixels) +
                             " pixels)");
    width = format.width;
    height = format.height;
    in->close();
  }
  auto pic = Make(id, name, path, width, height);
  PictureCache::Held held;
  std::string e;
  int status = 500;
  // The picture is not in the list yet, so one that fails to decode is never offered to the page.
  // On success the pixels stay cached for the first render.
  if (!cache_.Get(*pic, 1, &held, &e, &status)) {
    // At full size, status 500 means the file could not be decoded, which is answered as a bad
    // upload; a full cache keeps its 503.
    if (status == 500) return refuse(400, name + ": cannot read the picture");
    return refuse(status, e);
  }
  JsonReply(res, Json(*Add(std::move(pic))));
}

std::string IconPng(const vornhost::Plugin& p, WorkDir& work) {
  std::vector<vornhost::Bitmap> bitmaps;
  std::string e, png;
  if (!vornhost::ReadBitmaps(p.path(), &bitmaps, &e)) return "";
  for (const vornhost::Bitmap& b : bitmaps) {
    // Only the bitmap whose id the plug-in's registry names is used; without a match the result is
    // empty.
    if (b.id != p.registry()->Picture()) continue;
    if (b.bitsPerPixel != 24 || b.width <= 0 || b.height <= 0 || b.width > 1024 || b.height > 1024 ||
        b.data.size() < static_cast<size_t>(b.width) * b.height * 3)
      return "";
    Image img(b.width, b.height);
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) {
        // Rows are stored last first: at height 32, output row 0 reads stored row 31. Blue and red
        // trade places in the word built below, and alpha is set to opaque.
        const uint8_t* px = &b.data[(static_cast<size_t>(b.height - 1 - y) * b.width + x) * 3];  // bottom-up BGR
        img.Row(y)[x] = 0xFF000000u | (uint32_t{px[2]} << 16) | (uint32_t{px[1]} << 8) | px[0];
      }
    return work.EncodePng(img, &png, &e) ? png : "";
  }
  return "";
}

}  // namespace vorn::serve
