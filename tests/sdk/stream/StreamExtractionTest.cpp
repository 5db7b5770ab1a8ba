// The extraction thread: face crops from the eye corners, the gallery of
// eight keys by landmark confidence, descriptors and the similarity test
// against the track's earlier keys.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamFakes.h"
#include "support/LogCapture.h"

using lumk::Detection;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using namespace stream_test;

namespace {

using Extraction = lumk::IStreamManager::ExtractionSettings;

// A session in which every frame hits one confirmed track, so that every
// frame after the first queues one key.
struct KeySession : Session {
    explicit KeySession(float similarity = 0.f, const std::function<void(Rig&)>& prepare = {})
        : Session(plainFiltering(1), 640, 480, Processing(), prepare) {
        Extraction e;
        e.similarityThreshold = similarity;
        e.verboseLog = true;
        EXPECT_TRUE(manager->setExtractionSettings(e));
        rig.detector->setScript(std::vector<std::vector<Detection>>(64, {face}));
        feed();  // the track is made
    }
    Ref<lumk::IStreamManagerTrack> track() { return Ref<lumk::IStreamManagerTrack>::adopt(manager->getFirstTrack()); }
    Detection face = detectionAt(100, 50, 120, 120, 0.95f);
};

std::vector<float> galleryConfidences(lumk::IStreamManagerTrack* track) {
    std::vector<float> out;
    for (int i = 0; i < 8; ++i) {
        lumk::TrackKey key;
        out.push_back(track->getKey(i, key) ? key.features->getConfidence() : -1.f);
    }
    return out;
}

LandmarkAnswer withConfidence(float c) {
    LandmarkAnswer a;
    a.confidence = c;
    return a;
}

TEST(StreamExtraction, KeyIsTheFaceCropWithLandmarksAndDescriptor) {
    KeySession s;
    LandmarkAnswer eyes;
    eyes.eyes[0] = {10, 20};
    eyes.eyes[1] = {30, 20};
    eyes.eyes[2] = {70, 22};
    eyes.eyes[3] = {90, 22};
    eyes.confidence = 0.8f;
    s.rig.landmarks->setScript({eyes});
    s.rig.extractor->setScript({ExtractorAnswer{0.42f}});
    EventLog events(s.manager.get());
    // Columns numbered in the blue channel, so the crop's position shows.
    kyt::Image frame = frameOf(640, 480, 0);
    for (int y = 0; y < 480; ++y) {
        auto* row = static_cast<uint8_t*>(frame.getScanLine(y));
        for (int x = 0; x < 640; ++x) row[3 * x] = uint8_t(x);
    }
    ASSERT_EQ(s.manager->process(frame, 77), Result::Ok);
    ASSERT_TRUE(waitIdle(s.manager.get()));

    auto track = s.track();
    ASSERT_TRUE(track);
    // Crop {30, -73, 240, 320}: it starts above the frame.
    EXPECT_EQ(track->getFlags(), uint32_t(lumk::TF_CROP_TOP));
    lumk::TrackKey key;
    ASSERT_TRUE(track->getKey(0, key));
    EXPECT_EQ(key.frameIndex, 77);
    EXPECT_FLOAT_EQ(key.features->getConfidence(), 0.8f);
    EXPECT_FLOAT_EQ(static_cast<FakeDescriptor*>(key.descriptor.get())->value, 0.42f);
    // The image is the crop clipped to the frame: 240 x 247 from (30, 0).
    EXPECT_EQ(key.image.getWidth(), 240);
    EXPECT_EQ(key.image.getHeight(), 247);
    EXPECT_EQ(key.image.getFormat(), kyt::Format::B8G8R8);
    EXPECT_EQ(static_cast<const uint8_t*>(key.image.getData())[0], 30);
    // The detection relative to that image, score and angles kept.
    EXPECT_EQ(key.detection.rect, Rect(70, 50, 120, 120));
    EXPECT_FLOAT_EQ(key.detection.score, 0.95f);
    // The extractor worked on the colour frame with the full detection.
    const auto calls = s.rig.extractor->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].format, int(kyt::Format::B8G8R8));
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(calls[0].detection.rect, s.face.rect);
    EXPECT_FLOAT_EQ(calls[0].landmarkConfidence, 0.8f);
    EXPECT_EQ(s.rig.descriptors->descriptorTypes, std::vector<int>{lumk::DT_DEFAULT});
    EXPECT_EQ(events.count(lumk::SME_KEY_ACCEPTED), 1u);
    EXPECT_FALSE(track->getKey(1, key));
}

