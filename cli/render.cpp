#include "render.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "image_io.h"
#include "text.h"

namespace vorn {

namespace {

constexpr int kMaxWorkers = 256;
constexpr int kMaxPercentWidth = 32;  // "%0Nd" with a larger N is text, not a pattern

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

struct Worker {
  vornhost::OperatorPtr op;
  int slot = -1;
};

// Reads n bytes, or fewer at the end of the input, on an error (`err`) or when interrupted.
// It waits on the input and the interrupt together, so Ctrl-C ends a wait whichever thread
// took the signal.
size_t ReadFull(int fd, uint8_t* p, size_t n, int* err) {
  size_t got = 0;
  while (got < n && !Interrupted()) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
    const int ready = poll(waits, waits[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (waits[1].fd >= 0 && waits[1].revents) break;
    const ssize_t r = read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      *err = errno;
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

int RunRender(const RenderJob& job, std::string* error, RenderCounts* counts) {
  const bool pipeIn = job.input == kPipe, pipeOut = job.output == kPipe;
  RenderRun run(job.times.size(), !job.quiet && !job.untilEnd);
  auto fail = [&](const std::string& e) { run.Fail(e); };
  InputFiles files(job.maxPixels, job.colour, job.colorspaceIn, job.dither);
  const std::string* patterns[3] = {&job.input, &job.input2, &job.input3};
  auto isFile = [&](int k) { return !patterns[k]->empty() && *patterns[k] != kPipe; };
  auto release = [&](long long frame) {
    for (int k = 0; k < 3; ++k)
      if (isFile(k)) files.Release(*patterns[k], job.movie[k], frame);
  };

  const int jobs = job.jobs < 1 ? 1 : (job.jobs > kMaxWorkers ? kMaxWorkers : job.jobs);
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  // A plug-in whose pictures depend on the renders before renders a kept frame too, unwritten,
  // so that the frames after it are the ones a whole render gives.
  const bool history =
      job.renderer ? job.history : (vornhost::ReadPluginFlags(job.plugin->path()) & vornhost::kPluginRenderHistory) != 0;
  auto kept = [&](long long frame, const std::string& done) {
    if (job.logFrames) std::fprintf(stderr, "frame %lld: kept %s\n", frame, done.c_str());
    run.Kept();
  };
  // Renders time t on the worker's own operator; null when interrupted or with `e` set.
  auto render = [&](Worker& w, double t, Image* const in[3], std::string* e) -> std::shared_ptr<const Image> {
    if (job.renderer) {
      auto out = job.renderer(static_cast<size_t>(&w - workers.data()), t, in, e);
      return Interrupted() ? nullptr : out;
    }
    if (!w.op) {
      w.op = vornhost::LoadOperator(job.plugin->registry(), job.stream, e);
      if (!w.op) {
        *e = "cannot create the operator: " + *e;
        return nullptr;
      }
      *w.op->timeRange = job.range;
      w.slot = AddLiveOperator(w.op.get());
      RenderMessage msg{job.range.start, job.range.end};
      w.op->OnStartRender(&msg);
    }
    auto out = vornhost::Render(w.op.get(), t, job.fast, in[0], in[1], in[2]);
    if (Interrupted()) return nullptr;  // a stopped render is not a finished frame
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
    std::shared_ptr<const Image> out;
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
    if (job.logFrames)
      std::fprintf(stderr, "frame %lld: written %s in %.3f s\n", f.number, target.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - f.started).count());
    run.Written();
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
      } else if (isFile(k) && !(f.files[k] = files.Get(*patterns[k], job.movie[k], f.number, &f.error))) {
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
    RunOnWorkers(workers.size(), job.times.size(), [&](size_t w, size_t i) {
      if (run.Stopping()) return;
      Frame f;
      f.time = job.times[i];
      f.number = static_cast<long long>(f.time);
      if (skip(f)) return;
      // The frame this worker is likely to take next is read while this one renders and
      // is written (finished frames are not known ahead, so not with --skip-existing).
      std::future<void> ahead;
      if (!job.skipExisting && i + workers.size() < job.times.size())
        ahead = std::async(std::launch::async, [&, next = static_cast<long long>(job.times[i + workers.size()])] {
          for (int k = 0; k < 3; ++k)
            if (isFile(k)) files.ReadAhead(*patterns[k], job.movie[k], next);
        });
      renderFrame(workers[w], f);
      if (Interrupted()) return;
      if (!f.out || !finish(f)) fail(f.error);
    });
  } else {
    // In order: a batch of up to `jobs` frames is read, rendered at once (worker k always
    // takes the batch's k-th frame, so each sees its frames in order) and written in order.
    const int stack = 1 + (job.input2 == kPipe) + (job.input3 == kPipe);
    const size_t pictureBytes = static_cast<size_t>(job.pipeWidth) * job.pipeHeight * 4;
    std::vector<uint8_t> raw(pipeIn ? pictureBytes * stack : 0), bytes;
    int outWidth = 0, outHeight = 0;
    size_t index = 0;
    bool ended = false;
    while (!ended && !run.Failed() && !Interrupted()) {
      std::vector<Frame> batch;
      while (static_cast<int>(batch.size()) < jobs && (job.untilEnd || index < job.times.size())) {
        Frame f;
        f.time = job.untilEnd ? static_cast<double>(index) : job.times[index];
        f.number = static_cast<long long>(f.time);
        ++index;
        if (pipeIn) {
          int err = 0;
          const size_t got = ReadFull(0, raw.data(), raw.size(), &err);
          if (Interrupted()) break;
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
          if (ended || run.Failed()) break;
          if (skip(f)) continue;
          int picture = 0;
          for (int k = 0; k < 3; ++k)
            if (*patterns[k] == kPipe) {
              f.raw[k] = vornio::FromRGBA(raw.data() + pictureBytes * picture++, job.pipeWidth, job.pipeHeight);
              if (!f.raw[k]) fail("not enough memory for a frame of " + std::to_string(job.pipeWidth) + "x" +
                                  std::to_string(job.pipeHeight));
            }
          if (run.Failed()) break;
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
        if (Interrupted()) break;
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
        run.Written();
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
    RemoveLiveOperator(w.slot);
    w.op.reset();
  }
  return run.Finish(error, counts);
}

}  // namespace vorn
