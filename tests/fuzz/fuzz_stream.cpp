// Fuzzes loading: a saved operator stream for a chosen plug-in (rendered when it loads), or
// the text of a flow file.
#include <cstdint>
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
  }
  const size_t pick = (head >> 1) % plugins.size();
  vornhost::Plugin& p = *plugins[pick];
  fuzz::Tally::Run tally{pick};
  auto op = vornhost::LoadOperator(p.registry(), rest, &e);
  if (!op) return 0;
  Image img(5, 3);
  auto out = vornhost::Render(op.get(), 2, false, &img, &img, &img);
  if (!out) __builtin_trap();
  return 0;
}