TEST(StreamExtraction, GalleryKeepsTheEightBestKeys) {
    KeySession s;
    const float confidences[] = {0.9f, 0.5f, 0.7f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.6f, 0.5f, 0.25f};
    std::vector<LandmarkAnswer> answers;
    for (float c : confidences) answers.push_back(withConfidence(c));
    s.rig.landmarks->setScript(answers);
    EventLog events(s.manager.get());
    ovrin_test::LogCapture log;
    s.feed(8);
    auto track = s.track();
    ASSERT_TRUE(track);
    EXPECT_EQ(galleryConfidences(track.get()), (std::vector<float>{0.9f, 0.5f, 0.7f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f}));
    s.feed();  // 0.6 replaces the first of the two 0.5 keys
    EXPECT_EQ(galleryConfidences(track.get()), (std::vector<float>{0.9f, 0.6f, 0.7f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f}));
    lumk::TrackKey key;
    ASSERT_TRUE(track->getKey(1, key));
    EXPECT_EQ(key.frameIndex, 9);
    EXPECT_TRUE(log.contains("[StreamManager] Key [9] is accepted to gallery."));
    EXPECT_TRUE(log.contains("[StreamManager] Extracted descriptor for key [9]."));
    s.feed();  // 0.5 is no better than the worst stored key
    EXPECT_TRUE(log.contains("[StreamManager] Key [10] is not accepted to gallery (there are better keys)."));
    s.feed();  // 0.25 is not above the reject threshold
    EXPECT_TRUE(log.contains("[StreamManager] Key [11] confidence is below threshold."));
    EXPECT_TRUE(log.contains("[StreamManager] Key [10] confidence is within threshold."));
    EXPECT_EQ(galleryConfidences(track.get()), (std::vector<float>{0.9f, 0.6f, 0.7f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f}));
    // Descriptors only for keys that got a slot; no similarity test at 0.
    EXPECT_EQ(s.rig.extractor->calls().size(), 9u);
    EXPECT_TRUE(s.rig.matcher->calls().empty());
    EXPECT_EQ(events.count(lumk::SME_KEY_ACCEPTED), 9u);
}

