#include "render.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>

#include "image_io.h"
#include "render_support.h"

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
  ImageCache cache({job.maxPixels});
  RenderRun run(job.times.size(), !job.quiet);
  auto fail = [&](const std::string& e) { run.Fail(e); };

  const int jobs = job.jobs < 1 ? 1 : (job.jobs > kMaxWorkers ? kMaxWorkers : job.jobs);
  std::vector<Worker> workers(static_cast<size_t>(jobs));
  // A plug-in whose pictures depend on the renders before renders a kept frame too, unwritten,
  // so that the frames after it are the ones a whole render gives.
  const bool history = (vornhost::ReadPluginFlags(job.plugin->path()) & vornhost::kPluginRenderHistory) != 0;
  auto renderFrame = [&](Worker& w, size_t index) {
    if (run.Stopping()) return;
    bool keep = false;
    const auto kept = [&](const std::string& done) {
      if (job.logFrames) std::fprintf(stderr, "frame %lld: kept %s\n", static_cast<long long>(job.times[index]), done.c_str());
      run.Kept();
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
      w.slot = AddLiveOperator(w.op.get());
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
    if (Interrupted()) return;  // a stopped render is not a finished frame
    const std::string target = ExpandFramePattern(job.output, frame);
    if (!out) return fail("the plug-in delivered no image for frame " + std::to_string(frame));
    if (keep) return kept(target);
    if (!vornio::WriteImage(target, *out, &e)) return fail(e);
    if (job.logFrames)
      std::fprintf(stderr, "frame %lld: written %s in %.3f s\n", frame, target.c_str(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    run.Written();
  };

  // Each worker takes the next frame not yet taken, on its own operator and render batch.
  RunOnWorkers(workers.size(), job.times.size(), [&](size_t w, size_t i) { renderFrame(workers[w], i); });
  for (Worker& w : workers) {
    if (!w.op) continue;
    w.op->OnEndRender();
    RemoveLiveOperator(w.slot);
    w.op.reset();
  }
  return run.Finish(error, counts);
}

}  // namespace vorn
