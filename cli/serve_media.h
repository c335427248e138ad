// vorn serve's pictures: the served ones as files, decoded on use into a cache with a memory
// budget, uploads with their limits, and PNG answers written as vorn render writes them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "VornSystem.h"
#include "serve.h"

namespace vornhost {
class Plugin;
}

namespace vorn::serve {

// The server's folder for uploads, the sample pictures and passing files; removed at exit
// when the server made it.
class WorkDir {
 public:
  // The --uploads folder, or a new temporary one when `dir` is empty; false with `error`.
  bool Open(const std::string& dir, std::string* error);
  ~WorkDir();
  const std::string& path() const { return path_; }
  // A number no earlier call gave.
  uint64_t Next() { return ++counter_; }
  // A file name in the folder that no other request uses.
  std::string TempPath(const std::string& stem, const std::string& ext);
  // PNG bytes through the same writer as vorn render, so the files are identical.
  bool EncodePng(const Image& img, std::string* png, std::string* error);

 private:
  std::string path_;
  bool own_ = false;
  std::atomic<uint64_t> counter_{0};
};

std::string ReadFile(const std::string& path);

// A picture the page may render: given on the command line, built in, or uploaded. The file
// at `path` is what a saved flow names, so that vorn render reads the same pixels; its
// pixels are decoded from there when needed (see PictureCache).
struct Picture {
  std::string id, name, path;
  int width = 0, height = 0;
  std::mutex decodeLock;  // one decode of the picture at a time
};

// Decoded pictures and their reductions, kept while they fit in the budget and dropped least
// recently used first; a dropped one is decoded again from its file when next used. Pictures
// in use count against the budget too: a request that needs more than is left while others
// hold pictures is refused, but a request alone always goes ahead.
class PictureCache {
 public:
  // What one request holds until it is done.
  struct Held {
    std::vector<std::shared_ptr<Image>> images;
    size_t bytes = 0;
  };

  explicit PictureCache(size_t budget) : budget_(budget) {}
  ~PictureCache() {
    entries_.clear();  // before live_ goes
  }

  // The picture (factor 1) or its reduction, held for the request; null with `error` and the
  // HTTP status to answer set.
  std::shared_ptr<Image> Get(Picture& p, int factor, Held* held, std::string* error, int* status);
  // Keeps a picture decoded elsewhere as the most recently used, whatever the budget says.
  void Put(const Picture& p, std::unique_ptr<Image> img);

  size_t live() const { return live_; }

 private:
  using Key = std::pair<std::string, int>;  // picture ID, reduction factor

  std::shared_ptr<Image> Find(const Key& key);
  void Insert(const Key& key, std::shared_ptr<Image> img);
  std::shared_ptr<Image> Track(std::unique_ptr<Image> img, size_t bytes);
  static std::shared_ptr<Image> Hold(Held* held, std::shared_ptr<Image> img);
  bool Reserve(size_t bytes, size_t mine);

  const size_t budget_;
  std::atomic<size_t> live_{0};  // bytes of every image made here that still exists
  std::mutex lock_;              // order_ and entries_
  std::list<Key> order_;         // most recently used first
  std::map<Key, std::pair<std::shared_ptr<Image>, std::list<Key>::iterator>> entries_;
};

// The pictures this server serves, by ID; nothing else is ever read for a request.
class Pictures {
 public:
  Pictures(const Options& options, WorkDir& work) : options_(options), work_(work), cache_(options.pictureMemory) {}

  // The command line's pictures (in1, in2, ...) and the built-in samples; false with `error`.
  bool Load(std::string* error);
  Picture* Find(const std::string& id);
  // The served picture kept in this file, if any.
  Picture* FindByPath(const std::string& path);
  nlohmann::json List();
  static nlohmann::json Json(const Picture& p);
  // The ID of a built-in sample picture by its variant (see sample.h); "" for none.
  static std::string SampleId(int variant);
  // A picture from the page's form (field "file"), kept as a file in the work folder.
  void Upload(const httplib::Request& req, httplib::Response& res);
  PictureCache& cache() { return cache_; }

 private:
  static std::unique_ptr<Picture> Make(const std::string& id, const std::string& name, const std::string& path, int width,
                                       int height);
  Picture* Add(std::unique_ptr<Picture> p);
  void AddDecoded(const std::string& id, const std::string& name, const std::string& path, std::unique_ptr<Image> img);

  const Options& options_;
  WorkDir& work_;
  PictureCache cache_;
  std::mutex lock_;  // pictures_, uploads_, uploadedBytes_
  std::deque<std::unique_ptr<Picture>> pictures_;
  int uploads_ = 0;
  size_t uploadedBytes_ = 0;
};

// The plug-in's picture resource as PNG; empty when it has none that can be shown.
std::string IconPng(const vornhost::Plugin& p, WorkDir& work);

}  // namespace vorn::serve
