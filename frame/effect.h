// Image views, the frame record and the effect object model.
#pragma once

#include <cstddef>
#include <cstdint>

// One pixel: blue in bits 0-7, green 8-15, red 16-23, alpha 24-31.
using ARGB = uint32_t;

// A descriptor of a 32-bit pixel buffer owned by someone else.
struct ImageView {
  ARGB* origin = nullptr;  // lowest address: the first row in memory
  int32_t strideBytes = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 32;
  int32_t step = 1;
  int32_t topDown = 0;  // 1: picture row 0 is the first row in memory
  ARGB* pixels = nullptr;
  int32_t stridePixels = 0;
  int32_t strideAligned = 1;
  int32_t rowPadding = 0;
  int32_t rowLength = 0;
  int32_t signedStrideBytes = 0;
  int32_t signedStridePixels = 0;
  int32_t rowSkipBytes = 0;
  int32_t rowSkipPixels = 0;
  int32_t maxX = -1;
  int32_t maxY = -1;
  int32_t clipLeft = 0;
  int32_t clipTop = 0;
  int32_t clipRight = 0;
  int32_t clipBottom = 0;
  int32_t derived = 1;
};

// A view over `height` rows of `width` pixels starting at `origin`. A buffer with no
// pixels (null origin, width or height not above 0) gives the empty view.
ImageView MakeImageView(ARGB* origin, int32_t strideBytes, int32_t width, int32_t height, int32_t topDown);

// True when the view has at least one pixel.
inline bool HasPixels(const ImageView* v) { return v && v->pixels && v->width > 0 && v->height > 0; }

// Picture row y (0 is the top row).
inline ARGB* ViewRow(const ImageView& v, int32_t y) {
  const int32_t r = v.topDown ? y : v.height - 1 - y;
  return v.pixels + static_cast<ptrdiff_t>(v.stridePixels) * r;
}

// The record handed to an effect for one render.
struct FrameInfo {
  int32_t reserved1[3] = {0, 0, 0};
  float frameRate = 0;
  float timeStep = 0;
  int32_t reserved6[3] = {0, 0, 0};
  float rangeStart = 0;
  float rangeLength = 0;
  float time = 0;
  int32_t reserved12[2] = {0, 0};
  int32_t frame = 0;
  ImageView* output = nullptr;
  ImageView* input = nullptr;
  ImageView* input2 = nullptr;
  ImageView* input3 = nullptr;
  int32_t reserved19 = 0;
};

using ParamsAtTimeCallback = int32_t (*)(float time, void* userData, void* dst, int32_t which);

// The base of every effect object.
class CEffect {
 public:
  CEffect() = default;
  virtual ~CEffect();
  CEffect(const CEffect&) = delete;
  CEffect& operator=(const CEffect&) = delete;

  virtual const char* GetName() const;
  virtual void SetParams(const void* block) = 0;
  // Takes one render's record: a copy in `info` and its main views in `input` and `output`.
  // An effect that needs more (extra inputs, buffers sized to the output) adds to it.
  virtual void SetImages(const FrameInfo* info);
  // 1 when it rendered, 0 when a view it needs is missing.
  virtual int32_t Render() = 0;
  // Stores a copy of `info` and takes its views (when given), then the parameters (when given).
  virtual void Setup(const FrameInfo* info, const void* block);
  virtual int32_t SetupAndRender(const FrameInfo* info, const void* block);
  // A render batch is over: release per-batch caches. Returns 1.
  virtual int32_t EndRender();
  virtual void* GetParamBlock() = 0;
  virtual int32_t GetParamBlockSize() const = 0;
  virtual void SetDefaults() = 0;
  // Fills `dst` with the parameters at another time: the callback's result, or -1 with a
  // copy of the current block when no callback is installed, or -1 when dst is null.
  virtual int32_t GetParamsAtTime(float time, void* dst, int32_t which);

  FrameInfo info{};
  ImageView* input = nullptr;
  ImageView* output = nullptr;
  int32_t quality = 0;  // 2 full, 0 fast
  ParamsAtTimeCallback paramsAtTime = nullptr;
  void* paramsAtTimeUser = nullptr;
};

// Every effect's GetParamBlock, GetParamBlockSize and SetParams over its `params` field.
#define VORN_EFFECT_PARAM_BLOCK(ParamsType)                                                     \
  void* GetParamBlock() override { return &params; }                                            \
  int32_t GetParamBlockSize() const override { return static_cast<int32_t>(sizeof(ParamsType)); } \
  void SetParams(const void* block) override { params = *static_cast<const ParamsType*>(block); } \
  ParamsType params {}
