// Helpers the wipes share.
#pragma once

#include "effect.h"
#include "pixel_toolkit.h"

namespace wipes {

// Output width and height as the render loops see them (the clip rectangle), never negative.
inline int32_t ClipWidth(const ImageView& v) { return v.clipRight > v.clipLeft ? v.clipRight - v.clipLeft : 0; }
inline int32_t ClipHeight(const ImageView& v) { return v.clipBottom > v.clipTop ? v.clipBottom - v.clipTop : 0; }

// The input copied into the output. An input smaller than the output leaves pixels that
// the copy never reaches; those are cleared first so that no stale memory is handed on.
inline void CopyInputCleared(const ImageView* in, const ImageView* out) {
  if (!HasPixels(in) || in->width < out->width || in->height < out->height) FillView(out, nullptr);
  CopyView(in, out);
}

}  // namespace wipes
