/*
 * Tests head rotation estimation from the bottom up: the gradient lookup table, the HOG features
 * built from gradients, the linear regressor files, and the estimator that joins them. Each
 * feature is a cell's share of gradient magnitude in one of nine orientation bins, and each angle
 * is a weighted sum of 900 such features. Most inputs are small enough to work out by hand, so
 * results are usually compared exactly, without a tolerance. The estimator tests use regressors
 * with a single non-zero weight, which ties every angle to one known feature of a ramp image. Log
 * output is checked as part of the behaviour.
 */
#include <climits>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ObjectBlock.h"
#include "estimators/HOGDesriptor.h"
#include "estimators/RotationEstimator.h"
#include "estimators/SVMLinear.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/estimators/ModelFiles.h"
#include "support/LogCapture.h"

using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using ovrin_test::hogIndex;

namespace {

// ---- gradient table ------------------------------------------------------

struct GradientCase {
    // Differences between opposite neighbours of a pixel: right minus left, and down minus up. For
    // 8-bit pixels each lies in [-255, 255].
    int dx, dy;
    // Counted from 1, so bin b fills slot b - 1 of a cell's nine features.
    int bin;
    // The table holds the full value, up to 360; the cap at 255 is applied later, when the
    // features are computed.
    int magnitude;
};

// Bins: 1 below -2.748, then [-2.748, -1.192) 2, [-1.192, -0.577) 3,
// [-0.577, -0.176) 4, [-0.176, 0.176) 5, [0.176, 0.577) 6, [0.577, 1.192) 7,
// [1.192, 2.748) 8, 9 from 2.748. Magnitudes are truncated square roots.
const GradientCase kGradients[] = {
    {0, 0, 1, 0},
    {0, 5, 9, 5},
    {0, -5, 1, 5},
    {10, 1, 5, 10},      // 0.1; sqrt(101) = 10.05
    {1, 1, 7, 1},        // 1; sqrt(2)
    {255, 255, 7, 360},  // sqrt(130050) = 360.6
    {-255, -255, 7, 360},
    {-1, 1, 3, 1},       // -1
    {5, -1, 4, 5},       // -0.2
    {2, 5, 8, 5},        // 2.5; sqrt(29) = 5.39
    {1, 3, 9, 3},        // 3
    {1, -3, 1, 3},       // -3
    {-2, 5, 2, 5},       // -2.5
    {100, 57, 6, 115},   // 0.57; sqrt(13249) = 115.1
    // 22 / 125 is 0.176 exactly, but its float lies below the double 0.176.
    {125, 22, 5, 126},    // sqrt(16109) = 126.9
    {-125, -22, 5, 126},
    {250, 44, 5, 253},    // sqrt(64436) = 253.8
    // -149 / 125 is -1.192 exactly; its float lies below the double -1.192.
    {125, -149, 2, 194},  // sqrt(37826) = 194.5
    {-125, 149, 2, 194},
};

TEST(EstimatorsGradientTable, EntriesMatchHandWorkedBinsAndMagnitudes) {
    const lumk::GradientTable& table = lumk::gradientTable();
    for (const GradientCase& c : kGradients) {
        SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
        // Worked out here rather than through indexOf, so the test also fixes the table layout:
        // (10, 1) is at 265 * 512 + 256 = 135936.
        const size_t index = size_t(c.dx + 255) * 512 + size_t(c.dy + 255);
        EXPECT_EQ(int(table.bin[index]), c.bin);
        EXPECT_EQ(table.magnitude[index], c.magnitude);
    }
}

TEST(EstimatorsGradientTable, EveryUsedEntryHasABinAndABoundedMagnitude) {
    const lumk::GradientTable& table = lumk::gradientTable();
    for (int dx = -255; dx <= 255; ++dx)
        for (int dy = -255; dy <= 255; ++dy) {
            const size_t index = lumk::GradientTable::indexOf(dx, dy);
            ASSERT_GE(table.bin[index], 1);
            ASSERT_LE(table.bin[index], 9);
            // The largest gradient is (255, 255), whose length 360.6 is truncated to 360.
            ASSERT_LE(table.magnitude[index], 360);
            // Opposite gradients share the unsigned orientation, except
            // vertical ones, whose sign picks bin 1 or 9.
            if (dx != 0) {
                // Negating both parts keeps dy / dx: (10, 1) and (-10, -1) both give 0.1 and bin
                // 5.
                ASSERT_EQ(table.bin[index], table.bin[lumk::GradientTable::indexOf(-dx, -dy)]) << dx << " " << dy;
            }
        }
}

// ---- HOG features ----------------------------------------------------------

TEST(EstimatorsHog, UniformImageGivesZeros) {
    std::vector<uint8_t> image(100 * 100, 77);
    lumk::HOGDesriptor hog;
    const auto features = hog.computeHOG(image.data(), 100, 100, 10);
    ASSERT_EQ(features.size(), 900u);
    // With no gradient anywhere the total magnitude is 0. A plain division by it would give NaN,
    // which fails this comparison.
    for (float f : features) EXPECT_EQ(f, 0.f);
}

TEST(EstimatorsHog, RampGivesItsHandWorkedHistogram) {
    std::vector<uint8_t> image(100 * 100);
    ovrin_test::drawRamp(image.data(), 100, 0, 0, 100, 2);
    lumk::HOGDesriptor hog;
    const auto features = hog.computeHOG(image.data(), 100, 100, 10);
    ASSERT_EQ(features.size(), 900u);
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            for (int b = 1; b <= 9; ++b) {
                // All the ramp's gradients fall in bin 5. The first and last column blocks have a
                // value of their own, while the row block makes no difference.
                const float expected =
                    b != 5 ? 0.f : (i == 0 || i == 9) ? ovrin_test::kRampEdgeCell : ovrin_test::kRampInnerCell;
                ASSERT_EQ(features[hogIndex(i, j, b)], expected) << i << " " << j << " " << b;
            }
}

TEST(EstimatorsHog, CellsRunColumnByColumn) {
    // 30x20 with cell size 10: 3 column blocks of 2 cells. One bright pixel
    // at (15, 5) gives (200, 0) left and (-200, 0) right of it (bin 5), and
    // (0, 200) above (bin 9) and (0, -200) below (bin 1), all in the cell of
    // column block 1 and row block 0, the third cell column by column.
    std::vector<uint8_t> image(30 * 20, 0);
    image[5 * 30 + 15] = 200;
    lumk::HOGDesriptor hog;
    const auto features = hog.computeHOG(image.data(), 30, 20, 10);
    ASSERT_EQ(features.size(), 54u);
    std::vector<float> expected(54, 0.f);
    // The four gradients of 200 add up to 800. Bins 1 and 9 get 200 / 800 each, and bin 5 gets 400
    // / 800 from the two horizontal ones.
    expected[2 * 9 + 0] = 0.25f;
    expected[2 * 9 + 4] = 0.5f;
    expected[2 * 9 + 8] = 0.25f;
    EXPECT_EQ(features, expected);
}

// One gradient given through its four neighbours, to check that the feature code picks the same
// bin as the table at the class limits.
struct SinglePixelCase {
    int left, right, up, down;  // neighbours of the centre of a 3x3 image
    int bin;
};

// The centre's gradient is (right - left, down - up); it is the only one.
const SinglePixelCase kSinglePixels[] = {
    {0, 125, 0, 22, 5},    // (125, 22): a float compare would give bin 6
    {125, 0, 22, 0, 5},    // (-125, -22)
    {0, 125, 149, 0, 2},   // (125, -149): a float compare would give bin 3
    {0, 10, 0, 1, 5},
    {0, 0, 0, 5, 9},
    {0, 1, 0, 1, 7},
};

TEST(EstimatorsHog, SinglePixelGradientLandsInItsBin) {
    for (const SinglePixelCase& c : kSinglePixels) {
        SCOPED_TRACE(testing::Message() << "bin " << c.bin);
        // Row by row, so up is index 1, left 3, right 5 and down 7. The centre stays 0 because its
        // own value plays no part in its gradient.
        uint8_t image[9] = {0, uint8_t(c.up), 0, uint8_t(c.left), 0, uint8_t(c.right), 0, uint8_t(c.down), 0};
        lumk::HOGDesriptor hog;
        const auto features = hog.computeHOG(image, 3, 3, 3);
        std::vector<float> expected(9, 0.f);
        // The only gradient is divided by its own magnitude, so its bin holds exactly 1 whatever
        // its length. A contribution from a border pixel would break this.
        expected[size_t(c.bin - 1)] = 1.f;
        EXPECT_EQ(features, expected);
    }
}

TEST(EstimatorsHog, MagnitudeIsCappedAndPartialCellsAreLeftOut) {
    // 4x3, cell size 2: two cells in the first two rows; the third row is
    // no whole cell. (1, 1) has (255, 255): bin 7, magnitude 360 capped to
    // 255; (2, 1) has (100, 0): bin 5, magnitude 100.
    const uint8_t image[12] = {0, 0, 0, 0, 0, 0, 255, 100, 0, 255, 0, 0};
    lumk::HOGDesriptor hog;
    const auto features = hog.computeHOG(image, 4, 3, 2);
    std::vector<float> expected(18, 0.f);
    // Both cells are divided by the same sum, 255 + 100 = 355, which is taken after capping.
    // Without the cap it would be 460.
    expected[6] = 255.f / 355.f;
    expected[9 + 4] = 100.f / 355.f;
    EXPECT_EQ(features, expected);
}

TEST(EstimatorsHog, EmptyImageGivesNoFeaturesAndBuffersFollowTheSize) {
    lumk::HOGDesriptor hog;
    EXPECT_TRUE(hog.computeHOG(nullptr, 0, 0, 10).empty());
    // A larger image after a smaller one, then the smaller again.
    std::vector<uint8_t> small(3 * 3, 0), large(100 * 100);
    // Index 5 is the right neighbour of the centre, which gives the single gradient (10, 0).
    small[5] = 10;
    ovrin_test::drawRamp(large.data(), 100, 0, 0, 100, 2);
    const auto first = hog.computeHOG(small.data(), 3, 3, 3);
    EXPECT_EQ(hog.computeHOG(large.data(), 100, 100, 10)[hogIndex(1, 0, 5)], ovrin_test::kRampInnerCell);
    // The same object must give the same features again, with nothing left over from the larger
    // image in between.
    EXPECT_EQ(hog.computeHOG(small.data(), 3, 3, 3), first);
}

// ---- regressor files -------------------------------------------------------

struct FileCase {
    // Label shown by SCOPED_TRACE when a check on this file fails.
    const char* what;
    std::vector<uint8_t> bytes;
    bool loads;
};

// Builds regressor files laid out as a four-byte count, the weights as four-byte floats, then a
// float bias. The 899 file is consistent in itself, so only the comparison with the wanted count
// can refuse it. The 901 file holds 901 floats in all, so reading 901 weights would use up the
// bias as the last one.
std::vector<FileCase> fileCases() {
    using ovrin_test::regressorBytes;
    const std::vector<float> w900(900, 0.5f), w899(899, 0.5f);
    std::vector<FileCase> cases = {
        {"complete", regressorBytes(900, w900, 0.25f), true},
        {"trailing bytes", regressorBytes(900, w900, 0.25f), true},
        {"count 899", regressorBytes(899, w899, 0.25f), false},
        {"count 901", regressorBytes(901, w900, 0.25f), false},
        {"negative count", regressorBytes(-1, {}, 0.25f), false},
        {"count without weights", regressorBytes(900, {}, 0.25f), false},
        {"empty", {}, false},
        {"short count", {0x84, 0x03}, false},
    };
    // Index 1 is the "trailing bytes" entry above, so the order of the list matters here. Extra
    // data after the bias must not stop a load.
    cases[1].bytes.push_back(0x11);
    // Weights and bias one byte short, and without the bias.
    cases.push_back({"bias cut", regressorBytes(900, w900, 0.25f), false});
    cases.back().bytes.pop_back();
    cases.push_back({"no bias", regressorBytes(900, w900, 0.25f), false});
    // Drops the four bytes of the bias and leaves all 900 weights whole.
    cases.back().bytes.resize(cases.back().bytes.size() - 4);
    cases.push_back({"weights cut", regressorBytes(900, w900, 0.25f), false});
    // Keeps the count, 450 weights and half of the next one, so the data ends inside a float.
    cases.back().bytes.resize(4 + 4 * 450 + 2);
    return cases;
}

TEST(EstimatorsSvmLinear, LoadsOnlyCompleteFilesOfNineHundredWeights) {
    ovrin_test::TempDir dir("svm_files");
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("model.bin");
        ovrin_test::writeBytes(path, c.bytes);
        // Created anew for each file, so the checks below see the messages of this load alone.
        ovrin_test::LogCapture log;
        lumk::SVMLinear svm;
        EXPECT_EQ(svm.load(path.c_str(), 900), c.loads);
        EXPECT_EQ(svm.isLoaded(), c.loads);
        if (c.loads) {
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(svm.weights(), std::vector<float>(900, 0.5f));
            EXPECT_EQ(svm.bias(), 0.25f);
        } else {
            // Fatal on a mismatch, because the next lines read the first message.
            ASSERT_EQ(log.messages().size(), 1u);
            EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
            EXPECT_NE(log.messages()[0].text.find("[SVMLinear] Model file \"" + path + "\""), std::string::npos);
        }
    }
}