TEST(StreamExtraction, DissimilarKeyIsDroppedEvenWhenItResemblesOthers) {
    KeySession s(0.5f);
    // Stored: 0 and 0.2. -0.35 is similar to 0 (0.65) but not to 0.2
    // (0.45); 0.5 reaches exactly 0.5 against 0 and passes.
    s.rig.extractor->setScript({{0.f}, {0.2f}, {-0.35f}, {0.5f}});
    EventLog events(s.manager.get());
    ovrin_test::LogCapture log;
    s.feed(4);
    auto track = s.track();
    ASSERT_TRUE(track);
    lumk::TrackKey key;
    std::vector<float> stored;
    for (int i = 0; i < 8; ++i)
        if (track->getKey(i, key)) stored.push_back(static_cast<FakeDescriptor*>(key.descriptor.get())->value);
    EXPECT_EQ(stored, (std::vector<float>{0.f, 0.2f, 0.5f}));
    // Stored descriptor first, new one second; the rejected key stops at
    // the first dissimilar one.
    const std::vector<std::pair<float, float>> pairs = {
        {0.f, 0.2f}, {0.f, -0.35f}, {0.2f, -0.35f}, {0.f, 0.5f}, {0.2f, 0.5f}};
    EXPECT_EQ(s.rig.matcher->calls(), pairs);
    EXPECT_EQ(events.count(lumk::SME_KEY_ACCEPTED), 3u);
    EXPECT_EQ(log.count("[StreamManager] Key [3] is accepted to gallery."), 1u);
    bool reported = false;
    for (const std::string& t : log.texts())
        reported |= t.rfind("[StreamManager] Descriptor for key [3] is not similar", 0) == 0 &&
                    t.find("0.45") != std::string::npos && t.find("0.5") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST(StreamExtraction, ReplacedSlotIsComparedToo) {
    KeySession s(0.5f);
    // Eight keys at 0.5 fill the gallery; a ninth at 0.9 replaces slot 0 and
    // is compared against all eight, slot 0 included.
    std::vector<LandmarkAnswer> answers(8, withConfidence(0.5f));
    answers.push_back(withConfidence(0.9f));
    s.rig.landmarks->setScript(answers);
    s.feed(9);
    const auto pairs = s.rig.matcher->calls();
    ASSERT_EQ(pairs.size(), size_t(0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8));
    auto track = s.track();
    lumk::TrackKey key;
    ASSERT_TRUE(track->getKey(0, key));
    EXPECT_EQ(key.frameIndex, 9);
}

TEST(StreamExtraction, FailedMatchLetsTheKeyIn) {
    KeySession s(0.5f);
    s.rig.matcher->failWith = Result::InternalError;
    s.rig.extractor->setScript({{0.f}, {0.9f}});
    ovrin_test::LogCapture log;
    s.feed(2);
    EXPECT_TRUE(
        log.contains("[StreamManager] Failed to match descriptor for key [2]against gallery. Reason: Internal error."));
    EXPECT_EQ(s.rig.matcher->calls().size(), 1u);
    lumk::TrackKey key;
    EXPECT_TRUE(s.track()->getKey(1, key));
}

TEST(StreamExtraction, WithoutAMatcherEveryKeyIsKept) {
    KeySession s(0.5f, [](Rig& rig) { rig.descriptors->matcher.reset(); });
    s.rig.extractor->setScript({{0.f}, {0.9f}});
    s.feed(2);
    lumk::TrackKey key;
    EXPECT_TRUE(s.track()->getKey(1, key));
}

TEST(StreamExtraction, FailuresLeaveTheGalleryAlone) {
    KeySession s;
    LandmarkAnswer inside;  // eyes (15, 20) and (35, 20): crop {85, 22, 80, 107}
    LandmarkAnswer failed;
    failed.result = Result::InvalidImage;
    // Eyes left of the detection: (-115, 30) and (-85, 30), crop {-60, 8, 120, 160}.
    LandmarkAnswer leftward = inside;
    leftward.eyes[0] = {-120, 30};
    leftward.eyes[1] = {-110, 30};
    leftward.eyes[2] = {-90, 30};
    leftward.eyes[3] = {-80, 30};
    s.rig.landmarks->setScript({inside, failed, leftward, leftward});
    s.rig.extractor->setScript({{0.f}, {0.f}, {0.f, Result::InvalidImage}});
    EventLog events(s.manager.get());
    ovrin_test::LogCapture log;
    s.feed();
    auto track = s.track();
    EXPECT_EQ(track->getFlags(), 0u);
    s.feed();  // landmarks fail: nothing changes, crop flags included
    EXPECT_TRUE(log.contains("[StreamManager] Failed to detect features for key [2] (Invalid image)."));
    EXPECT_EQ(track->getFlags(), 0u);
    s.feed();  // landmarks found: crop flags follow even though extraction will fail
    EXPECT_EQ(track->getFlags(), uint32_t(lumk::TF_CROP_LEFT));
    s.feed();
    EXPECT_TRUE(log.contains("[StreamManager] Could not extract descriptor for key [4]. (Reason: Invalid image)"));
    lumk::TrackKey key;
    EXPECT_TRUE(track->getKey(0, key));
    EXPECT_TRUE(track->getKey(1, key));  // key 3 was stored
    EXPECT_FALSE(track->getKey(2, key));
    EXPECT_EQ(events.count(lumk::SME_KEY_ACCEPTED), 2u);
    EXPECT_EQ(s.rig.extractor->calls().size(), 3u);
}

TEST(StreamExtraction, NoFeatureSetEndsTheRequest) {
    class NoSets final : public LoggedFactory<lumk::IFeatureFactory> {
    public:
        lumk::FeatureDetectorType getDefaultDetectorType() override { return lumk::FT_FL; }
        bool setDefaultDetectorType(lumk::FeatureDetectorType) override { return true; }
        lumk::IFeatureSet* createFeatureSet() override { return nullptr; }
        lumk::IFeatureDetector* createDetector(lumk::FeatureDetectorType) override {
            return Ref<lumk::IFeatureDetector>(landmarks).detach();
        }
        Ref<ScriptedLandmarks> landmarks;
    };
    Rig rig;
    auto factory = rig.factory();
    auto noSets = make<NoSets>();
    noSets->landmarks = rig.landmarks;
    factory->setFeatureFactory(noSets.get());
    auto manager = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)).as<lumk::StreamManager>();
    ASSERT_TRUE(manager->setFilteringSettings(plainFiltering(1)));
    rig.detector->setScript({{detectionAt(100, 50, 120, 120)}, {detectionAt(100, 50, 120, 120)}});
    ASSERT_TRUE(manager->start());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(manager->process(frameOf(320, 240), i), Result::Ok);
        ASSERT_TRUE(waitIdle(manager.get()));
    }
    EXPECT_EQ(rig.landmarks->callCount(), 1u);
    EXPECT_TRUE(rig.extractor->calls().empty());
    manager->stop();
}

}  // namespace
