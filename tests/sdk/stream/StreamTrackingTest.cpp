// The detection thread driven by scripted detections: confidence, scaling,
// grid, smoothing, confirmation, ageing, filters, queueing, the host's view
// of the tracks and the observers' events.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamFakes.h"
#include "support/LogCapture.h"

using lumk::Detection;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using lumk::StreamManagerInspector;
using namespace stream_test;

namespace {

using Filtering = lumk::IStreamManager::FilteringSettings;
using Processing = lumk::IStreamManager::ProcessingSettings;
using Extraction = lumk::IStreamManager::ExtractionSettings;
using Frames = std::vector<std::vector<Detection>>;

// One inner list per frame, so repeat({}, 5) is five frames in which nothing is detected. The
// count must not be negative, as the cast would make it huge.
Frames repeat(const std::vector<Detection>& detections, int times) { return Frames(size_t(times), detections); }

// Takes the first script by value, so the caller's own is left alone and the joined one can be
// returned.
Frames concat(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Keeps the lines that begin with the manager's tag; rfind with position 0 tests the start of the
// text only. Lines from other parts of the library would otherwise upset comparisons of the whole
// list.
std::vector<std::string> streamTexts(const ovrin_test::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& t : log.texts())
        if (t.rfind("[StreamManager]", 0) == 0) out.push_back(t);
    return out;
}

TEST(StreamTracking, ConfirmedOnceAtTheFifthHitAndEndedAtTheFifthMiss) {
    Session run(plainFiltering(5));
    const Detection face = detectionAt(50, 50, 60, 60);
    // Frame 1 makes the track and frames 2 to 9 give hits 1 to 8. The five empty frames then take
    // it from full stability down to its end.
    run.rig.detector->setScript(concat(repeat({face}, 9), repeat({}, 5)));
    EventLog events(run.manager.get());

    run.feed();  // the track is made: hits 0, not reported
    // Listed but withheld from the host: a track becomes visible with its first hit, so a single
    // stray detection is not reported.
    EXPECT_EQ(run.listed(), 1u);
    EXPECT_EQ(run.manager->getFirstTrack(), nullptr);
    run.feed();  // first hit
    // getFirstTrack hands over a reference, which adopt takes without adding another.
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getType(), 0x0001524Du);
    EXPECT_EQ(StreamManagerInspector::state(track.get()).hits, 1);
    EXPECT_FLOAT_EQ(track->getStability(), 1.f / 5.f);
    run.feed(3);
    EXPECT_EQ(events.count(lumk::SME_TRACK_CONFIRMED), 0u);
    run.feed();  // fifth hit
    EXPECT_EQ(events.count(lumk::SME_TRACK_CONFIRMED), 1u);
    EXPECT_FLOAT_EQ(track->getStability(), 1.f);
    run.feed(3);  // hits 6 to 8: filtered and queued again, no new event
    EXPECT_EQ(events.count(lumk::SME_TRACK_CONFIRMED), 1u);
    // Hits 5, 6, 7 and 8 each sent the face to the landmarks. The four hits before the
    // confirmation did not.
    EXPECT_EQ(run.rig.landmarks->callCount(), 4u);

    // Stability stops growing at the confirmation threshold. After 8 hits the first miss gives
    // 4/5, not 7/5, so a face seen for a long time ends after the same five misses as one just
    // confirmed.
    const float expected[] = {4.f / 5.f, 3.f / 5.f, 2.f / 5.f, 1.f / 5.f};
    for (float stability : expected) {
        run.feed();
        EXPECT_EQ(run.listed(), 1u);
        EXPECT_FLOAT_EQ(track->getStability(), stability);
    }
    EXPECT_EQ(events.count(lumk::SME_TRACK_ENDED), 0u);
    run.feed();  // fifth miss
    EXPECT_EQ(run.listed(), 0u);
    ASSERT_EQ(events.count(lumk::SME_TRACK_ENDED), 1u);
    // The event carries the very object the host holds, so the host can match it by pointer.
    EXPECT_EQ(events.events().back().track, track.get());
    // An ended track keeps its last state.
    EXPECT_EQ(track->getRect(), Rect(50, 50, 60, 60));
    EXPECT_EQ(StreamManagerInspector::state(track.get()).lifetime, 0);
}

TEST(StreamTracking, UnconfirmedTrackEndsSilently) {
    Session run(plainFiltering(5));
    const Detection face = detectionAt(50, 50, 60, 60);
    run.rig.detector->setScript(concat(repeat({face}, 3), repeat({}, 3)));
    EventLog events(run.manager.get());
    // Two hits are short of the five needed, so the track may be reported to the host but is not
    // confirmed.
    run.feed(3);  // made, then two hits: lifetime 2
    run.feed();
    EXPECT_EQ(run.listed(), 1u);
    // Two hits pay for two misses: lifetime goes 2, 1, 0. No end is announced, because no
    // confirmation was.
    run.feed();  // second miss
    EXPECT_EQ(run.listed(), 0u);
    EXPECT_TRUE(events.events().empty());
}

