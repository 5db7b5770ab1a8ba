#pragma once

#include <cstdint>

#include "lumk/Export.h"

namespace lumk {

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    Rect() = default;
    Rect(int32_t x_, int32_t y_, int32_t w, int32_t h) : x(x_), y(y_), width(w), height(h) {}
    bool operator==(const Rect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

// One face: its box, a confidence in [0, 1] and head angles in degrees.
struct Detection {
    Rect rect;
    float score = 0.f;
    float yaw = 0.f;
    float pitch = 0.f;
    float roll = 0.f;

    // Positive size, score in [0, 1] and angles in [-180, 180]; NaN fails.
    bool isValid() const {
        const auto angleOk = [](float a) { return a >= -180.f && a <= 180.f; };
        return rect.width > 0 && rect.height > 0 && score >= 0.f && score <= 1.f && angleOk(yaw) &&
               angleOk(pitch) && angleOk(roll);
    }
};

struct Size2i {
    int32_t width = 0;
    int32_t height = 0;
};

// Smallest and largest face a detector reports; 0 x 0 means no limit.
struct SizeHint {
    Size2i minSize;
    Size2i maxSize;
};

}  // namespace lumk
