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
#include <set>
#include <string>

#include "VornSystem.h"
#include "image_io.h"

namespace vorn {

// Installs the Ctrl-C handler that stops renders cleanly.
void InstallInterruptHandler();
// True once Ctrl-C (or SIGTERM) arrived.
bool Interrupted();
// Readable once interrupted (for poll), or -1 before the handler is installed.
int InterruptFd();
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

// A decoded input picture, with what its file was.
struct Picture {
  std::string path;
  std::unique_ptr<Image> image;
  vornio::PictureInfo info;
};

// Pictures read once per key (a path, or a movie's path and frame) and shared read-only
// between workers. A picture stays alive while any frame holds it, whatever the cache drops;
// it is decoded outside the lock, once.
class ImageCache {
 public:
  // `ahead`: a read before the frame is asked for, which does nothing once the frame is done.
  std::shared_ptr<const Picture> Get(const std::string& key, const std::string& path, const vornio::ReadOptions& options,
                                     std::string* error, bool ahead = false);
  void Drop(const std::string& key);

 private:
  struct Entry {
    std::mutex lock;
    std::condition_variable done;
    bool ready = false;
    std::shared_ptr<const Picture> picture;
    std::string error;
  };
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Entry>> images_;
  std::set<std::string> dropped_;
};

// What 8 bits lose of the pictures read, said once a render for each kind of loss.
class LossNotes {
 public:
  LossNotes(std::string working, bool dither) : working_(std::move(working)), dither_(dither) {}
  void Note(const Picture& p);

 private:
  const std::string working_;
  const bool dither_;
  std::atomic<unsigned> said_{0};
};

// The input files of a render, as frames ask for them: a pattern's file, a movie's frame, or
// one still for every frame; each read once, with what 8 bits lose said once.
class InputFiles {
 public:
  InputFiles(long long maxPixels, std::shared_ptr<const vornio::Colour> colour, std::string colorspaceIn, bool dither);
  std::shared_ptr<const Picture> Get(const std::string& pattern, bool movie, long long frame, std::string* error);
  // Reads a frame's picture before it is asked for, so that decoding overlaps other work.
  void ReadAhead(const std::string& pattern, bool movie, long long frame);
  // Lets go of a frame's picture once the frame is done; a still stays for the frames after.
  void Release(const std::string& pattern, bool movie, long long frame);

 private:
  std::shared_ptr<const Picture> Read(const std::string& pattern, bool movie, long long frame, std::string* error, bool ahead);

  ImageCache cache_;
  vornio::ReadOptions reading_;
  LossNotes losses_;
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