TEST(StreamTracking, TrackNeverHitCanStillBeHitUntilItIsDropped) {
    Session run(plainFiltering(3));
    const Detection face = detectionAt(50, 50, 60, 60);
    const Detection other = detectionAt(200, 100, 50, 50);
    // face is made in frame 0 and hit in frame 2; other is made in frame 0
    // and never seen again: it misses frames 0 to 3 and goes in frame 3.
    run.rig.detector->setScript({{face, other}, {}, {face}, {face}});
    run.feed(3);
    // After frames 0 to 2 other is still listed, although it was not seen again. The frame that
    // made it counts as its first miss.
    EXPECT_EQ(run.listed(), 2u);
    run.feed();
    EXPECT_EQ(run.listed(), 1u);
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getRect(), Rect(50, 50, 60, 60));
    // Hits in frames 2 and 3. The gap in frame 1, before the first hit, did not remove the track.
    EXPECT_EQ(StreamManagerInspector::state(track.get()).hits, 2);
}

TEST(StreamTracking, OnlyScoresAboveTheThresholdCount) {
    Filtering f = plainFiltering(5);
    Processing p;
    p.verboseLog = true;
    Session run(f, 320, 240, p);
    // A score equal to the threshold of 0.6 is refused, and 0.61 passes. NaN is refused too, as it
    // is not above anything; this is the opposite of the settings check, which lets a NaN through.
    run.rig.detector->setScript({{detectionAt(10, 10, 50, 50, 0.6f)},
                                 {detectionAt(10, 10, 50, 50, std::numeric_limits<float>::quiet_NaN())},
                                 {detectionAt(10, 10, 50, 50, 0.61f)}});
    ovrin_test::LogCapture log;
    run.feed(2);
    EXPECT_EQ(run.listed(), 0u);
    // One line for each of the two refused frames. The index in brackets restarts with every
    // frame, so both say [0].
    EXPECT_EQ(log.count("[StreamManager] Detection [0] confidence is below threshold."), 2u);
    run.feed();
    EXPECT_EQ(run.listed(), 1u);
    EXPECT_TRUE(log.contains("[StreamManager] Detection [0] confidence is within threshold."));
}

TEST(StreamTracking, ShrunkenFrameDetectionsGoBackToFullResolution) {
    Processing p;
    p.scaleFactor = 0.5f;
    Session run(plainFiltering(1), 640, 480, p);
    // At a factor of 0.5 the detector's coordinates double on the way back: 10, 20, 31, 40 become
    // 20, 40, 62, 80. The angle and the score are not scaled.
    Detection d = detectionAt(10, 20, 31, 40, 0.9f);
    d.yaw = 12.f;
    run.rig.detector->setScript(repeat({d}, 2));
    run.feed(2);
    const auto detectorCalls = run.rig.detector->calls();
    ASSERT_EQ(detectorCalls.size(), 2u);
    EXPECT_EQ(detectorCalls[0].width, 320);
    EXPECT_EQ(detectorCalls[0].height, 240);
    // The region handed to the detector is in shrunken pixels and covers the whole shrunken frame.
    EXPECT_EQ(detectorCalls[0].roi, Rect(0, 0, 320, 240));
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getRect(), Rect(20, 40, 62, 80));
    // The blur estimate and the landmarks see the full-resolution grey frame
    // and rectangle, with the detector's score and angles.
    const auto blurCalls = run.rig.blur->calls();
    // Two frames but one estimate: the first frame only makes the track, and with a threshold of 1
    // the second confirms it and runs the filters.
    ASSERT_EQ(blurCalls.size(), 1u);
    EXPECT_EQ(blurCalls[0].width, 640);
    EXPECT_EQ(blurCalls[0].format, int(kyt::Format::R8));
    EXPECT_EQ(blurCalls[0].rect, Rect(20, 40, 62, 80));
    const auto landmarkCalls = run.rig.landmarks->calls();
    ASSERT_EQ(landmarkCalls.size(), 1u);
    EXPECT_EQ(landmarkCalls[0].format, int(kyt::Format::R8));
    EXPECT_EQ(landmarkCalls[0].detection.rect, Rect(20, 40, 62, 80));
    EXPECT_FLOAT_EQ(landmarkCalls[0].detection.score, 0.9f);
    EXPECT_FLOAT_EQ(landmarkCalls[0].detection.yaw, 12.f);
}

TEST(StreamTracking, TinyShrinkFactorKeepsTheArithmeticDefined) {
    // The detector is handed an empty shrunken frame and answers anyway: its
    // rectangle grows past the int32 range on the way back.
    Processing p;
    // 320 x 1e-9 leaves a width of 0, and 10 / 1e-9 is 1e10, well above the int32 maximum of
    // 2147483647. Converting such a float straight to int32 would be undefined in C++, so the
    // position has to be clamped.
    p.scaleFactor = 1e-9f;
    Session run(plainFiltering(1), 320, 240, p);
    run.rig.detector->setScript(repeat({detectionAt(10, 10, 50, 50)}, 3));
    run.feed(3);
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    // Clamped to the largest value. The track could also be hit with that rectangle, or
    // getFirstTrack would have returned null.
    EXPECT_EQ(track->getRect().x, INT32_MAX);
    EXPECT_EQ(run.rig.detector->calls()[0].width, 0);
    lumk::TrackKey key;
    EXPECT_FALSE(track->getKey(0, key));  // the crop lies outside the frame: no image
}

