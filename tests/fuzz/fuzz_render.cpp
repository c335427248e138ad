// Fuzzes renders: the bytes pick a plug-in, a picture size, every control's value (across and
// beyond its range, NaN and infinities, keyframes), the quality and the time.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "fuzz_common.h"
#include "host_controls.h"

namespace {

double Value(fuzz::Bytes& b, const vorn::Control& c) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (b.U8() % 10) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return inf;
    case 2: return -inf;
    case 3: return (b.U8() & 1 ? 1 : -1) * 1e30;
    case 4: return -1;
    case 5: return c.max * 10 + 1000;
    case 6: return b.F64();
    case 7: return static_cast<double>(static_cast<int8_t>(b.U8()));  // every combo index and a few beyond
    default: return c.min + (c.max - c.min) * (b.U16() / 65535.0);
  }
}

// Stops a render that runs past a few seconds through its status word, as a user would:
// some settings cost time by design (Pixel Poly's accumulated frames read every earlier
// frame), and every plug-in must then stop cleanly and still hand back its picture.
class Watchdog {
 public:
  static Watchdog& Get() {
    static Watchdog* w = new Watchdog;  // its thread runs until the process ends
    return *w;
  }
  void Arm(Operator* op) {
    std::lock_guard<std::mutex> g(lock_);
    op_ = op;
    start_ = std::chrono::steady_clock::now();
  }
  void Disarm() {
    std::lock_guard<std::mutex> g(lock_);
    op_ = nullptr;
  }

 private:
  Watchdog() {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> g(lock_);
        if (op_ && std::chrono::steady_clock::now() - start_ > std::chrono::seconds(5)) op_->SetStatus(1);
      }
    }).detach();
  }
  std::mutex lock_;
  Operator* op_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Watchdog::Get();
  fuzz::Tally::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& plugins = fuzz::Plugins();
  if (plugins.empty() || size < 4) return 0;
  fuzz::Bytes b{data, size};
  const size_t pick = b.U8() % plugins.size();
  vornhost::Plugin& p = *plugins[pick];
  fuzz::Tally::Run tally{pick};
  // Sizes from 0x0 up to 4096 wide; tall pictures stay narrow so one run stays short.
  int w = b.U16() % 4097, h = b.U8() % 65;
  if (w > 256) h = h % 5;
  const uint8_t flags = b.U8();
  std::string e;
  auto op = vornhost::CreateOperator(p.registry(), &e);
  if (!op) return 0;
  for (const vorn::Control& c : vorn::ListControls(op.get())) {
    const size_t n = c.kind == vorn::ControlKind::ColorTriple ? 3 : c.kind == vorn::ControlKind::PointControl ? 2 : 1;
    std::vector<double> v(n);
    for (double& x : v) x = Value(b, c);
    if (b.U8() & 1) {
      vorn::SetKey(c, 0, v);
      for (double& x : v) x = Value(b, c);
      vorn::SetKey(c, static_cast<double>(b.U8()), v);
    } else {
      vorn::SetConstant(c, v);
    }
  }
  *op->timeRange = {0, static_cast<double>(b.U8()), (flags & 8) ? 0.0 : 1.0};
  Image main(w, h), second(flags & 16 ? h : w, flags & 16 ? w : h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) main.Row(y)[x] = (static_cast<uint32_t>(x * 2654435761u) ^ static_cast<uint32_t>(y * 40503u)) | (flags & 32 ? 0 : 0xFF000000u);
  for (int y = 0; y < second.height; ++y)
    for (int x = 0; x < second.width; ++x) second.Row(y)[x] = static_cast<uint32_t>(x * 7 + y * 131) * 0x01010101u;
  double t = (flags & 4) ? b.F64() : static_cast<double>(b.U8() % 40);
  RenderMessage msg;
  Watchdog::Get().Arm(op.get());
  if (flags & 2) op->OnStartRender(&msg);
  for (int i = 0; i < 1 + (flags >> 6); ++i) {
    auto out = vornhost::Render(op.get(), t, flags & 1, &main, (flags & 64) ? nullptr : &second, &second);
    if (!out || out->width != w || out->height != h) __builtin_trap();
    t += 1;
  }
  if (flags & 2) op->OnEndRender();
  Watchdog::Get().Disarm();
  return 0;
}
