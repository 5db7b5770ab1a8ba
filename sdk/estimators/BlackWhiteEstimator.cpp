/*
 * Decides whether an image is gray by averaging the spread of the three colour bytes over all
 * pixels and comparing that mean with a threshold. The rectangle argument is ignored, so the whole
 * image counts.
 */
#include "estimators/BlackWhiteEstimator.h"

#include <cmath>
#include <cstdint>

#include "kyt/Log.h"

namespace lumk {
namespace {
constexpr float kGrayThreshold = 2.3f;
}

Result BlackWhiteEstimator::estimate(const kyt::Image& image, const Rect&, bool& gray) {
    if (!image.isValid()) {
        kyt::log::error("[BlackWhiteEstimator] Image is invalid.");
        return Result::InvalidInput;
    }
    if (image.getFormat() == kyt::Format::R8) {
        gray = true;
        return Result::Ok;
    }
    // Three or four bytes a pixel; a fourth byte is padding and not read.
    const int bytesPerPixel = image.getFormat().getBytePerPixel();
    float sum = 0.f;
    for (int y = 0; y < image.getHeight(); ++y) {
        const auto* pixel = static_cast<const uint8_t*>(image.getScanLine(y));
        for (int x = 0; x < image.getWidth(); ++x, pixel += bytesPerPixel) {
            const float a = pixel[0], b = pixel[1], c = pixel[2];
            // The spread is the standard deviation around the pixel's own mean: bytes 10, 20 and
            // 30 have mean 20 and give sqrt(200 / 3), about 8.16, while three equal bytes give 0.
            const float d = (a + b + c) / 3.f;
            sum += std::sqrt(((d - b) * (d - b) + (d - a) * (d - a) + (d - c) * (d - c)) / 3.f);
        }
    }
    // Widening before the multiplication keeps the pixel count from overflowing 32 bits.
    gray = sum / float(int64_t(image.getWidth()) * image.getHeight()) < kGrayThreshold;
    return Result::Ok;
}

}  // namespace lumk
