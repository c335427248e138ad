// Rows of one frame shared out to threads. How many threads a process uses is the host's
// setting (tbb::global_control, which every plug-in in the process obeys through the one
// libtbb); at one thread each loop here is the plain loop on the calling thread, the
// reference that every other thread count must match byte for byte.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "math_toolkit.h"

#if defined(__SANITIZE_THREAD__)
#define VORN_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_TSAN_ANNOTATE 1
#endif
#endif

#ifdef VORN_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// The threads the host lets a frame use (at least 1).
inline size_t FrameThreads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

// Where a thread's last loop of bands ran. Threads share a few of these by a hash of their
// id (no thread-local storage: plug-ins are loaded at run time, and their dynamic TLS trips
// the leak checker); one in use by another loop is passed over.
struct BandMemory {
  tbb::affinity_partitioner last;
  std::atomic<bool> busy{false};
};
inline BandMemory& ThisThreadsBands() {
  static BandMemory slots[64];
  // Thread ids are often addresses alike in their low bits: the top bits of a product mix them.
  const uint64_t h = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return slots[(h * 0x9E3779B97F4A7C15u) >> 58];
}

// Calls body(y0, y1) on bands of rows that together cover [begin, end) once each, at the same
// time where the host allows threads. The body must not depend on how the rows are banded.
template <class Body>
void ForEachBand(int32_t begin, int32_t end, const Body& body) {
  if (end <= begin) return;
  if (end - begin == 1 || FrameThreads() <= 1) {
    body(begin, end);
    return;
  }
#ifdef VORN_TSAN_ANNOTATE
  // libtbb is not instrumented: tell the checker what its task hand-over guarantees, that a
  // band sees everything written before the loop and the caller everything a band wrote.
  char start = 0, finish = 0;
  __tsan_release(&start);
  tbb::parallel_for(tbb::blocked_range<int32_t>(begin, end), [&](const tbb::blocked_range<int32_t>& r) {
    __tsan_acquire(&start);
    body(r.begin(), r.end());
    __tsan_release(&finish);
  });
  __tsan_acquire(&finish);
#else
  // Successive loops from one thread hand each band to the core that had it last, whose cache
  // still holds it: a picture made in one loop is read in the next. A loop that finds its
  // memory in use (a stolen task, another thread with the same slot) goes without.
  auto run = [&](const tbb::blocked_range<int32_t>& r) { body(r.begin(), r.end()); };
  BandMemory& memory = ThisThreadsBands();
  if (memory.busy.exchange(true, std::memory_order_acquire)) {
    tbb::parallel_for(tbb::blocked_range<int32_t>(begin, end), run);
    return;
  }
  struct Hold {
    BandMemory& m;
    ~Hold() { m.busy.store(false, std::memory_order_release); }
  } hold{memory};
  tbb::parallel_for(tbb::blocked_range<int32_t>(begin, end), run, memory.last);
#endif
}

// Calls body(i) for every i in [begin, end), each a task of its own that whichever thread is
// free takes next: for items of uneven cost, or a machine where a thread may be held up, so
// that no thread keeps a share of the items waiting.
template <class Body>
void ForEachTask(int32_t begin, int32_t end, const Body& body) {
  if (end <= begin) return;
  if (end - begin == 1 || FrameThreads() <= 1) {
    for (int32_t i = begin; i < end; ++i) body(i);
    return;
  }
#ifdef VORN_TSAN_ANNOTATE
  char start = 0, finish = 0;
  __tsan_release(&start);
#endif
  tbb::parallel_for(
      tbb::blocked_range<int32_t>(begin, end, 1),
      [&](const tbb::blocked_range<int32_t>& r) {
#ifdef VORN_TSAN_ANNOTATE
        __tsan_acquire(&start);
#endif
        for (int32_t i = r.begin(); i < r.end(); ++i) body(i);
#ifdef VORN_TSAN_ANNOTATE
        __tsan_release(&finish);
#endif
      },
      tbb::simple_partitioner());
#ifdef VORN_TSAN_ANNOTATE
  __tsan_acquire(&finish);
#endif
}

// Calls body(y) for every row y in [begin, end), rows at the same time where allowed.
template <class Body>
void ForEachRow(int32_t begin, int32_t end, const Body& body) {
  ForEachBand(begin, end, [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) body(y);
  });
}

