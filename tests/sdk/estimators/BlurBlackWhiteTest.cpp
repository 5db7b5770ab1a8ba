/*
 * Checks the blur and black-and-white estimators against values worked out by hand on small
 * synthetic images. Images are built from a function of the coordinates or from a list of pixels,
 * passed to a new estimator, and the result is compared exactly. Further tests cover how the
 * region is clipped, what a refused call logs and leaves unchanged, the gray conversion of colour
 * input and sums beyond 32 bits. Refusals are checked with a log capture that must be alive before
 * the call it observes.
 */
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ObjectBlock.h"
#include "estimators/BlackWhiteEstimator.h"
#include "estimators/BlurEstimator.h"
#include "lumk/Ref.h"
#include "support/LogCapture.h"

using lumk::Rect;
using lumk::Ref;
using lumk::Result;

namespace {

// The function receives the column first, then the row, and its result is narrowed to a byte, so
// 256 would become 0. Rows are addressed through getScanLine(), which keeps this independent of
// the row stride.
kyt::Image grayImage(int width, int height, const std::function<int(int, int)>& value) {
    kyt::Image image(width, height, kyt::Format::R8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) static_cast<uint8_t*>(image.getScanLine(y))[x] = uint8_t(value(x, y));
    return image;
}

float blurOf(const kyt::Image& image, const Rect& rect) {
    auto estimator = Ref<lumk::BlurEstimator>::adopt(lumk::createObject<lumk::BlurEstimator>());
    // A start value that no table row expects, so an estimator that reported Ok without writing a
    // result would be noticed.
    float blur = -100.f;
    EXPECT_EQ(estimator->estimate(image, rect, blur), Result::Ok);
    return blur;
}

float blurOf(const kyt::Image& image) { return blurOf(image, Rect(0, 0, image.getWidth(), image.getHeight())); }

// Worked by hand (box means truncated, border samples repeated):
// - 0 0 0 0 0 100 100 100 100 100: means 0 11 22 33 44 55 66 77 88 100, one
//   difference of 100 (S = 100), V = 89 at the step only, T = 89 + 89:
//   (100 - 178) / 100.
// - 0 0 0 0 0 90 ...: means step by 10, S = 90, V = 80, T = 160.
// - 0 90 0 90 ... (12 samples): means 20 30 30 40 40 50 40 50 50 60 60 70,
//   S = 11 x 90 = 990, V alternates 80 and 90 with two equal pairs, T = 80:
//   910 / 990.
struct BlurCase {
    const char* what;
    int width, height;
    std::function<int(int, int)> value;
    // A direction without any differences has S = 0, and its ratio 0 / 0 is NaN.
    float expected;  // NaN: not a number expected
};

// The vertical edge, traced: the nine-sample means beside the step are 4 x 255 / 9 = 113 and 5 x
// 255 / 9 = 141, so V = 255 - 28 = 227 and T = 227 + 227 = 454. Each row gives (255 - 454) / 255,
// and 20 equal rows leave the ratio unchanged. The two NaN positions differ: a NaN column ratio
// loses to the row ratio, but a NaN row ratio stays, since comparing with NaN is false.
const BlurCase kBlurCases[] = {
    {"step of 100 along a row", 10, 1, [](int x, int) { return x < 5 ? 0 : 100; }, -78.f / 100.f},
    {"step of 90 along a row", 10, 1, [](int x, int) { return x < 5 ? 0 : 90; }, -70.f / 90.f},
    {"alternating row", 12, 1, [](int x, int) { return x % 2 * 90; }, 910.f / 990.f},
    {"two equal rows", 10, 2, [](int x, int) { return x < 5 ? 0 : 100; }, -156.f / 200.f},
    // Rows alternate, columns step: rows 11880 and 960 against columns 1200
    // and 2136, so the row ratio is the larger.
    {"rows sharper", 12, 12, [](int x, int y) { return x % 2 * 90 + (y >= 6 ? 100 : 0); }, 10920.f / 11880.f},
    // The transposed image: the column ratio is taken.
    {"columns sharper", 12, 12, [](int x, int y) { return y % 2 * 90 + (x >= 6 ? 100 : 0); }, 10920.f / 11880.f},
    {"constant", 20, 20, [](int, int) { return 128; }, NAN},
    // Vertical step edge: constant columns (NaN ratio), so the row ratio.
    {"vertical edge", 20, 20, [](int x, int) { return x < 10 ? 0 : 255; }, float(20 * (255 - 2 * 227)) / (20 * 255)},
    // Horizontal stripes: the row ratio is NaN and the comparison keeps it.
    {"horizontal stripes", 12, 12, [](int, int y) { return y % 2 * 90; }, NAN},
    {"single column", 1, 12, [](int, int y) { return y % 2 * 90; }, NAN},
    {"single pixel", 1, 1, [](int, int) { return 9; }, NAN},
};

TEST(EstimatorsBlur, HandWorkedValues) {
    for (const BlurCase& c : kBlurCases) {
        SCOPED_TRACE(c.what);
        const float blur = blurOf(grayImage(c.width, c.height, c.value));
        // NaN is not equal even to itself, so it needs its own check. The other values can be
        // compared exactly because they are written as quotients of integers that a float holds
        // without rounding.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(blur)) << blur;
        else
            EXPECT_EQ(blur, c.expected);
    }
}

TEST(EstimatorsBlur, ValueDependsOnlyOnTheRegion) {
    // The largest value is 49 + 120 = 169, so nothing wraps when stored as a byte.
    const auto pattern = [](int x, int y) { return (x * 7 + y * 13) % 50 + (x % 3 == 0 ? 120 : 0); };
    const float alone = blurOf(grayImage(15, 11, pattern));
    // The same pixels at (20, 9) of a larger, different image.
    const kyt::Image larger = grayImage(60, 40, [&](int x, int y) {
        // Outside the region the pixels follow another formula. If the box means reached past the
        // rectangle instead of repeating its border samples, the two results would differ.
        if (x >= 20 && x < 35 && y >= 9 && y < 20) return pattern(x - 20, y - 9);
        return (x * y) % 256;
    });
    EXPECT_EQ(blurOf(larger, Rect(20, 9, 15, 11)), alone);
}

TEST(EstimatorsBlur, RectIsClippedToTheImage) {
    const kyt::Image image = grayImage(40, 30, [](int x, int y) { return (x * 31 + y * 17) % 256; });
    // The right edge is -10 + 30 = 20 and the bottom edge -5 + 25 = 20, which leaves 20x20 at the
    // origin.
    EXPECT_EQ(blurOf(image, Rect(-10, -5, 30, 25)), blurOf(image, Rect(0, 0, 20, 20)));
    // 20 + INT32_MAX does not fit in 32 bits, so clipping must avoid that sum in int. What remains
    // is 40 - 25 = 15 by 30 - 20 = 10.
    EXPECT_EQ(blurOf(image, Rect(25, 20, 1000, INT32_MAX)), blurOf(image, Rect(25, 20, 15, 10)));
}

TEST(EstimatorsBlur, RefusesEmptyRegionsAndInvalidImages) {
    auto estimator = Ref<lumk::BlurEstimator>::adopt(lumk::createObject<lumk::BlurEstimator>());
    const kyt::Image image = grayImage(40, 30, [](int x, int) { return x; });
    // The first two only touch the image: one starts at column 40, just past the last, and the
    // other ends at column 0, which is exclusive. Then come a zero and a negative width, and a
    // rectangle whose far edges overflow an int.
    const Rect outside[] = {Rect(40, 0, 5, 5), Rect(-5, 0, 5, 5), Rect(0, 0, 0, 5), Rect(3, 3, -2, 4),
                            Rect(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX)};
    for (const Rect& r : outside) {
        // A new capture for each rectangle, so the comparison below sees one message and none from
        // earlier rounds.
        ovrin_test::LogCapture log;
        // Must still be 5 afterwards: a refused call does not write its output.
        float blur = 5.f;
        EXPECT_EQ(estimator->estimate(image, r, blur), Result::InvalidInput);
        EXPECT_EQ(blur, 5.f);
        // The message shows the rectangle as it was passed, not as clipped.
        const std::string expected = "[BlurEstimator] Rect (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                                     ", " + std::to_string(r.width) + ", " + std::to_string(r.height) +
                                     ") does not overlap the 40x30 image.";
        EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
    }
    ovrin_test::LogCapture log;
    float blur = 5.f;
    // The rectangle is not empty, so the refusal comes from the image, and the log must say so.
    EXPECT_EQ(estimator->estimate(kyt::Image(), Rect(0, 0, 5, 5), blur), Result::InvalidInput);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[BlurEstimator] Image is invalid."});
}

TEST(EstimatorsBlur, ColourImageIsMeasuredOnItsGrayConversion) {
    const kyt::Image gray = grayImage(30, 20, [](int x, int y) { return (x * 29 + y * 11) % 200; });
    for (kyt::Format format : {kyt::Format::B8G8R8, kyt::Format::R8G8B8X8}) {
        kyt::Image colour;
        ASSERT_TRUE(gray.convert(colour, 0, 0, 30, 20, format));
        // A colour image with R, G, B unequal, so reading it as gray bytes
        // would give another value.
        auto* bytes = static_cast<uint8_t*>(colour.getData());
        // Halves the first byte of each pixel, which is blue in one format and red in the other,
        // so a mix-up of the channel order would also change the gray value.
        for (int64_t i = 0; i < colour.getDataSize(); i += format.getBytePerPixel()) bytes[i] = uint8_t(bytes[i] / 2);
        kyt::Image expectedGray;
        // The reference converts the whole image first and applies the rectangle afterwards; the
        // estimator has to reach the same value from the colour image.
        ASSERT_TRUE(colour.convert(expectedGray, 0, 0, 30, 20, kyt::Format::R8));
        ovrin_test::LogCapture log;
        EXPECT_EQ(blurOf(colour, Rect(3, 2, 20, 15)), blurOf(expectedGray, Rect(3, 2, 20, 15)));
        EXPECT_TRUE(log.contains(
            "[BlurEstimator] Image format is not Format::R8, conversion will occur (performance warning)."));
    }
}

TEST(EstimatorsBlur, LargeRegionSumsDoNotOverflow) {
    // 4000 x 2200 vertical stripes of 0 and 255: each row differs by 255
    // 3999 times (S = 1019745, T = 227); all rows together pass 2^31.
    const int width = 4000, height = 2200;
    const kyt::Image image = grayImage(width, height, [](int x, int) { return x % 2 * 255; });
    // S is 2200 x 1019745 = 2243439000, above the int limit of 2147483647. The subtraction is done
    // in 64 bits before the conversion, because a float cannot hold every integer of this size and
    // rounding first could change the last digit.
    const int64_t s = int64_t(height) * 1019745, t = int64_t(height) * 227;
    EXPECT_EQ(blurOf(image), float(s - t) / float(s));
}

// ---- black-and-white -------------------------------------------------------

kyt::Image colourImage(kyt::Format format, const std::vector<std::vector<uint8_t>>& pixels, int width) {
    // The number of pixels must be a multiple of the width: 52 pixels at width 4 give 13 rows.
    const int height = int(pixels.size()) / width;
    kyt::Image image(width, height, format);
    auto* bytes = static_cast<uint8_t*>(image.getData());
    const int bpp = format.getBytePerPixel();
    // Pixels are written one after another across row ends, which relies on rows without padding.
    // A list may be longer than the format needs: the fourth byte is skipped for three-byte
    // formats.
    for (size_t i = 0; i < pixels.size(); ++i)
        for (int k = 0; k < bpp; ++k) bytes[i * bpp + k] = pixels[i][size_t(k)];
    return image;
}

bool grayOf(const kyt::Image& image) {
    auto estimator = Ref<lumk::BlackWhiteEstimator>::adopt(lumk::createObject<lumk::BlackWhiteEstimator>());
    bool gray = false;
    // The empty rectangle is accepted with Ok, unlike in the blur estimator, so it does not limit
    // what is measured here.
    EXPECT_EQ(estimator->estimate(image, Rect(), gray), Result::Ok);
    return gray;
}

// The bytes (0, 0, 255) have mean 85 and deviation sqrt(43350 / 3) = 120.21;
// among 52 equal-byte pixels its mean deviation is 2.312, among 53 it is
// 2.268, either side of the threshold 2.3.
std::vector<std::vector<uint8_t>> oneColouredAmong(int count, uint8_t fourth) {
    std::vector<std::vector<uint8_t>> pixels(size_t(count), {40, 40, 40, fourth});
    // The coloured pixel replaces one of the count, so 52 means 51 gray pixels and this one. The
    // gray ones have deviation 0, which makes the mean 120.21 / 52 = 2.312.
    pixels[size_t(count / 2)] = {0, 0, 255, fourth};
    return pixels;
}

TEST(EstimatorsBlackWhite, HandWorkedCases) {
    using F = kyt::Format;
    struct Case {
        const char* what;
        kyt::Image image;
        bool gray;
    };
    // The rows with an odd fourth byte show that it is left out: if it were read, (9, 9, 9, 255)
    // would deviate by about 106.5 and (50, 50, 50, 0) by about 21.7, far above the threshold. The
    // 52 and 53 pixel images come in several shapes, since the mean depends on the number of
    // pixels and not on their layout.
    const Case cases[] = {
        {"gray format, any content", colourImage(F::R8, {{0}, {255}, {17}}, 3), true},
        {"equal bytes", colourImage(F::B8G8R8, {{10, 10, 10}, {200, 200, 200}}, 2), true},
        {"one saturated blue pixel", colourImage(F::B8G8R8, {{0, 0, 255}}, 1), false},
        {"same in RGB order", colourImage(F::R8G8B8, {{0, 0, 255}}, 1), false},
        {"one coloured among 52", colourImage(F::B8G8R8, oneColouredAmong(52, 0), 4), false},
        {"one coloured among 53", colourImage(F::R8G8B8, oneColouredAmong(53, 0), 53), true},
        {"fourth byte is not read", colourImage(F::R8G8B8X8, {{9, 9, 9, 255}, {50, 50, 50, 0}}, 1), true},
        {"fourth byte, BGRX", colourImage(F::B8G8R8X8, oneColouredAmong(53, 255), 53), true},
        {"coloured BGRX", colourImage(F::B8G8R8X8, oneColouredAmong(52, 40), 13), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops here if the image could not be built, so that this is not mistaken for a wrong
        // estimate.
        ASSERT_TRUE(c.image.isValid());
        EXPECT_EQ(grayOf(c.image), c.gray);
    }
}

TEST(EstimatorsBlackWhite, InvalidImageIsRefused) {
    auto estimator = Ref<lumk::BlackWhiteEstimator>::adopt(lumk::createObject<lumk::BlackWhiteEstimator>());
    ovrin_test::LogCapture log;
    // Starts as true so that a refused call which cleared its output would be seen.
    bool gray = true;
    EXPECT_EQ(estimator->estimate(kyt::Image(), Rect(0, 0, 1, 1), gray), Result::InvalidInput);
    EXPECT_TRUE(gray);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[BlackWhiteEstimator] Image is invalid."});
}

}  // namespace