TEST(EstimatorsSvmLinear, MissingFileLogsItsPath) {
    ovrin_test::LogCapture log;
    lumk::SVMLinear svm;
    EXPECT_FALSE(svm.load("/nonexistent/ovrin/model.bin", 900));
    EXPECT_FALSE(svm.isLoaded());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[SVMLinear] Failed to load model from \"/nonexistent/ovrin/model.bin\""});
}

TEST(EstimatorsSvmLinear, PredictSumsInSinglePrecisionAndAddsOnlyAPositiveBias) {
    ovrin_test::TempDir dir("svm_predict");
    const std::string path = dir.file("model.bin");
    std::vector<float> weights(900, 0.f);
    // Floats near 1e8 are 8 apart, so adding 1 is lost. A sum kept in double would give 1.25
    // instead of 0.25, and another order of adding could differ too.
    weights[0] = 1e8f;
    weights[1] = 1.f;
    weights[2] = -1e8f;
    weights[3] = 0.25f;
    const std::vector<float> features(900, 1.f);
    // In float and in index order 1e8 + 1 is 1e8, so the sum is 0.25.
    const struct {
        float bias;
        // A bias of -0.5 leaves the sum at 0.25 instead of lowering it to -0.25, while 0.5 raises
        // it to 0.75.
        float expected;
    } cases[] = {{-0.5f, 0.25f}, {0.f, 0.25f}, {0.5f, 0.75f}};
    for (const auto& c : cases) {
        ovrin_test::writeBytes(path, ovrin_test::regressorBytes(900, weights, c.bias));
        lumk::SVMLinear svm;
        ASSERT_TRUE(svm.load(path.c_str(), 900));
        EXPECT_EQ(svm.predict(features), c.expected) << c.bias;
        // Ten features cannot be matched with 900 weights, and the answer to such a mismatch is
        // NaN.
        EXPECT_TRUE(std::isnan(svm.predict(std::vector<float>(10, 1.f))));
    }
}

