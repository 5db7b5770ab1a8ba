#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "engine/ObjectBlock.h"
#include "landmarks/FeatureFactory.h"
#include "sdk/landmarks/DetectorTestSupport.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"

namespace {

using namespace ovrin_test;
using lumk::IFeatureDetector;
using lumk::IFeatureSet;
using lumk::Ref;

// Detectors of one factory on threads of their own, each spreading its work
// over TBB's workers: every call gives what a lone call gives.
TEST(LandmarksVGGStress, DetectorsOnSeveralThreads) {
#ifdef __SANITIZE_THREAD__
    // Nor can the sanitizer see TBB hand a loop's work to its workers and
    // wait for them: the loops stay on the calling threads there (the
    // thread-count test covers the workers).
    tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
#endif
    TempDir dir;
    writeFaceFeaturesModel(dir, randomModel(31));
    auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    factory->setDataDirectory(dir.str().c_str());
    const kyt::Image image = grayImage(160, 120, 4);
    lumk::Detection face = detectionAt(40, 30, 60, 64);
    face.roll = 20.f;

    std::vector<lumk::FeaturePoint> expected;
    {
        auto detector = Ref<IFeatureDetector>::adopt(factory->createDetector(lumk::FT_VGG));
        auto set = Ref<IFeatureSet>::adopt(factory->createFeatureSet());
        ASSERT_EQ(detector->detect(image, face, set.get()), lumk::Result::Ok);
        expected = pointsOf(set.get());
    }
    constexpr int kThreads = 4, kRounds = 6;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto detector = Ref<IFeatureDetector>::adopt(factory->createDetector(lumk::FT_VGG));
            for (int round = 0; round < kRounds; ++round) {
                auto set = Ref<IFeatureSet>::adopt(factory->createFeatureSet());
                if (!detector || detector->detect(image, face, set.get()) != lumk::Result::Ok ||
                    pointsOf(set.get()) != expected)
                    ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
