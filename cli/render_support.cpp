/*
 * Shared machinery for a render: a signal handler that stops work, a progress line, a cache of
 * decoded input pictures, and a pool that hands out frame indexes. On a signal the handler sets a
 * flag, wakes pollers through a pipe and marks each registered operator; render loops then see the
 * flag and wind down. Input requests go from InputFiles through Read to ImageCache, where the
 * first caller for a key decodes and later ones wait. RenderRun gathers results from all workers,
 * and its Finish belongs after they have ended.
 */
#include "render_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "render.h"
#include "text.h"

namespace vorn {

namespace {

// Enough for every node of a large composition on every worker.
constexpr int kMaxLive = 4096;
std::atomic<bool> gInterrupted{false};
std::atomic<Operator*> gLive[kMaxLive];
// Becomes readable once interrupted, so a wait for input can include it: a signal may be taken
// by any thread, or just before the reader blocks, and then interrupts no read.
int gWake[2] = {-1, -1};

void OnInterrupt(int) {
  // Set before the slots are scanned: AddLiveOperator fills its slot and then reads this flag, so
  // an operator registered during a signal is stopped by one side or the other.
  gInterrupted.store(true);
  if (gWake[1] >= 0) {
    // The handler can land between a failed call and its errno check, so write must not leave its
    // own value there.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(gWake[1], "!", 1);
    errno = saved;
  }
  // A lock-free store: safe here, and it stops renders that are under way.
  for (auto& slot : gLive)
    if (Operator* op = slot.load()) op->SetStatus(1);
}

}  // namespace

void InstallInterruptHandler() {
  // Non-blocking, so a full pipe cannot hang the handler. If the pipe cannot be made, both ends
  // stay -1 and ReadFull polls its input alone.
  if (gWake[0] < 0 && pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) gWake[0] = gWake[1] = -1;
  struct sigaction sa {};
  // sa_flags stays zero, without SA_RESTART, so a blocked poll or read returns EINTR and its loop
  // can check the flag.
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return gInterrupted.load(); }

int InterruptFd() { return gWake[0]; }

int AddLiveOperator(Operator* op) {
  for (int i = 0; i < kMaxLive; ++i) {
    // Reset for each slot, because a failed exchange overwrites it with the slot's occupant.
    Operator* none = nullptr;
    if (gLive[i].compare_exchange_strong(none, op)) {
      if (gInterrupted.load()) op->SetStatus(1);
      return i;
    }
  }
  if (gInterrupted.load()) op->SetStatus(1);
  return -1;
}

// Call this before destroying the operator, since the handler dereferences whatever a slot holds.
// The -1 from a full table is accepted and ignored.
void RemoveLiveOperator(int slot) {
  if (slot >= 0 && slot < kMaxLive) gLive[slot].store(nullptr);
}

Progress::Progress(size_t total, bool show) : total_(total), show_(show && isatty(2)), start_(Clock::now()) {}

void Progress::Tick() {
  std::lock_guard<std::mutex> g(lock_);
  ++done_;
  if (!show_) return;
  const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  const double fps = secs > 0 ? done_ / secs : 0;
  const double left = fps > 0 ? (total_ - done_) / fps : 0;
  // Integer division rounds down: 3 of 10 frames gives 30 * 3 / 10 = 9 '#' and 21 '.'. A total of
  // zero divides by 1 instead.
  const int width = 30, filled = static_cast<int>(width * done_ / (total_ ? total_ : 1));
  std::fprintf(stderr, "\r[%s%s] %zu/%zu frames  %.1f fps  %.0fs left ", std::string(filled, '#').c_str(),
               std::string(width - filled, '.').c_str(), done_, total_, fps, left);
  if (done_ == total_) std::fprintf(stderr, "\n");
}

void Progress::Finish() {
  std::lock_guard<std::mutex> g(lock_);
  // Tick already ended the line if the count reached the total; only a run that stopped short
  // needs the newline here.
  if (show_ && done_ != total_) std::fprintf(stderr, "\n");
}

std::shared_ptr<const Picture> ImageCache::Get(const std::string& key, const std::string& path,
                                               const vornio::ReadOptions& options, std::string* error, bool ahead) {
  std::shared_ptr<Entry> entry;
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A picture read ahead for a frame that is done already would stay for the whole render.
    if (ahead && dropped_.count(key)) return nullptr;
    auto& slot = images_[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      mine = true;
    }
    // This reference keeps the entry alive for decoding and waiting even if Drop erases it from
    // the map meanwhile.
    entry = slot;
  }
  if (mine) {
    auto p = std::make_shared<Picture>();
    p->path = path;
    std::string e;
    p->image = vornio::ReadImage(path, &e, options, &p->info);
    std::lock_guard<std::mutex> g(entry->lock);
    // A failed read leaves the picture null but still becomes ready, so later callers for the key
    // get the same error without another read until Drop.
    if (p->image) entry->picture = std::move(p);
    entry->error = std::move(e);
    entry->ready = true;
    entry->done.notify_all();
  }
  std::unique_lock<std::mutex> g(entry->lock);
  entry->done.wait(g, [&] { return entry->ready; });
  if (!entry->picture && error) *error = entry->error;
  return entry->picture;
}

