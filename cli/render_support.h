// What the renderers of one operator and of compositions share: stopping on Ctrl-C, the
// progress line, input pictures read once, and workers that take frames in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "VornSystem.h"
#include "image_io.h"

namespace vorn {

// Installs the Ctrl-C handler that stops renders cleanly.
void InstallInterruptHandler();
// True once Ctrl-C (or SIGTERM) arrived.
bool Interrupted();
// Registers an operator whose status word the interrupt handler sets, so that a render under
// way stops at once; the slot to give back, or -1 when every slot is taken (the operator
// then stops after its frame).
int AddLiveOperator(Operator* op);
void RemoveLiveOperator(int slot);

// "[####....] 3/10 frames  2.0 fps  3s left" on stderr when it is a terminal.
class Progress {
 public:
  Progress(size_t total, bool show);
  void Tick();
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  size_t total_, done_ = 0;
  bool show_;
  Clock::time_point start_;
  std::mutex lock_;
};

// Images read once per path and shared read-only between workers. A picture stays alive
// while any frame holds it, whatever the cache drops; it is decoded outside the lock, once.
class ImageCache {
 public:
  explicit ImageCache(vornio::ReadOptions options) : options_(options) {}
  std::shared_ptr<const Image> Get(const std::string& path, std::string* error);
  void Drop(const std::string& path);

 private:
  struct Entry {
    std::mutex lock;
    std::condition_variable done;
    bool ready = false;
    std::shared_ptr<const Image> image;
    std::string error;
  };
  const vornio::ReadOptions options_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Entry>> images_;
};

struct RenderCounts {
  size_t written = 0, skipped = 0;
};

// A render of many frames on many workers: the first failure, the frames written and kept,
// and the progress line.
class RenderRun {
 public:
  RenderRun(size_t frames, bool showProgress) : progress_(frames, showProgress) {}
  void Fail(const std::string& error);  // the first failure is the one reported
  bool Stopping() const { return failed_.load() || Interrupted(); }
  bool Failed() const { return failed_.load(); }
  void Written() { written_.fetch_add(1), progress_.Tick(); }
  void Kept() { skipped_.fetch_add(1), progress_.Tick(); }
  // The exit code once every worker is done: 130 when interrupted, 1 after a failure, else 0;
  // `error` and `counts` are set.
  int Finish(std::string* error, RenderCounts* counts);

 private:
  Progress progress_;
  std::mutex lock_;
  std::string firstError_;
  std::atomic<bool> failed_{false};
  std::atomic<size_t> written_{0}, skipped_{0};
};

// Runs work(worker, frame) for every frame below `frames` on `workers` threads (the caller's
// own when 1): each worker takes the next frame not yet taken.
void RunOnWorkers(size_t workers, size_t frames, const std::function<void(size_t worker, size_t frame)>& work);

}  // namespace vorn
