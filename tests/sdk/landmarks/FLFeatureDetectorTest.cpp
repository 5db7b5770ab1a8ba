#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/ObjectBlock.h"
#include "kyt/Image.h"
#include "kyt/Log.h"
#include "landmarks/FLFeatureDetector.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"
#include "sdk/landmarks/DetectorTestSupport.h"
#include "sdk/landmarks/LandmarkFixtures.h"
#include "support/LogCapture.h"

namespace {

using namespace ovrin_test;
using lumk::Detection;
using lumk::FeaturePoint;
using lumk::IFeatureDetector;
using lumk::IFeatureSet;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;

struct Fixture : DetectorFixture {
    explicit Fixture(const ModelSpec* spec) {
        if (spec) writeLandmarkModel(dir, *spec);
        createDetector(lumk::FT_DEFAULT);
    }
};

TEST(LandmarksFLDetector, ChecksItsArgumentsInOrder) {
    const ModelSpec spec = scoredSingleCandidateSpec(0);
    Fixture withModel(&spec);
    Fixture withoutModel(nullptr);
    ASSERT_TRUE(withModel.detector && withoutModel.detector);
    EXPECT_EQ(withModel.detector->getType(), 0x00017066u);

    const int32_t big = std::numeric_limits<int32_t>::max();
    auto set = withModel.set();
    ArgumentRefusals arguments;
    const kyt::Image& image = arguments.image;
    std::vector<RefusalCase> cases = arguments.cases("FLFeatureDetector", set.get());
    cases.insert(cases.end(), {
        {"no model after the argument checks", false, &image, detectionAt(10, 10, 8, 8), set.get(),
         Result::ModuleNotInitialized, "[FLFeatureDetector] Calling detect with empty face landmark model."},
        {"right of the image", true, &image, detectionAt(64, 10, 8, 8), set.get(), Result::InvalidInput,
         "[FLFeatureDetector] Detection does not meet the image."},
        {"above the image", true, &image, detectionAt(10, -8, 8, 8), set.get(), Result::InvalidInput,
         "[FLFeatureDetector] Detection does not meet the image."},
        {"right edge beyond 32 bits", true, &image, detectionAt(big - 5, 10, 10, 8), set.get(), Result::InvalidInput,
         "[FLFeatureDetector] Detection rectangle is out of range."},
        {"frame beyond 32-bit sizes", true, &image, detectionAt(0, 0, 1 << 30, 1 << 30), set.get(),
         Result::InvalidInput, "[FLFeatureDetector] Detection rectangle is out of range."},
    });
    expectRefusals(cases, withModel.detector.get(), withoutModel.detector.get(), set.get());
}

TEST(LandmarksFLDetector, EngineScoreBecomesTheConfidence) {
    struct Case {
        int32_t score;
        uint16_t stored;
    };
    for (const Case c : {Case{95, 13107}, Case{105, 21845}, Case{115, 32768}, Case{125, 43690}, Case{135, 52428},
                         Case{-1000, 0}, Case{1000, 65535}}) {
        SCOPED_TRACE(c.score);
        const ModelSpec spec = scoredSingleCandidateSpec(c.score);
        Fixture f(&spec);
        auto set = f.set();
        ASSERT_EQ(f.detector->detect(grayImage(64, 64, 2), detectionAt(10, 20, 8, 8), set.get()), Result::Ok);
        EXPECT_EQ(storedConfidence(set.get()), c.stored);
    }
}

TEST(LandmarksFLDetector, PointsRoundHalvesToEvenAndMapTheEightLandmarks) {
    const ModelSpec spec = scoredSingleCandidateSpec(115);
    Fixture f(&spec);
    auto set = f.set();
    ovrin_test::LogCapture log;
    ASSERT_EQ(f.detector->detect(grayImage(64, 64, 3), detectionAt(10, 20, 8, 8), set.get()), Result::Ok);
    EXPECT_TRUE(log.empty());  // a gray image: no conversion warning
    // Landmarks at 9.5 + x / 2, 19.5 + y / 2 of the frame positions; halves go to the even neighbour.
    const std::vector<FeaturePoint> expected = {
        {0, 2},  // outer left eye corner, node 5 at 10.5, 22
        {2, 2},  // node 1 at 12.5, 22
        {4, 2},  // node 2 at 14.5, 22
        {6, 2},  // node 6 at 16.5, 22
        {4, 4},  // face centre at 13.5, 23.5
        {4, 4},  // nose, node 7 at 13.5, 24.5
        {4, 4},  // face centre again
        {2, 6},  // node 3 at 12, 25.5
        {5, 6},  // node 4 at 15, 25.5
    };
    EXPECT_EQ(pointsOf(set.get()), expected);
    EXPECT_EQ(set->getFeature(4), set->getFeature(6));
    EXPECT_EQ(set->getConfidence(), 32768 * 1.5259022e-05f);
}

TEST(LandmarksFLDetector, PointsLeftOfOrAboveTheRectangleAreZero) {
    ModelSpec spec = scoredSingleCandidateSpec(115);
    spec.marginX = spec.marginY = 100;
    Fixture f(&spec);
    auto set = f.set();
    // A box at the image corner, grown to twice its size: frame box -8.5 .. 23.5, two pixels per frame pixel.
    ASSERT_EQ(f.detector->detect(grayImage(64, 64, 4), detectionAt(0, 0, 16, 16), set.get()), Result::Ok);
    EXPECT_EQ(set->getFeature(0), (FeaturePoint{0, 2}));    // node 5 at -4.5, 1.5
    EXPECT_EQ(set->getFeature(3), (FeaturePoint{20, 2}));   // node 6 at 19.5, 1.5
    EXPECT_EQ(set->getFeature(8), (FeaturePoint{14, 16}));  // node 4 at 13.5, 15.5
}

TEST(LandmarksFLDetector, ColourImagesAreConvertedWithAWarning) {
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    cv::Mat gray, bgrx;
    cv::cvtColor(photo, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(photo, bgrx, cv::COLOR_BGR2BGRA);
    const ModelSpec spec = makeRealisticFixture();
    Fixture f(&spec);
    const Detection face = detectionAt(223, 89, 42, 47);

    auto reference = f.set();
    const kyt::Image grayImage(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
    ASSERT_EQ(f.detector->detect(grayImage, face, reference.get()), Result::Ok);

    const char* warning = "[FLFeatureDetector] Image format is not Format::R8, conversion will occur (performance warning).";
    struct Case {
        kyt::Format format;
        const cv::Mat* pixels;
    };
    for (const Case c : {Case{kyt::Format::B8G8R8, &photo}, Case{kyt::Format::R8G8B8, &photo},
                         Case{kyt::Format::B8G8R8X8, &bgrx}, Case{kyt::Format::R8G8B8X8, &bgrx}}) {
        SCOPED_TRACE(c.format.code());
        auto set = f.set();
        ovrin_test::LogCapture log;
        const kyt::Image colour(c.pixels->cols, c.pixels->rows, c.format, c.pixels->data, false);
        ASSERT_EQ(f.detector->detect(colour, face, set.get()), Result::Ok);
        ASSERT_EQ(f.detector->detect(colour, face, set.get()), Result::Ok);
        ASSERT_EQ(log.texts(), (std::vector<std::string>{warning, warning}));
        EXPECT_EQ(log.messages()[0].level, kyt::log::Warning);
        // Every colour format is weighted as B, G, R, like OpenCV's BGR to gray.
        EXPECT_EQ(pointsOf(set.get()), pointsOf(reference.get()));
        EXPECT_EQ(storedConfidence(set.get()), storedConfidence(reference.get()));
    }
}

TEST(LandmarksFLDetector, EngineFailureZeroesTheConfidenceAndKeepsThePoints) {
    const ModelSpec good = scoredSingleCandidateSpec(125);
    ModelSpec nanScores = good;
    for (int code = 0; code < 256; ++code) unaryWeight(nanScores, 0, 0, code) = std::numeric_limits<double>::quiet_NaN();
    ModelSpec noFrame = good;
    noFrame.marginX = noFrame.marginY = -150;

    Fixture ok(&good);
    auto set = ok.set();
    const kyt::Image image = grayImage(64, 64, 6);
    ASSERT_EQ(ok.detector->detect(image, detectionAt(10, 20, 8, 8), set.get()), Result::Ok);
    const std::vector<FeaturePoint> before = pointsOf(set.get());
    ASSERT_EQ(storedConfidence(set.get()), 43690);

    for (const ModelSpec* spec : {&nanScores, &noFrame}) {
        Fixture failing(spec);
        ovrin_test::LogCapture log;
        EXPECT_EQ(failing.detector->detect(image, detectionAt(12, 22, 8, 8), set.get()), Result::InternalError);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(pointsOf(set.get()), before);
        EXPECT_EQ(set->getConfidence(), 0.f);
        lumk::FeatureSet::fromInterface(set.get())->setConfidence(0.5f);
    }
}

TEST(LandmarksFLDetector, ReportsWhereTheModelWasLookedFor) {
    ovrin_test::LogCapture log;
    Fixture missing(nullptr);
    EXPECT_TRUE(missing.detector);
    EXPECT_TRUE(log.contains("[FeatureFactory] Creating detector of type [FT_FL]."));
    EXPECT_TRUE(log.contains("[FLFeatureDetector] Failed to load face landmark model from " + missing.dir.str() +
                             "/flandmark_model.dat."));

    const ModelSpec spec = scoredSingleCandidateSpec(0);
    log.clear();
    Fixture present(&spec);
    EXPECT_TRUE(log.contains("[FLFeatureDetector] Loaded face landmark model from " + present.dir.str() +
                             "/flandmark_model.dat."));
}

TEST(LandmarksFLDetector, ModelPathsLongerThan127CharactersCountAsMissing) {
    TempDir root;
    const std::string file = "/flandmark_model.dat";
    for (size_t total : {size_t(127), size_t(128)}) {
        SCOPED_TRACE(total);
        const size_t nameLength = total - file.size() - root.str().size() - 1;
        const std::filesystem::path dir = root.fsPath() / std::string(nameLength, char('a' + total % 26));
        std::filesystem::create_directory(dir);
        writeFile(dir.string() + file, writeModel(scoredSingleCandidateSpec(0)));
        ASSERT_EQ((dir.string() + file).size(), total);

        ovrin_test::LogCapture log;
        Ref<IFeatureDetector> detector = Ref<IFeatureDetector>::adopt(lumk::createFLFeatureDetector(dir.c_str()));
        ASSERT_TRUE(detector);
        auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        auto set = Ref<IFeatureSet>::adopt(factory->createFeatureSet());
        const Result r = detector->detect(grayImage(64, 64, 7), detectionAt(10, 20, 8, 8), set.get());
        if (total == 127) {
            EXPECT_EQ(r, Result::Ok);
        } else {
            EXPECT_EQ(r, Result::ModuleNotInitialized);
            EXPECT_TRUE(log.contains("[FLFeatureDetector] Failed to load face landmark model from " + dir.string() + file + "."));
        }
    }
}

}  // namespace