// Erasing and marking happen under one lock, so a late read-ahead cannot slip in between. An
// ordinary Get ignores the mark and reads the picture again.
void ImageCache::Drop(const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  images_.erase(key);
  dropped_.insert(key);
}

namespace {

std::string DepthText(const vornio::PictureInfo& info) {
  // Bits that don't fill the storage type are named by count: 10 bits in a 2-byte type differ from
  // 16, giving "10-bit".
  if (info.bits != static_cast<int>(info.type.size() * 8)) return std::to_string(info.bits) + "-bit";
  return info.type.c_str();
}

}  // namespace

void LossNotes::Note(const Picture& p) {
  const unsigned lost = (p.info.quantised ? 1u : 0u) | (p.info.above ? 2u : 0u) | (p.info.below ? 4u : 0u);
  // fetch_or returns the earlier bits, so just one thread reports each kind. With lost 3 and 1
  // already said, fresh is 3 & ~1 = 2: only the clipping above 1.
  const unsigned fresh = lost & ~said_.fetch_or(lost);
  if (!fresh) return;
  std::string what;
  auto add = [&](const std::string& s) { what += (what.empty() ? "" : "; ") + s; };
  if (fresh & 1)
    add(DepthText(p.info) + " data quantised to 8 bits in the working space (" + working_ + ")" +
        (dither_ ? ", dithered" : "; --dither avoids banding"));
  if (fresh & 2) add("values above 1 clipped");
  if (fresh & 4) add("values below 0 clipped");
  Warn(p.path + ": " + what);
}

namespace {

std::string InputKey(const std::string& pattern, bool movie, long long frame) {
  const std::string path = ExpandFramePattern(pattern, frame);
  // A movie's frames share one path, so the frame number after a newline keeps their keys apart.
  return movie ? path + "\n" + std::to_string(frame) : path;
}

}  // namespace

InputFiles::InputFiles(long long maxPixels, std::shared_ptr<const vornio::Colour> colour, std::string colorspaceIn, bool dither)
    : losses_((colour ? colour : vornio::Colour::Default())->working(), dither) {
  reading_.maxPixels = maxPixels;
  // The move comes after the initialiser list has taken the working space's name from `colour`.
  reading_.colour = std::move(colour);
  reading_.colorspace = std::move(colorspaceIn);
  reading_.dither = dither;
}

// `error` must not be null: the movie range check writes to it directly.
std::shared_ptr<const Picture> InputFiles::Read(const std::string& pattern, bool movie, long long frame, std::string* error,
                                                bool ahead) {
  const std::string path = ExpandFramePattern(pattern, frame);
  vornio::ReadOptions o = reading_;
  // A still is read once for every frame, so its dither cannot follow the frame.
  o.seed = movie || HasFramePattern(pattern) ? frame : 0;
  if (movie) {
    if (frame < 0 || frame > INT_MAX) {
      *error = path + ": a movie's frames count from 0; frame " + std::to_string(frame) + " is not one of them";
      return nullptr;
    }
    o.subimage = static_cast<int>(frame);
  }
  return cache_.Get(InputKey(pattern, movie, frame), path, o, error, ahead);
}

void InputFiles::ReadAhead(const std::string& pattern, bool movie, long long frame) {
  if (!movie && !HasFramePattern(pattern)) return;  // a still is read once anyway
  std::string e;  // said when the frame asks for it
  // The picture, or its failure, waits in the cache for Get, which alone reports losses.
  Read(pattern, movie, frame, &e, true);
}

std::shared_ptr<const Picture> InputFiles::Get(const std::string& pattern, bool movie, long long frame, std::string* error) {
  auto picture = Read(pattern, movie, frame, error, false);
  if (picture) losses_.Note(*picture);
  return picture;
}

void InputFiles::Release(const std::string& pattern, bool movie, long long frame) {
  // Pass the same arguments as to Get, or the key won't match and the picture stays cached.
  if (movie || HasFramePattern(pattern)) cache_.Drop(InputKey(pattern, movie, frame));
}

void RenderRun::Fail(const std::string& error) {
  std::lock_guard<std::mutex> g(lock_);
  if (firstError_.empty()) firstError_ = error;
  failed_.store(true);
}

int RenderRun::Finish(std::string* error, RenderCounts* counts) {
  progress_.Finish();
  if (counts) *counts = {written_.load(), skipped_.load()};
  // Tested before failure, so an interrupted run returns 130 even if a frame also failed.
  if (Interrupted()) {
    if (error) *error = "interrupted; finished frames were kept, the frame under way was not written";
    return 130;
  }
  if (failed_.load()) {
    if (error) *error = firstError_;
    return 1;
  }
  return 0;
}

void RunOnWorkers(size_t workers, size_t frames, const std::function<void(size_t, size_t)>& work) {
  std::atomic<size_t> next{0};
  auto run = [&](size_t w) {
    // Each index is handed out once, and each worker overshoots once to stop: 3 workers on 10
    // frames leave `next` at 13. To stop early, `work` itself must return quickly for the
    // remaining indexes.
    for (size_t i; (i = next.fetch_add(1)) < frames;) work(w, i);
  };
  if (workers <= 1) {
    run(0);
    return;
  }
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(run, w);
  for (std::thread& t : threads) t.join();
}

}  // namespace vorn
