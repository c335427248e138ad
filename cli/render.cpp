#include "render.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "image_io.h"

namespace vorn {

namespace {

constexpr int kMaxWorkers = 256;
constexpr int kMaxPercentWidth = 32;  // "%0Nd" with a larger N is text, not a pattern
std::atomic<bool> gInterrupted{false};
std::atomic<Operator*> gLive[kMaxWorkers];

void OnInterrupt(int) {
  gInterrupted.store(true);
  // A lock-free store: safe here, and it stops renders that are under way.
  for (auto& slot : gLive)
    if (Operator* op = slot.load()) op->SetStatus(1);
}

struct Pattern {
  size_t pos = std::string::npos, len = 0;
  int width = 0;
};

// Only the file name holds a frame pattern: a frame number never picks the folder.
Pattern FindPattern(const std::string& s) {
  const size_t slash = s.rfind('/');
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < s.size(); ++i) {
    if (s[i] == '%') {
      size_t j = i + 1;
      int width = 0;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        if (width <= kMaxPercentWidth) width = width * 10 + (s[j] - '0');
        ++j;
      }
      if (j < s.size() && s[j] == 'd' && width <= kMaxPercentWidth) return {i, j + 1 - i, width};
    } else if (s[i] == '#' || s[i] == '@') {
      // As image sequence tools write them: each '#' stands for four digits, each '@' for one.
      size_t j = i;
      int width = 0;
      for (; j < s.size() && (s[j] == '#' || s[j] == '@'); ++j) width += s[j] == '#' ? 4 : 1;
      return {i, j - i, width};
    }
  }
  return {};
}

class Progress {
 public:
  Progress(size_t total, bool show) : total_(total), show_(show && isatty(2)), start_(Clock::now()) {}
  void Tick() {
    std::lock_guard<std::mutex> g(lock_);
    ++done_;
    if (!show_) return;
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = secs > 0 ? done_ / secs : 0;
    const double left = fps > 0 ? (total_ - done_) / fps : 0;
    const int width = 30, filled = static_cast<int>(width * done_ / (total_ ? total_ : 1));
    std::fprintf(stderr, "\r[%s%s] %zu/%zu frames  %.1f fps  %.0fs left ", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), done_, total_, fps, left);
    if (done_ == total_) std::fprintf(stderr, "\n");
  }
  void Finish() {
    std::lock_guard<std::mutex> g(lock_);
    if (show_ && done_ != total_) std::fprintf(stderr, "\n");
  }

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
  std::shared_ptr<const Image> Get(const std::string& path, std::string* error) {
    std::shared_ptr<Entry> entry;
    bool mine = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto& slot = images_[path];
      if (!slot) {
        slot = std::make_shared<Entry>();
        mine = true;
      }
      entry = slot;
    }
    if (mine) {
      std::string e;
      std::shared_ptr<const Image> img(vornio::ReadImage(path, &e, options_));
      std::lock_guard<std::mutex> g(entry->lock);
      entry->image = std::move(img);
      entry->error = std::move(e);
      entry->ready = true;
      entry->done.notify_all();
    }
    std::unique_lock<std::mutex> g(entry->lock);
    entry->done.wait(g, [&] { return entry->ready; });
    if (!entry->image && error) *error = entry->error;
    return entry->image;
  }
  void Drop(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    images_.erase(path);
  }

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

struct Worker {
  vornhost::OperatorPtr op;
  int slot = -1;
};

}  // namespace

bool HasFramePattern(const std::string& s) { return FindPattern(s).pos != std::string::npos; }

std::string ExpandFramePattern(const std::string& s, long long frame) {
  const Pattern p = FindPattern(s);
  if (p.pos == std::string::npos) return s;
  // As printf's "%0*lld": zeros after the sign up to the width, for any width.
  std::string digits = std::to_string(frame);
  const size_t sign = frame < 0 ? 1 : 0;
  if (digits.size() < static_cast<size_t>(p.width)) digits.insert(sign, static_cast<size_t>(p.width) - digits.size(), '0');
  return s.substr(0, p.pos) + digits + s.substr(p.pos + p.len);
}

void InstallInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int RunRender(const RenderJob& job, std::string* error, RenderCounts* counts) {
  ImageCache cache({job.maxPixels});
  Progress progress(job.times.size(), !job.quiet);
  std::mutex errorLock;
  std::string firstError;
  std::atomic<bool> failed{false};
  std::atomic<int> nextSlot{0};
  std::atomic<size_t> written{0}, skipped{0};
  auto fail = [&](const std::string& e) {
    std::lock_guard<std::mutex> g(errorLock);
    if (firstError.empty()) firstError = e;
    failed.store(true);
  };

  const int jobs = job.jobs < 1 ? 1 : (job.jobs > kMaxWorkers ? kMaxWorkers : job.jobs);
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  // A plug-in whose pictures depend on the renders before renders a kept frame too, unwritten,
  // so that the frames after it are the ones a whole render gives.
  const bool history = (vornhost::ReadPluginFlags(job.plugin->path()) & vornhost::kPluginRenderHistory) != 0;
  auto renderFrame = [&](Worker& w, size_t index) {
    if (failed.load() || gInterrupted.load()) return;
    bool keep = false;
    const auto kept = [&](const std::string& done) {
      if (job.logFrames) std::fprintf(stderr, "frame %lld: kept %s\n", static_cast<long long>(job.times[index]), done.c_str());
      skipped.fetch_add(1);
      progress.Tick();
    };
    if (job.skipExisting) {
      // Only a frame that reads to the end is finished: an empty or cut-off file is rendered again.
      const std::string done = ExpandFramePattern(job.output, static_cast<long long>(job.times[index]));
      if (vornio::FrameComplete(done)) {
        if (!history) return kept(done);
        keep = true;
      }
    }
    if (!w.op) {
      std::string e;
      w.op = vornhost::LoadOperator(job.plugin->registry(), job.stream, &e);
      if (!w.op) return fail("cannot create the operator: " + e);
      *w.op->timeRange = job.range;
      w.slot = nextSlot.fetch_add(1);
      if (w.slot < kMaxWorkers) gLive[w.slot].store(w.op.get());
      if (gInterrupted.load()) w.op->SetStatus(1);
      RenderMessage msg{job.range.start, job.range.end};
      w.op->OnStartRender(&msg);
    }
    const auto started = std::chrono::steady_clock::now();
    const double t = job.times[index];
    const long long frame = static_cast<long long>(t);
    std::string e;
    auto load = [&](const std::string& pattern, std::shared_ptr<const Image>* out) {
      if (pattern.empty()) return true;
      *out = cache.Get(ExpandFramePattern(pattern, frame), &e);
      return *out != nullptr;
    };
    std::shared_ptr<const Image> main, in2, in3;
    if (!load(job.input, &main) || !load(job.input2, &in2) || !load(job.input3, &in3)) return fail(e);
    // The host hands inputs to effects as mutable pointers; effects only read them.
    auto out = vornhost::Render(w.op.get(), t, job.fast, const_cast<Image*>(main.get()), const_cast<Image*>(in2.get()),
                                const_cast<Image*>(in3.get()));
    for (const std::string* p : {&job.input, &job.input2, &job.input3})
      if (HasFramePattern(*p)) cache.Drop(ExpandFramePattern(*p, frame));
    if (gInterrupted.load()) return;  // a stopped render is not a finished frame
    const std::string target = ExpandFramePattern(job.output, frame);
    if (!out) return fail("the plug-in delivered no image for frame " + std::to_string(frame));
    if (keep) return kept(target);
    if (!vornio::WriteImage(target, *out, &e)) return fail(e);
    written.fetch_add(1);
    if (job.logFrames)
      std::fprintf(stderr, "frame %lld: written %s in %.3f s\n", frame, target.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    progress.Tick();
  };

  // Each worker takes the next frame not yet taken, on its own operator and render batch.
  std::atomic<size_t> next{0};
  auto work = [&](Worker& w) {
    for (size_t i; (i = next.fetch_add(1)) < job.times.size();) renderFrame(w, i);
  };
  if (jobs == 1) {
    work(workers[0]);
  } else {
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back(work, std::ref(w));
    for (std::thread& t : threads) t.join();
  }
  for (Worker& w : workers) {
    if (!w.op) continue;
    w.op->OnEndRender();
    if (w.slot >= 0 && w.slot < kMaxWorkers) gLive[w.slot].store(nullptr);
    w.op.reset();
  }
  progress.Finish();
  if (counts) *counts = {written.load(), skipped.load()};
  if (gInterrupted.load()) {
    if (error) *error = "interrupted; finished frames were kept, the frame under way was not written";
    return 130;
  }
  if (failed.load()) {
    if (error) *error = firstError;
    return 1;
  }
  return 0;
}

}  // namespace vorn