TEST(StreamTracking, TrackRectanglesSnapToTheGrid) {
    struct Case {
        const char* what;
        bool adaptive;
        lumk::SizeHint hint;
        Rect detection;
        Rect snapped;
        bool fallbackMessage;
    };
    // The adaptive cell is worked out from the detection's size relative to this maximum, so the
    // same 100 x 80 face gets a coarser cell here than against the 640 x 480 frame.
    lumk::SizeHint bounded;
    bounded.maxSize = {320, 240};
    // Positions and sizes go to the nearest multiple of the cell. With 10 x 13 cells, y 57 / 13 =
    // 4.4 gives 4 x 13 = 52 and height 50 / 13 = 3.8 gives 4 x 13 = 52. With 3 x 4 cells, x 101 /
    // 3 = 33.7 gives 34 x 3 = 102. In the 2 x 2 case the exact halves go down: 50.5 to 50, so x is
    // 100, and 26.5 to 26, so y is 52.
    const Case cases[] = {
        // cell 10 x 13 on 640 x 480
        {"fixed", false, lumk::SizeHint(), Rect(104, 57, 50, 50), Rect(100, 52, 50, 52), false},
        // cell 3 x 4: 100 x 10/320 and 80 x 10/240 x 4/3
        {"adaptive", true, bounded, Rect(101, 53, 100, 80), Rect(102, 52, 99, 80), false},
        // no maximum size: the frame's, cell 2 x 2
        {"adaptive without hint", true, lumk::SizeHint(), Rect(101, 53, 100, 80), Rect(100, 52, 100, 80), true},
    };
    for (const Case& c : cases) {
        Filtering f = plainFiltering(5);
        f.gridSpacing = 10;
        f.adaptiveGridEnabled = c.adaptive;
        Processing p;
        p.verboseLog = true;
        Session run(f, 640, 480, p);
        run.rig.detector->setSizeHint(c.hint);
        Detection d = detectionAt(c.detection.x, c.detection.y, c.detection.width, c.detection.height);
        run.rig.detector->setScript(repeat({d}, 2));
        ovrin_test::LogCapture log;
        // The second frame is needed for a hit, without which getFirstTrack has nothing to return.
        // It repeats the same rectangle, so smoothing does not move the result.
        run.feed(2);
        Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
        ASSERT_TRUE(track) << c.what;
        EXPECT_EQ(track->getRect(), c.snapped) << c.what;
        // The message comes once for each of the two frames, and just when the adaptive grid is on
        // and the detector gives no maximum size.
        EXPECT_EQ(log.count("[StreamManager] Detector does not provide size hints, falling back to defaults."),
                  c.fallbackMessage ? 2u : 0u)
            << c.what;
    }
}

TEST(StreamTracking, HitsSmoothTheRectangle) {
    Filtering f = plainFiltering(5);
    f.detectionSmoothing = 0.5f;
    Session run(f);
    // Overlap 2500 / 4700 > 0.4: a hit. 0.5 x 110 + 0.5 x 100 = 105.
    run.rig.detector->setScript({{detectionAt(100, 100, 60, 60)}, {detectionAt(110, 90, 60, 60)}});
    run.feed(2);
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    // y works like x: 0.5 x 90 + 0.5 x 100 = 95. Width and height were equal in both frames and
    // stay at 60.
    EXPECT_EQ(track->getRect(), Rect(105, 95, 60, 60));
    EXPECT_EQ(run.listed(), 1u);
}

TEST(StreamTracking, MatchingByContainmentOrOverlap) {
    // Containment counts in either direction, whatever the overlap. The inner 20 x 20 covers 400 /
    // 3600 = 0.11 of the union and the outer 200 x 200 gives 3600 / 40000 = 0.09, both far below
    // the overlap threshold, yet both are hits.
    const struct {
        const char* what;
        Rect second;
        bool hit;
    } cases[] = {
        {"inside", Rect(110, 110, 20, 20), true},      {"around", Rect(50, 50, 200, 200), true},
        {"overlap 0.53", Rect(110, 90, 60, 60), true}, {"overlap 0.2", Rect(140, 100, 60, 60), false},  // 1200 / 6000
        {"apart", Rect(300, 100, 60, 60), false},
    };
    for (const auto& c : cases) {
        Session run(plainFiltering(5));
        run.rig.detector->setScript(
            {{detectionAt(100, 100, 60, 60)}, {detectionAt(c.second.x, c.second.y, c.second.width, c.second.height)}});
        run.feed(2);
        // A detection that matches nothing makes a second track, while the first is still listed
        // because one miss does not drop it at a threshold of 5.
        EXPECT_EQ(run.listed(), c.hit ? 1u : 2u) << c.what;
    }
}

