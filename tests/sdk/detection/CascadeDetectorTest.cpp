/*
 * Runs the cascade face detector on real photographs and compares its boxes with those of OpenCV's
 * own classifier, widened by the same face proportions. The later tests feed it bad regions,
 * settings and providers, and check the result code, the exact log lines and that refused input
 * leaves the earlier state alone. A rotation estimator built from tiny hand-made models then shows
 * how angles are filled in and how detections are dropped. The last tests go below the detector to
 * the pool that lends out classifiers, and check which ones it keeps under its limits on number
 * and scratch memory. Box lists are sorted before they are compared, so order has a test of its
 * own.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/objdetect.hpp>

#include "detection/CascadeDetector.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/detection/ContractChecks.h"
#include "sdk/detection/Photos.h"
#include "support/RecordingProvider.h"
#include "sdk/estimators/ModelFiles.h"
#include "support/LogCapture.h"

using lumk::CascadeDetector;
using lumk::Detection;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using lumk::SizeHint;

namespace {

using ovrin_test::Box;
using ovrin_test::boxOf;

// Adopts the reference that create returns. A file that cannot be loaded still gives a detector,
// so callers that need a working one check isLoaded, not the pointer.
Ref<CascadeDetector> makeDetector(const std::string& directory, const char* file = "haarcascade_frontalface_default.xml") {
    return Ref<CascadeDetector>::adopt(CascadeDetector::create(directory.c_str(), file));
}

// Directory and default file name together must spell ovrin_test::kFrontalFaceCascade: the
// reference boxes come from that path, and LoadedCascadeIsLogged looks for it in the log.
Ref<CascadeDetector> makeFaceDetector() { return makeDetector("/usr/share/opencv4/haarcascades"); }

// The detector's output as a sorted list of boxes.
std::vector<Box> detectBoxes(CascadeDetector& detector, const kyt::Image& image, const Rect& roi,
                             std::vector<Detection>* out = nullptr) {
    // On entry count is the capacity, on return the number of detections written. 512 leaves ample
    // room, as a smaller capacity would cut the list and make the comparison with OpenCV fail.
    std::vector<Detection> detections(512);
    int32_t count = int32_t(detections.size());
    EXPECT_EQ(detector.detect(image, roi, detections.data(), &count), Result::Ok);
    detections.resize(size_t(count));
    std::vector<Box> boxes;
    for (const Detection& d : detections) {
        // These checks hold for whatever image and settings a test uses: the detector gives no
        // graded score, just 1, and its boxes are already clipped to the image, not to the region
        // searched.
        EXPECT_TRUE(d.isValid());
        EXPECT_EQ(d.score, 1.f);
        EXPECT_GE(d.rect.x, 0);
        EXPECT_GE(d.rect.y, 0);
        EXPECT_LE(d.rect.x + d.rect.width, image.getWidth());
        EXPECT_LE(d.rect.y + d.rect.height, image.getHeight());
        boxes.push_back(boxOf(d.rect));
    }
    std::sort(boxes.begin(), boxes.end());
    // Handed out in the detector's own order, unlike the sorted boxes returned; the tests of order
    // and angles depend on that.
    if (out) *out = detections;
    return boxes;
}

// OpenCV run directly on a copy of the same gray region with the same
// parameters; each rectangle widened by the face proportions (centre plus
// -0.5502, -0.5683, +0.4803, +0.6222 widths, truncated) and clipped.
std::vector<Box> opencvBoxes(const cv::Mat& gray, const Rect& roi, const CascadeDetector::Settings& settings,
                             const SizeHint& hint) {
    // A classifier of its own for each call, so no state of the detector under test can reach the
    // expected values.
    cv::CascadeClassifier classifier(ovrin_test::kFrontalFaceCascade);
    const cv::Mat region = gray(cv::Rect(roi.x, roi.y, roi.width, roi.height)).clone();
    std::vector<cv::Rect> found;
    classifier.detectMultiScale(region, found, settings.scaleFactor, settings.minNeighbours, 0,
                                cv::Size(hint.minSize.width, hint.minSize.height),
                                cv::Size(hint.maxSize.width, hint.maxSize.height));
    std::vector<Box> boxes;
    for (const cv::Rect& r : found) {
        // The width serves for both axes, as the cascade's window is square. Adding the region's
        // corner moves the centre from region to image coordinates: a rectangle at x 10, 100 wide,
        // in a region at x 20 has its centre at 80.
        const double w = r.width, cx = roi.x + r.x + w / 2, cy = roi.y + r.y + w / 2;
        // Corners are truncated first and subtracted afterwards, which is not the same as
        // truncating the size. For a width of 100 centred at 60 the corners 4.98 and 108.03 become
        // 4 and 108, so the box is 104 wide, although 1.0305 widths are 103.05.
        const int left = std::max(0, int(cx - 0.5502 * w)), top = std::max(0, int(cy - 0.5683 * w));
        const int right = std::min(gray.cols, int(cx + 0.4803 * w)), bottom = std::min(gray.rows, int(cy + 0.6222 * w));
        // Clipping or truncation can leave nothing of a tiny rectangle; such boxes are left out
        // here, and detectBoxes expects valid ones from the detector too.
        if (right > left && bottom > top) boxes.emplace_back(left, top, right - left, bottom - top);
    }
    std::sort(boxes.begin(), boxes.end());
    return boxes;
}

// ---- the box of a classifier rectangle -------------------------------------

TEST(DetectionCascadeBox, HandWorkedBoxes) {
    // The rectangle is relative to roi, while width and height are those of the whole image, to
    // which the box is clipped.
    struct Case {
        cv::Rect r;
        Rect roi;
        int width, height;
        Rect expected;
    };
    const Case cases[] = {
        // Corners 4.98, 3.17, 108.03, 122.22.
        {{10, 10, 100, 100}, {0, 0, 640, 480}, 640, 480, {4, 3, 104, 119}},
        // The same rectangle found in a region at (20, 30).
        {{10, 10, 100, 100}, {20, 30, 300, 300}, 640, 480, {24, 33, 104, 119}},
        // Left corner -5.02 is clamped to 0, shortening the width.
        {{0, 50, 100, 100}, {0, 0, 640, 480}, 640, 480, {0, 43, 98, 119}},
        // Right and bottom corners 108.8 and 117.3 clipped to 100.
        {{50, 50, 60, 60}, {0, 0, 100, 100}, 100, 100, {46, 45, 54, 55}},
        // A 1-pixel rectangle: corners 0.5 +- ... truncate to an empty width.
        {{0, 0, 1, 1}, {0, 0, 10, 10}, 10, 10, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const Detection d = lumk::faceBoxOf(c.r, c.roi, c.width, c.height);
        EXPECT_EQ(d.rect, c.expected) << c.r;
        EXPECT_EQ(d.score, 1.f);
        EXPECT_EQ(d.yaw, 0.f);
        EXPECT_EQ(d.pitch, 0.f);
        EXPECT_EQ(d.roll, 0.f);
    }
    // An empty box is returned rather than refused, so a caller of faceBoxOf has to ask isValid
    // before using it. Here the left and right corners, -0.05 and 0.98, both truncate to 0.
    EXPECT_FALSE(lumk::faceBoxOf({0, 0, 1, 1}, {0, 0, 10, 10}, 10, 10).isValid());
}

// ---- against OpenCV on real photographs ------------------------------------

struct PhotoCase {
    const char* what;
    cv::Mat bgr;
    Rect roi;  // width 0: the whole image
};

std::vector<PhotoCase> photoCases() {
    std::vector<PhotoCase> cases = {
        {"messi5", ovrin_test::readPhoto("messi5.jpg"), Rect()},
        {"messi5, right part", ovrin_test::readPhoto("messi5.jpg"), Rect(150, 20, 330, 250)},
        {"baboon", ovrin_test::readPhoto("baboon.jpg"), Rect()},
        {"Megamind frame 30", ovrin_test::readFrame("Megamind.avi", 30), Rect()},
        {"Megamind frame 200", ovrin_test::readFrame("Megamind.avi", 200), Rect(100, 0, 400, 300)},
    };
    // The image size is known only after reading, so whole-image regions are filled in here. An
    // unreadable photograph keeps an empty region; the test stops at its check of bgr before using
    // it.
    for (PhotoCase& c : cases)
        if (c.roi.width == 0) c.roi = Rect(0, 0, c.bgr.cols, c.bgr.rows);
    return cases;
}

struct SettingsCase {
    CascadeDetector::Settings settings;
    SizeHint hint;
};

// Each row is scale factor and neighbours, then minimum and maximum size, where zeros set no
// limit. The last row has sizes that are not square: a square window has to satisfy both sides, so
// 60 is the effective minimum and 120 the effective maximum.
const SettingsCase kSettingsCases[] = {
    {{1.2f, 4}, {{0, 0}, {0, 0}}},
    {{1.1f, 2}, {{0, 0}, {0, 0}}},
    {{1.3f, 6}, {{30, 30}, {200, 200}}},
    {{1.05f, 1}, {{60, 40}, {400, 120}}},
};

// One detector goes through all photographs and settings, so a value that stuck from an earlier
// round would show up as a difference from the fresh classifier in opencvBoxes.
TEST(DetectionCascade, MatchesOpenCVOnRealPhotographs) {
    auto detector = makeFaceDetector();
    ASSERT_TRUE(detector->isLoaded());
    size_t total = 0;
    for (const PhotoCase& photo : photoCases()) {
        SCOPED_TRACE(photo.what);
        ASSERT_FALSE(photo.bgr.empty());
        const cv::Mat gray = ovrin_test::toGray(photo.bgr);
        for (const SettingsCase& s : kSettingsCases) {
            SCOPED_TRACE(testing::Message() << s.settings.scaleFactor << " " << s.settings.minNeighbours);
            ASSERT_TRUE(detector->setSettings(s.settings));
            ASSERT_TRUE(detector->setSizeHint(s.hint));
            const auto expected = opencvBoxes(gray, photo.roi, s.settings, s.hint);
            EXPECT_EQ(detectBoxes(*detector, ovrin_test::wrap(gray), photo.roi), expected);
            total += expected.size();
        }
    }
    // Two empty lists are equal as well; without this a detector and a reference that both find
    // nothing would pass.
    EXPECT_GT(total, 5u);
}

// Runs with the settings a new detector starts with. The limits are wider than the face itself
// because the box is the classifier's square grown to about 1.03 by 1.19 of its width.
TEST(DetectionCascade, FindsMessisFace) {
    auto detector = makeFaceDetector();
    const cv::Mat gray = ovrin_test::toGray(ovrin_test::readPhoto("messi5.jpg"));
    const auto boxes = detectBoxes(*detector, ovrin_test::wrap(gray), Rect(0, 0, gray.cols, gray.rows));
    // The face lies around x 190-260, y 40-130 of the 548x342 photograph.
    ASSERT_EQ(boxes.size(), 1u);
    const auto [x, y, w, h] = boxes[0];
    EXPECT_GT(x, 170);
    EXPECT_LT(x + w, 290);
    EXPECT_GT(y, 20);
    EXPECT_LT(y + h, 160);
}

TEST(DetectionCascade, ColourInputGivesTheBoxesOfItsGrayConversion) {
    auto detector = makeFaceDetector();
    const cv::Mat bgr = ovrin_test::readPhoto("messi5.jpg");
    const Rect roi(0, 0, bgr.cols, bgr.rows);
    const auto expected = detectBoxes(*detector, ovrin_test::wrap(ovrin_test::toGray(bgr)), roi);
    ASSERT_FALSE(expected.empty());
    const kyt::Image bgrImage = ovrin_test::wrap(bgr);
    // The two formats have opposite channel orders, and the second has a fourth byte per pixel.
    // Red and blue swapped in the gray conversion would change the pixels the cascade sees.
    for (kyt::Format format : {kyt::Format::B8G8R8, kyt::Format::R8G8B8X8}) {
        kyt::Image colour;
        ASSERT_TRUE(bgrImage.convert(colour, 0, 0, bgr.cols, bgr.rows, format));
        // A new capture for each format, so that the count below is one warning for one detect
        // call.
        ovrin_test::LogCapture log;
        EXPECT_EQ(detectBoxes(*detector, colour, roi), expected);
        EXPECT_EQ(log.count("[CascadeDetector] Image format is not Format::R8, conversion will occur (performance "
                            "warning)."),
                  1u);
    }
}

TEST(DetectionCascade, FacesComeInReadingOrderAndACapacityKeepsTheFirst) {
    // Messi four times, two by two: four faces, two on each row.
    const cv::Mat messi = ovrin_test::toGray(ovrin_test::readPhoto("messi5.jpg"));
    // Identical copies make the two faces of a row differ in x alone, which puts the second sort
    // key to the test as well as the first.
    cv::Mat row, grid;
    cv::hconcat(messi, messi, row);
    cv::vconcat(row, row, grid);
    auto detector = makeFaceDetector();
    const Rect roi(0, 0, grid.cols, grid.rows);
    std::vector<Detection> all;
    // Uses the settings of a new detector, which have to agree with the 1.2 and 4 passed to OpenCV
    // below.
    ASSERT_EQ(detectBoxes(*detector, ovrin_test::wrap(grid), roi, &all).size(), 4u);

    // OpenCV's own rectangles, top to bottom, then left to right.
    cv::CascadeClassifier classifier(ovrin_test::kFrontalFaceCascade);
    std::vector<cv::Rect> found;
    classifier.detectMultiScale(grid, found, 1.2, 4);
    // The y values are compared exactly, with no tolerance for rows: a face one pixel higher goes
    // first even when it lies further right.
    std::sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
    });
    ASSERT_EQ(found.size(), 4u);
    // The order is that of the classifier's rectangles, and each widened box has to be found at
    // its rectangle's place.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].rect, lumk::faceBoxOf(found[i], roi, grid.cols, grid.rows).rect);
    // The upper faces first, the left one of each row first.
    EXPECT_LT(all[1].rect.y, all[2].rect.y);
    EXPECT_LT(all[0].rect.x, all[1].rect.x);
    EXPECT_LT(all[2].rect.x, all[3].rect.x);

    // A short capacity must give a prefix of the full list: with 2, the two upper faces. The
    // buffer holds 5, so the limit comes from count and not from the vector's size.
    for (int32_t capacity = 1; capacity < 4; ++capacity) {
        std::vector<Detection> detections(5);
        int32_t count = capacity;
        ASSERT_EQ(detector->detect(ovrin_test::wrap(grid), roi, detections.data(), &count), Result::Ok);
        ASSERT_EQ(count, capacity);
        for (int32_t i = 0; i < count; ++i) EXPECT_EQ(detections[size_t(i)].rect, all[size_t(i)].rect) << capacity;
    }
}

// ---- the checks of detect ----------------------------------------------------

TEST(DetectionCascade, ContractChecksInOrder) {
    // The cascade is loaded, so a refusal cannot be put down to a missing one.
    auto detector = makeFaceDetector();
    std::vector<uint8_t> pixels(64 * 48, 0);
    const kyt::Image image(64, 48, kyt::Format::R8, pixels.data(), false);
    ovrin_test::expectRefused(*detector, ovrin_test::contractChecks("CascadeDetector", image));
}

TEST(DetectionCascade, RectOfInterestOutsideTheImageIsRefused) {
    auto detector = makeFaceDetector();
    std::vector<uint8_t> pixels(64 * 48, 0);
    const kyt::Image image(64, 48, kyt::Format::R8, pixels.data(), false);
    // Each region breaks one rule. The first two start outside, the next two end one pixel too far
    // (60 + 5 is 65 of 64, 40 + 9 is 49 of 48). With INT_MAX, a sum such as 1 + INT_MAX overflows
    // 32 bits and could wrap to a negative edge that looks as if it were inside, so the bounds
    // have to be checked without that sum.
    const Rect rois[] = {Rect(-1, 0, 10, 10),       Rect(0, -1, 10, 10),       Rect(60, 0, 5, 10),
                         Rect(0, 40, 10, 9),        Rect(1, 0, INT_MAX, 10),   Rect(0, 1, 10, INT_MAX),
                         Rect(INT_MAX, 0, 1, 1),    Rect(INT_MIN, 0, INT_MAX, 10)};
    for (const Rect& roi : rois) {
        Detection detections[4];
        int32_t count = 4;
        ovrin_test::LogCapture log;
        EXPECT_EQ(detector->detect(image, roi, detections, &count), Result::InvalidInput);
        // A refused call leaves count at the capacity passed in, so a caller must look at the
        // result before reading detections.
        EXPECT_EQ(count, 4);
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{"[CascadeDetector] Failed to crop input image (check rect of interest)."});
    }
    // The whole image is inside.
    Detection detections[4];
    int32_t count = 4;
    // Right and bottom edges equal to the image size are allowed. The image is all black, so the
    // search succeeds with count set to 0, which differs from the refusals above that leave it at
    // 4.
    EXPECT_EQ(detector->detect(image, Rect(0, 0, 64, 48), detections, &count), Result::Ok);
    EXPECT_EQ(count, 0);
}

TEST(DetectionCascade, MissingCascadeIsReportedAtCreationAndByDetect) {
    ovrin_test::TempDir dir("cascade_missing");
    ovrin_test::LogCapture log;
    auto detector = makeDetector(dir.path(), "face.xml");
    // Creation succeeds without a cascade: the failure shows in isLoaded and the log, and again as
    // a result code when detect is called.
    ASSERT_TRUE(detector);
    EXPECT_FALSE(detector->isLoaded());
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"[CascadeDetector] Failed to load cascade from \"" + dir.file("face.xml") + "\"."});
    // Drops the message from creation, so the next check sees what detect logs and nothing else.
    log.clear();
    std::vector<uint8_t> pixels(64 * 48, 0);
    const kyt::Image image(64, 48, kyt::Format::R8, pixels.data(), false);
    Detection detections[2];
    int32_t count = 2;
    EXPECT_EQ(detector->detect(image, Rect(0, 0, 64, 48), detections, &count), Result::ModuleNotInitialized);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CascadeDetector] Calling detect with empty cascade."});
    // The contract checks come first.
    count = 0;
    // Both faults are present now, a capacity of 0 and no cascade. InvalidInput instead of
    // ModuleNotInitialized shows which check runs first.
    EXPECT_EQ(detector->detect(image, Rect(0, 0, 64, 48), detections, &count), Result::InvalidInput);
}

TEST(DetectionCascade, LoadedCascadeIsLogged) {
    ovrin_test::LogCapture log;
    auto detector = makeFaceDetector();
    EXPECT_TRUE(log.contains("[CascadeDetector] Loaded cascade from \"" + ovrin_test::kFrontalFaceCascade + "\"."));
}

// ---- settings -----------------------------------------------------------------

TEST(DetectionCascade, SetSettingsAcceptsOnlyValidValues) {
    auto detector = makeFaceDetector();
    // The scale factor must be finite and above 1, as a factor of 1 would not enlarge the search
    // window from step to step. NaN needs its own case: comparisons with it are false, so a check
    // that merely refuses values up to 1 would let it through.
    const struct {
        float scaleFactor;
        int32_t minNeighbours;
        bool accepted;
    } cases[] = {{1.0f, 4, false},     {0.5f, 4, false},     {NAN, 4, false},  {INFINITY, 4, false},
                 {-INFINITY, 4, false}, {1.2f, 0, false},    {1.2f, -1, false}, {1.01f, 1, true},
                 {3.5f, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scaleFactor << " " << c.minNeighbours);
        // Puts back a known state before each case, so that a refused call can be seen to change
        // nothing. It comes before the capture because accepted settings are logged.
        ASSERT_TRUE(detector->setSettings({1.2f, 4}));
        ovrin_test::LogCapture log;
        EXPECT_EQ(detector->setSettings({c.scaleFactor, c.minNeighbours}), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(detector->getSettings().scaleFactor, c.scaleFactor);
            EXPECT_EQ(detector->getSettings().minNeighbours, c.minNeighbours);
            char scale[64];
            // %f prints six decimals, so 1.01f is expected as 1.010000. The neighbours are logged
            // before the scale factor, the reverse of their order in Settings.
            std::snprintf(scale, sizeof scale, "[CascadeDetector]\tscaleFactor   : %f", double(c.scaleFactor));
            EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CascadeDetector] Applying new settings:",
                                                             "[CascadeDetector]\tminNeighbours : " +
                                                                 std::to_string(c.minNeighbours),
                                                             scale}));
        } else {
            EXPECT_EQ(detector->getSettings().scaleFactor, 1.2f);
            EXPECT_EQ(detector->getSettings().minNeighbours, 4);
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST(DetectionCascade, SetSizeHintAcceptsOnlyOrderedSizes) {
    auto detector = makeFaceDetector();
    // The maximum may equal the minimum but must not be below it on either side, and neither may
    // be negative. Hence a minimum of 40x40 with a zero maximum is refused, even though zero sizes
    // mean no limit to OpenCV.
    const struct {
        SizeHint hint;
        bool accepted;
    } cases[] = {
        {{{0, 0}, {0, 0}}, true},      {{{10, 20}, {10, 20}}, true},   {{{10, 20}, {300, 200}}, true},
        {{{-1, 0}, {0, 0}}, false},    {{{0, -1}, {0, 0}}, false},     {{{40, 40}, {0, 0}}, false},
        {{{10, 20}, {9, 30}}, false},  {{{10, 20}, {30, 19}}, false},
    };
    for (const auto& c : cases) {
        // A valid hint with four different numbers: mixing up width and height, or minimum and
        // maximum, would show in the values read back.
        ASSERT_TRUE(detector->setSizeHint({{1, 2}, {3, 4}}));
        ovrin_test::LogCapture log;
        EXPECT_EQ(detector->setSizeHint(c.hint), c.accepted);
        const SizeHint expected = c.accepted ? c.hint : SizeHint{{1, 2}, {3, 4}};
        EXPECT_EQ(detector->getSizeHint().minSize.width, expected.minSize.width);
        EXPECT_EQ(detector->getSizeHint().maxSize.height, expected.maxSize.height);
        if (c.accepted) {
            EXPECT_EQ(log.texts(),
                      (std::vector<std::string>{
                          "[CascadeDetector] Applying new size hint",
                          "[CascadeDetector]\tminSize : " + std::to_string(c.hint.minSize.width) + "x" +
                              std::to_string(c.hint.minSize.height),
                          "[CascadeDetector]\tmaxSize : " + std::to_string(c.hint.maxSize.width) + "x" +
                              std::to_string(c.hint.maxSize.height)}));
        } else {
            EXPECT_TRUE(log.empty());
        }
    }
}

// Section names shared by the load and save tests; the size hint lies in a section apart from the
// other settings.
constexpr const char* kSettings = "CascadeDetector::Settings";
constexpr const char* kSizeHint = "CascadeDetector::SizeHint";

TEST(DetectionCascade, LoadSettingsReadsTypedKeysAndRefusesInvalidOnes) {
    using lumk::Value;
    // The last four fields are what the detector must hold after the load: new values or defaults
    // when it succeeds, the ones set before it when it is refused.
    struct Case {
        const char* what;
        std::vector<std::tuple<const char*, const char*, Value>> entries;
        Result result;
        const char* message;  // the debug line after "Loading settings"
        float scaleFactor;
        int32_t minNeighbours;
        int32_t minWidth, maxHeight;
    };
    // A missing or mistyped key takes the built-in default, not the detector's current value, and
    // numbers are not converted: the integer 3 for scaleFactor gives 1.2. Refusal is all or
    // nothing. In the last case the settings themselves would be valid defaults, yet 1.7 and 9
    // stay because the size hint is wrong, so both parts are checked before either is applied.
    const Case cases[] = {
        {"no sections: built-in defaults", {}, Result::Ok, nullptr, 1.2f, 4, 0, 0},
        {"all keys",
         {{kSettings, "minNeighbours", Value::makeInt(2)},
          {kSettings, "scaleFactor", Value::makeFloat(1.5f)},
          {kSizeHint, "minSize", Value::makeInt2(20, 30)},
          {kSizeHint, "maxSize", Value::makeInt2(200, 300)}},
         Result::Ok, nullptr, 1.5f, 2, 20, 300},
        {"mistyped keys take the defaults",
         {{kSettings, "minNeighbours", Value::makeFloat(2.f)},
          {kSettings, "scaleFactor", Value::makeInt(3)},
          {kSizeHint, "minSize", Value::makeInt(20)}},
         Result::Ok, nullptr, 1.2f, 4, 0, 0},
        {"scale factor 1", {{kSettings, "scaleFactor", Value::makeFloat(1.f)}}, Result::InvalidInput,
         "[CascadeDetector] Detection settings are invalid.", 1.7f, 9, 5, 50},
        {"scale factor NaN", {{kSettings, "scaleFactor", Value::makeFloat(NAN)}}, Result::InvalidInput,
         "[CascadeDetector] Detection settings are invalid.", 1.7f, 9, 5, 50},
        {"no neighbours", {{kSettings, "minNeighbours", Value::makeInt(0)}}, Result::InvalidInput,
         "[CascadeDetector] Detection settings are invalid.", 1.7f, 9, 5, 50},
        {"minimum without maximum", {{kSizeHint, "minSize", Value::makeInt2(40, 40)}}, Result::InvalidInput,
         "[CascadeDetector] Size hints are invalid.", 1.7f, 9, 5, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto detector = makeFaceDetector();
        // These values differ from the defaults and from those in the cases, which tells three
        // outcomes apart: loaded, reset to default and left alone.
        ASSERT_TRUE(detector->setSettings({1.7f, 9}));
        ASSERT_TRUE(detector->setSizeHint({{5, 6}, {40, 50}}));
        auto provider = ovrin_test::RecordingProvider::create();
        for (const auto& [section, parameter, value] : c.entries) provider->put(section, parameter, value);
        ovrin_test::LogCapture log;
        EXPECT_EQ(detector->loadSettings(provider.get()), c.result);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.texts()[0], "[CascadeDetector] Loading settings from \"recording.conf\".");
        // For a refused load the whole log is compared, two lines in all, so an attempt to apply
        // settings would show. For an accepted load just the first line is fixed.
        if (c.message) {
            EXPECT_EQ(log.texts(), (std::vector<std::string>{log.texts()[0], c.message}));
        }
        EXPECT_EQ(detector->getSettings().scaleFactor, c.scaleFactor);
        EXPECT_EQ(detector->getSettings().minNeighbours, c.minNeighbours);
        EXPECT_EQ(detector->getSizeHint().minSize.width, c.minWidth);
        EXPECT_EQ(detector->getSizeHint().maxSize.height, c.maxHeight);
    }
}

TEST(DetectionCascade, SaveSettingsWritesFourTypedKeysInOrder) {
    auto detector = makeFaceDetector();
    // The values differ from the defaults 1.2, 4 and zero sizes, so the fresh detector below can
    // get them from the provider alone.
    ASSERT_TRUE(detector->setSettings({1.25f, 3}));
    ASSERT_TRUE(detector->setSizeHint({{24, 25}, {240, 250}}));
    auto provider = ovrin_test::RecordingProvider::create();
    ovrin_test::LogCapture log;
    EXPECT_EQ(detector->saveSettings(provider.get()), Result::Ok);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CascadeDetector] Saving settings to \"recording.conf\"."});
    const std::vector<lumk::Key> order = {{kSettings, "minNeighbours"},
                                          {kSettings, "scaleFactor"},
                                          {kSizeHint, "minSize"},
                                          {kSizeHint, "maxSize"}};
    // Compares the sequence of writes and not just the set of keys, so a reordered or additional
    // write fails.
    EXPECT_EQ(provider->written, order);
    const auto value = [&](const lumk::Key& key) { return provider->getValue(key); };
    // Types matter as much as values: loadSettings replaces a key of the wrong type by its default
    // without an error, so a setting saved with another type would be lost on the next load.
    EXPECT_EQ(value(order[0]).type, lumk::Value::Int1);
    EXPECT_EQ(value(order[0]).asInt(), 3);
    EXPECT_EQ(value(order[1]).type, lumk::Value::Float1);
    EXPECT_EQ(value(order[1]).asFloat(), 1.25f);
    EXPECT_EQ(value(order[2]).type, lumk::Value::Int2);
    EXPECT_EQ(value(order[2]).asInt(0), 24);
    EXPECT_EQ(value(order[2]).asInt(1), 25);
    EXPECT_EQ(value(order[3]).type, lumk::Value::Int2);
    EXPECT_EQ(value(order[3]).asInt(0), 240);
    EXPECT_EQ(value(order[3]).asInt(1), 250);

    // Read back by a fresh detector.
    auto other = makeFaceDetector();
    EXPECT_EQ(other->loadSettings(provider.get()), Result::Ok);
    EXPECT_EQ(other->getSettings().scaleFactor, 1.25f);
    EXPECT_EQ(other->getSettings().minNeighbours, 3);
    EXPECT_EQ(other->getSizeHint().minSize.height, 25);
    EXPECT_EQ(other->getSizeHint().maxSize.width, 240);
}

TEST(DetectionCascade, NullProviderIsRefused) {
    auto detector = makeFaceDetector();
    // Load and save have to refuse a null provider alike, with the same result and the same single
    // line.
    for (bool save : {false, true}) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(save ? detector->saveSettings(nullptr) : detector->loadSettings(nullptr), Result::InvalidInput);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[CascadeDetector] Settings provider is null."});
    }
}

// ---- rotation estimator --------------------------------------------------------

class DetectionCascadeRotation : public testing::Test {
protected:
    // Writes three regressors with one weight each on a different HOG feature, so yaw, pitch and
    // roll depend on separate parts of the face. yawBias is a constant added to yaw, and a large
    // one pushes it out of range for any face. Without the roll file, create still returns an
    // estimator, but its estimates fail as not ready.
    Ref<lumk::RotationEstimator> estimatorWith(float yawBias, bool withRoll = true) {
        using ovrin_test::hogIndex;
        ovrin_test::writeRegressor(m_models.file(ovrin_test::kYawFile),
                                   {ovrin_test::oneHot(hogIndex(4, 3, 5), 500.f), yawBias});
        ovrin_test::writeRegressor(m_models.file(ovrin_test::kPitchFile),
                                   {ovrin_test::oneHot(hogIndex(2, 6, 7), -300.f), 0.f});
        const std::string roll = m_models.file(ovrin_test::kRollFile);
        if (withRoll) {
            ovrin_test::writeRegressor(roll, {ovrin_test::oneHot(hogIndex(6, 2, 3), 200.f), 0.f});
        } else {
            // Removing a file that does not exist is no error for std::filesystem, so this also
            // works in a directory where no roll model was written.
            std::filesystem::remove(roll);
        }
        return Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(m_models.path().c_str()));
    }

    ovrin_test::TempDir m_models{"cascade_rotation"};
    cv::Mat m_gray = ovrin_test::toGray(ovrin_test::readPhoto("messi5.jpg"));
    // Has to stay declared after m_gray: members are initialised in order of declaration, and the
    // size is read from the image.
    Rect m_roi{0, 0, m_gray.cols, m_gray.rows};
};

TEST_F(DetectionCascadeRotation, EstimatorFillsTheAnglesOfEachDetection) {
    auto detector = makeFaceDetector();
    // Taken before an estimator is set, as the reference for the check that angles in range change
    // neither the boxes nor their number.
    const auto plain = detectBoxes(*detector, ovrin_test::wrap(m_gray), m_roi);
    ASSERT_FALSE(plain.empty());

    auto estimator = estimatorWith(0.f);
    detector->setRotationEstimator(estimator.get());
    // One reference is held here and one by the detector, which therefore keeps the estimator
    // alive by itself. Setting null at the end of the test must give that one back.
    EXPECT_EQ(estimator->getRefCount(), 2);
    std::vector<Detection> detections;
    EXPECT_EQ(detectBoxes(*detector, ovrin_test::wrap(m_gray), m_roi, &detections), plain);
    bool someAngle = false;
    // The estimate is repeated on the whole image with the final, widened box. Exact equality
    // shows that the detector passes on that same box, not the classifier's rectangle or a cropped
    // image.
    for (const Detection& d : detections) {
        float yaw, pitch, roll;
        ASSERT_EQ(estimator->estimate(ovrin_test::wrap(m_gray), d.rect, &yaw, &pitch, &roll), Result::Ok);
        EXPECT_EQ(d.yaw, yaw);
        EXPECT_EQ(d.pitch, pitch);
        EXPECT_EQ(d.roll, roll);
        // Models that give zero for everything would satisfy the comparisons above without testing
        // them.
        someAngle = someAngle || yaw != 0.f || pitch != 0.f || roll != 0.f;
    }
    EXPECT_TRUE(someAngle);
    detector->setRotationEstimator(nullptr);
    EXPECT_EQ(estimator->getRefCount(), 1);
}

TEST_F(DetectionCascadeRotation, DetectionsWithAnglesOutOfRangeAreDropped) {
    auto detector = makeFaceDetector();
    // The temporary reference ends with this statement; from here on the detector's own reference
    // keeps the estimator alive.
    detector->setRotationEstimator(estimatorWith(1000.f).get());
    ovrin_test::LogCapture log;
    EXPECT_TRUE(detectBoxes(*detector, ovrin_test::wrap(m_gray), m_roi).empty());
    // A face turned too far is an ordinary outcome and is dropped silently, unlike a failed
    // estimate, which the next test expects to be logged.
    EXPECT_TRUE(log.empty());
}

TEST_F(DetectionCascadeRotation, FailedEstimatesDropTheirDetectionsWithALog) {
    auto detector = makeFaceDetector();
    // Counted before the estimator is set, since afterwards no detection is left to count.
    const size_t faces = detectBoxes(*detector, ovrin_test::wrap(m_gray), m_roi).size();
    ASSERT_GT(faces, 0u);
    detector->setRotationEstimator(estimatorWith(0.f, false).get());
    ovrin_test::LogCapture log;
    EXPECT_TRUE(detectBoxes(*detector, ovrin_test::wrap(m_gray), m_roi).empty());
    // The call to detect still succeeds: a failed estimate costs its own detection and one log
    // line, so there are as many lines as faces.
    EXPECT_EQ(log.count("[CascadeDetector] Failed to estimate rotation (Module is not ready)."), faces);
}

// ---- the pool of classifiers -------------------------------------------------

using Pool = lumk::CascadeClassifierPool;

// Leases of that many classifiers at once, each after one search of a
// uniform gray image of the given size; empty when the pool cannot load.
std::vector<Pool::Lease> leasesAfterSearches(Pool& pool, size_t count, cv::Size size, double scaleFactor = 1.2) {
    const cv::Mat image(size, CV_8UC1, cv::Scalar(128));
    std::vector<Pool::Lease> leases;
    std::vector<cv::Rect> found;
    // The leases stay in the vector while the loop runs, so each acquire has to supply another
    // classifier. A caller that ignores the returned vector hands all of them back at once at the
    // end of its statement.
    for (size_t i = 0; i < count; ++i) {
        leases.push_back(pool.acquire());
        leases.back().detectMultiScale(image, found, scaleFactor, 4, cv::Size(), cv::Size());
    }
    return leases;
}

// Fixes the window at the 24x24 of the frontal face cascade and sets no size limits, so it matches
// the searches made by leasesAfterSearches.
size_t estimateFor(cv::Size size, double scaleFactor = 1.2) {
    return Pool::scratchEstimate(size, scaleFactor, cv::Size(24, 24), cv::Size(), cv::Size());
}

TEST(DetectionCascadePool, ScratchEstimateFollowsTheSearchScales) {
    // 100x40 with a 24x24 window at factors 1, 1.2 and 1.44 (windows of 24,
    // 29 and 35 pixels; 1.728 gives 41, taller than the view), each scaled
    // view one pixel wider and taller.
    const double scale1 = 101.0 * 41.0, scale2 = (100 / 1.2 + 1) * (40 / 1.2 + 1),
                 scale3 = (100 / 1.44 + 1) * (40 / 1.44 + 1);
    // The pixels of all scales are added up before the one truncation to whole bytes; truncating
    // each scale by itself could come out lower. For 100x40 the three views have about 4141, 2895
    // and 2027 pixels, 9064 together.
    const auto bytes = [](double pixels) { return size_t(pixels * Pool::kScratchBytesPerScaledPixel); };
    EXPECT_EQ(estimateFor(cv::Size(100, 40)), bytes(scale1 + scale2 + scale3));
    // A minimum size leaves the smaller scales out, a maximum the larger.
    EXPECT_EQ(Pool::scratchEstimate(cv::Size(100, 40), 1.2, cv::Size(24, 24), cv::Size(30, 30), cv::Size()),
              bytes(scale3));
    // Of the windows of 24, 29 and 35 pixels a maximum of 28 leaves the first, just as the minimum
    // of 30 above leaves the last.
    EXPECT_EQ(Pool::scratchEstimate(cv::Size(100, 40), 1.2, cv::Size(24, 24), cv::Size(), cv::Size(28, 28)),
              bytes(scale1));
    // No scale fits, or no valid step.
    EXPECT_EQ(estimateFor(cv::Size(20, 20)), 0u);
    // With a factor of 1 the window would not grow and the scales would have no end, so the
    // estimate has to be 0 rather than a sum.
    EXPECT_EQ(estimateFor(cv::Size(100, 40), 1.0), 0u);
}

TEST(DetectionCascadePool, ALoneCallerGetsItsClassifierBack) {
    Pool pool;
    ASSERT_TRUE(pool.load(ovrin_test::kFrontalFaceCascade));
    // The lease is a temporary, so the classifier is back in the pool after this line. The address
    // is kept for comparison and is not used to reach the classifier.
    const cv::CascadeClassifier* first = &pool.acquire().classifier();
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(64, 48)}) {
        // Goes out of scope at the end of each round, which returns the classifier before the next
        // round asks for one. A lease kept longer would force the pool to supply a second.
        auto leases = leasesAfterSearches(pool, 1, size);
        EXPECT_EQ(&leases[0].classifier(), first);
    }
    // Even when its scratch alone is beyond the budget: 1280x720 in steps
    // of 1.015 has 31 million scaled pixels.
    ASSERT_GT(estimateFor(cv::Size(1280, 720), 1.015), Pool::kIdleScratchBudget);
    leasesAfterSearches(pool, 1, cv::Size(1280, 720), 1.015);
    // The budget does not apply to the last idle classifier: a strict limit would leave 0 here,
    // and a lone caller with large images would need a new classifier for each call.
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(&pool.acquire().classifier(), first);
}

TEST(DetectionCascadePool, IdleClassifiersStayWithinTheScratchBudget) {
    Pool pool;
    ASSERT_TRUE(pool.load(ovrin_test::kFrontalFaceCascade));
    // Six callers at once on 1920x1080: each classifier holds about 75 MB,
    // so three fit the budget.
    const size_t large = estimateFor(cv::Size(1920, 1080));
    // The integer division states that three fit and a fourth does not; the counts below rest on
    // it, so a change of the budget or of the estimate fails here first.
    ASSERT_EQ(Pool::kIdleScratchBudget / large, 3u);
    leasesAfterSearches(pool, 6, cv::Size(1920, 1080));
    EXPECT_EQ(pool.idleCount(), 3u);
    // Counts the idle classifiers alone, and what was noted for the discarded three has to be gone
    // from the sum.
    EXPECT_EQ(pool.idleScratch(), 3 * large);

    // Then more callers on small images than are kept: the three large
    // classifiers serve the first three and go first when handed back.
    const size_t callers = Pool::kMaxIdle + 4;
    auto leases = leasesAfterSearches(pool, callers, cv::Size(64, 48));
    // There are more callers than the pool keeps, so all idle classifiers are out on lease, the
    // three large ones among them.
    EXPECT_EQ(pool.idleCount(), 0u);
    leases.clear();
    EXPECT_EQ(pool.idleCount(), Pool::kMaxIdle);
    // The sum is that of small searches alone. One large classifier among those kept would raise
    // it, so this also shows that the large ones were discarded and the number kept was made up
    // from the others.
    EXPECT_EQ(pool.idleScratch(), Pool::kMaxIdle * estimateFor(cv::Size(64, 48)));
}

}  // namespace
