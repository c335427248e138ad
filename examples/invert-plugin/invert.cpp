// Invert, a plug-in built outside the suite against an installed VornHost: every visible
// channel becomes 255 minus itself; alpha too when "Invert alpha" is on.
#include <vorn/operator_adapter.h>
#include <vorn/pixel_toolkit.h>

#include <algorithm>
#include <cstddef>

namespace invert {

struct InvertParams {
  int32_t alpha;  // 1 inverts alpha as well
};

inline constexpr ControlSpec kInvertControls[] = {
    {.slot = 0, .label = "Invert alpha", .id = ControlId("Alph"), .kind = Kind::CheckBox, .def = {0},
     .field = {offsetof(InvertParams, alpha)}},
};

class InvertEffect : public CEffect {
 public:
  InvertEffect() { SetDefaults(); }
  const char* GetName() const override { return "InvertEffect"; }
  int32_t Render() override {
    if (!output || !input) return 0;
    // The picture both views share; the rest of the output stays cleared.
    const int32_t h = std::min(output->clipBottom - output->clipTop, input->height);
    const int32_t w = std::min(output->clipRight - output->clipLeft, input->width);
    if (h < output->height || w < output->width) FillView(output, nullptr);
    // 255 - x is x with its eight bits flipped.
    const ARGB mask = params.alpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
    for (int32_t y = 0; y < h; ++y) {
      const ARGB* in = ViewRow(*input, y);
      ARGB* out = ViewRow(*output, y);
      for (int32_t x = 0; x < w; ++x) out[x] = in[x] ^ mask;
    }
    return 1;
  }
  void SetDefaults() override { ApplyControlDefaults(kInvertControls, &params); }
  VORN_EFFECT_PARAM_BLOCK(InvertParams);
};

// The name, ID, class code and control IDs are what saved flows know the plug-in by.
inline constexpr PluginSpec kPlugin{
    .deliverable = "invert", .name = "Invert", .id = "Invt", .classCode = FourCC("Invt"),
    .description = "Invert colours", .make = MakeEffect<InvertEffect>, .controls = kInvertControls};

}  // namespace invert

VORN_PLUGIN(CInvert, invert::kPlugin);