TEST(StreamTracking, ConfirmedTracksAreFiltered) {
    // blur and blurResult are what the scripted estimator answers, and withBlur false removes it
    // altogether. flags are the filter bits expected on the track, and 0 means that the face went
    // on to the landmarks.
    struct Case {
        const char* what;
        Detection detection;
        float blur;
        Result blurResult;
        bool withBlur;
        uint32_t flags;
        const char* message;
    };
    // The rectangle passes the size filter, as 70 / 320 = 0.219 is above 0.2, so the angles alone
    // decide these cases.
    auto angled = [](float yaw, float pitch, float roll) {
        Detection d = detectionAt(0, 0, 70, 40);
        d.yaw = yaw;
        d.pitch = pitch;
        d.roll = roll;
        return d;
    };
    // Both angle and blur limits refuse a value that just reaches them: 180 at 180, and 0.7 at
    // 0.7. Angles are compared by size, so -180 is refused like 180. The size filter goes by width
    // here: the small face's height, 60 / 240 = 0.25, would have passed.
    const Case cases[] = {
        // 60 / 320 = 0.1875 is not above 0.15 x 4/3 = 0.2
        {"small", detectionAt(0, 0, 60, 60), 0.f, Result::Ok, true, lumk::TF_SMALL,
         "[StreamManager] Detection [0] size is below threshold."},
        {"passes", detectionAt(0, 0, 70, 40), 0.1f, Result::Ok, true, 0u,
         "[StreamManager] Detection [0] is queued for extraction."},
        {"yaw 180", angled(180.f, 0.f, 0.f), 0.f, Result::Ok, true, lumk::TF_ROTATED,
         "[StreamManager] Detection [0] rotation (Y:180.000000 P:0.000000 R:0.000000) exceeds threshold "
         "(Y:180.000000 P:180.000000 R:180.000000)."},
        {"roll -180", angled(0.f, 0.f, -180.f), 0.f, Result::Ok, true, lumk::TF_ROTATED,
         "[StreamManager] Detection [0] rotation (Y:0.000000 P:0.000000 R:-180.000000) exceeds threshold "
         "(Y:180.000000 P:180.000000 R:180.000000)."},
        {"blurry", detectionAt(0, 0, 70, 40), 0.7f, Result::Ok, true, lumk::TF_BLURRY,
         "[StreamManager] Detection [0] area blurriness 0.700000 exceeds threshold 0.700000."},
        {"failed estimate counts as sharp", detectionAt(0, 0, 70, 40), 0.9f, Result::InvalidImage, true, 0u,
         "[StreamManager] Detection [0] area blurriness is within threshold."},
        {"no blur estimator", detectionAt(0, 0, 70, 40), 0.f, Result::Ok, false, 0u,
         "[StreamManager] Blur estimator is not available."},
    };
    for (const Case& c : cases) {
        Filtering f = plainFiltering(1);
        // plainFiltering lets small faces through, as the full queue test needs with its 20 pixel
        // one, so the cutoff is put back for the small case to fail on.
        f.detectionCutoffSizeThreshold = 0.15f;
        Processing p;
        p.verboseLog = true;
        // The callback gets the session's rig, for changes that the other arguments do not cover.
        Session run(f, 320, 240, p, [&](Rig& rig) {
            rig.blur->value = c.blur;
            rig.blur->result = c.blurResult;
            if (!c.withBlur) rig.estimators->blur.reset();
        });
        run.rig.detector->setScript(repeat({c.detection}, 2));
        EventLog events(run.manager.get());
        ovrin_test::LogCapture log;
        run.feed(2);
        Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
        ASSERT_TRUE(track) << c.what;
        // The crop bits come from the extraction thread.
        EXPECT_EQ(track->getFlags() & (lumk::TF_SMALL | lumk::TF_BLURRY | lumk::TF_ROTATED), c.flags) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
        // One raised flag is enough to keep the face from the extraction thread.
        EXPECT_EQ(run.rig.landmarks->callCount(), c.flags == 0 ? 1u : 0u) << c.what;
        // The confirmation is raised whatever the filters said.
        EXPECT_EQ(events.count(lumk::SME_TRACK_CONFIRMED), 1u) << c.what;
    }
}

TEST(StreamTracking, FilterFlagsAreRewrittenAtEveryConfirmedHit) {
    Filtering f = plainFiltering(1);
    Session run(f);
    Detection rotated = detectionAt(0, 0, 70, 40);
    rotated.pitch = -190.f;
    // The first frame only makes the track. The second confirms it with a pitch of -190, beyond
    // the limit of 180 in size, and the third is an upright hit.
    run.rig.detector->setScript({{detectionAt(0, 0, 70, 40)}, {rotated}, {detectionAt(0, 0, 70, 40)}});
    run.feed(2);
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->getFlags() & lumk::TF_ROTATED, uint32_t(lumk::TF_ROTATED));
    run.feed();
    // The flags describe the latest confirmed hit and are not collected over the track's life, so
    // a host can't read them as a history.
    EXPECT_EQ(track->getFlags() & lumk::TF_ROTATED, 0u);
}