// Rows that draw from the frame random generator, at the same time: draws(y) says how many
// numbers row y takes (without drawing them); the generator is then skipped through those
// counts in row order, so that every row draws the numbers it draws in a plain run, and the
// calling thread ends with the state a plain run leaves. body(y) draws as the plain loop
// does. False, with nothing drawn or rendered, when the counts find no memory: the caller
// runs its plain loop then.
template <class Draws, class Body>
bool ForEachRowDrawing(int32_t begin, int32_t end, const Draws& draws, const Body& body) {
  if (end <= begin) return true;
  const size_t n = static_cast<size_t>(end - begin);
  std::unique_ptr<FrameRandomState[]> start(new (std::nothrow) FrameRandomState[n + 1]);
  std::unique_ptr<uint64_t[]> count(new (std::nothrow) uint64_t[n]);
  std::unique_ptr<uint32_t[]> sum(new (std::nothrow) uint32_t[n]);
  if (!start || !count || !sum) return false;
  ForEachRow(begin, end, [&](int32_t y) { count[static_cast<size_t>(y - begin)] = draws(y); });
  // The skip leaves the high bits of a behind; they choose no number, and each row's share of
  // them, the sum of the numbers it steps through, is taken as it draws.
  const FrameRandomState first = FrameRandomGet();
  start[0] = first;
  for (size_t i = 0; i < n; ++i) start[i + 1] = FrameRandomSkip(start[i], count[i]);
  ForEachRow(begin, end, [&](int32_t y) {
    const size_t i = static_cast<size_t>(y - begin);
    // The worker's own state is put back: it may be a render thread of another frame.
    const FrameRandomState own = FrameRandomGet();
    FrameRandomSet(start[i]);
    body(y);
    const FrameRandomState after = FrameRandomGet();
    // A body that drew other than it said leaves the counted share to be stepped out.
    sum[i] = (after.c == static_cast<uint32_t>(start[i].c + count[i]) ? after : FrameRandomAdvance(start[i], count[i])).a -
             start[i].a;
    FrameRandomSet(own);
  });
  FrameRandomState last = start[n];
  last.a = first.a;
  for (size_t i = 0; i < n; ++i) last.a += sum[i];
  FrameRandomSet(last);
  return true;
}

// Shapes composited in the order they come, over bands of rows at once. Add(shape, top, bottom)
// takes a shape that touches rows [top, bottom); Flush draws what was added, every band
// applying its shapes in the order they were added, through draw(shape, bandTop, bandBottom),
// which must touch nothing outside those rows. On one thread (or when memory runs out) a
// shape is drawn at once over every row, as the plain loop does. Shapes wait at most
// kWaitingPictures pictures' worth of rows before they are drawn, so that a caller which
// checks for a stop between shapes stops soon, however large its shapes.
template <class Shape, class Draw>
class OrderedBands {
 public:
  OrderedBands(int32_t rows, const Draw& draw) : rows_(rows), draw_(draw) {
    const size_t threads = FrameThreads();
    if (threads <= 1 || rows < 2) return;
    // A few bands a thread, so that bands of many shapes are shared out too.
    bands_ = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(rows), threads * 4));
    try {
      shapes_.reserve(kBatch);
      bins_.resize(static_cast<size_t>(bands_));
    } catch (const std::bad_alloc&) {
      bands_ = 0;
    }
  }
  OrderedBands(const OrderedBands&) = delete;
  OrderedBands& operator=(const OrderedBands&) = delete;

  void Add(const Shape& shape, int32_t top, int32_t bottom) {
    top = std::max(top, 0);
    bottom = std::min(bottom, rows_);
    if (top >= bottom) return;
    if (bands_ == 0) {
      draw_(shape, 0, rows_);
      return;
    }
    if (shapes_.size() == kBatch) Flush();
    const uint32_t index = static_cast<uint32_t>(shapes_.size());
    try {
      for (int32_t b = BandOf(top), last = BandOf(bottom - 1); b <= last; ++b) bins_[static_cast<size_t>(b)].push_back(index);
    } catch (const std::bad_alloc&) {
      // Whatever bins took it must not draw it again.
      for (auto& bin : bins_)
        if (!bin.empty() && bin.back() == index) bin.pop_back();
      Flush();
      bands_ = 0;
      draw_(shape, 0, rows_);
      return;
    }
    shapes_.push_back(shape);
    waitingRows_ += bottom - top;
    if (waitingRows_ >= int64_t{kWaitingPictures} * rows_) Flush();
  }

  void Flush() {
    waitingRows_ = 0;
    if (shapes_.empty()) return;
    ForEachRow(0, bands_, [&](int32_t b) {
      const int32_t top = Top(b), bottom = Top(b + 1);
      for (uint32_t i : bins_[static_cast<size_t>(b)]) draw_(shapes_[i], top, bottom);
    });
    shapes_.clear();
    for (auto& bin : bins_) bin.clear();
  }

 private:
  static constexpr size_t kBatch = size_t{1} << 16;
  static constexpr int32_t kWaitingPictures = 64;
  int32_t Top(int32_t band) const { return static_cast<int32_t>(int64_t{rows_} * band / bands_); }
  int32_t BandOf(int32_t row) const {
    int32_t b = static_cast<int32_t>((int64_t{row} * bands_) / rows_);
    while (b + 1 < bands_ && Top(b + 1) <= row) ++b;
    while (b > 0 && Top(b) > row) --b;
    return b;
  }

  int32_t rows_;
  int32_t bands_ = 0;
  int64_t waitingRows_ = 0;
  const Draw& draw_;
  std::vector<Shape> shapes_;
  std::vector<std::vector<uint32_t>> bins_;
};