// ---- the estimator ---------------------------------------------------------

constexpr float kYawWeight = 98.f;
constexpr float kPitchBias = 0.5f;
constexpr float kRollBias = -0.5f;  // not added
// With one non-zero weight, an angle is that weight times one ramp feature, plus the bias if it is
// positive.
const float kExpectedYaw = kYawWeight * ovrin_test::kRampInnerCell;
const float kExpectedPitch = ovrin_test::kRampEdgeCell + kPitchBias;
const float kExpectedRoll = -ovrin_test::kRampInnerCell;

// Provides an estimator loaded with three one-hot regressors, whose angles on the ramp image are
// the constants above.
class EstimatorsRotation : public testing::Test {
protected:
    void SetUp() override {
        // Yaw and roll read inner column blocks, while pitch reads column block 0, row block 7.
        // Exchanging columns and rows would move pitch to an inner cell and change its value.
        ovrin_test::writeRotationModels(m_models, {ovrin_test::oneHot(hogIndex(3, 2, 5), kYawWeight), 0.f},
                                        {ovrin_test::oneHot(hogIndex(0, 7, 5), 1.f), kPitchBias},
                                        {ovrin_test::oneHot(hogIndex(5, 5, 5), -1.f), kRollBias});
        m_estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(m_models.path().c_str()));
        ASSERT_TRUE(m_estimator && m_estimator->isReady());
    }

    void expectAngles(const kyt::Image& image, const Rect& rect) {
        // NaN equals nothing, so an output that the estimator fails to write cannot pass the
        // checks below.
        float yaw = NAN, pitch = NAN, roll = NAN;
        ASSERT_EQ(m_estimator->estimate(image, rect, &yaw, &pitch, &roll), Result::Ok);
        EXPECT_EQ(yaw, kExpectedYaw);
        EXPECT_EQ(pitch, kExpectedPitch);
        EXPECT_EQ(roll, kExpectedRoll);
    }

    // Declared before the estimator, so it is destroyed after it.
    ovrin_test::TempDir m_models{"rotation_models"};
    Ref<lumk::RotationEstimator> m_estimator;
};

