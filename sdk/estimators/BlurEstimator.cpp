/*
 * Rates the blur of a gray region by comparing the steps between neighbouring samples with the
 * same steps after a 9-tap box mean. Each row and each column is fed through accumulateLine into
 * two sums for its direction, ratioOf turns each pair into one number, and blurOfRegion picks
 * between the two. The estimator clips the rectangle, brings the pixels to one byte each and
 * passes them on.
 */
#include "estimators/BlurEstimator.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "engine/Boundary.h"
#include "estimators/ImageRegion.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr int kBoxRadius = 4;  // 9 taps: the sample and 4 on each side

// Adds one line of n samples, step bytes apart, to the difference sum and
// the variation sum of its direction. The box mean comes from a running
// sum with the border samples repeated outside the line.
void accumulateLine(const uint8_t* p, int n, ptrdiff_t step, int64_t& differenceSum, int64_t& variationSum) {
    // Indexes outside the line are clamped to its ends, which needs n of at least 1. A line of one
    // sample adds nothing to either sum.
    const auto at = [&](int i) { return int32_t(p[ptrdiff_t(std::clamp(i, 0, n - 1)) * step]); };
    int32_t window = 0;
    for (int k = -kBoxRadius; k <= kBoxRadius; ++k) window += at(k);
    int32_t previousSample = at(0);
    int32_t previousMean = window / 9;
    int32_t previousV = 0;
    for (int i = 1; i < n; ++i) {
        window += at(i + kBoxRadius) - at(i - 1 - kBoxRadius);
        const int32_t sample = at(i);
        const int32_t mean = window / 9;
        const int32_t df = std::abs(sample - previousSample);
        const int32_t db = std::abs(mean - previousMean);
        const int32_t v = std::max(0, df - db);
        differenceSum += df;
        // The first v exists at i = 1, so the first change between two of them is at i = 2;
        // counting earlier would compare with the placeholder 0.
        if (i >= 2) variationSum += std::abs(v - previousV);
        previousSample = sample;
        previousMean = mean;
        previousV = v;
    }
}

// Sums of 200 and 50 give 0.75. The result can be negative, since a lone step enters the variation
// sum twice, once as v rises and once as it falls.
float ratioOf(int64_t differenceSum, int64_t variationSum) {
    // A direction without any differences has no ratio, and NaN marks that. A region of one single
    // value therefore ends as NaN.
    if (differenceSum == 0) return std::numeric_limits<float>::quiet_NaN();
    return float(differenceSum - variationSum) / float(differenceSum);
}

}  // namespace

float blurOfRegion(const uint8_t* pixels, int width, int height, ptrdiff_t stride) {
    // 64-bit sums: 255 per pixel overflows 32 bits from about 8 megapixels.
    int64_t rowDifferences = 0, rowVariations = 0, columnDifferences = 0, columnVariations = 0;
    for (int y = 0; y < height; ++y) accumulateLine(pixels + y * stride, width, 1, rowDifferences, rowVariations);
    for (int x = 0; x < width; ++x) accumulateLine(pixels + x, height, stride, columnDifferences, columnVariations);
    const float rows = ratioOf(rowDifferences, rowVariations);
    const float columns = ratioOf(columnDifferences, columnVariations);
    // A NaN on either side makes the comparison false: the row ratio is taken.
    return columns > rows ? columns : rows;
}

Result BlurEstimator::estimate(const kyt::Image& image, const Rect& rect, float& blur) {
    return guardResult("BlurEstimator", [&]() -> Result {
        if (!image.isValid()) {
            kyt::log::error("[BlurEstimator] Image is invalid.");
            return Result::InvalidInput;
        }
        const Rect region = clipRect(rect, image.getWidth(), image.getHeight());
        if (region.width < 1 || region.height < 1) {
            kyt::log::error("[BlurEstimator] Rect (%d, %d, %d, %d) does not overlap the %dx%d image.", rect.x, rect.y,
                            rect.width, rect.height, image.getWidth(), image.getHeight());
            return Result::InvalidInput;
        }
        if (image.getFormat() == kyt::Format::R8) {
            // Gray pixels are read in place: the pointer starts at the region's corner, and the
            // stride stays that of the whole image.
            const auto* first = static_cast<const uint8_t*>(image.getScanLine(region.y)) + region.x;
            blur = blurOfRegion(first, region.width, region.height, image.getStride());
            return Result::Ok;
        }
        kyt::log::warn("[BlurEstimator] Image format is not Format::R8, conversion will occur (performance warning).");
        // Cutting out the region first means only its pixels are converted.
        const kyt::Image part = image.extract(region.x, region.y, region.width, region.height);
        kyt::Image gray;
        if (!part.convert(gray, 0, 0, part.getWidth(), part.getHeight(), kyt::Format::R8)) {
            kyt::log::error("[BlurEstimator] Failed to convert image format.");
            return Result::InternalError;
        }
        blur = blurOfRegion(static_cast<const uint8_t*>(gray.getData()), gray.getWidth(), gray.getHeight(),
                            gray.getStride());
        return Result::Ok;
    });
}

}  // namespace lumk
