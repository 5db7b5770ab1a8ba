#pragma once

// Rectangle tests against an image, computed in 64 bits so that no corner
// can overflow.

#include <algorithm>
#include <cstdint>

#include "lumk/Types.h"

namespace lumk {

// True when rect is non-empty and lies wholly inside width x height.
inline bool rectLiesInside(const Rect& rect, int32_t width, int32_t height) {
    return rect.width > 0 && rect.height > 0 && rect.x >= 0 && rect.y >= 0 &&
           int64_t(rect.x) + rect.width <= width && int64_t(rect.y) + rect.height <= height;
}

// The part of rect inside width x height; empty (width or height 0) when
// they do not overlap.
inline Rect clipRect(const Rect& rect, int32_t width, int32_t height) {
    const int64_t x0 = std::max<int64_t>(rect.x, 0);
    const int64_t y0 = std::max<int64_t>(rect.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + std::max(rect.width, 0), width);
    const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + std::max(rect.height, 0), height);
    if (x1 <= x0 || y1 <= y0) return Rect(0, 0, 0, 0);
    return Rect(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

}  // namespace lumk
