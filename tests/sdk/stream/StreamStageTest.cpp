// The sample's stream stage over Megamind.avi, with an engine whose manager
// factory has the real cascade detector and scripted landmarks and
// descriptors (their models are not part of the tree).

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Sample.h"
#include "StreamFakes.h"
#include "detection/DetectorFactory.h"
#include "estimators/EstimatorFactory.h"

using lumk::Ref;
using namespace stream_test;

namespace {

// Comes with an installed documentation package, not with the source tree, so the test skips when
// it is absent.
const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

// Answers null for the factories other than the manager's. The manager's detector, estimators,
// landmarks and descriptors reach it through the manager factory instead.
class StageEngine final : public lumk::FactoryImpl<lumk::IOvrin> {
public:
    lumk::IDetectorFactory* createDetectorFactory(uint32_t) override { return nullptr; }
    lumk::IEstimatorFactory* createEstimatorFactory(uint32_t) override { return nullptr; }
    lumk::IFeatureFactory* createFeatureFactory(uint32_t) override { return nullptr; }
    lumk::IDescriptorFactory* createDescriptorFactory(uint32_t) override { return nullptr; }
    lumk::IManagerFactory* createManagerFactory(uint32_t) override {
        // Copies the Ref and detaches the copy: the caller receives a reference of its own to
        // release, and the engine keeps the one in managers.
        return Ref<lumk::ManagerFactory>(managers).detach();
    }
    Ref<lumk::ManagerFactory> managers;
};

TEST(StreamStage, PrintsConfirmedTracksKeysAndEnds) {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    const std::string data = std::string(source ? source : ".") + "/data";
    if (!std::ifstream(kVideo).good()) GTEST_SKIP() << kVideo << " is missing";
    if (!std::ifstream(data + "/face.xml").good()) GTEST_SKIP() << "data/face.xml is missing (scripts/setup.sh)";

    Rig rig;
    auto detectors = make<lumk::DetectorFactory>();
    detectors->setDataDirectory(data.c_str());
    auto factory = rig.factory();
    // Replaces the rig's scripted detector. The landmarks and descriptors stay scripted, which
    // makes the similarity of 1.000 below predictable.
    factory->setDetectorFactory(detectors.get());
    factory->setEstimatorFactory(make<lumk::EstimatorFactory>().get());
    // A quarter of the size: the face is large, and the stage stays quick.
    auto provider = make<RecordingProvider>();
    provider->put("StreamManager::ProcessingSettings", "scaleFactor", lumk::Value::makeFloat(0.25f));
    // A blur estimate is refused once it reaches the threshold, so at 1 an estimate below 1 passes
    // and the track can get its keys.
    provider->put("StreamManager::FilteringSettings", "blurrinessThreshold", lumk::Value::makeFloat(1.f));
    factory->setSettingsProvider(provider.get());
    auto engine = make<StageEngine>();
    engine->managers = factory;

    sample::Context context;
    context.engine = engine.get();
    ::setenv("OVRIN_SAMPLE_VIDEO", kVideo, 1);
    testing::internal::CaptureStdout();
    // Kept in a variable and checked after the capture has ended; a failure reported during it
    // would be swallowed with the stage's output.
    const bool ok = sample::runStreamStage(context);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("Stream: first 60 frames of"), std::string::npos) << out;
    EXPECT_NE(out.find("  track 1 confirmed\n"), std::string::npos) << out;
    // The frame number is left out, as it depends on when the real detector finds the face.
    EXPECT_NE(out.find("  track 1: key from frame "), std::string::npos) << out;
    // Each new key is compared with the track's others (the scripted
    // descriptors are all alike: similarity 1).
    EXPECT_NE(out.find(" accepted (landmark confidence "), std::string::npos) << out;
    // The first key has nothing to be compared with, so its line carries no similarity; the second
    // must report one.
    EXPECT_NE(out.find(", its first key, 1 of 8 kept)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", lowest similarity to its 1 other key(s) 1.000, 2 of 8 kept)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  track 1 ended at ("), std::string::npos) << out;
    EXPECT_NE(out.find("  60 frames: "), std::string::npos) << out;

    ::setenv("OVRIN_SAMPLE_VIDEO", "/nonexistent/video.avi", 1);
    testing::internal::CaptureStdout();
    // A missing video is a skip and not a failure: the stage returns true and says why.
    EXPECT_TRUE(sample::runStreamStage(context));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no video (/nonexistent/video.avi is missing), skipped."),
              std::string::npos);
    ::unsetenv("OVRIN_SAMPLE_VIDEO");
}

}  // namespace
