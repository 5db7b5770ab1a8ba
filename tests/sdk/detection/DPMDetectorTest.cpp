/*
 * Runs the whole detector on small model files written to a temporary directory and compares
 * boxes, scores, angles, result codes and log messages with values worked out by hand. Most tests
 * use a constant model, whose raw score is the same at each position, so that a 96 x 72 image
 * yields a known grid of 108 candidates and the effect of a single filter or setting can be
 * counted. The fixture's make writes and loads the model, and detect and detectWhole run a search
 * that must succeed. Later tests call the detector directly to check refused input, size limits
 * and the loading and saving of settings. A LogCapture has to exist before the call whose messages
 * are examined.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "detection/DPMDetector.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/detection/ContractChecks.h"
#include "sdk/detection/DPMFixtures.h"
#include "sdk/detection/Photos.h"
#include "support/RecordingProvider.h"
#include "sdk/estimators/ModelFiles.h"
#include "support/LogCapture.h"

using lumk::Detection;
using lumk::DPMDetector;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using lumk::SizeHint;
using ovrin_test::LogCapture;

namespace {

using ovrin_test::Box;
using ovrin_test::boxOf;

// Formats with printf rules, so that expected texts carry the same digits as logged ones. The
// pattern must hold exactly one conversion for a double; the result is cut at 255 characters.
std::string format(const char* pattern, double value) {
    char text[256];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

// The score of a raw value with the default conversion, computed in double.
double plattOf(double raw, double a = double(-20.4738f), double b = double(9.1767f)) {
    // The raw score is divided by 10 and clamped to 0..1 before the sigmoid. A raw 5 gives c =
    // 0.5, an exponent of -20.4738 x 0.5 + 9.1767 = -1.06 and a score of about 0.743; a raw 25 is
    // clamped and scores the same as 10.
    const double c = std::min(std::max(raw / 10.0, 0.0), 1.0);
    return 1.0 / (1.0 + std::exp(a * c + b));
}

// The 8-pixel grid that a constant 1x1 root gives on a level of 8-pixel
// cells: one box per cell, each one pixel narrower and lower than its cell
// (the right and bottom edges are inclusive), row by row.
std::vector<Box> cellGrid(int columns, int rows, int step, int offset, int side, int dx = 0, int dy = 0) {
    std::vector<Box> boxes;
    // Rows are the outer loop because the lists are compared in order, and candidates of equal
    // score come out in the order they are found.
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) boxes.emplace_back(dx + step * i + offset, dy + step * j + offset, side, side);
    return boxes;
}

// Gives each test its own model directory and noise picture, plus helpers that build a detector
// and check what holds for every successful search.
class DetectionDPM : public testing::Test {
protected:
    // Each call overwrites the same model file, which create reads at once. adopt takes over the
    // reference that create returns without adding another; the reference counts in the rotation
    // test rely on the same rule.
    Ref<DPMDetector> make(const std::vector<ovrin_test::FixtureModel>& models) {
        ovrin_test::writeDPMModel(m_data, models);
        return Ref<DPMDetector>::adopt(DPMDetector::create(m_data.path().c_str()));
    }

    // Searches roi and expects success. The checks on each box use the full image, not the crop,
    // because boxes must come back in image coordinates whatever roi was searched.
    std::vector<Detection> detect(DPMDetector& detector, const kyt::Image& image, const Rect& roi, int capacity = 512) {
        std::vector<Detection> detections(static_cast<size_t>(capacity));
        // The count goes in as the capacity and comes out as the number of detections written,
        // which is what the list is then cut to.
        int32_t count = capacity;
        EXPECT_EQ(detector.detect(image, roi, detections.data(), &count), Result::Ok);
        detections.resize(size_t(count));
        for (const Detection& d : detections) {
            EXPECT_TRUE(d.isValid());
            EXPECT_GE(d.rect.x, 0);
            EXPECT_GE(d.rect.y, 0);
            EXPECT_LE(d.rect.x + d.rect.width, image.getWidth());
            EXPECT_LE(d.rect.y + d.rect.height, image.getHeight());
        }
        return detections;
    }

    // The default capacity of 512 is well above the 108 candidates of a constant model, so the
    // output is not cut unless a test asks for it.
    std::vector<Detection> detectWhole(DPMDetector& detector, const cv::Mat& mat, int capacity = 512) {
        const kyt::Image image = ovrin_test::wrap(mat);
        return detect(detector, image, Rect(0, 0, mat.cols, mat.rows), capacity);
    }

    // Keeps the order of the detections, so a comparison also checks the order of output.
    static std::vector<Box> boxesOf(const std::vector<Detection>& detections) {
        std::vector<Box> boxes;
        for (const Detection& d : detections) boxes.push_back(boxOf(d.rect));
        return boxes;
    }

    ovrin_test::TempDir m_data{"dpm_detector"};
    // 96 x 72: a single level (level 5, 8-pixel cells) carries roots.
    cv::Mat m_noise = ovrin_test::noiseImage(96, 72, CV_8UC1, 77);
};

// ---- the score conversion -------------------------------------------------------

TEST_F(DetectionDPM, RawScoresAreConvertedByPlattScaling) {
    // The cases lie around two separate limits. A raw 3.0 fails the raw threshold, which must be
    // exceeded; 4.06 converts to about 0.296 and 4.08 to about 0.305, on either side of the score
    // threshold of 0.3.
    const struct {
        double raw;
        bool reported;
    } cases[] = {{3.0, false}, {4.0, false}, {4.06, false}, {4.08, true}, {5.0, true}, {10.0, true}, {25.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        auto detector = make({ovrin_test::constantModel(c.raw)});
        LogCapture log;
        // With a capacity of 1 the search stops at the first reported box, while a skipped
        // candidate does not use up the capacity.
        const auto found = detectWhole(*detector, m_noise, 1);
        // The raw threshold acts before candidates are counted, so 3.0 leaves none. From 4.0 on
        // all 12 x 9 = 108 cells are counted, even if conversion then drops each of them.
        if (c.raw <= 3.0) {
            EXPECT_TRUE(log.contains("DPM rect count 0"));
        } else {
            EXPECT_TRUE(log.contains("DPM rect count 108"));
            // The expected log text uses the detector's own float conversion, since the double
            // from plattOf could differ in the last printed digit. The comparison with plattOf
            // then ties that float to an independent calculation.
            const float p = lumk::plattScore(float(c.raw), -20.4738f, 9.1767f);
            EXPECT_NEAR(p, plattOf(c.raw), 1e-6);
            EXPECT_TRUE(log.contains(format("[DPMDetector] [0] Detection score: %f (NORM) (threshold: 0.300)", p) +
                                     (c.reported ? "." : "; Skipping.")));
        }
        ASSERT_EQ(found.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NEAR(found[0].score, plattOf(c.raw), 1e-6);
            EXPECT_EQ(boxOf(found[0].rect), Box(0, 0, 7, 7));
            // Without a rotation estimator the angles stay zero.
            EXPECT_EQ(found[0].yaw, 0.f);
        }
    }
    EXPECT_NEAR(plattOf(5.0), 0.74, 0.01);
    EXPECT_NEAR(plattOf(10.0), 0.99999, 1e-5);
    // Other parameters: a flat conversion gives one half for every score.
    EXPECT_EQ(lumk::plattScore(7.f, 0.f, 0.f), 0.5f);
    EXPECT_EQ(lumk::plattScore(-100.f, -20.f, 0.f), 0.5f);  // clamped to 0 first
}

TEST_F(DetectionDPM, EveryCandidateOfAConstantModelIsReported) {
    // Equal neighbours do not rule each other out, so each cell is a local maximum. The 8-pixel
    // boxes lie side by side without a shared pixel, so suppression removes none of them.
    auto detector = make({ovrin_test::constantModel(5.0)});
    const auto found = detectWhole(*detector, m_noise);
    EXPECT_EQ(boxesOf(found), cellGrid(12, 9, 8, 0, 7));
    for (const Detection& d : found) EXPECT_EQ(d.score, found[0].score);

    // The capacity stops the output loop: later candidates are not looked at.
    LogCapture log;
    EXPECT_EQ(boxesOf(detectWhole(*detector, m_noise, 3)), (std::vector<Box>{{0, 0, 7, 7}, {8, 0, 7, 7}, {16, 0, 7, 7}}));
    EXPECT_TRUE(log.contains(format("[DPMDetector] [2] Detection score: %f (NORM) (threshold: 0.300).", found[0].score)));
    EXPECT_EQ(log.count(format("[DPMDetector] [3] Detection score: %f (NORM) (threshold: 0.300).", found[0].score)), 0u);
}

TEST_F(DetectionDPM, ThresholdAndConversionComeFromTheSettings) {
    // A raw 3.5 passes the raw threshold but converts to about 0.118, below the default threshold
    // of 0.3.
    auto detector = make({ovrin_test::constantModel(3.5)});
    EXPECT_TRUE(detectWhole(*detector, m_noise).empty());
    // This is a copy; changes to it reach the detector only through setSettings.
    DPMDetector::Settings settings = detector->getSettings();
    // The same float function yields both threshold and score, so they are equal to the last bit.
    // The 108 detections show that a score equal to the threshold is accepted.
    settings.threshold = lumk::plattScore(3.5f, settings.plattA, settings.plattB);  // reached exactly
    ASSERT_TRUE(detector->setSettings(settings));
    EXPECT_EQ(detectWhole(*detector, m_noise).size(), 108u);
    // With both parameters zero the exponent is zero, so each score is 1 / (1 + 1) = 0.5, which
    // again just meets the threshold.
    settings.plattA = 0.f;
    settings.plattB = 0.f;
    settings.threshold = 0.5f;
    ASSERT_TRUE(detector->setSettings(settings));
    const auto found = detectWhole(*detector, m_noise, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].score, 0.5f);
}

// ---- crops, shrinking and the mapping back -------------------------------------------

TEST_F(DetectionDPM, RectOfInterestIsSearchedAndBoxesMovedBack) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    cv::Mat image = ovrin_test::noiseImage(130, 100, CV_8UC1, 5);
    // The fixture's picture is pasted into other noise at an offset that is no multiple of 8. Only
    // a grid that starts at the crop's corner, and is then moved by (17, 13), gives the expected
    // boxes.
    m_noise.copyTo(image(cv::Rect(17, 13, 96, 72)));
    const auto found = detect(*detector, ovrin_test::wrap(image), Rect(17, 13, 96, 72));
    EXPECT_EQ(boxesOf(found), cellGrid(12, 9, 8, 0, 7, 17, 13));
}

TEST_F(DetectionDPM, ShrunkSearchesAreMappedBackByTheFactor) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const cv::Mat large = ovrin_test::noiseImage(192, 144, CV_8UC1, 6);
    DPMDetector::Settings settings = detector->getSettings();
    // The longer side is 192, so the search runs at 96 / 192 = 0.5, on the same 12 x 9 cells as
    // the fixture's picture.
    settings.maxSize = 96;
    ASSERT_TRUE(detector->setSettings(settings));
    LogCapture log;
    // Both edges are mapped back, not the width. The second cell runs from 8 to 15 in the search
    // image, which becomes 8 / 0.5 + 1 = 17 and 15 / 0.5 + 1 = 31, a side of 14. The last cell
    // ends at 95 / 0.5 + 1 = 191, still inside the image.
    const auto found = detectWhole(*detector, large);
    EXPECT_TRUE(log.contains("Rescaled image with factor 0.500000. New size is 96x72."));
    // Edges 8i and 8i + 7 of the search become floor(v / 0.5 + 1.0).
    EXPECT_EQ(boxesOf(found), cellGrid(12, 9, 16, 1, 14));

    // A maximum at least the longer side leaves the crop as it is.
    settings.maxSize = 96;
    ASSERT_TRUE(detector->setSettings(settings));
    // Without this the message from the shrunk search above would still be found by the loop
    // below.
    log.clear();
    EXPECT_EQ(boxesOf(detectWhole(*detector, m_noise)), cellGrid(12, 9, 8, 0, 7));
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
    for (const std::string& text : log.texts()) EXPECT_NE(text.rfind("Rescaled image", 0), 0u) << text;
}

TEST_F(DetectionDPM, ColourInputIsSearchedInColourAndFilteredInGray) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const cv::Mat colour = ovrin_test::noiseImage(96, 72, CV_8UC3, 8);
    EXPECT_EQ(boxesOf(detectWhole(*detector, colour)), cellGrid(12, 9, 8, 0, 7));
    cv::Mat rgbx;
    // The same picture with red first and a fourth channel. A cv::Mat does not record its channel
    // order, so wrapAs has to name the format.
    cv::cvtColor(colour, rgbx, cv::COLOR_BGR2RGBA);
    EXPECT_EQ(boxesOf(detect(*detector, ovrin_test::wrapAs(rgbx, kyt::Format::R8G8B8X8), Rect(0, 0, 96, 72))),
              cellGrid(12, 9, 8, 0, 7));
}

// ---- filters ----------------------------------------------------------------------

TEST_F(DetectionDPM, SizeHintDropsSmallAndLargeBoxes) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // The boxes are 7 x 7 and both limits are inclusive, so the first hint passes them. One
    // dimension out of range is enough to drop a box: 100x0 fails on height and 6x100 on width. A
    // maximum of 0x0 sets no upper limit, as the last case shows.
    const struct {
        SizeHint hint;
        const char* warning;  // of candidate 0, or null when all pass
    } cases[] = {
        {{{7, 7}, {7, 7}}, nullptr},
        {{{8, 1}, {0, 0}}, nullptr},  // refused by setSizeHint: max below min
        {{{0, 8}, {100, 100}}, "[DPMDetector] [0] Skipping small detection. Size: 7x7; size threshold: 0x8."},
        {{{0, 0}, {100, 0}}, "[DPMDetector] [0] Skipping large detection. Size: 7x7; size threshold: 100x0."},
        {{{0, 0}, {6, 100}}, "[DPMDetector] [0] Skipping large detection. Size: 7x7; size threshold: 6x100."},
        {{{0, 0}, {0, 0}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint.maxSize.width);
        // The cases build on each other: a refused hint leaves the previous one in force, so the
        // second case still searches with 7x7 to 7x7 and finds all 108.
        const bool accepted = detector->setSizeHint(c.hint);
        // Comparing the widths is enough for these cases; the hint that is refused has a maximum
        // width of 0 below a minimum of 8.
        EXPECT_EQ(accepted, c.hint.maxSize.width >= c.hint.minSize.width);
        LogCapture log;
        const auto found = detectWhole(*detector, m_noise);
        if (c.warning) {
            EXPECT_TRUE(found.empty());
            EXPECT_TRUE(log.contains(c.warning));
            // Candidate 0 is the first one dropped.
            const auto messages = log.messages();
            // All 108 candidates log a warning here, so the first one is picked out to show that
            // filtering begins with candidate 0.
            const auto first = std::find_if(messages.begin(), messages.end(),
                                            [](const ovrin_test::LogMessage& m) { return m.level == kyt::log::Warning; });
            // This has to stop the test, because the next line dereferences the iterator.
            ASSERT_NE(first, messages.end());
            EXPECT_EQ(first->text, c.warning);
        } else {
            EXPECT_EQ(found.size(), 108u);
        }
    }
}

TEST_F(DetectionDPM, LowEntropyRegionsAreDropped) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // The constant model scores a flat picture as highly as noise, so the candidates get as far as
    // the entropy filter. A single gray value has an entropy of 0 bits, below the limit of 4.
    const cv::Mat flat(72, 96, CV_8UC1, cv::Scalar(128));
    LogCapture log;
    EXPECT_TRUE(detectWhole(*detector, flat).empty());
    EXPECT_EQ(log.count("[DPMDetector] Skipping detection due to low entropy (0.000000, threshold is 4)."), 108u);

    // Left half flat, right half noise: with a capacity of 1 the first box
    // that passes every filter is the first one in the noise.
    cv::Mat half = m_noise.clone();
    // 48 pixels are six cells. The first row therefore starts with six flat boxes, which are
    // skipped, and candidate 6 at x = 48 is the first in the noise; the search ends there, before
    // the flat boxes of the second row.
    half(cv::Rect(0, 0, 48, 72)).setTo(cv::Scalar(40));
    log.clear();
    const auto found = detectWhole(*detector, half, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(boxOf(found[0].rect), Box(48, 0, 7, 7));
    EXPECT_EQ(log.count("[DPMDetector] Skipping detection due to low entropy (0.000000, threshold is 4)."), 6u);
    // Recomputed on the same pixels and box, so that the logged digits can be compared as text.
    const float e = lumk::computeEntropy(ovrin_test::wrap(half), Rect(48, 0, 7, 7));
    EXPECT_TRUE(log.contains(format("[DPMDetector] [6] Detection entropy: %f.", e)));
}

TEST(DetectionDPMEntropy, HistogramEntropyInBits) {
    cv::Mat ramp(16, 16, CV_8UC1);
    // A newly created Mat has no gaps between its rows, so one index can run through all 256
    // pixels.
    for (int i = 0; i < 256; ++i) ramp.data[i] = uint8_t(i);
    cv::Mat halves(4, 4, CV_8UC1, cv::Scalar(10));
    halves(cv::Rect(0, 0, 2, 4)).setTo(cv::Scalar(200));
    const cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    // The entropy is the sum of -p x log2(p) over the gray values in the box. The ramp has 256
    // values with p = 1/256, which makes 8 bits; its top left 2 x 2 pixels are 0, 1, 16 and 17,
    // which makes 2 bits. A box without pixels in the image, or an image that is not gray, gives
    // 0.
    const struct {
        const char* what;
        kyt::Image image;
        Rect box;
        double entropy;
    } cases[] = {
        {"every value once", ovrin_test::wrap(ramp), Rect(0, 0, 16, 16), 8.0},
        {"two halves", ovrin_test::wrap(halves), Rect(0, 0, 4, 4), 1.0},
        {"one value", ovrin_test::wrap(halves), Rect(0, 0, 2, 4), 0.0},
        {"four values", ovrin_test::wrap(ramp), Rect(0, 0, 2, 2), 2.0},
        {"clipped to the image", ovrin_test::wrap(halves), Rect(-5, -5, 100, 100), 1.0},
        {"outside", ovrin_test::wrap(halves), Rect(10, 10, 2, 2), 0.0},
        {"not gray", ovrin_test::wrap(colour), Rect(0, 0, 4, 4), 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(lumk::computeEntropy(c.image, c.box), c.entropy, 1e-6) << c.what;
}

// Adds a second directory with regressor files, from which a real rotation estimator is created.
class DetectionDPMRotation : public DetectionDPM {
protected:
    // Without the roll file the estimator is still created, but its estimates fail with "Module is
    // not ready". The file is only ever added, so a test that needs the failure must not have
    // called this with true before.
    Ref<lumk::RotationEstimator> estimator(bool withRoll) {
        const auto hog = ovrin_test::hogIndex;
        ovrin_test::writeRegressor(m_models.file(ovrin_test::kYawFile), {ovrin_test::oneHot(hog(4, 3, 5), 500.f), 1.f});
        ovrin_test::writeRegressor(m_models.file(ovrin_test::kPitchFile), {ovrin_test::oneHot(hog(2, 6, 7), -300.f), 0.f});
        if (withRoll)
            ovrin_test::writeRegressor(m_models.file(ovrin_test::kRollFile), {ovrin_test::oneHot(hog(6, 2, 3), 200.f), 0.f});
        return Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(m_models.path().c_str()));
    }
    ovrin_test::TempDir m_models{"dpm_rotation"};
};

TEST_F(DetectionDPMRotation, EstimatorFillsTheAnglesFromTheGrayCrop) {
    auto detector = make({ovrin_test::constantModel(5.0, 3, 3)});
    auto rotation = estimator(true);
    detector->setRotationEstimator(rotation.get());
    // One reference is held by the test and one by the detector; setting null below gives the
    // detector's back.
    EXPECT_EQ(rotation->getRefCount(), 2);
    const cv::Mat colour = ovrin_test::noiseImage(110, 90, CV_8UC3, 9);
    const Rect roi(7, 11, 96, 72);
    const auto found = detect(*detector, ovrin_test::wrap(colour), roi, 8);
    ASSERT_EQ(found.size(), 8u);
    // The expected angles come from the gray version of the crop, as the detector is required to
    // use. Since this picture starts at the crop's corner, inCrop subtracts the roi's origin from
    // the boxes again.
    const cv::Mat gray = ovrin_test::toGray(colour(cv::Rect(roi.x, roi.y, roi.width, roi.height)).clone());
    bool someAngle = false;
    for (const Detection& d : found) {
        float yaw, pitch, roll;
        const Rect inCrop(d.rect.x - roi.x, d.rect.y - roi.y, d.rect.width, d.rect.height);
        ASSERT_EQ(rotation->estimate(ovrin_test::wrap(gray), inCrop, &yaw, &pitch, &roll), Result::Ok);
        // Exact equality is right here: the same estimator runs on the same gray pixels and box.
        EXPECT_EQ(d.yaw, yaw);
        EXPECT_EQ(d.pitch, pitch);
        EXPECT_EQ(d.roll, roll);
        // Without one angle other than zero, the comparisons above would also hold for a detector
        // that never filled the angles in.
        someAngle = someAngle || yaw != 0.f;
    }
    EXPECT_TRUE(someAngle);
    detector->setRotationEstimator(nullptr);
    EXPECT_EQ(rotation->getRefCount(), 1);
}

TEST_F(DetectionDPMRotation, FailedEstimatesDropTheirCandidates) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // The temporary Ref is gone at the end of this statement. The estimator lives on because the
    // detector holds a reference of its own.
    detector->setRotationEstimator(estimator(false).get());
    LogCapture log;
    // A failed estimate costs only its candidate, not the call: the helper still expects Ok, with
    // an empty list.
    EXPECT_TRUE(detectWhole(*detector, m_noise).empty());
    EXPECT_EQ(log.count("[DPMDetector] Failed to estimate rotation (Module is not ready)."), 108u);
}

// ---- threads -----------------------------------------------------------------------

TEST_F(DetectionDPM, DetectionsDoNotDependOnTheThreadCount) {
    const ovrin_test::FixtureModel model = ovrin_test::twoPartModel(3.2, 31, 2, -0.05);
    auto detector = make({model, ovrin_test::constantModel(3.1, 2, 2)});
    const cv::Mat image = ovrin_test::noiseImage(150, 120, CV_8UC3, 10);
    DPMDetector::Settings settings = detector->getSettings();
    // No converted score is below 0, so each candidate that survives the raw threshold and
    // suppression gets past this filter. That leaves more boxes to compare.
    settings.threshold = 0.f;
    settings.interval = 4;
    ASSERT_TRUE(detector->setSettings(settings));
    const auto parallel = detectWhole(*detector, image);
    std::vector<Detection> serial;
    {
        // The limit lasts as long as this object, so the block confines it to the serial run and
        // leaves the first run with TBB's usual threads.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        serial = detectWhole(*detector, image);
    }
    // Makes sure there is something to compare; two empty lists would agree as well. The equal
    // sizes checked next keep the indexing below in range.
    ASSERT_GT(parallel.size(), 5u);
    ASSERT_EQ(parallel.size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(boxOf(parallel[i].rect), boxOf(serial[i].rect));
        // Scores must agree to the last bit, so no sum may depend on how the work was divided
        // among threads.
        EXPECT_EQ(parallel[i].score, serial[i].score);
    }
    // Scores fall: the strongest candidates come first.
    for (size_t i = 1; i < parallel.size(); ++i) EXPECT_GE(parallel[i - 1].score, parallel[i].score);
}

// ---- failures ------------------------------------------------------------------------

TEST_F(DetectionDPM, ContractChecksInOrder) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const kyt::Image image = ovrin_test::wrap(m_noise);
    auto calls = ovrin_test::contractChecks("DPMDetector", image);
    const std::string outside = "[DPMDetector] Failed to crop input image (check rect of interest).";
    // These two follow the shared checks because cropping comes after them. Size, buffer and count
    // are valid, so only the position is wrong: 50 + 96 = 146 is past the width of 96, and the
    // other starts at -1.
    calls.push_back({"roi leaves the image", image, Rect(50, 0, 96, 72), true, true, 4, outside});
    calls.push_back({"roi starts left of the image", image, Rect(-1, 0, 10, 10), true, true, 4, outside});
    ovrin_test::expectRefused(*detector, calls);
}

TEST_F(DetectionDPM, SmallSearchImagesRefuseThePyramid) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // The first image is too low as it stands, 69 pixels where the fixture's 72 are enough. The
    // other two become too small by shrinking: 1000 x 300 to 100 x 30, and 200 x 140 with a factor
    // of 0.495 to 99 x 69.
    const struct {
        int width, height, maxSize;
    } cases[] = {{96, 69, 0}, {1000, 300, 100}, {200, 140, 99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DPMDetector::Settings settings = detector->getSettings();
        settings.maxSize = c.maxSize;
        ASSERT_TRUE(detector->setSettings(settings));
        const cv::Mat image = ovrin_test::noiseImage(c.width, c.height, CV_8UC1, 4);
        Detection detections[2];
        int32_t count = 2;
        LogCapture log;
        EXPECT_EQ(detector->detect(ovrin_test::wrap(image), Rect(0, 0, c.width, c.height), detections, &count),
                  Result::InternalError);
        // A failed call leaves the caller's count at the capacity it was given.
        EXPECT_EQ(count, 2);
        // Two messages are expected: the reason, which carries no detector tag, and then the
        // detector's own.
        EXPECT_TRUE(log.contains("The image is too small to create a pyramid."));
        EXPECT_TRUE(log.contains("[DPMDetector] Could not construct HOG Pyramid."));
    }
}

TEST_F(DetectionDPM, OversizedSettingsFailTheCallWithoutAllocating) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // A padding of 2000000000 doubles to 4 x 10^9, more than a 32-bit int can hold, so the size
    // check must not wrap round to a small number and let the level through.
    const struct {
        int padding, interval;
        const char* message;
    } cases[] = {
        // 2 x 10^6 padding cells a side: the level is refused before it is sized.
        {1000000, 5,
         "[DPMDetector] The HOG pyramid of a 170x170 search image with padding 1000000 would exceed the size limit "
         "of a pyramid level; set maxSize to search the image shrunk."},
        {2000000000, 5,
         "[DPMDetector] The HOG pyramid of a 170x170 search image with padding 2000000000 would exceed the size "
         "limit of a pyramid level; set maxSize to search the image shrunk."},
        // 1254 levels for 170 pixels.
        {6, 600, "The pyramid would need more than 1024 levels."},
    };
    const cv::Mat image = ovrin_test::noiseImage(170, 170, CV_8UC1, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Starts from the defaults in each case, so the huge padding of one case does not carry
        // over into the next.
        DPMDetector::Settings settings;
        settings.padding = c.padding;
        settings.interval = c.interval;
        // setSettings has no upper limit for these values. Whether they are too large depends on
        // the image, so the refusal comes from detect.
        ASSERT_TRUE(detector->setSettings(settings));
        Detection detections[2];
        int32_t count = 2;
        LogCapture log;
        EXPECT_EQ(detector->detect(ovrin_test::wrap(image), Rect(0, 0, 170, 170), detections, &count),
                  Result::InternalError);
        EXPECT_EQ(count, 2);
        EXPECT_TRUE(log.contains(c.message));
    }
}

// A 12000 x 12000 image: with part filters its finest level (4-pixel cells)
// would hold 3012 x 3012 cells, beyond what a level may hold. The call says
// so before it does any work, and a maxSize makes the same image searchable.
TEST_F(DetectionDPM, ImagesBeyondThePyramidLimitAreRefusedFirst) {
    auto detector = make({ovrin_test::twoPartModel(3.2, 31, 2, -0.05)});
    const cv::Mat huge(12000, 12000, CV_8UC1, cv::Scalar(128));
    Detection detections[2];
    // The refused call leaves this at 2, so it still serves as the capacity of the second call.
    int32_t count = 2;
    {
        LogCapture log;
        EXPECT_EQ(detector->detect(ovrin_test::wrap(huge), Rect(0, 0, huge.cols, huge.rows), detections, &count),
                  Result::InternalError);
        EXPECT_EQ(count, 2);
        // Comparing the complete list shows that the refusal is the only message: neither
        // rescaling nor a pyramid failure was logged.
        EXPECT_EQ(log.texts(), std::vector<std::string>{
                                   "[DPMDetector] The HOG pyramid of a 12000x12000 search image with padding 6 would "
                                   "exceed the size limit of a pyramid level; set maxSize to search the image shrunk."});
    }
    DPMDetector::Settings settings = detector->getSettings();
    // The factor becomes 400 / 12000 = 0.033333, and the search image 400 x 400.
    settings.maxSize = 400;
    ASSERT_TRUE(detector->setSettings(settings));
    LogCapture log;
    EXPECT_EQ(detector->detect(ovrin_test::wrap(huge), Rect(0, 0, huge.cols, huge.rows), detections, &count),
              Result::Ok);
    EXPECT_EQ(count, 0);  // a uniform image has no face
    EXPECT_TRUE(log.contains("Rescaled image with factor 0.033333. New size is 400x400."));
}

TEST_F(DetectionDPM, WithoutAModelNothingIsFound) {
    const std::string path = m_data.file(ovrin_test::kDPMModelFile);
    // The directory name alone adds 1020 characters, so that the full file path does not fit. The
    // call has to fail like a missing file and still log the whole path.
    const std::string longDirectory = m_data.path() + "/" + std::string(1020, 'd');
    const struct {
        const char* what;
        std::string directory;
        std::string text;  // empty: no file
    } cases[] = {
        {"missing", m_data.path(), ""},
        {"malformed", m_data.path(), "1\n1 0\n1 1 33\n"},
        {"path beyond the buffer", longDirectory, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away the file of the previous case; remove does not mind if there is none.
        std::filesystem::remove(path);
        if (!c.text.empty()) ovrin_test::writeText(path, c.text);
        LogCapture log;
        auto detector = Ref<DPMDetector>::adopt(DPMDetector::create(c.directory.c_str()));
        // create returns a detector even when the model could not be loaded, so callers have to
        // ask isLoaded.
        ASSERT_TRUE(detector);
        EXPECT_FALSE(detector->isLoaded());
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[DPMDetector] Failed to load model from \"" + c.directory +
                                                        "/face_dpm_baseline_frontal.txt\"."});
        // Even an image too small for a pyramid gives no detections and Ok.
        const cv::Mat tiny = ovrin_test::noiseImage(10, 10, CV_8UC1, 1);
        Detection detections[2];
        int32_t count = 2;
        EXPECT_EQ(detector->detect(ovrin_test::wrap(tiny), Rect(0, 0, 10, 10), detections, &count), Result::Ok);
        EXPECT_EQ(count, 0);
    }
    LogCapture log;
    // make writes a valid model to the path that failed before, and the same directory now loads.
    auto loaded = make({ovrin_test::constantModel(5.0)});
    EXPECT_TRUE(loaded->isLoaded());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[DPMDetector] Loaded model from \"" + path + "\"."});
    EXPECT_EQ(loaded->getType(), 0x00015444u);
}

// ---- settings ------------------------------------------------------------------------

TEST_F(DetectionDPM, SetSettingsAcceptsOnlyValidValues) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    using S = DPMDetector::Settings;
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // The braces list padding, interval, threshold, overlap, plattA, plattB and maxSize, in this
    // order. Padding and interval must be at least 1, the threshold may be 0 or 1, the overlap
    // must lie strictly between them, both Platt parameters must be finite and maxSize must not be
    // negative.
    const struct {
        const char* what;
        S settings;
        bool accepted;
    } cases[] = {
        {"defaults", S(), true},
        {"padding 0", {0, 5, 0.3f, 0.3f, -20.f, 9.f, 0}, false},
        {"interval 0", {6, 0, 0.3f, 0.3f, -20.f, 9.f, 0}, false},
        {"threshold below 0", {6, 5, -0.01f, 0.3f, -20.f, 9.f, 0}, false},
        {"threshold above 1", {6, 5, 1.01f, 0.3f, -20.f, 9.f, 0}, false},
        {"threshold NaN", {6, 5, nan, 0.3f, -20.f, 9.f, 0}, false},
        {"overlap 0", {6, 5, 0.3f, 0.f, -20.f, 9.f, 0}, false},
        {"overlap 1", {6, 5, 0.3f, 1.f, -20.f, 9.f, 0}, false},
        {"overlap NaN", {6, 5, 0.3f, nan, -20.f, 9.f, 0}, false},
        {"plattA infinite", {6, 5, 0.3f, 0.3f, -inf, 9.f, 0}, false},
        {"plattB NaN", {6, 5, 0.3f, 0.3f, -20.f, nan, 0}, false},
        {"maxSize negative", {6, 5, 0.3f, 0.3f, -20.f, 9.f, -1}, false},
        {"bounds", {1, 1, 1.f, 0.999f, 0.f, -3.f, 1}, true},
        {"threshold 0", {2, 3, 0.f, 0.01f, 5.f, 1.f, 640}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the defaults back first, so a refused case can be checked for having changed
        // nothing.
        ASSERT_TRUE(detector->setSettings(S()));
        LogCapture log;
        EXPECT_EQ(detector->setSettings(c.settings), c.accepted);
        const S& now = detector->getSettings();
        // The conditional yields a temporary, which this reference keeps alive to the end of the
        // loop body.
        const S& want = c.accepted ? c.settings : S();
        EXPECT_EQ(now.padding, want.padding);
        EXPECT_EQ(now.interval, want.interval);
        EXPECT_EQ(now.maxSize, want.maxSize);
        EXPECT_EQ(now.plattB, want.plattB);
        if (!c.accepted) {
            // Refused settings are reported by the return value alone; nothing is logged.
            EXPECT_TRUE(log.empty());
            continue;
        }
        const auto text = [](const char* pattern, double v) { return format(pattern, v); };
        // Threshold, overlap and plattA are not compared above, so their values are checked
        // through this text. The order of the messages counts as well.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "[DPMDetector] Applying new settings:",
                                   "[DPMDetector]\tinterval : " + std::to_string(want.interval),
                                   text("[DPMDetector]\toverlap  : %f", want.overlap),
                                   "[DPMDetector]\tpadding  : " + std::to_string(want.padding),
                                   text("[DPMDetector]\tthreshold: %f", want.threshold),
                                   text("[DPMDetector]\tplattA   : %f", want.plattA),
                                   text("[DPMDetector]\tplattB   : %f", want.plattB),
                                   "[DPMDetector]\tmaxSize  : " + std::to_string(want.maxSize),
                               }));
    }
}

TEST_F(DetectionDPM, SetSizeHintAcceptsOnlyOrderedSizes) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // Each dimension must satisfy 0 <= min <= max by itself: {10, 10} with {10, 9} fails on height
    // alone. A zero maximum is accepted only where the minimum is zero too.
    const struct {
        SizeHint hint;
        bool accepted;
    } cases[] = {
        {{{40, 40}, {0, 0}}, false}, {{{-1, 0}, {0, 0}}, false}, {{{0, -1}, {5, 5}}, false},
        {{{10, 10}, {10, 9}}, false}, {{{0, 0}, {0, 0}}, true},  {{{0, 0}, {100, 0}}, true},
        {{{20, 30}, {20, 30}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hint.minSize.width << "x" << c.hint.minSize.height);
        // A known hint that none of the cases uses, so it can be seen whether a refused one left
        // it in place.
        ASSERT_TRUE(detector->setSizeHint(SizeHint{{1, 2}, {3, 4}}));
        LogCapture log;
        EXPECT_EQ(detector->setSizeHint(c.hint), c.accepted);
        const SizeHint& now = detector->getSizeHint();
        const SizeHint want = c.accepted ? c.hint : SizeHint{{1, 2}, {3, 4}};
        EXPECT_EQ(now.minSize.width, want.minSize.width);
        EXPECT_EQ(now.maxSize.height, want.maxSize.height);
        if (c.accepted) {
            EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                       "[DPMDetector] Applying new size hint",
                                       "[DPMDetector]\tminSize : " + std::to_string(want.minSize.width) + "x" +
                                           std::to_string(want.minSize.height),
                                       "[DPMDetector]\tmaxSize : " + std::to_string(want.maxSize.width) + "x" +
                                           std::to_string(want.maxSize.height),
                                   }));
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST_F(DetectionDPM, LoadSettingsReadsTypedKeysWithDefaults) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    using lumk::Value;
    auto provider = ovrin_test::RecordingProvider::create();
    const char* s = "DPMDetector::Settings";
    provider->put(s, "padding", Value::makeInt(3));
    provider->put(s, "interval", Value::makeInt(7));
    provider->put(s, "threshold", Value::makeFloat(0.6f));
    provider->put(s, "overlap", Value::makeFloat(0.45f));
    provider->put(s, "plattA", Value::makeFloat(-10.f));
    provider->put(s, "plattB", Value::makeFloat(2.f));
    provider->put(s, "maxSize", Value::makeInt(320));
    provider->put("DPMDetector::SizeHint", "minSize", Value::makeInt2(10, 12));
    provider->put("DPMDetector::SizeHint", "maxSize", Value::makeInt2(200, 220));
    LogCapture log;
    ASSERT_EQ(detector->loadSettings(provider.get()), Result::Ok);
    EXPECT_TRUE(log.contains("[DPMDetector] Loading settings from \"recording.conf\"."));
    // This refers to the detector's own settings, not to a copy, so the checks after each later
    // load read the current values.
    const auto& now = detector->getSettings();
    EXPECT_EQ(now.padding, 3);
    EXPECT_EQ(now.interval, 7);
    EXPECT_EQ(now.threshold, 0.6f);
    EXPECT_EQ(now.overlap, 0.45f);
    EXPECT_EQ(now.plattA, -10.f);
    EXPECT_EQ(now.plattB, 2.f);
    EXPECT_EQ(now.maxSize, 320);
    EXPECT_EQ(detector->getSizeHint().minSize.height, 12);
    EXPECT_EQ(detector->getSizeHint().maxSize.width, 200);

    // Missing or mistyped keys take the built-in default, not the current value.
    provider->entries.erase(lumk::Key(s, "threshold"));
    // A float where an int is expected counts as missing, even though 7.0 is a whole number; the
    // interval falls back to 5.
    provider->put(s, "interval", Value::makeFloat(7.f));
    provider->put("DPMDetector::SizeHint", "maxSize", Value::makeInt(5));
    // The mistyped maxSize falls back to 0x0. The earlier minimum of 10x12 would then be above the
    // maximum and the load would be refused, so it is set to zero.
    provider->put("DPMDetector::SizeHint", "minSize", Value::makeInt2(0, 0));
    ASSERT_EQ(detector->loadSettings(provider.get()), Result::Ok);
    EXPECT_EQ(now.threshold, 0.3f);
    EXPECT_EQ(now.interval, 5);
    // Still in the provider with the right type, so it is read again and not reset.
    EXPECT_EQ(now.padding, 3);
    EXPECT_EQ(detector->getSizeHint().maxSize.width, 0);

    // Invalid values: nothing is applied.
    const struct {
        const char* section;
        const char* key;
        Value value;
        const char* message;
    } invalid[] = {
        {s, "overlap", Value::makeFloat(1.f), "[DPMDetector] Detection settings are invalid."},
        {s, "threshold", Value::makeFloat(std::nanf("")), "[DPMDetector] Detection settings are invalid."},
        {s, "padding", Value::makeInt(0), "[DPMDetector] Detection settings are invalid."},
        {"DPMDetector::SizeHint", "minSize", Value::makeInt2(40, 40), "[DPMDetector] Size hints are invalid."},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.key);
        auto bad = ovrin_test::RecordingProvider::create();
        // A valid value next to the bad one: if anything were applied before all checks had
        // passed, maxSize would change from 320 to 111. The size hint case shows that valid
        // detection settings are held back by a bad hint too.
        bad->put(s, "maxSize", Value::makeInt(111));
        bad->put(c.section, c.key, c.value);
        log.clear();
        EXPECT_EQ(detector->loadSettings(bad.get()), Result::InvalidInput);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(now.maxSize, 320);
        EXPECT_EQ(now.padding, 3);
    }
    log.clear();
    EXPECT_EQ(detector->loadSettings(nullptr), Result::InvalidInput);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[DPMDetector] Settings provider is null."});
}

TEST_F(DetectionDPM, SaveSettingsWritesNineTypedKeysInOrder) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // The values differ from the defaults, for example plattB 3.5 against 9.1767, so the values
    // loaded back at the end cannot be mistaken for them.
    ASSERT_TRUE(detector->setSettings({4, 6, 0.25f, 0.4f, -11.f, 3.5f, 640}));
    ASSERT_TRUE(detector->setSizeHint(SizeHint{{5, 6}, {70, 80}}));
    auto provider = ovrin_test::RecordingProvider::create();
    LogCapture log;
    ASSERT_EQ(detector->saveSettings(provider.get()), Result::Ok);
    EXPECT_TRUE(log.contains("[DPMDetector] Saving settings to \"recording.conf\"."));
    const char* s = "DPMDetector::Settings";
    const char* h = "DPMDetector::SizeHint";
    // The order of writing is part of the check and is not the order of the struct's fields:
    // maxSize comes before plattA.
    EXPECT_EQ(provider->written, (std::vector<lumk::Key>{{s, "padding"}, {s, "interval"}, {s, "threshold"},
                                                         {s, "overlap"}, {s, "maxSize"}, {s, "plattA"},
                                                         {s, "plattB"}, {h, "minSize"}, {h, "maxSize"}}));
    const auto value = [&](const char* section, const char* key) { return provider->getValue(section, key); };
    // The types matter because loading treats a value of another type as missing.
    EXPECT_TRUE(value(s, "padding").is(lumk::Value::Int1));
    EXPECT_EQ(value(s, "interval").asInt(), 6);
    EXPECT_TRUE(value(s, "threshold").is(lumk::Value::Float1));
    EXPECT_EQ(value(s, "overlap").asFloat(), 0.4f);
    EXPECT_EQ(value(s, "maxSize").asInt(), 640);
    EXPECT_EQ(value(s, "plattA").asFloat(), -11.f);
    EXPECT_EQ(value(s, "plattB").asFloat(), 3.5f);
    EXPECT_TRUE(value(h, "minSize").is(lumk::Value::Int2));
    // Component 1 of a size is its height, here the 80 of 70x80.
    EXPECT_EQ(value(h, "maxSize").asInt(1), 80);

    // What was saved loads back unchanged.
    auto fresh = make({ovrin_test::constantModel(5.0)});
    // A second detector does the loading, since the first one already holds these values and would
    // prove nothing.
    ASSERT_EQ(fresh->loadSettings(provider.get()), Result::Ok);
    EXPECT_EQ(fresh->getSettings().plattB, 3.5f);
    EXPECT_EQ(fresh->getSizeHint().minSize.width, 5);
    EXPECT_EQ(detector->saveSettings(nullptr), Result::InvalidInput);
}

}  // namespace
