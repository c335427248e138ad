/*
 * Builds image views with their derived strides and bounds, and supplies the base behaviour of an
 * effect. Setup takes the frame through the virtual SetImages and then the parameters, Render
 * draws from them, and EndRender drops the main view pointers held in info. The views are
 * borrowed: nothing here frees them.
 */
#include "effect.h"

#include <cstring>

ImageView MakeImageView(ARGB* origin, int32_t strideBytes, int32_t width, int32_t height, int32_t topDown) {
  ImageView v;
  // No pixels: the empty view, so that no row table entry or row -1 is ever addressed.
  if (!origin || width <= 0 || height <= 0) return v;
  v.origin = origin;
  v.strideBytes = strideBytes;
  v.width = width;
  v.height = height;
  v.bitsPerPixel = 32;
  v.step = 1;
  v.topDown = topDown ? 1 : 0;
  v.pixels = origin;
  v.stridePixels = strideBytes >> 2;
  v.strideAligned = (v.stridePixels * 4 == strideBytes) ? 1 : 0;
  v.rowLength = width * v.step;
  v.rowPadding = strideBytes - v.rowLength;
  // The signed strides lead one picture row down. A bottom-up view with 52-byte rows gets -52
  // bytes and -13 pixels, though origin stays the lowest address.
  v.signedStrideBytes = v.topDown ? strideBytes : -strideBytes;
  v.signedStridePixels = v.topDown ? v.stridePixels : -v.stridePixels;
  v.rowSkipBytes = v.signedStrideBytes - v.rowLength;
  v.rowSkipPixels = (v.rowPadding >> 2) - (v.topDown ? 0 : 2 * v.stridePixels);
  v.maxX = width - 1;
  v.maxY = height - 1;
  v.clipLeft = 0;
  v.clipTop = 0;
  v.clipRight = width;
  v.clipBottom = height;
  v.derived = 1;
  return v;
}

CEffect::~CEffect() {
  info.output = nullptr;
  info.input = nullptr;
}

const char* CEffect::GetName() const { return "CEffect"; }

// Reads the frame without a null test; Setup calls it only when there is one.
void CEffect::SetImages(const FrameInfo* frame) {
  info = *frame;
  input = frame->input;
  output = frame->output;
}

void CEffect::Setup(const FrameInfo* frame, const void* block) {
  if (frame) {
    // Stored before the virtual call, so an override of SetImages already finds the new frame in
    // info.
    info = *frame;
    SetImages(frame);
  }
  if (block) SetParams(block);
}

int32_t CEffect::SetupAndRender(const FrameInfo* frame, const void* block) {
  Setup(frame, block);
  return Render();
}

int32_t CEffect::EndRender() {
  info.output = nullptr;
  info.input = nullptr;
  return 1;
}

int32_t CEffect::GetParamsAtTime(float time, void* dst, int32_t which) {
  if (!dst) return -1;
  if (paramsAtTime) return paramsAtTime(time, paramsAtTimeUser, dst, which);
  void* own = GetParamBlock();
  // dst must have room for GetParamBlockSize bytes. It may be the effect's own block, in which
  // case nothing is copied.
  if (own && own != dst) std::memmove(dst, own, static_cast<size_t>(GetParamBlockSize()));
  return -1;
}
