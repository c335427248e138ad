// The built-in sample pictures that the demo renders on when no input is given.
#pragma once

#include <memory>

#include "VornSystem.h"

namespace vorn {

constexpr int kSampleWidth = 320, kSampleHeight = 180;

// Variant 0: a landscape with a sun, a striped field and a half-transparent band;
// variant 1: a colour checkerboard (used as a second input).
std::unique_ptr<Image> MakeSamplePicture(int width, int height, int variant);

}  // namespace vorn
