/*
 * Tests the VGG landmark detector as the feature factory creates it: without a model, with refused
 * arguments, with a turned face and with each tested pixel format. Fixture puts a model file, or
 * none, into its directory and then creates the detector. The tests pass an image, a detection and
 * a feature set to detect, then compare the returned result, the points and confidence in the set,
 * and the captured log. Models with forced cells give points known in advance, while the random
 * model is compared with its own result on a gray image.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/VGGFeatureDetector.h"
#include "sdk/landmarks/DetectorTestSupport.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"
#include "support/LogCapture.h"

namespace {

using namespace ovrin_test;
using lumk::Detection;
using lumk::FeaturePoint;
using lumk::IFeatureDetector;
using lumk::IFeatureSet;
using lumk::Ref;
using lumk::Result;

// A null spec leaves the directory without a model file, which gives a detector that exists but
// has no model.
struct Fixture : DetectorFixture {
    explicit Fixture(const FFModelSpec* spec) {
        // The file has to be there before createDetector, because the model is loaded while the
        // detector is created.
        if (spec) writeFaceFeaturesModel(dir, *spec);
        createDetector(lumk::FT_VGG);
    }
    lumk::FaceFeaturesClassifier* classifier() const {
        // The cast is unchecked and holds only because the constructor asked for FT_VGG. The
        // pointer comes without a reference of its own: the count stays 1 in the ownership test.
        return static_cast<lumk::VGGFeatureDetector*>(detector.get())->classifier();
    }
};

FFModelSpec scoredForcedModel() {
    FFModelSpec spec = forcedModel(12, 2, kForcedCells, 1.0);
    spec.features[0].stumps.values[1] = 2.0;  // score 10, confidence 0.5
    return spec;
}

TEST(LandmarksVGGDetector, IsCreatedWithoutItsModelAndSaysSoAtEveryCall) {
    // Capturing starts before the fixture is built, since the creation and load messages are
    // logged in its constructor.
    LogCapture log;
    Fixture f(nullptr);
    ASSERT_TRUE(f.detector);
    EXPECT_EQ(f.detector->getType(), 0x00007066u);
    EXPECT_TRUE(log.contains("[FeatureFactory] Creating detector of type [FT_VGG]."));
    EXPECT_EQ(log.count("[FaceFeaturesModel] Failed to load model from \"" + f.dir.str() + "/keypoints2.pdat\""), 1u);
    EXPECT_EQ(f.classifier()->getModel(), nullptr);

    auto set = f.set();
    // Known values go in first, so that the checks after the loop can tell an untouched set: point
    // 8 is (8, 77) and the stored confidence 16384.
    presetPoints(set.get());
    const kyt::Image image = grayImage(64, 64, 3);
    for (int call = 0; call < 2; ++call) {
        log.clear();
        EXPECT_EQ(f.detector->detect(image, detectionAt(10, 10, 30, 30), set.get()), Result::ModuleNotInitialized);
        // The whole log of a call must be this one message, so a call neither tries to load the
        // file again nor goes quiet the second time.
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[FaceFeaturesClassifier] Calling extractFeatures without model!"});
    }
    EXPECT_EQ(pointsOf(set.get())[8], (FeaturePoint{8, 77}));
    EXPECT_EQ(storedConfidence(set.get()), 16384);
}

TEST(LandmarksVGGDetector, HoldsItsClassifierAndModelAlone) {
    const FFModelSpec spec = scoredForcedModel();
    Fixture f(&spec);
    ASSERT_TRUE(f.classifier()->getModel());
    EXPECT_EQ(f.classifier()->getRefCount(), 1);
    EXPECT_EQ(f.classifier()->getModel()->getRefCount(), 1);
    // The factory's default can be VGG, too.
    EXPECT_TRUE(f.factory->setDefaultDetectorType(lumk::FT_VGG));
    auto byDefault = Ref<IFeatureDetector>::adopt(f.factory->createDetector(lumk::FT_DEFAULT));
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->getType(), 0x00007066u);
}

TEST(LandmarksVGGDetector, ChecksItsArgumentsInOrder) {
    const FFModelSpec spec = scoredForcedModel();
    Fixture withModel(&spec);
    Fixture withoutModel(nullptr);
    // NaN compares false with every number, so a check that only asks whether the roll is below or
    // above a limit would let it through.
    Detection nanRoll = detectionAt(10, 10, 30, 30);
    nanRoll.roll = std::numeric_limits<float>::quiet_NaN();
    Detection wideRoll = detectionAt(10, 10, 30, 30);
    wideRoll.roll = 181.f;
    auto set = withModel.set();
    ArgumentRefusals arguments;
    // The cases keep pointers to this image, so arguments has to live until expectRefusals has
    // run.
    const kyt::Image& image = arguments.image;
    std::vector<RefusalCase> cases = arguments.cases("VGGFeatureDetector", set.get());
    // The message prefixes show the order: the detector checks the roll first, then the classifier
    // reports a missing model, or a box that misses the image or is too large.
    cases.insert(cases.end(), {
        {"NaN roll", true, &image, nanRoll, set.get(), Result::InvalidInput, "[VGGFeatureDetector] Detection is invalid."},
        {"roll past 180", true, &image, wideRoll, set.get(), Result::InvalidInput,
         "[VGGFeatureDetector] Detection is invalid."},
        {"no model after the argument checks", false, &image, detectionAt(10, 10, 30, 30), set.get(),
         Result::ModuleNotInitialized, "[FaceFeaturesClassifier] Calling extractFeatures without model!"},
        {"right of the image", true, &image, detectionAt(64, 10, 30, 30), set.get(), Result::InvalidInput,
         "[FaceFeaturesClassifier] Detection does not meet the image."},
        {"far too large", true, &image, detectionAt(0, 0, 1 << 30, 30), set.get(), Result::InvalidInput,
         "[FaceFeaturesClassifier] Detection rectangle is out of range."},
    });
    expectRefusals(cases, withModel.detector.get(), withoutModel.detector.get(), set.get());
}

TEST(LandmarksVGGDetector, PlacesThePointsOfTheFaceByItsRollOnly) {
    const FFModelSpec spec = scoredForcedModel();
    Fixture f(&spec);
    auto set = f.set();
    const kyt::Image image = grayImage(100, 90, 5);
    Detection face = detectionAt(30, 20, 40, 40);
    ASSERT_EQ(f.detector->detect(image, face, set.get()), Result::Ok);
    std::vector<FeaturePoint> upright;
    // Points are relative to the face box, not the image. The 40 x 40 box at (30, 20) therefore
    // has its centre at (20, 20) in these coordinates.
    for (const auto& cell : kForcedCells) upright.push_back(forcedPoint(cell[0], cell[1]));
    EXPECT_EQ(pointsOf(set.get()), upright);
    EXPECT_EQ(storedConfidence(set.get()), 32768);

    // Yaw and pitch play no part.
    face.yaw = 40.f;
    face.pitch = -25.f;
    ASSERT_EQ(f.detector->detect(image, face, set.get()), Result::Ok);
    EXPECT_EQ(pointsOf(set.get()), upright);

    // A roll of -90 degrees turns the layout the other way about the face
    // centre (20, 20): (x, y) -> (40 - x, y), held at 0.
    face.roll = -90.f;
    ASSERT_EQ(f.detector->detect(image, face, set.get()), Result::Ok);
    // The new x is 40 minus the upright y, and the new y is the upright x. An upright (12, 30)
    // would move to (10, 12), while (25, 45) would give x = -5, held at 0, and so (0, 25).
    for (size_t k = 0; k < 9; ++k)
        EXPECT_EQ(pointsOf(set.get())[k], (FeaturePoint{int16_t(std::max(0, 40 - upright[k].y)), upright[k].x})) << k;
}

TEST(LandmarksVGGDetector, EveryFormatReachesTheClassifierAsItsPixels) {
    // Odd widths, so that a padded row step would show. Gray content in
    // every channel: colour formats must give what the gray image gives.
    const FFModelSpec spec = randomModel(23);
    Fixture f(&spec);
    auto set = f.set();
    const kyt::Image gray = grayImage(101, 77, 9);
    // The view shares the image's pixels and is only read, which is why the const_cast does no
    // harm. No row step is given, so OpenCV takes rows of exactly 101 bytes.
    const cv::Mat grayView(77, 101, CV_8UC1, const_cast<void*>(gray.getData()));
    Detection face = detectionAt(21, 13, 47, 52);
    face.roll = 15.f;

    LogCapture log;
    ASSERT_EQ(f.detector->detect(gray, face, set.get()), Result::Ok);
    // The random model has no points known in advance, so the gray result serves as the reference
    // for the calls below.
    const std::vector<FeaturePoint> expected = pointsOf(set.get());
    const uint16_t confidence = storedConfidence(set.get());
    const std::string warning =
        "[FaceFeaturesClassifier] Image format is not Format::R8, conversion will occur (performance warning).";
    EXPECT_EQ(log.count(warning), 0u);

    // The classifier over an OpenCV view of the same pixels agrees.
    auto direct = f.set();
    // The header borrows the pixels of grayView and copies nothing. Calling the classifier
    // directly skips the detector's own handling of the image, so equal points show that the
    // detector passes on the same pixels, box and roll.
    IplImage header = cvIplImage(grayView);
    ASSERT_EQ(f.classifier()->extractFeatures(lumk::FeatureSet::fromInterface(direct.get()), &header, face.rect,
                                              face.roll),
              Result::Ok);
    EXPECT_EQ(pointsOf(direct.get()), expected);

    // Each format is paired with the OpenCV code that writes its channel order. The X8 formats use
    // the codes with alpha, because they too have four bytes a pixel.
    const std::pair<kyt::Format, int> formats[] = {{kyt::Format::B8G8R8, cv::COLOR_GRAY2BGR},
                                                   {kyt::Format::R8G8B8, cv::COLOR_GRAY2RGB},
                                                   {kyt::Format::B8G8R8X8, cv::COLOR_GRAY2BGRA},
                                                   {kyt::Format::R8G8B8X8, cv::COLOR_GRAY2RGBA}};
    for (const auto& [format, code] : formats) {
        SCOPED_TRACE(int(format));
        kyt::Image colour(101, 77, format);
        cv::Mat view(77, 101, CV_8UC(format.getBytePerPixel()), colour.getData());
        cv::cvtColor(grayView, view, code);
        // cvtColor allocates a new buffer when size or type of its output do not fit. The colour
        // image would then stay unfilled, so the test checks that the view still points at its
        // pixels.
        ASSERT_EQ(view.data, colour.getData());
        log.clear();
        ASSERT_EQ(f.detector->detect(colour, face, set.get()), Result::Ok);
        // The log was cleared just before, so this asks for exactly one conversion warning per
        // call.
        EXPECT_EQ(log.count(warning), 1u);
        EXPECT_EQ(pointsOf(set.get()), expected);
        EXPECT_EQ(storedConfidence(set.get()), confidence);
    }
}

}  // namespace
