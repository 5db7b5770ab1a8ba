// Rectangle arithmetic of the tracking and extraction threads and the
// quality tuner, against hand-computed values.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "lumk/IStreamManager.h"
#include "stream/QualityTuner.h"
#include "stream/StreamGeometry.h"

using lumk::FeaturePoint;
using lumk::Rect;
namespace stream = lumk::stream;

namespace {

// The lower level maps to 0 and the upper level to 255, with a straight ramp between them. Inputs
// outside the two levels clamp to 0 or 255.
TEST(StreamQualityTuner, LevelTableOfTenToTwenty) {
    lumk::QualityTuner tuner;
    std::vector<uint8_t> source;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end. Feeding each grey value once makes out[v] the table entry for v.
    for (int v = 0; v < 256; ++v) source.push_back(uint8_t(v));
    std::vector<uint8_t> out(256);
    tuner.applyLevels(source.data(), out.data(), 256, {10, 20});
    // scale 25.5: (v - 10) x 25.5 + 0.5, truncated.
    const struct {
        int in, out;
    } cases[] = {{0, 0}, {9, 0}, {10, 0}, {11, 26}, {13, 77}, {15, 128}, {19, 230}, {20, 255}, {21, 255}, {255, 255}};
    for (const auto& c : cases) EXPECT_EQ(out[size_t(c.in)], c.out) << "grey value " << c.in;
}

TEST(StreamQualityTuner, TuningLeavesEveryPixelAndFollowsTheFrameSize) {
    lumk::QualityTuner tuner;
    EXPECT_EQ(tuner.getSize(), 0);
    std::vector<uint8_t> frame(7 * 5);
    // 37 is odd, so the 35 values are all different modulo 256, and a moved or altered pixel shows
    // up in the comparison.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37 + 11);
    const std::vector<uint8_t> original = frame;
    tuner.tune(frame.data(), frame.data(), 7, 5);  // in place, as the detection thread does
    EXPECT_EQ(frame, original);
    EXPECT_EQ(tuner.getSize(), 35);
    // After tuning the table is the identity, which is why the frame above came back unchanged.
    // ASSERT stops at the first wrong entry instead of reporting up to 256 of them.
    for (int v = 0; v < 256; ++v) ASSERT_EQ(tuner.getTable()[v], v);

    // The output starts at 0 and the source is all 200, so equality proves that tune() writes to a
    // separate destination. The same tuner is reused to show that its size moves from 35 to 6
    // pixels.
    std::vector<uint8_t> other(3 * 2, 200), out(6, 0);
    tuner.tune(other.data(), out.data(), 3, 2);
    EXPECT_EQ(out, other);
    EXPECT_EQ(tuner.getSize(), 6);
}

TEST(StreamQualityTuner, EqualLevelsMakeAThresholdInsteadOfDividingByZero) {
    lumk::QualityTuner tuner;
    const uint8_t source[] = {0, 99, 100, 101, 255};
    uint8_t out[5] = {};
    tuner.applyLevels(source, out, 5, {100, 100});
    // The shared level itself still maps to 0; only values strictly above it become 255.
    const uint8_t expected[] = {0, 0, 0, 255, 255};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(StreamGeometry, RoundingIsHalfToEvenAndSaturates) {
    const struct {
        float in;
        int32_t out;
    } cases[] = {
        {0.5f, 0},  {1.5f, 2},  {2.5f, 2},          {3.5f, 4},           {-2.5f, -2},
        {-0.4f, 0}, {2.49f, 2}, {1e20f, INT32_MAX}, {-1e20f, INT32_MIN}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    // Converting NaN or an out-of-range float straight to an integer is undefined in C++, so the
    // helper must settle these cases itself: NaN gives 0 and huge values stop at the int32_t
    // limits.
    for (const auto& c : cases) EXPECT_EQ(stream::roundToInt(c.in), c.out) << c.in;
}

TEST(StreamGeometry, FixedGridOfTenOnAFourByThreeFrame) {
    const stream::GridCell cell = stream::fixedCell(10, 640.f / 480.f);
    EXPECT_EQ(cell.width, 10);
    // The height is the width times the aspect ratio: 10 x 4/3 = 13.33, rounded to 13.
    EXPECT_EQ(cell.height, 13);
    // Vertically, 57 moves to 52 = 4 x 13, and the height of 50 becomes 52, also four cells.
    // Horizontally, 104 moves to 100 and the width is already a multiple of 10.
    EXPECT_EQ(stream::snapToGrid(Rect(104, 57, 50, 50), cell), Rect(100, 52, 50, 52));
    // A cell of 1 leaves that axis alone.
    EXPECT_EQ(stream::snapToGrid(Rect(104, 57, 50, 50), stream::GridCell{1, 13}), Rect(104, 52, 50, 52));
    EXPECT_EQ(stream::snapToGrid(Rect(-7, 3, 11, 9), stream::GridCell{1, 1}), Rect(-7, 3, 11, 9));
}

TEST(StreamGeometry, EdgesAtTheEndOfTheRangeSaturate) {
    const Rect snapped =
        stream::snapToGrid(Rect(INT32_MAX - 5, INT32_MIN + 2, INT32_MAX, 100), stream::GridCell{10, 10});
    EXPECT_EQ(snapped.x, INT32_MAX);
    EXPECT_EQ(snapped.y, INT32_MIN);
    // The subtraction saturates instead of wrapping past INT32_MIN.
    EXPECT_EQ(stream::offsetFrom(INT32_MIN, 5), INT32_MIN);
    // A negative offset counts as 0, so a crop that starts above or left of the frame leaves the
    // coordinate as it is.
    EXPECT_EQ(stream::offsetFrom(40, -73), 40);
    EXPECT_EQ(stream::offsetFrom(40, 30), 10);
    // The second eye lies left of the first, so the eye distance is -10 and the width 4 x -10 =
    // -40. The left edge would be INT32_MAX - 5 + 20, which is past the range and saturates.
    const Rect crop = stream::faceCropOf(Rect(INT32_MAX, 0, 10, 10), FeaturePoint{0, 0}, FeaturePoint{0, 0},
                                         FeaturePoint{-10, 0}, FeaturePoint{-10, 0});
    EXPECT_EQ(crop.x, INT32_MAX);
    EXPECT_EQ(crop.width, -40);
}

TEST(StreamGeometry, AdaptiveCellFollowsTheFaceSize) {
    // width: 100 x (10 / 320) = 3.125; height: 80 x (10 / 240) x 4/3 = 4.44.
    const stream::GridCell cell = stream::adaptiveCell(Rect(0, 0, 100, 80), 10, 320, 240, 640.f / 480.f);
    EXPECT_EQ(cell.width, 3);
    EXPECT_EQ(cell.height, 4);
    // Tiny faces still get a cell of at least 1.
    const stream::GridCell tiny = stream::adaptiveCell(Rect(0, 0, 4, 4), 10, 640, 480, 1.f);
    EXPECT_EQ(tiny.width, 1);
    EXPECT_EQ(tiny.height, 1);
    // A zero limit on one axis leaves that axis unsnapped.
    const stream::GridCell half = stream::adaptiveCell(Rect(0, 0, 100, 80), 10, 0, 240, 1.f);
    EXPECT_EQ(half.width, 1);
    // 80 x (10 / 240) = 3.33, rounded to 3, so the zero limit on the width doesn't disturb the
    // other axis.
    EXPECT_EQ(half.height, 3);
}

TEST(StreamGeometry, OverlapIsIntersectionOverUnion) {
    const struct {
        Rect a, b;
        float iou;
    } cases[] = {
        {Rect(0, 0, 10, 10), Rect(5, 0, 10, 10), 50.f / 150.f},  {Rect(0, 0, 10, 10), Rect(0, 0, 10, 10), 1.f},
        {Rect(0, 0, 10, 10), Rect(10, 0, 10, 10), 0.f},  // touching edges
        {Rect(0, 0, 10, 10), Rect(20, 20, 5, 5), 0.f},           {Rect(0, 0, 0, 10), Rect(0, 0, 10, 10), 0.f},  // empty
        {Rect(0, 0, 20, 20), Rect(5, 5, 10, 10), 100.f / 400.f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(stream::overlap(c.a, c.b), c.iou);
        // Swapping the arguments must not change the result.
        EXPECT_FLOAT_EQ(stream::overlap(c.b, c.a), c.iou);
    }
    EXPECT_TRUE(stream::contains(Rect(0, 0, 20, 20), Rect(5, 5, 10, 10)));
    // Containment includes shared edges, so a rectangle contains itself. In the last case below
    // the right edge is 15 + 10 = 25, beyond 20.
    EXPECT_TRUE(stream::contains(Rect(0, 0, 20, 20), Rect(0, 0, 20, 20)));
    EXPECT_FALSE(stream::contains(Rect(5, 5, 10, 10), Rect(0, 0, 20, 20)));
    EXPECT_FALSE(stream::contains(Rect(0, 0, 20, 20), Rect(15, 5, 10, 10)));
}

TEST(StreamGeometry, SmoothingWeighsThePreviousRectangle) {
    // The weight belongs to the second argument, the previous rectangle; the first gets 1 minus
    // the weight. Position and size are blended alike, for instance the height: 0.5 x 50 + 0.5 x
    // 60 = 55.
    EXPECT_EQ(stream::smoothRect(Rect(100, 100, 50, 50), Rect(90, 110, 40, 60), 0.5f), Rect(95, 105, 45, 55));
    // 0.75 x 100 + 0.25 x 90 = 97.5 -> 98; 0.75 x 101 + 0.25 x 100 = 100.75 -> 101.
    EXPECT_EQ(stream::smoothRect(Rect(100, 101, 50, 50), Rect(90, 100, 50, 50), 0.25f), Rect(98, 101, 50, 50));
    // Ties go to even: 0.5 x 101 + 0.5 x 100 = 100.5 -> 100.
    EXPECT_EQ(stream::smoothRect(Rect(101, 0, 0, 0), Rect(100, 0, 0, 0), 0.5f).x, 100);
}

TEST(StreamGeometry, DetectionsGoBackToFullResolution) {
    // The factor is the inverse of the detection scale and applies to position and size alike.
    EXPECT_EQ(stream::scaleRect(Rect(10, 20, 31, 40), 1.f / 0.5f), Rect(20, 40, 62, 80));
    // 1 / 0.75 = 1.3333334: 31 -> 41.33 -> 41, 3 -> 4.
    EXPECT_EQ(stream::scaleRect(Rect(3, 0, 31, 6), 1.f / 0.75f), Rect(4, 0, 41, 8));
}

TEST(StreamGeometry, FaceCropFromTheEyeCorners) {
    const Rect crop = stream::faceCropOf(Rect(100, 50, 120, 120), FeaturePoint{10, 20}, FeaturePoint{30, 20},
                                         FeaturePoint{70, 22}, FeaturePoint{90, 22});
    // The eye centres are the midpoints (20, 20) and (80, 22), 60 apart, so the width is 4 x 60 =
    // 240 and the height 240 / 0.75 = 320. Their middle (50, 21) lies at (150, 71) in the frame; x
    // = 150 - 120 = 30 and y = 71 - 0.6 x 240 = -73. The crop isn't clipped to the frame.
    EXPECT_EQ(crop, Rect(30, -73, 240, 320));
    EXPECT_EQ(stream::cropFlagsOf(crop, 640, 480), uint32_t(lumk::TF_CROP_TOP));
}

TEST(StreamGeometry, FaceCropKeepsPointsLeftOfTheDetectionNegative) {
    // Eyes at -7 and 55, centre 24, w = 248: 0.6 w = 148.8 -> 149, w / 0.75
    // = 330.67 -> 331. Unsigned sums would put the eye near x = 32760.
    const Rect crop = stream::faceCropOf(Rect(100, 50, 120, 120), FeaturePoint{-10, 0}, FeaturePoint{-4, 0},
                                         FeaturePoint{50, 0}, FeaturePoint{60, 0});
    EXPECT_EQ(crop, Rect(0, -99, 248, 331));
}

TEST(StreamGeometry, CropFlagsPerEdge) {
    const struct {
        Rect crop;
        uint32_t flags;
    } cases[] = {
        {Rect(0, 0, 640, 480), 0u},
        {Rect(-1, 0, 10, 10), lumk::TF_CROP_LEFT},
        {Rect(631, 0, 10, 10), lumk::TF_CROP_RIGHT},
        {Rect(630, 470, 10, 10), 0u},
        {Rect(0, -5, 10, 10), lumk::TF_CROP_TOP},
        {Rect(0, 471, 10, 10), lumk::TF_CROP_BOTTOM},
        {Rect(-10, -10, 700, 500), lumk::TF_CROP_LEFT | lumk::TF_CROP_RIGHT | lumk::TF_CROP_TOP | lumk::TF_CROP_BOTTOM},
    };
    // An edge may touch the frame border without a flag: 630 + 10 = 640 fits, while 631 + 10 = 641
    // sets the right flag. The flags are separate bits and combine when several edges stick out.
    for (const auto& c : cases) EXPECT_EQ(stream::cropFlagsOf(c.crop, 640, 480), c.flags);
}

// An empty slot is taken first, the lowest index winning. With all slots full, the lowest stored
// confidence is replaced, but only by a strictly higher one; otherwise the result is -1.
TEST(StreamGeometry, GallerySlotChoice) {
    const bool full[8] = {true, true, true, true, true, true, true, true};
    const float stored[8] = {0.9f, 0.5f, 0.7f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f};
    EXPECT_EQ(stream::chooseGallerySlot(full, stored, 8, 0.6f), 1);   // first of the two lowest
    EXPECT_EQ(stream::chooseGallerySlot(full, stored, 8, 0.5f), -1);  // nothing strictly worse
    // 0.95 beats every stored value, yet the worst entry is the one replaced.
    EXPECT_EQ(stream::chooseGallerySlot(full, stored, 8, 0.95f), 1);

    const bool partly[8] = {true, true, false, false, false, false, false, false};
    const float low[8] = {0.1f, 0.1f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(stream::chooseGallerySlot(partly, low, 8, 0.9f), 2);   // empty slot wins over a worse key
    // 0.05 is below both stored values of 0.1 and is still accepted, because the comparison
    // matters only when no slot is empty.
    EXPECT_EQ(stream::chooseGallerySlot(partly, low, 8, 0.05f), 2);  // whatever the stored confidences
    const bool none[8] = {};
    EXPECT_EQ(stream::chooseGallerySlot(none, low, 8, 0.3f), 0);
}

}  // namespace
