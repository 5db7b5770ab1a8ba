// The stream manager with every real collaborator and the shipped model
// files: the default (cascade) detector, the FL landmark model, the CNN
// descriptor extractor and matcher, on frames of opencv-doc's Megamind.avi.
// The face in the first frames becomes a confirmed track whose gallery
// takes keys with real CNN descriptors.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "StreamFakes.h"
#include "descriptors/DescriptorFactory.h"
#include "detection/DetectorFactory.h"
#include "estimators/EstimatorFactory.h"
#include "landmarks/FeatureFactory.h"
#include "lumk/TypeIds.h"

using lumk::Ref;
using namespace stream_test;

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

std::string sourceDir() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    return source ? source : ".";
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

TEST(StreamRealModels, MegamindTrackIsConfirmedAndKeepsKeysWithCNNDescriptors) {
    if (!exists(kVideo)) GTEST_SKIP() << kVideo << " is missing";
    const std::string data = sourceDir() + "/data";
    if (!exists(data + "/face.xml")) GTEST_SKIP() << "data/face.xml is missing (scripts/setup.sh)";

    auto detectors = make<lumk::DetectorFactory>();
    auto estimators = make<lumk::EstimatorFactory>();
    auto features = make<lumk::FeatureFactory>();
    auto descriptors = make<lumk::DescriptorFactory>();
    auto factory = make<lumk::ManagerFactory>();
    factory->setDescriptorFactory(descriptors.get());
    factory->setDetectorFactory(detectors.get());
    factory->setEstimatorFactory(estimators.get());
    factory->setFeatureFactory(features.get());
    factory->setDataDirectory(data.c_str());
    ASSERT_TRUE(descriptors->setDefaultExtractorType(lumk::DT_CNN));
    auto manager = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)).as<lumk::StreamManager>();
    ASSERT_TRUE(manager);
    lumk::IStreamManager::ProcessingSettings processing;
    processing.scaleFactor = 0.5f;  // the face is large; the cascade searches a quarter of the pixels
    ASSERT_TRUE(manager->setProcessingSettings(processing));
    EventLog events(manager.get());

    const std::vector<cv::Mat> decoded = decodeFirstFrames(kVideo, 20);
    ASSERT_EQ(decoded.size(), 20u);
    ASSERT_TRUE(manager->start());
    for (size_t i = 0; i < decoded.size(); ++i) {
        const cv::Mat& frame = decoded[i];
        const kyt::Image image(frame.cols, frame.rows, kyt::Format::B8G8R8, frame.data, false);
        ASSERT_EQ(manager->process(image, int32_t(i)), lumk::Result::Ok);
        // Each frame worked off before the next: nothing waits at stop.
        ASSERT_TRUE(waitIdle(manager.get())) << "frame " << i;
        if (events.count(lumk::SME_KEY_ACCEPTED) >= 2) break;
    }
    ASSERT_GE(events.count(lumk::SME_TRACK_CONFIRMED), 1u);
    ASSERT_GE(events.count(lumk::SME_KEY_ACCEPTED), 1u);

    // The track with the most keys (a smaller face may be tracked too, but
    // too small to be described).
    std::vector<lumk::TrackKey> keys;
    for (Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(manager->getFirstTrack());
         track; track = Ref<lumk::IStreamManagerTrack>::adopt(manager->getNextTrack(track.get()))) {
        std::vector<lumk::TrackKey> held;
        for (int i = 0; i < lumk::IStreamManagerTrack::kKeyCount; ++i) {
            lumk::TrackKey key;
            if (track->getKey(i, key)) held.push_back(key);
        }
        if (held.size() > keys.size()) keys = held;
    }
    ASSERT_GE(keys.size(), 1u);

    auto matcher = Ref<lumk::IDescriptorMatcher>::adopt(descriptors->createMatcher(lumk::DT_CNN));
    ASSERT_TRUE(matcher);
    const float similarityThreshold = manager->getExtractionSettings().similarityThreshold;
    for (size_t k = 0; k < keys.size(); ++k) {
        const lumk::TrackKey& key = keys[k];
        SCOPED_TRACE("key of frame " + std::to_string(key.frameIndex));
        ASSERT_TRUE(key.descriptor && key.features);
        EXPECT_EQ(key.descriptor->getType(), lumk::TypeId::CNNDescriptor);
        EXPECT_EQ(key.descriptor->getModelVersion(), 40u);
        EXPECT_GT(key.features->getConfidence(), manager->getExtractionSettings().confidenceRejectThreshold);
        EXPECT_GT(key.image.getWidth(), 60);
        // A descriptor of a face: itself at distance 0, the track's other
        // keys as similar as the manager asked of them.
        const lumk::MatchOutcome self = matcher->match(key.descriptor.get(), key.descriptor.get());
        ASSERT_EQ(self.result, lumk::Result::Ok);
        EXPECT_FLOAT_EQ(self.value.distance, 0.f);
        for (size_t other = k + 1; other < keys.size(); ++other) {
            const lumk::MatchOutcome m = matcher->match(key.descriptor.get(), keys[other].descriptor.get());
            ASSERT_EQ(m.result, lumk::Result::Ok);
            EXPECT_GE(m.value.similarity, similarityThreshold) << "against frame " << keys[other].frameIndex;
        }
    }

    // Someone else, described by the same extractor from a photograph, is
    // not the cartoon character.
    const cv::Mat other = cv::imread(sourceDir() + "/tests/sdk/descriptors/fixtures/group_faces/left.png");
    ASSERT_FALSE(other.empty());
    const kyt::Image otherImage(other.cols, other.rows, kyt::Format::B8G8R8, other.data, false);
    lumk::Detection face;
    face.rect = lumk::Rect(25, 30, 105, 121);  // the default detector's box (GroupFacesTest)
    auto otherFeatures = Ref<lumk::IFeatureSet>::adopt(features->createFeatureSet());
    auto landmarks = Ref<lumk::IFeatureDetector>::adopt(features->createDetector(lumk::FT_DEFAULT));
    auto extractor = Ref<lumk::IDescriptorExtractor>::adopt(descriptors->createExtractor(lumk::DT_CNN, true));
    auto otherDescriptor = Ref<lumk::IDescriptor>::adopt(descriptors->createDescriptor(lumk::DT_CNN));
    ASSERT_TRUE(landmarks && extractor && otherFeatures && otherDescriptor);
    ASSERT_EQ(landmarks->detect(otherImage, face, otherFeatures.get()), lumk::Result::Ok);
    ASSERT_EQ(extractor->extract(otherImage, face, otherFeatures.get(), otherDescriptor.get()), lumk::Result::Ok);
    const lumk::MatchOutcome stranger = matcher->match(keys[0].descriptor.get(), otherDescriptor.get());
    ASSERT_EQ(stranger.result, lumk::Result::Ok);
    EXPECT_LT(stranger.value.similarity, 0.1f);

    manager->stop();
    EXPECT_EQ(events.count(lumk::SME_TRACK_ENDED), events.count(lumk::SME_TRACK_CONFIRMED));
    events.detach();
}

}  // namespace