TEST(StreamTracking, FullQueueGivesUpSmallerFacesOrRejects) {
    for (bool replace : {true, false}) {
        Processing p;
        p.frameQueueSize = 2;
        p.replaceSmallerDetections = replace;
        p.verboseLog = true;
        Session run(plainFiltering(1), 640, 480, p);
        // The areas decide who gives way: e is 400, a 900, b 1600, c 2500 and d 3600 square
        // pixels.
        const Detection e = detectionAt(0, 0, 20, 20);
        const Detection a = detectionAt(100, 100, 30, 30), b = detectionAt(200, 100, 40, 40),
                        c = detectionAt(300, 100, 50, 50), d = detectionAt(400, 100, 60, 60);
        // Frame 1 sends e to the extraction thread, which then waits at
        // the landmarks; frame 2 fills the queue of two.
        run.rig.detector->setScript({{e}, {e, a, b, c, d}, {a, b, c, d}, {a, b, c, d}});
        // Shut before the first frame, so that e is certain to be held at the landmarks when the
        // extraction thread gets to it.
        run.rig.landmarks->gate.close();
        run.feed();
        // From here frames are handed over singly and waited for by counting calls, because with
        // the gate shut the manager does not become idle.
        ASSERT_EQ(run.manager->process(frameOf(640, 480), 1), Result::Ok);
        // e must have left the queue before the next frame comes. Otherwise it would still take
        // one of the two places and a or b would find the queue full.
        ASSERT_TRUE(waitFor([&] { return run.rig.landmarks->callCount() == 1; }));
        ovrin_test::LogCapture log;
        ASSERT_EQ(run.manager->process(frameOf(640, 480), 2), Result::Ok);
        // The detector has to have seen this frame before the next is handed over, so that none
        // waits behind another.
        ASSERT_TRUE(waitFor([&] { return run.rig.detector->callCount() == 3; }));
        ASSERT_EQ(run.manager->process(frameOf(640, 480), 3), Result::Ok);
        ASSERT_TRUE(waitFor([&] { return run.rig.detector->callCount() == 4; }));
        // A marker frame beyond the script. One thread handles frames in turn, so its processing
        // line proves that the fourth frame is finished. The message says 5 because the thread
        // counts from 1, while the indexes passed here start at 0.
        ASSERT_EQ(run.manager->process(frameOf(640, 480), 4), Result::Ok);
        ASSERT_TRUE(waitFor([&] {
            return log.count("[StreamManager] Processing frame 5.") == 1 &&
                   log.count("[StreamManager] Detection [3] is rejected for extraction (frame queue is full).") >= 1;
        }));
        if (replace) {
            // a and b are queued, c replaces both, d replaces both c.
            EXPECT_EQ(StreamManagerInspector::queuedAreas(*run.manager), (std::vector<int64_t>{3600, 3600}));
            // Once, in the frame that confirms d. In the next one d meets two entries of its own
            // size, and an equal area does not count as smaller.
            EXPECT_EQ(log.count("[StreamManager] Detection [3] is queued for extraction."), 1u);
            // In frame 3 nothing is smaller than 60 x 60.
            EXPECT_EQ(log.count("[StreamManager] Detection [0] is rejected for extraction (frame queue is full)."), 1u);
        } else {
            // Without replacement the first two to arrive keep their places, a with 30 x 30 = 900
            // and b with 40 x 40 = 1600, and larger faces are turned away.
            EXPECT_EQ(StreamManagerInspector::queuedAreas(*run.manager), (std::vector<int64_t>{900, 1600}));
            // Rejected in both frames in which d is confirmed.
            EXPECT_EQ(log.count("[StreamManager] Detection [3] is rejected for extraction (frame queue is full)."), 2u);
        }
        run.rig.landmarks->gate.open();
        ASSERT_TRUE(waitIdle(run.manager.get()));
        // e and the two queue entries. Replaced or rejected faces do not reach the landmarks.
        EXPECT_EQ(run.rig.landmarks->callCount(), 3u);
    }
}

