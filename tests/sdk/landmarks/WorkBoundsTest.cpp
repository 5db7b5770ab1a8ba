// Inputs that would make the landmark detectors ask for gigabytes or
// minutes: model files with huge frames or feature counts, and face boxes
// far larger than the image. The heavy cases run in a child process whose
// address space and CPU time are capped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "landmarks/FeatureFactory.h"
#include "sdk/landmarks/DetectorTestSupport.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"
#include "sdk/landmarks/LandmarkFixtures.h"
#include "support/LogCapture.h"
#include "support/ResourceLimit.h"

namespace {

using namespace ovrin_test;
using lumk::Result;

constexpr size_t kAddressRoom = size_t(1) << 30;
constexpr unsigned kCpuSeconds = 20;

// The model that spec describes, and what loading it logged.
ModelPtr loadQuietly(const ModelSpec& spec, std::vector<std::string>* logged = nullptr) {
    LogCapture log;
    ModelPtr model = loadSpec(spec);
    if (logged) *logged = log.texts();
    return model;
}

ModelSpec frameOf(int32_t width, int32_t height) {
    FixtureOptions o = singleCandidateOptions(singlePositions());
    o.baseWidth = width;
    o.baseHeight = height;
    return makeFixture(o);
}

TEST(LandmarksModelBounds, FramesBeyond512PixelsASideAreRefused) {
    EXPECT_TRUE(loadQuietly(frameOf(512, 512)));
    EXPECT_TRUE(loadQuietly(frameOf(512, 16)));
    for (const auto& size : {std::pair<int32_t, int32_t>{513, 16}, {16, 513}, {32767, 32767}}) {
        SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
        std::vector<std::string> logged;
        EXPECT_FALSE(loadQuietly(frameOf(size.first, size.second), &logged));
        EXPECT_TRUE(logged.empty());  // refused in the text part
    }
}

TEST(LandmarksModelBounds, TheFLDetectorReportsAHugeFrameAsAModelThatDidNotLoad) {
    // 17 KB on disk; a 32767 x 32767 frame would be 1 GB, and every
    // detection a cubic resize to that size.
    DetectorFixture f;
    const std::string path = writeLandmarkModel(f.dir, frameOf(32767, 32767));
    LogCapture log;
    f.createDetector(lumk::FT_FL);
    ASSERT_TRUE(f.detector);
    EXPECT_TRUE(log.contains("[FLFeatureDetector] Failed to load face landmark model from " + path + "."));
    auto set = f.set();
    EXPECT_EQ(f.detector->detect(grayImage(64, 64, 1), detectionAt(10, 10, 30, 30), set.get()),
              Result::ModuleNotInitialized);
}

TEST(LandmarksModelBounds, FeatureIndicesOfAllNodesStayWithin2To24) {
    // 18 x 18 windows: 256 LBP positions a candidate. Seven nodes of one
    // candidate and node 3 with K candidates need 256 x (7 + K) indices,
    // 2^24 exactly at K = 65529.
    const auto spec = [](int32_t candidates) {
        FixtureOptions o = singleCandidateOptions(singlePositions());
        o.baseWidth = o.baseHeight = 512;
        o.windowSide = 18;
        o.searchRects[3] = {5, 0, 5, candidates - 1};
        return makeFixture(o);
    };
    EXPECT_TRUE(loadQuietly(spec(65529)));
    TempDir dir;
    const std::string path = writeLandmarkModel(dir, spec(65530));
    LogCapture log;
    EXPECT_FALSE(ModelPtr(lumk::landmarkLoadModel(path.c_str())));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[landmarkLoadModel] Error reading file " + path});
}

// A landmark detector of either kind with a fixture model, and a 64 x 64
// image.
struct BoundedDetector : DetectorFixture {
    explicit BoundedDetector(lumk::FeatureDetectorType type) {
        if (type == lumk::FT_VGG)
            writeFaceFeaturesModel(dir, forcedModel(12, 2, kForcedCells, 1.0));
        else
            writeLandmarkModel(dir, makeRealisticFixture());
        createDetector(type);
    }
    kyt::Image image = grayImage(64, 64, 3);
};

struct HugeFace {
    const char* name;
    lumk::FeatureDetectorType type;
    std::string message;
};

const HugeFace kHugeFaces[] = {
    {"fl", lumk::FT_FL, "[FLFeatureDetector] Detection rectangle is out of range."},
    {"vgg", lumk::FT_VGG, "[FaceFeaturesClassifier] Detection is far larger than the image."},
};

void PrintTo(const HugeFace& c, std::ostream* os) { *os << c.name; }

// Runs in the capped child: 0 when a 16000 x 16000 face on the 64 x 64
// image is refused with `message` and leaves the set as it was.
int hugeFaceRefused(const HugeFace& c) {
    if (!limitResources(kAddressRoom, kCpuSeconds)) return 2;
    BoundedDetector d(c.type);
    auto set = d.set();
    if (!d.detector || !set) return 3;
    presetPoints(set.get());
    LogCapture log;
    const Result r = d.detector->detect(d.image, detectionAt(-8000, -8000, 16000, 16000), set.get());
    const bool untouched = pointsOf(set.get())[8] == lumk::FeaturePoint{8, 77};
    if (r == Result::InvalidInput && log.contains(c.message) && untouched) return 0;
    std::fprintf(stderr, "result %d, log: %s\n", int(r.code), log.empty() ? "(none)" : log.texts()[0].c_str());
    return 1;
}

class HugeFaceTest : public ::testing::TestWithParam<HugeFace> {};

TEST_P(HugeFaceTest, IsRefusedWithinBoundsSetByTheImage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(hugeFaceRefused(GetParam())), ::testing::ExitedWithCode(0), "");
}

TEST_P(HugeFaceTest, AFaceSomewhatLargerThanTheImageStillGetsItsPoints) {
    // The bound leaves room: four times the image's side for the work area.
    BoundedDetector d(GetParam().type);
    auto set = d.set();
    for (const lumk::Detection& face : {detectionAt(-20, -20, 104, 104), detectionAt(-60, -60, 120, 120)}) {
        SCOPED_TRACE(testing::Message() << face.rect.x << ", " << face.rect.width);
        EXPECT_EQ(d.detector->detect(d.image, face, set.get()), Result::Ok);
    }
}

INSTANTIATE_TEST_SUITE_P(LandmarksWorkBounds, HugeFaceTest, ::testing::ValuesIn(kHugeFaces),
                         [](const ::testing::TestParamInfo<HugeFace>& info) { return std::string(info.param.name); });

}  // namespace
