/*
 * Renders a list of frames on one or more threads, with one operator per worker. RenderBatch first
 * claims the global frame rate, which batches at the same rate share, then workers draw frame
 * indexes from a shared counter until none are left. Stopper and FirstFailure tell the workers to
 * give up early. Operators are ended and removed from the Stopper before the rate is given back.
 */
#include "batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace vornpy {

namespace {

constexpr int kMaxJobs = 256;  // as vorn render

// The frame rate in force and how many batches render at it.
std::mutex gRateLock;
std::condition_variable gRateFree;
int gRateUsers = 0;

struct Worker {
  vornhost::OperatorPtr op;
};

}  // namespace

bool TakeFrameRate(float fps, const Stopper& stopper) {
  std::unique_lock<std::mutex> g(gRateLock);
  // Batches with the same rate run together; another rate waits until the last user leaves. The
  // wait is cut into 50 ms slices because Stop does not signal gRateFree. After false the caller
  // holds no claim and must not call GiveFrameRate.
  while (gRateUsers > 0 && PVidMode->frameRate != fps) {
    if (stopper.Stopped()) return false;
    gRateFree.wait_for(g, std::chrono::milliseconds(50));
  }
  // Written only while no render reads it.
  if (gRateUsers == 0) PVidMode->frameRate = fps;
  ++gRateUsers;
  return true;
}

void GiveFrameRate() {
  std::lock_guard<std::mutex> g(gRateLock);
  if (--gRateUsers == 0) gRateFree.notify_all();
}

void FirstFailure::Fail(const std::string& error) {
  std::lock_guard<std::mutex> g(lock_);
  if (!failed_.load()) first_ = error;
  failed_.store(true);
}

size_t WorkerCount(int jobs, size_t frames) {
  // At least one worker and no more than there are frames: 8 jobs for 3 frames give 3, and 0 jobs
  // give 1.
  return std::min(static_cast<size_t>(std::clamp(jobs, 1, kMaxJobs)), std::max<size_t>(frames, 1));
}

void Stopper::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_.store(true);
  for (Operator* op : live_) op->SetStatus(1);
}

void Stopper::Add(Operator* op) {
  std::lock_guard<std::mutex> g(lock_);
  live_.push_back(op);
  // Covers a stop that came before this operator was listed; with the shared lock, either Stop
  // finds it in live_ or this line sees stopped_.
  if (stopped_.load()) op->SetStatus(1);
}

void Stopper::Remove(Operator* op) {
  std::lock_guard<std::mutex> g(lock_);
  live_.erase(std::remove(live_.begin(), live_.end(), op), live_.end());
}

std::vector<std::unique_ptr<Image>> RenderBatch(const Batch& batch, Stopper* stopper, std::string* error) {
  std::vector<std::unique_ptr<Image>> out(batch.times.size());
  if (!TakeFrameRate(batch.fps, *stopper)) return {};
  FirstFailure failure;
  auto fail = [&](const std::string& e) { failure.Fail(e); };
  std::vector<Worker> workers(WorkerCount(batch.jobs, batch.times.size()));
  auto renderFrame = [&](Worker& w, size_t index) {
    if (failure.Failed() || stopper->Stopped()) return;
    // Created on a worker's first frame, so a worker that gets none builds no operator.
    if (!w.op) {
      std::string e;
      w.op = vornhost::LoadOperator(batch.plugin->registry(), batch.stream, &e);
      if (!w.op) return fail("cannot create the operator: " + e);
      *w.op->timeRange = batch.range;
      stopper->Add(w.op.get());
      RenderMessage msg{batch.range.start, batch.range.end};
      w.op->OnStartRender(&msg);
    }
    const double t = batch.times[index];
    std::shared_ptr<const Image> in[3];
    for (int k = 0; k < 3; ++k) {
      if (!batch.inputs[k]) continue;
      std::string e;
      in[k] = batch.inputs[k](index, t, &e);
      if (!in[k]) return fail(e);
    }
    // The host hands inputs to effects as mutable pointers; effects only read them.
    auto img = vornhost::Render(w.op.get(), t, batch.fast, const_cast<Image*>(in[0].get()),
                                const_cast<Image*>(in[1].get()), const_cast<Image*>(in[2].get()));
    if (stopper->Stopped()) return;  // a stopped render is not a finished frame
    if (!img) return fail("the plug-in delivered no image for frame " + std::to_string(static_cast<long long>(t)));
    out[index] = std::move(img);
  };

  // Each worker takes the next frame not yet taken, on its own operator and render batch.
  std::atomic<size_t> next{0};
  auto work = [&](Worker& w) {
    try {
      for (size_t i; (i = next.fetch_add(1)) < batch.times.size();) renderFrame(w, i);
    } catch (const std::bad_alloc&) {
      fail("not enough memory for the render");
    }
  };
  if (workers.size() == 1) {
    work(workers[0]);
  } else {
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back(work, std::ref(w));
    for (std::thread& t : threads) t.join();
  }
  for (Worker& w : workers) {
    if (!w.op) continue;
    w.op->OnEndRender();
    // Has to precede the reset, or a concurrent Stop could call SetStatus on a destroyed operator.
    stopper->Remove(w.op.get());
    w.op.reset();
  }
  GiveFrameRate();
  // Partial results are dropped: a failure or a stop returns an empty vector, and of the two only
  // a failure sets *error.
  if (failure.Failed()) {
    if (error) *error = failure.error();
    return {};
  }
  if (stopper->Stopped()) return {};
  return out;
}

}  // namespace vornpy