TEST(StreamTracking, VerboseMessagesOfATracksFirstFrames) {
    Processing p;
    p.verboseLog = true;
    Session run(plainFiltering(1), 320, 240, p);
    run.rig.detector->setScript({{detectionAt(0, 0, 70, 40)}, {detectionAt(0, 0, 70, 40)}});
    // The third call fails instead of returning an empty list, which is a separate path with its
    // own message.
    run.rig.detector->setResults({Result::Ok, Result::Ok, Result::InvalidImage});
    ovrin_test::LogCapture log;
    run.feed(3);
    // The host's numbers start at 0, while the detection thread's own count in the list below
    // starts at 1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log.count("[StreamManager] Enqueued frame " + std::to_string(i)), 1u);
    // process logs its own line on the host thread, in any order with the
    // detection thread's.
    std::vector<std::string> threadTexts;
    for (const std::string& t : streamTexts(log))
        if (t.rfind("[StreamManager] Enqueued", 0) != 0) threadTexts.push_back(t);
    // The list fixes the order of the steps for one detection: confidence, match, confirmation,
    // size, rotation, blur, queue. No extraction lines appear, although the face is queued, since
    // only the processing record's verboseLog is on.
    const std::vector<std::string> expected = {
        "[StreamManager] Processing frame 1.",
        "[StreamManager] Detected 1 objects.",
        "[StreamManager] Detection [0] confidence is within threshold.",
        "[StreamManager] Detection [0] is cached (new detection).",
        "[StreamManager] Processing frame 2.",
        "[StreamManager] Detected 1 objects.",
        "[StreamManager] Detection [0] confidence is within threshold.",
        "[StreamManager] Detection [0] is hit.",
        "[StreamManager] Detection [0] is confirmed.",
        "[StreamManager] Detection [0] size is within threshold.",
        "[StreamManager] Detection [0] rotation is within threshold.",
        "[StreamManager] Detection [0] area blurriness is within threshold.",
        "[StreamManager] Detection [0] is queued for extraction.",
        "[StreamManager] Processing frame 3.",
        "[StreamManager] Failed to detect objects (Invalid image).",
    };
    EXPECT_EQ(threadTexts, expected);
    // A failed detection still ages the track: lifetime 1 -> 0, it ends.
    EXPECT_EQ(run.listed(), 0u);
}

TEST(StreamTracking, QuietWithoutVerboseLog) {
    Session run(plainFiltering(1));
    // The 0.1 score takes the path of a refused detection, and the other face goes on to be
    // confirmed and queued, so both paths would have something to say.
    run.rig.detector->setScript(
        {{detectionAt(0, 0, 70, 40, 0.1f), detectionAt(0, 0, 70, 40)}, {detectionAt(0, 0, 70, 40)}});
    // Below the default reject threshold of 0.25, so the extraction thread's refusal has to be
    // quiet as well.
    run.rig.landmarks->setScript({LandmarkAnswer{0.1f}});
    ovrin_test::LogCapture log;
    run.feed(3);
    run.manager->stop();
    // Only stop's own lines, which verboseLog does not govern.
    EXPECT_EQ(streamTexts(log), (std::vector<std::string>{"[StreamManager] Stopping processing threads.",
                                                           "[StreamManager] Releasing cached detections."}));
}

