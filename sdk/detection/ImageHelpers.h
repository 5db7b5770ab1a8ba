#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/Types.h"

namespace lumk {

// Copies of a region, clipped to the image like kyt::Image::extract.
kyt::Image cropImage(const kyt::Image& image, const Rect& rect);
kyt::Image cropImage(const kyt::Image& image, int32_t x, int32_t y, int32_t width, int32_t height);
kyt::Image cropImage(const kyt::Image& image, int32_t width, int32_t height);

// An image over the same pixels, without a copy; it must not outlive them.
kyt::Image viewImage(const kyt::Image& image);

// kyt::Image::rescale with the factor narrowed to float.
kyt::Image rescaleImage(const kyt::Image& image, double factor);

}  // namespace lumk
