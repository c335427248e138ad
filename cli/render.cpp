#include "render.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "image_io.h"
#include "text.h"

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
  std::shared_ptr<const Picture> Get(const std::string& key, const std::string& path, const vornio::ReadOptions& options,
                                     std::string* error) {
    std::shared_ptr<Entry> entry;
    bool mine = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto& slot = images_[key];
      if (!slot) {
        slot = std::make_shared<Entry>();
        mine = true;
      }
      entry = slot;
    }
    if (mine) {
      auto p = std::make_shared<Picture>();
      p->path = path;
      std::string e;
      p->image = vornio::ReadImage(path, &e, options, &p->info);
      std::lock_guard<std::mutex> g(entry->lock);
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
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> g(lock_);
    images_.erase(key);
  }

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
};

struct Worker {
  vornhost::OperatorPtr op;
  int slot = -1;
};

// Reads n bytes, or fewer at the end of the input, on an error (`err`) or when interrupted.
size_t ReadFull(int fd, uint8_t* p, size_t n, int* err) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      *err = errno;
      break;
    } else if (gInterrupted.load()) {
      break;
    }
  }
  return got;
}

// Writes all of a frame, even when interrupted on the way: a stream never ends inside one.
bool WriteFull(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DepthText(const vornio::PictureInfo& info) {
  if (info.bits != static_cast<int>(info.type.size() * 8)) return std::to_string(info.bits) + "-bit";
  return info.type.c_str();
}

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
  const bool pipeIn = job.input == kPipe, pipeOut = job.output == kPipe;
  ImageCache cache;
  vornio::ReadOptions reading;
  reading.maxPixels = job.maxPixels;
  reading.colour = job.colour;
  reading.colorspace = job.colorspaceIn;
  reading.dither = job.dither;
  const std::string working = (job.colour ? job.colour : vornio::Colour::Default())->working();
  Progress progress(job.times.size(), !job.quiet && !job.untilEnd);
  std::mutex errorLock;
  std::string firstError;
  std::atomic<bool> failed{false};
  std::atomic<int> nextSlot{0};
  std::atomic<size_t> written{0}, skipped{0};
  std::atomic<unsigned> said{0};
  auto fail = [&](const std::string& e) {
    std::lock_guard<std::mutex> g(errorLock);
    if (firstError.empty()) firstError = e;
    failed.store(true);
  };

  // What 8 bits lose of a picture, said once a render for each kind of loss.
  auto noteLoss = [&](const Picture& p) {
    const unsigned lost = (p.info.quantised ? 1u : 0u) | (p.info.above ? 2u : 0u) | (p.info.below ? 4u : 0u);
    const unsigned fresh = lost & ~said.fetch_or(lost);
    if (!fresh) return;
    std::string what;
    auto add = [&](const std::string& s) { what += (what.empty() ? "" : "; ") + s; };
    if (fresh & 1)
      add(DepthText(p.info) + " data quantised to 8 bits in the working space (" + working + ")" +
          (job.dither ? ", dithered" : "; --dither avoids banding"));
    if (fresh & 2) add("values above 1 clipped");
    if (fresh & 4) add("values below 0 clipped");
    Warn(p.path + ": " + what);
  };

  const std::string* patterns[3] = {&job.input, &job.input2, &job.input3};
  auto perFrame = [&](int k) { return job.movie[k] || HasFramePattern(*patterns[k]); };
  auto key = [&](int k, long long frame) {
    const std::string path = ExpandFramePattern(*patterns[k], frame);
    return job.movie[k] ? path + "\n" + std::to_string(frame) : path;
  };
  // An input of `frame` that is a file: a pattern's file, a movie's frame, or one still for all.
  auto load = [&](int k, long long frame, std::shared_ptr<const Picture>* out, std::string* e) {
    const std::string& pattern = *patterns[k];
    if (pattern.empty() || pattern == kPipe) return true;
    const std::string path = ExpandFramePattern(pattern, frame);
    vornio::ReadOptions o = reading;
    // A still is read once for every frame, so its dither cannot follow the frame.
    o.seed = perFrame(k) ? frame : 0;
    if (job.movie[k]) {
      if (frame < 0 || frame > INT_MAX) {
        *e = path + ": a movie's frames count from 0; frame " + std::to_string(frame) + " is not one of them";
        return false;
      }
      o.subimage = static_cast<int>(frame);
    }
    *out = cache.Get(key(k, frame), path, o, e);
    if (!*out) return false;
    noteLoss(**out);
    return true;
  };
  auto release = [&](long long frame) {
    for (int k = 0; k < 3; ++k)
      if (!patterns[k]->empty() && *patterns[k] != kPipe && perFrame(k)) cache.Drop(key(k, frame));
  };

  const int jobs = job.jobs < 1 ? 1 : (job.jobs > kMaxWorkers ? kMaxWorkers : job.jobs);
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  // A plug-in whose pictures depend on the renders before renders a kept frame too, unwritten,
  // so that the frames after it are the ones a whole render gives.
  const bool history = (vornhost::ReadPluginFlags(job.plugin->path()) & vornhost::kPluginRenderHistory) != 0;
  auto kept = [&](long long frame, const std::string& done) {
    if (job.logFrames) std::fprintf(stderr, "frame %lld: kept %s\n", frame, done.c_str());
    skipped.fetch_add(1);
    progress.Tick();
  };
  // Renders time t on the worker's own operator; null when interrupted or with `e` set.
  auto render = [&](Worker& w, double t, Image* const in[3], std::string* e) -> std::unique_ptr<Image> {
    if (!w.op) {
      w.op = vornhost::LoadOperator(job.plugin->registry(), job.stream, e);
      if (!w.op) {
        *e = "cannot create the operator: " + *e;
        return nullptr;
      }
      *w.op->timeRange = job.range;
      w.slot = nextSlot.fetch_add(1);
      if (w.slot < kMaxWorkers) gLive[w.slot].store(w.op.get());
      if (gInterrupted.load()) w.op->SetStatus(1);
      RenderMessage msg{job.range.start, job.range.end};
      w.op->OnStartRender(&msg);
    }
    auto out = vornhost::Render(w.op.get(), t, job.fast, in[0], in[1], in[2]);
    if (gInterrupted.load()) return nullptr;  // a stopped render is not a finished frame
    if (!out) *e = "the plug-in delivered no image for frame " + std::to_string(static_cast<long long>(t));
    return out;
  };
  auto writeFile = [&](long long frame, const Image& img, const Picture* main, std::string* e) {
    vornio::WriteOptions o = job.write;
    o.colour = job.colour;
    o.source = main ? &main->info : nullptr;
    o.dither = job.dither;
    o.seed = frame;
    return vornio::WriteImage(ExpandFramePattern(job.output, frame), img, e, o);
  };
  // The inputs of one frame: raw pictures from the pipe, or files.
  struct Frame {
    double time = 0;
    long long number = 0;
    std::unique_ptr<Image> raw[3];
    std::shared_ptr<const Picture> files[3];
    std::unique_ptr<Image> out;
    std::string error;
    bool keep = false;  // finished already: rendered for the frames after it, not written
    std::chrono::steady_clock::time_point started;
  };
  // Writes a rendered frame's file, or keeps the finished one; false with the error set.
  auto finish = [&](Frame& f) {
    const std::string target = ExpandFramePattern(job.output, f.number);
    if (f.keep) {
      kept(f.number, target);
      return true;
    }
    if (!writeFile(f.number, *f.out, f.files[0].get(), &f.error)) return false;
    written.fetch_add(1);
    if (job.logFrames)
      std::fprintf(stderr, "frame %lld: written %s in %.3f s\n", f.number, target.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - f.started).count());
    progress.Tick();
    return true;
  };
  // Only a frame that reads to the end is finished: an empty or cut-off file is rendered again.
  // True when the frame needs no render at all.
  auto skip = [&](Frame& f) {
    if (!job.skipExisting) return false;
    const std::string done = ExpandFramePattern(job.output, f.number);
    if (!vornio::FrameComplete(done)) return false;
    if (!history) {
      kept(f.number, done);
      return true;
    }
    f.keep = true;
    return false;
  };
  auto renderFrame = [&](Worker& w, Frame& f) {
    f.started = std::chrono::steady_clock::now();
    Image* in[3] = {};
    for (int k = 0; k < 3; ++k) {
      if (f.raw[k]) {
        in[k] = f.raw[k].get();
      } else if (!load(k, f.number, &f.files[k], &f.error)) {
        release(f.number);
        return;
      } else if (f.files[k]) {
        // The host hands inputs to effects as mutable pointers; effects only read them.
        in[k] = const_cast<Image*>(f.files[k]->image.get());
      }
    }
    f.out = render(w, f.time, in, &f.error);
    release(f.number);
  };

  int outFd = -1;
  struct sigaction oldPipe {};
  if (pipeOut) {
    // The stream goes to a copy of stdout; anything else printed lands on stderr instead.
    std::fflush(stdout);
    outFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (outFd < 0 || dup2(2, 1) < 0) {
      if (error) *error = std::string("cannot use standard output: ") + std::strerror(errno);
      return 1;
    }
    // A reader that goes away is an error to report, not a signal that ends vorn unheard.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
  }

  if (!pipeIn && !pipeOut) {
    // Each worker takes the next frame not yet taken, on its own operator and render batch.
    std::atomic<size_t> next{0};
    auto work = [&](Worker& w) {
      for (size_t i; (i = next.fetch_add(1)) < job.times.size();) {
        if (failed.load() || gInterrupted.load()) return;
        Frame f;
        f.time = job.times[i];
        f.number = static_cast<long long>(f.time);
        if (skip(f)) continue;
        renderFrame(w, f);
        if (gInterrupted.load()) return;
        if (!f.out || !finish(f)) {
          fail(f.error);
          return;
        }
      }
    };
    if (jobs == 1) {
      work(workers[0]);
    } else {
      std::vector<std::thread> threads;
      for (Worker& w : workers) threads.emplace_back(work, std::ref(w));
      for (std::thread& t : threads) t.join();
    }
  } else {
    // In order: a batch of up to `jobs` frames is read, rendered at once (worker k always
    // takes the batch's k-th frame, so each sees its frames in order) and written in order.
    const int stack = 1 + (job.input2 == kPipe) + (job.input3 == kPipe);
    const size_t pictureBytes = static_cast<size_t>(job.pipeWidth) * job.pipeHeight * 4;
    std::vector<uint8_t> raw(pipeIn ? pictureBytes * stack : 0), bytes;
    int outWidth = 0, outHeight = 0;
    size_t index = 0;
    bool ended = false;
    while (!ended && !failed.load() && !gInterrupted.load()) {
      std::vector<Frame> batch;
      while (static_cast<int>(batch.size()) < jobs && (job.untilEnd || index < job.times.size())) {
        Frame f;
        f.time = job.untilEnd ? static_cast<double>(index) : job.times[index];
        f.number = static_cast<long long>(f.time);
        ++index;
        if (pipeIn) {
          int err = 0;
          const size_t got = ReadFull(0, raw.data(), raw.size(), &err);
          if (gInterrupted.load()) break;
          const std::string frame = "frame " + std::to_string(f.number);
          if (err) {
            fail(frame + ": cannot read standard input: " + std::strerror(err));
          } else if (got == 0 && job.untilEnd) {
            ended = true;
          } else if (got == 0) {
            fail("standard input ended before " + frame + ": it held " + std::to_string(index - 1) + " of the " +
                 std::to_string(job.times.size()) + " frames asked for");
          } else if (got < raw.size()) {
            fail(frame + ": standard input ended " + std::to_string(got) + " bytes into it; a frame of " +
                 std::to_string(job.pipeWidth) + "x" + std::to_string(job.pipeHeight) + " RGBA" +
                 (stack > 1 ? " with " + std::to_string(stack) + " pictures" : std::string()) + " is " +
                 std::to_string(raw.size()) + " bytes: is --pipe the stream's size?");
          }
          if (ended || failed.load()) break;
          if (skip(f)) continue;
          int picture = 0;
          for (int k = 0; k < 3; ++k)
            if (*patterns[k] == kPipe) {
              f.raw[k] = vornio::FromRGBA(raw.data() + pictureBytes * picture++, job.pipeWidth, job.pipeHeight);
              if (!f.raw[k]) fail("not enough memory for a frame of " + std::to_string(job.pipeWidth) + "x" +
                                  std::to_string(job.pipeHeight));
            }
          if (failed.load()) break;
        }
        batch.push_back(std::move(f));
      }
      if (batch.empty()) break;
      if (batch.size() == 1) {
        renderFrame(workers[0], batch[0]);
      } else {
        std::vector<std::thread> threads;
        for (size_t k = 0; k < batch.size(); ++k) threads.emplace_back(renderFrame, std::ref(workers[k]), std::ref(batch[k]));
        for (std::thread& t : threads) t.join();
      }
      for (Frame& f : batch) {
        if (gInterrupted.load()) break;
        if (!f.out) {
          fail(f.error);
          break;
        }
        if (!pipeOut) {
          if (!finish(f)) {
            fail(f.error);
            break;
          }
          continue;
        }
        if (outWidth == 0) outWidth = f.out->width, outHeight = f.out->height;
        if (f.out->width != outWidth || f.out->height != outHeight) {
          fail("frame " + std::to_string(f.number) + " came out " + std::to_string(f.out->width) + "x" +
               std::to_string(f.out->height) + ", but a raw stream keeps the first frame's size, " +
               std::to_string(outWidth) + "x" + std::to_string(outHeight));
          break;
        }
        bytes.resize(static_cast<size_t>(outWidth) * outHeight * 4);
        vornio::ToRGBA(*f.out, bytes.data());
        if (!WriteFull(outFd, bytes)) {
          fail("cannot write frame " + std::to_string(f.number) + " to standard output: " + std::strerror(errno));
          break;
        }
        written.fetch_add(1);
        progress.Tick();
      }
    }
  }
  if (pipeOut) {
    dup2(outFd, 1);
    close(outFd);
    sigaction(SIGPIPE, &oldPipe, nullptr);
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