TEST(StreamTracking, HostWalksAndSnapshotsTheReportableTracks) {
    Session run(plainFiltering(5));
    const Detection a = detectionAt(10, 10, 40, 40), b = detectionAt(100, 10, 40, 40), c = detectionAt(200, 10, 40, 40);
    // a and b are hit in frame 1; c is new in frame 1 and not reportable.
    run.rig.detector->setScript({{a, b}, {a, b, c}});
    run.feed(2);
    ASSERT_EQ(run.listed(), 3u);

    lumk::IStreamManagerTrack* first = run.manager->getFirstTrack();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getRect(), b.rect);  // newest first
    // Returns a new reference and leaves that of its argument with the caller, which is why both
    // are released at the end of the test.
    lumk::IStreamManagerTrack* second = run.manager->getNextTrack(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getRect(), a.rect);
    // The walk passes over c, which is listed but has no hit yet, so two tracks are all the host
    // sees.
    EXPECT_EQ(run.manager->getNextTrack(second), nullptr);
    EXPECT_EQ(run.manager->getNextTrack(nullptr), nullptr);

    // count 0: false, nothing touched.
    lumk::IStreamManagerTrack* held[5] = {first, nullptr, nullptr, nullptr, nullptr};
    const int32_t before = first->getRefCount();
    int32_t count = 0;
    EXPECT_FALSE(run.manager->getTracks(held, &count));
    EXPECT_EQ(held[0], first);
    EXPECT_EQ(first->getRefCount(), before);
    EXPECT_FALSE(run.manager->getTracks(held, nullptr));

    // Must start out null: getTracks releases what it finds in the slots before filling them, as
    // the repeated calls below rely on.
    lumk::IStreamManagerTrack* snaps[5] = {};
    // On the way in, count is the room in the array; on the way out, the number of snapshots
    // written. With room for one, the newest track is given.
    count = 1;
    ASSERT_TRUE(run.manager->getTracks(snaps, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(snaps[0]->getRect(), b.rect);
    count = 5;
    ASSERT_TRUE(run.manager->getTracks(snaps, &count));
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(snaps[0] && snaps[1]);
    // Slots beyond the last snapshot are set to null, so a caller may release whatever is not
    // null.
    EXPECT_EQ(snaps[2], nullptr);
    EXPECT_EQ(snaps[4], nullptr);
    // A separate object with a copied state, which later frames do not change in the host's hands.
    EXPECT_NE(snaps[0], first);
    EXPECT_EQ(snaps[0]->getRect(), b.rect);
    EXPECT_EQ(snaps[1]->getRect(), a.rect);
    EXPECT_EQ(snaps[0]->getType(), 0x0001524Du);
    EXPECT_EQ(snaps[0]->getRefCount(), 1);
    EXPECT_EQ(StreamManagerInspector::state(snaps[1]).hits, 1);
    lumk::IStreamManager* owner = snaps[0]->getManager();
    EXPECT_EQ(owner, run.manager.get());
    // getManager also hands out a reference, and leaving it unreleased would keep the manager
    // alive.
    owner->release();
    // A snapshot is not in the list.
    EXPECT_EQ(run.manager->getNextTrack(snaps[0]), nullptr);

    // Calling again releases the earlier snapshots; they come back from the
    // pool, so repeated calls do not grow it.
    const size_t pooled = StreamManagerInspector::poolSize(*run.manager);
    for (int i = 0; i < 10; ++i) {
        count = 5;
        ASSERT_TRUE(run.manager->getTracks(snaps, &count));
    }
    EXPECT_EQ(StreamManagerInspector::poolSize(*run.manager), pooled);
    // Taken by reference to the pointer so that the slot itself is cleared; a later getTracks
    // would release a stale pointer again.
    for (lumk::IStreamManagerTrack*& s : snaps)
        if (s) s->release(), s = nullptr;
    // The two snapshots in use go back to the pool instead of being freed.
    EXPECT_EQ(StreamManagerInspector::poolSize(*run.manager), pooled + 2);
    first->release();
    second->release();
}

TEST(StreamTracking, EndedTrackHeldByTheHostIsPooledAndReusedReset) {
    Session run(plainFiltering(1));
    const Detection a = detectionAt(10, 10, 40, 40);
    // Made, confirmed, missed, then another face far away that can't match the first.
    run.rig.detector->setScript({{a}, {a}, {}, {detectionAt(200, 100, 50, 50)}});
    run.feed(2);
    lumk::IStreamManagerTrack* track = run.manager->getFirstTrack();
    ASSERT_TRUE(track);
    lumk::TrackKey key;
    EXPECT_TRUE(track->getKey(0, key));  // filled by the extraction thread
    // Drops what the key was filled with, so that the final check on features shows that a failed
    // getKey wrote nothing.
    key = lumk::TrackKey();
    run.feed();  // missed: lifetime 1 -> 0, ended and unlinked
    EXPECT_EQ(run.listed(), 0u);
    EXPECT_EQ(track->getRect(), a.rect);
    EXPECT_EQ(run.manager->getNextTrack(track), nullptr);  // no longer listed
    // Counted while the host still holds the ended track. Leaving the list does not pool it; the
    // last release does.
    const size_t pooled = StreamManagerInspector::poolSize(*run.manager);
    EXPECT_EQ(track->release(), 0);
    EXPECT_EQ(StreamManagerInspector::poolSize(*run.manager), pooled + 1);
    run.feed();  // a new face takes the pooled track
    // One entry was added by the release and one taken by the new face, so the size is back where
    // it was.
    EXPECT_EQ(StreamManagerInspector::poolSize(*run.manager), pooled);
    ASSERT_EQ(run.listed(), 1u);
    // The same block, listed again (the list's reference keeps it), reset.
    const auto state = StreamManagerInspector::state(track);
    EXPECT_EQ(state.rect, Rect(200, 100, 50, 50));
    // The new face has been made but not hit, and the confirmed hit of the former one must not
    // show through.
    EXPECT_EQ(state.hits, 0);
    EXPECT_EQ(state.flags, 0u);
    EXPECT_FALSE(track->getKey(0, key));
    EXPECT_FALSE(key.features);
}

TEST(StreamTracking, HeldTrackOutlivesItsManager) {
    Ref<lumk::IStreamManagerTrack> track;
    {
        Session run(plainFiltering(1));
        run.rig.detector->setScript(repeat({detectionAt(30, 20, 60, 60)}, 2));
        run.feed(2);
        track = Ref<lumk::IStreamManagerTrack>::adopt(run.manager->getFirstTrack());
        ASSERT_TRUE(track);
        // The reference is given back at the end of this block, before the session goes. Held
        // longer, it would keep the manager alive and the null check below would fail.
        Ref<lumk::IStreamManager> owner = Ref<lumk::IStreamManager>::adopt(track->getManager());
        EXPECT_EQ(owner.get(), run.manager.get());
    }
    // A track does not keep its manager alive, so a host that holds tracks has to expect null
    // here.
    EXPECT_EQ(track->getManager(), nullptr);
    EXPECT_EQ(track->getRect(), Rect(30, 20, 60, 60));
    lumk::TrackKey key;
    // The keys belong to the track and stay readable. The gallery has 8 places, so 8 is the first
    // index outside it.
    EXPECT_TRUE(track->getKey(0, key));
    EXPECT_FALSE(track->getKey(8, key));
    EXPECT_FALSE(track->getKey(-1, key));
    EXPECT_TRUE(key.descriptor);  // an index outside the gallery leaves key alone
}

TEST(StreamTracking, EventsInOrderWithTheirThreadsAndLocks) {
    Session run(plainFiltering(2));
    const uint32_t self = lumk::Thread::getCurrentThreadId();
    const uint32_t detection = StreamManagerInspector::detectionThreadId(*run.manager);
    const uint32_t extraction = StreamManagerInspector::extractionThreadId(*run.manager);
    const Detection a = detectionAt(10, 10, 60, 60), b = detectionAt(200, 10, 60, 60);
    // a: made, hit, confirmed, missed twice; b: confirmed later and still
    // alive when stop ends it.
    run.rig.detector->setScript({{a}, {a}, {a}, {b}, {b}, {b}});
    EventLog events(run.manager.get());
    std::vector<int32_t> observerRefs;
    bool keyObserverCouldLock = false;
    // Runs on the extraction thread. The flag is set after the calls have returned, so a lock held
    // during the notification would leave it false or hang the test.
    events.accepted.onNotify = [&](lumk::IStreamManagerTrack* track) {
        // No lock is held here: the manager's track walk and the track's
        // own getters work.
        lumk::IStreamManagerTrack* first = run.manager->getFirstTrack();
        if (first) first->release();
        track->getRect();
        track->getFlags();
        keyObserverCouldLock = true;
    };
    events.confirmed.onNotify = [&](lumk::IStreamManagerTrack*) {
        // Read inside the callback because the second reference lasts only as long as the
        // notification.
        observerRefs.push_back(events.confirmed.getRefCount());
    };
    // Made, first hit, second hit: a is confirmed at a threshold of 2 and its face goes to the
    // landmarks.
    run.feed(3);
    EXPECT_EQ(run.rig.landmarks->callCount(), 1u);
    run.feed(3);  // a misses twice and ends; b is made and hit twice
    run.manager->stop();
    // After stop, so the end that stop announces for b is still recorded, and before the observers
    // and the variables their callbacks capture go away.
    events.detach();

    const auto log = events.events();
    ASSERT_EQ(log.size(), 6u);
    const lumk::StreamManagerEvent order[] = {lumk::SME_TRACK_CONFIRMED, lumk::SME_KEY_ACCEPTED, lumk::SME_TRACK_ENDED,
                                              lumk::SME_TRACK_CONFIRMED, lumk::SME_KEY_ACCEPTED, lumk::SME_TRACK_ENDED};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(log[i].event, order[i]) << i;
    EXPECT_EQ(log[0].track, log[2].track);
    // b is made while a is still listed, so it can't have been given a's recycled block and the
    // pointers must differ.
    EXPECT_NE(log[0].track, log[3].track);
    // Confirmed: detection thread, the track's lock held, not the list's.
    EXPECT_EQ(log[0].thread, detection);
    EXPECT_TRUE(log[0].trackLocked);
    EXPECT_FALSE(log[0].listLocked);
    EXPECT_EQ(log[0].hits, 2);
    // Key accepted: extraction thread.
    EXPECT_EQ(log[1].thread, extraction);
    EXPECT_TRUE(keyObserverCouldLock);
    // Ended by ageing: detection thread, the list's lock held.
    EXPECT_EQ(log[2].thread, detection);
    EXPECT_TRUE(log[2].listLocked);
    EXPECT_FALSE(log[2].trackLocked);
    // Ended by stop: the calling thread, no lock.
    EXPECT_EQ(log[5].thread, self);
    EXPECT_FALSE(log[5].listLocked);
    EXPECT_FALSE(log[5].trackLocked);
    // The notifying thread holds its own reference to the observer.
    EXPECT_EQ(observerRefs, (std::vector<int32_t>{2, 2}));
    // Detaching gave the manager's reference back. The observers are plain members of the event
    // log, so a count of 0 is their resting state.
    EXPECT_EQ(events.confirmed.getRefCount(), 0);
}

TEST(StreamTracking, ObserversCanBeRemovedAndBadEventsAreIgnored) {
    Session run(plainFiltering(1));
    // The observer writes to these through pointers, so they are declared first and outlive it.
    std::vector<Notification> log;
    std::mutex mutex;
    RecordingObserver observer(run.manager.get(), lumk::SME_TRACK_CONFIRMED, &log, &mutex);
    run.manager->setObserver(lumk::SME_TRACK_CONFIRMED, &observer);
    // Event numbers outside the known ones are ignored without taking a reference, so the count
    // below stays at the 1 from the valid call.
    run.manager->setObserver(lumk::StreamManagerEvent(3), &observer);
    run.manager->setObserver(lumk::StreamManagerEvent(-1), &observer);
    EXPECT_EQ(observer.getRefCount(), 1);
    // Setting the same observer again swaps one reference for another and does not add up.
    run.manager->setObserver(lumk::SME_TRACK_CONFIRMED, &observer);
    EXPECT_EQ(observer.getRefCount(), 1);
    // Null removes the observer and returns the manager's reference.
    run.manager->setObserver(lumk::SME_TRACK_CONFIRMED, nullptr);
    EXPECT_EQ(observer.getRefCount(), 0);
    // The second of these frames confirms a track, which would be recorded if the observer were
    // still set.
    run.rig.detector->setScript(repeat({detectionAt(0, 0, 50, 50)}, 2));
    run.feed(2);
    EXPECT_TRUE(log.empty());
}

}  // namespace
