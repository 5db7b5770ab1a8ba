#pragma once

#include <algorithm>
#include <cstdint>

namespace lumk {

// The landmark detectors cut the face out of the image with a margin, onto
// a work area whose parts beyond the image only repeat its border or hold a
// fill value; every later step costs in proportion to that area. A face box
// far larger than the image would make the work as large as the box (a
// 16000 x 16000 box on a 64 x 64 image takes minutes and gigabytes), so an
// area side may reach four times the image's longer side, and at least 512
// pixels: room for any face that meets the image, with its margin.
constexpr int64_t kWorkAreaSidePerImageSide = 4;
constexpr int64_t kMinWorkAreaSideLimit = 512;

inline bool faceWorkAreaFits(int64_t width, int64_t height, int64_t imageWidth, int64_t imageHeight) {
    const int64_t limit = std::max(kWorkAreaSidePerImageSide * std::max(imageWidth, imageHeight), kMinWorkAreaSideLimit);
    return width <= limit && height <= limit;
}

}  // namespace lumk