// A gray image with random-looking surroundings and the ramp at (x0, y0).
kyt::Image grayWithRamp(int width, int height, int x0, int y0, int size, int slope) {
    kyt::Image image(width, height, kyt::Format::R8);
    auto* pixels = static_cast<uint8_t*>(image.getData());
    // A fixed start value gives the same surroundings on every run. The unsigned arithmetic wraps
    // at 32 bits by definition.
    uint32_t state = 12345;
    for (int i = 0; i < width * height; ++i) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        pixels[i] = uint8_t(state >> 24);
    }
    // Drawn last, over the noise, so the face area holds only the ramp.
    ovrin_test::drawRamp(pixels, width, x0, y0, size, slope);
    return image;
}

TEST_F(EstimatorsRotation, OneHotRegressorsGiveExactAngles) {
    expectAngles(grayWithRamp(100, 100, 0, 0, 100, 2), Rect(0, 0, 100, 100));
}

TEST_F(EstimatorsRotation, FaceInsideALargerImageIsReadWithTheImageStride) {
    expectAngles(grayWithRamp(300, 200, 50, 40, 100, 2), Rect(50, 40, 100, 100));
    // This face ends exactly at the right and bottom edges (200 + 100 = 300, 100 + 100 = 200),
    // which must still be accepted.
    expectAngles(grayWithRamp(300, 200, 200, 100, 100, 2), Rect(200, 100, 100, 100));
}

