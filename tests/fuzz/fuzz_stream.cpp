// Fuzzes loading: a saved operator stream for a chosen plug-in, or the text of a flow file;
// what loads is rendered at several times (a flow's own times and range, or times taken from
// the input's last bytes), so that keyframes are read between, on and past their keys.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <unistd.h>

#include "flow.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Tally::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& plugins = fuzz::Plugins();
  if (plugins.empty() || size < 1) return 0;
  const uint8_t head = data[0];
  std::vector<uint8_t> rest(data + 1, data + size);
  std::string e;
  std::vector<double> times = {2};
  TimeRange range{0, 100, 1};
  if (!(head & 1) && rest.size() >= 8) {
    // Any time the host could ask for: finite, within the time limit, whole or not.
    int32_t whole;
    uint32_t frac;
    std::memcpy(&whole, &rest[rest.size() - 8], 4);
    std::memcpy(&frac, &rest[rest.size() - 4], 4);
    times.push_back(std::fmod(static_cast<double>(whole), vorn::kMaxTime));
    times.push_back(times.back() + frac / 4294967296.0);
  }
  if (head & 1) {
    // A flow file's text.
    static const std::string path = "/tmp/vorn-fuzz-flow-" + std::to_string(getpid()) + ".json";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(rest.data(), 1, rest.size(), f);
      std::fclose(f);
    }
    auto flow = vorn::LoadFlow(path, &e);
    if (!flow) return 0;
    rest = flow->stream;
    range = flow->range;
    times.assign(flow->times.begin(), flow->times.begin() + std::min<size_t>(flow->times.size(), 4));
  }
  const size_t pick = (head >> 1) % plugins.size();
  vornhost::Plugin& p = *plugins[pick];
  fuzz::Tally::Run tally{pick};
  auto op = vornhost::LoadOperator(p.registry(), rest, &e);
  if (!op) return 0;
  *op->timeRange = range;
  Image img(5, 3);
  for (double t : times) {
    auto out = vornhost::Render(op.get(), t, false, &img, &img, &img);
    if (!out) __builtin_trap();
  }
  return 0;
}
