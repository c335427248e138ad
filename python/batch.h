// Rendering a configured operator at several times for the Python module: the images stay in
// memory, everything else as `vorn render` does it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn_host.h"

namespace vornpy {

// Where one image input's picture for frame `index` (at `time`) comes from; null with `error`
// set when it cannot be had. Called from worker threads.
using Source = std::function<std::shared_ptr<const Image>(size_t index, double time, std::string* error)>;

// Asks running renders to stop through their operators' status words.
class Stopper {
 public:
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // A worker's operator, stopped at once when Stop came first.
  void Add(Operator* op);
  void Remove(Operator* op);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::vector<Operator*> live_;
};

// The host's frame rate is one for the process: a render takes it once no render runs at
// another rate (false when stopped first), and gives it back when done.
bool TakeFrameRate(float fps, const Stopper& stopper);
void GiveFrameRate();

// The first failure of workers that run at once.
class FirstFailure {
 public:
  void Fail(const std::string& error);
  bool Failed() const { return failed_.load(); }
  // The first failure's message, once the workers are done.
  const std::string& error() const { return first_; }

 private:
  std::mutex lock_;
  std::string first_;
  std::atomic<bool> failed_{false};
};

// Workers for `frames` frames at most `jobs` at once: one that would get no frame would make
// no operator, so fewer threads give the same batches.
size_t WorkerCount(int jobs, size_t frames);

struct Batch {
  vornhost::Plugin* plugin = nullptr;
  std::vector<uint8_t> stream;  // the configured operator's saved stream
  std::vector<double> times;    // in frames, rendered in any order, returned in this order
  TimeRange range;
  bool fast = false;
  int jobs = 1;
  float fps = 30;  // the host's frame rate: renders at another rate wait until this one ends
  Source inputs[3];  // main, second, third; empty when not connected
};

// Renders every time of the batch on `jobs` workers, each with its own operator loaded from the
// stream and one render batch. The images in time order; on failure none, with `error` set;
// none without an error when stopped.
std::vector<std::unique_ptr<Image>> RenderBatch(const Batch& batch, Stopper* stopper, std::string* error);

}  // namespace vornpy