TEST_F(EstimatorsRotation, SmallerFaceIsEnlargedByNearestNeighbour) {
    // Doubling each column of a slope 4 ramp gives 0, 0, 4, 4, 8, 8 and so on. Neighbours two
    // columns apart still differ by 4, as in the 100 pixel ramp of slope 2, so the same angles are
    // expected. Interpolation would blur these steps.
    expectAngles(grayWithRamp(120, 90, 30, 20, 50, 4), Rect(30, 20, 50, 50));
}

TEST_F(EstimatorsRotation, ColourImageGivesTheAnglesOfItsGrayConversion) {
    const kyt::Image gray = grayWithRamp(160, 120, 20, 10, 100, 2);
    kyt::Image colour;
    // Relies on gray values surviving the way to colour and back unchanged, since the expected
    // angles are exact.
    ASSERT_TRUE(gray.convert(colour, 0, 0, 160, 120, kyt::Format::B8G8R8));
    // Starts after the conversion above, so only messages from the estimate call are compared.
    ovrin_test::LogCapture log;
    expectAngles(colour, Rect(20, 10, 100, 100));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[RotationEstimator] Image format is not Format::R8, "
                                                    "conversion will occur (performance warning)."});
}

TEST_F(EstimatorsRotation, NullOutputsAreLeftOut) {
    const kyt::Image image = grayWithRamp(100, 100, 0, 0, 100, 2);
    EXPECT_EQ(m_estimator->estimate(image, Rect(0, 0, 100, 100), nullptr, nullptr, nullptr), Result::Ok);
    float pitch = NAN;
    // Pitch must come out right even though yaw and roll are not asked for.
    EXPECT_EQ(m_estimator->estimate(image, Rect(0, 0, 100, 100), nullptr, &pitch, nullptr), Result::Ok);
    EXPECT_EQ(pitch, kExpectedPitch);
}

TEST_F(EstimatorsRotation, RectOutsideTheImageIsRefusedWithALog) {
    const kyt::Image image = grayWithRamp(100, 100, 0, 0, 100, 2);
    // The rects cover one column too many, a negative corner, empty and negative sizes, and a
    // bottom edge at 60 + 50 = 110. The INT_MAX entries would overflow if position and size were
    // added as int.
    const Rect rects[] = {Rect(1, 0, 100, 100), Rect(-1, 0, 50, 50), Rect(0, 0, 0, 10), Rect(0, 0, 10, -3),
                          Rect(INT_MAX - 5, 0, 10, 10), Rect(10, 10, INT_MAX, INT_MAX), Rect(0, 60, 50, 50)};
    for (const Rect& r : rects) {
        ovrin_test::LogCapture log;
        // A marker value, to show that a refused call leaves the output as it was.
        float yaw = 7.f;
        EXPECT_EQ(m_estimator->estimate(image, r, &yaw, nullptr, nullptr), Result::InvalidInput);
        EXPECT_EQ(yaw, 7.f);
        const std::string expected = "[RotationEstimator] Rect (" + std::to_string(r.x) + ", " + std::to_string(r.y) +
                                     ", " + std::to_string(r.width) + ", " + std::to_string(r.height) +
                                     ") does not lie inside the 100x100 image.";
        EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
    }
}

