// The built-in sample pictures that the demo renders on when no input is given.
#pragma once

#include <memory>
#include <string>

#include "VornSystem.h"

namespace vorn {

constexpr int kSampleWidth = 320, kSampleHeight = 180;

// Variant 0, "landscape": a striped balloon in the middle of a sky with a sun and clouds,
// over hills and a striped field, with a half-transparent band;
// variant 1, "checker": a colour checkerboard (used as a second input).
std::unique_ptr<Image> MakeSamplePicture(int width, int height, int variant);

// The variant a sample name stands for, or -1; and the names as a readable list.
int SampleVariant(const std::string& name);
std::string SampleNames();
// The sample's name for a variant.
std::string SampleName(int variant);

}  // namespace vorn