TEST_F(EstimatorsRotation, InvalidImageIsRefusedBeforeAnyConversion) {
    std::vector<uint8_t> pixels(30 * 30 * 3, 0);
    // In turn: a default image, an unknown format, a zero width and null pixels. The last two are
    // in colour, so starting a conversion would be visible through its warning.
    const kyt::Image images[] = {
        kyt::Image(),
        kyt::Image(30, 30, kyt::Format::Unknown, pixels.data(), false),
        kyt::Image(0, 30, kyt::Format::B8G8R8, pixels.data(), false),
        kyt::Image(30, 30, kyt::Format::B8G8R8, nullptr, false),
    };
    for (const kyt::Image& image : images) {
        ovrin_test::LogCapture log;
        float yaw = 7.f;
        EXPECT_EQ(m_estimator->estimate(image, Rect(0, 0, 10, 10), &yaw, nullptr, nullptr), Result::InvalidInput);
        EXPECT_EQ(yaw, 7.f);
        // Unlike a bad rect, an invalid image is refused without a message.
        EXPECT_TRUE(log.empty());
    }
}

TEST(EstimatorsRotationModels, MissingRegressorStopsAtItsAngle) {
    ovrin_test::TempDir models("rotation_partial");
    // Yaw and pitch get valid files and roll gets none, so exactly one load fails.
    ovrin_test::writeRegressor(models.file(ovrin_test::kYawFile), {ovrin_test::oneHot(hogIndex(3, 2, 5), 98.f), 0.f});
    ovrin_test::writeRegressor(models.file(ovrin_test::kPitchFile), {ovrin_test::oneHot(0, 1.f), 0.f});
    ovrin_test::LogCapture log;
    auto estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(models.path().c_str()));
    // A failed model load still gives an object; isReady is what reports it.
    ASSERT_TRUE(estimator);
    EXPECT_FALSE(estimator->isReady());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[SVMLinear] Failed to load model from \"" +
                                                    models.file(ovrin_test::kRollFile) + "\""});

    const kyt::Image image = grayWithRamp(100, 100, 0, 0, 100, 2);
    float yaw = NAN, pitch = 7.f, roll = 7.f;
    // Yaw comes first, then roll, whose model is missing; pitch is not reached.
    EXPECT_EQ(estimator->estimate(image, Rect(0, 0, 100, 100), &yaw, &pitch, &roll), Result::ModuleNotReady);
    // The angles are written one by one, so a failing call can leave earlier outputs already set.
    EXPECT_EQ(yaw, kExpectedYaw);
    EXPECT_EQ(roll, 7.f);
    EXPECT_EQ(pitch, 7.f);
    // A missing model matters only when its angle is asked for: without roll the same estimator
    // succeeds, although isReady is false.
    EXPECT_EQ(estimator->estimate(image, Rect(0, 0, 100, 100), &yaw, &pitch, nullptr), Result::Ok);
}

TEST(EstimatorsRotationModels, InvalidModelFilesLeaveTheEstimatorNotReady) {
    ovrin_test::TempDir models("rotation_invalid");
    const ovrin_test::Regressor good{ovrin_test::oneHot(0, 1.f), 0.f};
    // The roll file is complete but has 899 weights instead of 900, so it is refused for its count
    // and roll ends up as if its file were missing.
    ovrin_test::writeRotationModels(models, good, good, {std::vector<float>(899, 1.f), 0.f});
    auto estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(models.path().c_str()));
    ASSERT_TRUE(estimator);
    EXPECT_FALSE(estimator->isReady());
    const kyt::Image image = grayWithRamp(100, 100, 0, 0, 100, 2);
    float roll = 7.f;
    EXPECT_EQ(estimator->estimate(image, Rect(0, 0, 100, 100), nullptr, nullptr, &roll), Result::ModuleNotReady);
    EXPECT_EQ(roll, 7.f);
}

}  // namespace
