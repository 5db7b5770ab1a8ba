// Starting and stopping the two processing threads, the frame ring and
// process's answers, and hosts calling in from several threads at once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "StreamFakes.h"
#include "kyt/Log.h"
#include "support/LogCapture.h"

using lumk::Ref;
using lumk::Result;
using lumk::StreamManagerInspector;
using namespace stream_test;

namespace {

// Reads the current record, changes one flag and writes it back, so the other processing settings
// keep their values. The ASSERT inside ends only this helper; a calling test would carry on after
// a failure.
void setVerbose(lumk::StreamManager& manager) {
    lumk::IStreamManager::ProcessingSettings p = manager.getProcessingSettings();
    p.verboseLog = true;
    ASSERT_TRUE(manager.setProcessingSettings(p));
}

TEST(StreamLifecycle, StartStopAndTheirRepeats) {
    Rig rig;
    auto manager = rig.manager();
    setVerbose(*manager);
    const kyt::Image frame = frameOf(16, 12);
    {
        // Each step gets a capture of its own in its own block, so texts() can be compared with
        // the exact messages of that step and nothing left over from the one before.
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->process(frame, 0), Result::ModuleNotReady);
        EXPECT_EQ(log.texts(), std::vector<std::string>{
                                   "[StreamManager] Processing threads are not running but process is called."});
        manager->stop();  // not running: nothing happens
        // The capture still holds the message of the refused process call, so a size of 1 means
        // that stop added nothing.
        EXPECT_EQ(log.texts().size(), 1u);
    }
    {
        ovrin_test::LogCapture log;
        EXPECT_TRUE(manager->start());
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Starting processing threads."});
    }
    EXPECT_TRUE(StreamManagerInspector::threadsHeld(*manager));
    // The two ids are the baseline for the repeated start below: had it replaced either thread,
    // the comparisons after it would differ.
    const uint32_t detection = StreamManagerInspector::detectionThreadId(*manager);
    const uint32_t extraction = StreamManagerInspector::extractionThreadId(*manager);
    EXPECT_NE(detection, extraction);
    {
        ovrin_test::LogCapture log;
        EXPECT_TRUE(manager->start());  // already running: no message, no new thread
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(StreamManagerInspector::detectionThreadId(*manager), detection);
    EXPECT_EQ(StreamManagerInspector::extractionThreadId(*manager), extraction);

    EXPECT_EQ(manager->process(frame, 0), Result::Ok);
    // Verbose logging is on, so the loops may write lines while they work on the frame. Waiting
    // for idle keeps those lines out of the next capture, which must hold only the two lines of
    // stop.
    ASSERT_TRUE(waitIdle(manager.get()));
    {
        ovrin_test::LogCapture log;
        manager->stop();
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"[StreamManager] Stopping processing threads.",
                                                         "[StreamManager] Releasing cached detections."}));
    }
    EXPECT_FALSE(StreamManagerInspector::threadsHeld(*manager));
    // Only the frame accepted between start and stop reached the detector; the one refused before
    // start was not kept for later.
    EXPECT_EQ(rig.detector->callCount(), 1u);
    EXPECT_EQ(manager->process(frame, 1), Result::ModuleNotReady);
    {
        ovrin_test::LogCapture log;
        manager->stop();
        EXPECT_TRUE(log.empty());
    }
    // Started again, it works on.
    EXPECT_TRUE(manager->start());
    EXPECT_EQ(manager->process(frame, 2), Result::Ok);
    // There is no wait for idle here: stop itself works off the waiting frame before it returns.
    // The detector has then seen frames 0 and 2, while frame 1 was refused, which gives the count
    // of 2.
    manager->stop();
    EXPECT_EQ(rig.detector->callCount(), 2u);
}

TEST(StreamLifecycle, LifecycleLinesWhateverVerboseLog) {
    // verboseLog governs what process and the loops say, not start and stop.
    for (const bool verbose : {false, true}) {
        Rig rig;
        auto manager = rig.manager();
        lumk::IStreamManager::ProcessingSettings p;
        p.verboseLog = verbose;
        ASSERT_TRUE(manager->setProcessingSettings(p));
        // This capture spans the whole run and so also collects what process and the loops say.
        // The loop below therefore picks the start and stop lines by their wording and counts the
        // enqueue line separately.
        ovrin_test::LogCapture log;
        ASSERT_TRUE(manager->start());
        ASSERT_EQ(manager->process(frameOf(16, 12), 0), Result::Ok);
        ASSERT_TRUE(waitIdle(manager.get()));
        manager->stop();
        std::vector<std::string> lifecycle;
        size_t enqueued = 0;
        for (const ovrin_test::LogMessage& m : log.messages()) {
            if (m.text == "[StreamManager] Enqueued frame 0") ++enqueued;
            if (m.text.find("processing threads") == std::string::npos &&
                m.text.find("cached detections") == std::string::npos)
                continue;
            EXPECT_EQ(m.level, int(kyt::log::Debug)) << m.text;
            lifecycle.push_back(m.text);
        }
        EXPECT_EQ(lifecycle, (std::vector<std::string>{"[StreamManager] Starting processing threads.",
                                                       "[StreamManager] Stopping processing threads.",
                                                       "[StreamManager] Releasing cached detections."}))
            << "verbose " << verbose;
        // One frame is processed, so its enqueue line appears once with verbose logging and not at
        // all without it.
        EXPECT_EQ(enqueued, verbose ? 1u : 0u);
    }
}

TEST(StreamLifecycle, ProcessRefusesWithoutCollaboratorsOrWithAnInvalidFrame) {
    const struct {
        const char* what;
        // Applied to the rig before rig.manager() is called, so the collaborator is already gone
        // when the manager is set up.
        std::function<void(Rig&)> remove;
        const char* message;
    } cases[] = {
        {"detector", [](Rig& r) { r.detectors->detector.reset(); },
         "[StreamManager] Face detector is null but process is called."},
        {"landmarks", [](Rig& r) { r.features->landmarks.reset(); },
         "[StreamManager] Feature detector is null but process is called."},
        {"extractor", [](Rig& r) { r.descriptors->extractor.reset(); },
         "[StreamManager] Descriptor extractor is null but process is called."},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.remove(rig);
        auto manager = rig.manager();
        // Start succeeds even with a collaborator missing. With the threads running,
        // ModuleNotReady is no longer a fitting answer, and process has to report the missing part
        // itself.
        ASSERT_TRUE(manager->start());
        // The second pass shows that the refusal and its message come with each call and not just
        // with the first. Verbose logging is not switched on by this test, so the message does not
        // depend on it here.
        for (int i = 0; i < 2; ++i) {
            ovrin_test::LogCapture log;
            EXPECT_EQ(manager->process(frameOf(8, 8), i), Result::ModuleNotInitialized) << c.what;
            EXPECT_EQ(log.texts(), std::vector<std::string>{c.message}) << c.what;
        }
        manager->stop();
    }
    // Without a matcher or a blur estimator frames are still taken.
    Rig rig;
    rig.descriptors->matcher.reset();
    rig.estimators->blur.reset();
    auto manager = rig.manager();
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(manager->process(frameOf(8, 8), 0), Result::Ok);
    ovrin_test::LogCapture log;
    EXPECT_EQ(manager->process(kyt::Image(), 1), Result::InvalidInput);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Input image is invalid."});
    manager->stop();
    // Stop has worked off frame 0 by now, and the empty image was turned away before the queue, so
    // the detector ran once.
    EXPECT_EQ(rig.detector->callCount(), 1u);
}

TEST(StreamLifecycle, FrameRingHoldsTwoHundredFiftyFiveWaitingFrames) {
    Rig rig;
    auto manager = rig.manager();
    setVerbose(*manager);
    ASSERT_TRUE(manager->start());
    // Closed before the first frame, so that the detection thread gets stuck inside the detector
    // and takes nothing more from the ring. If it kept draining, the number of frames that fit
    // would depend on timing.
    rig.detector->gate.close();
    ASSERT_EQ(manager->process(frameOf(16, 12, 0), 0), Result::Ok);
    // The thread must have taken frame 0 out of the ring before the ring is filled. Otherwise
    // frame 0 would still occupy a place and one of the next 255 frames would be refused.
    ASSERT_TRUE(waitFor([&] { return rig.detector->entered.load() == 1; }));
    // The detection thread holds frame 0; 255 more fit.
    for (int i = 1; i <= 255; ++i) ASSERT_EQ(manager->process(frameOf(16, 12, uint8_t(i)), i), Result::Ok) << i;
    {
        ovrin_test::LogCapture log;
        // A full ring refuses the newest frame and leaves the waiting ones alone. The order check
        // at the end relies on this: had frame 256 replaced an older one, a pixel value would be
        // missing there.
        EXPECT_EQ(manager->process(frameOf(16, 12), 256), Result::BufferIsFull);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Skipped frame 256 (frame buffer is full)"});
    }
    rig.detector->gate.open();
    // Once everything waiting has been worked off the ring has room again, so frame 257 is
    // accepted although frame 256 was not.
    ASSERT_TRUE(waitIdle(manager.get()));
    {
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->process(frameOf(16, 12, 7), 257), Result::Ok);
        EXPECT_TRUE(log.contains("[StreamManager] Enqueued frame 257"));
    }
    manager->stop();
    // Oldest first, every accepted frame exactly once.
    const auto calls = rig.detector->calls();
    // Frames 0 to 255 make 256 calls and frame 257 makes one more; the refused frame 256 leaves no
    // trace.
    ASSERT_EQ(calls.size(), 257u);
    // Each of these frames was filled with its own number, which just fits a byte up to 255, so
    // the first pixel tells which frame a call received.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(calls[size_t(i)].firstPixel, uint8_t(i)) << i;
    EXPECT_EQ(calls[256].firstPixel, 7);
    // The detector searched the whole grey frame.
    EXPECT_EQ(calls[0].format, int(kyt::Format::R8));
    EXPECT_EQ(calls[0].roi, lumk::Rect(0, 0, 16, 12));
}

TEST(StreamLifecycle, StopWorksOffEveryWaitingFrame) {
    Rig rig;
    auto manager = rig.manager();
    ASSERT_TRUE(manager->start());
    rig.detector->gate.close();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(manager->process(frameOf(8, 8, uint8_t(i)), i), Result::Ok);
    // Stop waits for the detection thread, which is held at the closed gate, so the gate has to be
    // opened from another thread. The short sleep gives stop time to begin while frames are still
    // waiting.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.detector->gate.open();
    });
    manager->stop();
    // The opener uses the rig by reference and must have ended before the rig goes out of scope.
    opener.join();
    // All 40 frames were accepted before stop was called, so a smaller count would mean that stop
    // dropped waiting frames.
    EXPECT_EQ(rig.detector->callCount(), 40u);
}

TEST(StreamLifecycle, DestructorStopsTheThreadsAndEndsTheTracks) {
    Rig rig;
    // The same face at the same place in each of the 30 frames, so that one track lives through
    // the whole run.
    std::vector<std::vector<lumk::Detection>> script(30, {detectionAt(10, 10, 40, 40)});
    rig.detector->setScript(script);
    // The list and its mutex are declared outside the block below because the observer still
    // writes to them while the manager is being destroyed.
    std::vector<Notification> ended;
    std::mutex mutex;
    const uint32_t self = lumk::Thread::getCurrentThreadId();
    {
        auto manager = rig.manager();
        manager->setFilteringSettings(plainFiltering(3));
        RecordingObserver observer(manager.get(), lumk::SME_TRACK_ENDED, &ended, &mutex);
        manager->setObserver(lumk::SME_TRACK_ENDED, &observer);
        ASSERT_TRUE(manager->start());
        for (int i = 0; i < 30; ++i) ASSERT_EQ(manager->process(frameOf(64, 64), i), Result::Ok);
        // The last reference goes while frames still wait: the destructor
        // works them off, joins both threads and ends the track.
        lumk::StreamManager* raw = manager.detach();
        // The pointer was detached from its Ref, so this is the only release, and its return value
        // can be checked. By the time it returns 0 the destructor has finished, which is why the
        // results can be read without waiting.
        EXPECT_EQ(raw->release(), 0);
        // The observer lives on this stack frame. A count of 0 shows that the manager gave back
        // its reference before the observer is destroyed at the end of the block.
        EXPECT_EQ(observer.getRefCount(), 0);
    }
    EXPECT_EQ(rig.detector->callCount(), 30u);
    ASSERT_EQ(ended.size(), 1u);
    // The track outlived the processing threads and was ended by the destructor, so the
    // notification ran on the thread that released the manager. It also ran without the track list
    // locked.
    EXPECT_EQ(ended[0].thread, self);
    EXPECT_FALSE(ended[0].listLocked);
    // The first of the 30 frames creates the track and does not count as a hit; the 29 after it
    // do.
    EXPECT_EQ(ended[0].hits, 29);
}

TEST(StreamLifecycle, LastReleaseWhileTracksEndOnTheThreads) {
    // Faces jump between two places, so tracks end at nearly every frame on
    // the detection thread and requests are dropped on the extraction
    // thread, while the host lets go of the manager.
    std::vector<std::vector<lumk::Detection>> script;
    // Even frames place the face at 100 and odd ones at 10. With a size of 40 the two places do
    // not overlap, so a detection cannot continue the track of the frame before.
    for (int i = 0; i < 40; ++i) script.push_back({detectionAt(i % 2 ? 10 : 100, 10, 40, 40)});
    // Where the release falls among the work of the two threads is a matter of timing, so the
    // scenario is repeated to meet different moments.
    for (int round = 0; round < 12; ++round) {
        Rig rig;
        rig.detector->setScript(script);
        lumk::StreamManager* manager = rig.manager().detach();
        manager->setFilteringSettings(plainFiltering(1));
        ASSERT_TRUE(manager->start());
        lumk::IStreamManagerTrack* held = nullptr;
        for (int i = 0; i < 40; ++i) {
            manager->process(frameOf(160, 120), i);
            // The call hands over a reference that this test must release. It may also find no
            // track at that moment and return null, hence the check further down.
            if (i == 20) held = manager->getFirstTrack();
        }
        // The count reaches 0 although a track may still be held: a track does not keep its
        // manager alive. The track itself remains valid and answers null when asked for its
        // manager.
        EXPECT_EQ(manager->release(), 0);
        if (held) {
            EXPECT_EQ(held->getManager(), nullptr);
            held->release();
        }
        EXPECT_EQ(rig.detector->callCount(), 40u);
    }
}

TEST(StreamLifecycle, EndedObserverOfStopMayStopAndStartAgain) {
    Rig rig;
    rig.detector->setScript(std::vector<std::vector<lumk::Detection>>(3, {detectionAt(10, 10, 40, 40)}));
    auto manager = rig.manager();
    manager->setFilteringSettings(plainFiltering(1));
    std::vector<Notification> ended;
    std::mutex mutex;
    RecordingObserver observer(manager.get(), lumk::SME_TRACK_ENDED, &ended, &mutex);
    bool restarted = false;
    // Stop raises the ended event after the threads have been joined, so the observer runs on the
    // host's thread inside the outer stop. A start from there can bring up new threads, and they
    // keep running once the outer stop returns.
    observer.onNotify = [&](lumk::IStreamManagerTrack*) {
        manager->stop();  // already stopped: returns
        restarted = manager->start();
    };
    manager->setObserver(lumk::SME_TRACK_ENDED, &observer);
    ASSERT_TRUE(manager->start());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager->process(frameOf(64, 64), i), Result::Ok);
    manager->stop();
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(manager->process(frameOf(64, 64), 3), Result::Ok);  // running again
    // Taken off before the last stop, since a track ending there would call the observer and start
    // the threads again. The observer is also destroyed before the manager, being declared after
    // it.
    manager->setObserver(lumk::SME_TRACK_ENDED, nullptr);
    manager->stop();
}

TEST(StreamLifecycle, FramesRacingStopAreEitherRefusedOrWorkedOff) {
    for (int round = 0; round < 20; ++round) {
        Rig rig;
        auto manager = rig.manager();
        ASSERT_TRUE(manager->start());
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        std::thread feeder([&] {
            go = true;
            // Large enough that copying it leaves stop time to finish.
            const kyt::Image frame = frameOf(1280, 720);
            // The loop ends once process answers ModuleNotReady. A full buffer neither ends it nor
            // counts as accepted, so the total holds only frames the manager promised to handle.
            for (int i = 0; i < 400; ++i) {
                const Result r = manager->process(frame, i);
                if (r == Result::Ok) accepted.fetch_add(1);
                if (r == Result::ModuleNotReady) break;
            }
        });
        while (!go) std::this_thread::yield();
        manager->stop();
        feeder.join();
        // Anything reported as accepted before stop finished was detected.
        EXPECT_EQ(rig.detector->callCount(), size_t(accepted.load())) << "round " << round;
    }
}

TEST(StreamLifecycle, HostsOnSeveralThreads) {
    Rig rig;
    std::vector<std::vector<lumk::Detection>> script;
    // The three faces shift with periods of 7, 3 and 11 frames, so their combination keeps
    // changing. The 2000 entries are well above the 300 frames that the two feeding hosts can
    // offer.
    for (int i = 0; i < 2000; ++i)
        script.push_back({detectionAt(10 + (i % 7), 10, 30, 30), detectionAt(100 + 20 * (i % 3), 60, 40, 40),
                          detectionAt(200, 150 + (i % 11), 50, 50)});
    rig.detector->setScript(script);
    auto manager = rig.manager();
    manager->setFilteringSettings(plainFiltering(2));
    lumk::IStreamManager::ExtractionSettings e;
    e.similarityThreshold = 0.f;
    manager->setExtractionSettings(e);
    EventLog events(manager.get());
    std::atomic<bool> done{false};
    // The order of this list matters for the joins below: 0 and 1 feed frames, 2 reads tracks, 3
    // swaps the observer, and 4 starts and stops the manager.
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&, t] {
            const kyt::Image frame = frameOf(320, 240, uint8_t(t));
            // The result is ignored because another host may have stopped the manager at this
            // moment, or the ring may be full.
            for (int i = 0; i < 150; ++i) manager->process(frame, i);
        });
    }
    hosts.emplace_back([&] {
        while (!done) {
            lumk::IStreamManagerTrack* tracks[4] = {};
            // Goes in as the room in the array and comes back as the number of tracks written.
            // Each of those carries a reference that the loop has to release.
            int32_t count = 4;
            manager->getTracks(tracks, &count);
            for (int i = 0; i < count; ++i) {
                lumk::TrackKey key;
                tracks[i]->getKey(0, key);
                tracks[i]->release();
            }
            for (lumk::IStreamManagerTrack* t = manager->getFirstTrack(); t;) {
                t->getRect();
                t->getFlags();
                // The next track is fetched while the current one is still held, since its place
                // in the list is the starting point. Only then is the current one released.
                lumk::IStreamManagerTrack* next = manager->getNextTrack(t);
                t->release();
                t = next;
            }
        }
    });
    hosts.emplace_back([&] {
        // Observers come and go while the threads raise events.
        for (int i = 0; !done; ++i) {
            // Even passes remove the observer and odd ones set it, so an event can be under way
            // during either change.
            manager->setObserver(lumk::SME_KEY_ACCEPTED, i % 2 ? &events.accepted : nullptr);
            std::this_thread::yield();
        }
    });
    hosts.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            manager->start();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Stops after passes 3, 7, 11, 15 and 19, so the starts in between mostly find the
            // manager running already.
            if (i % 4 == 3) manager->stop();
        }
    });
    manager->start();
    // Hosts 0, 1 and 4 end by themselves and are joined first, which keeps the two endless loops
    // busy for as long as there is work. Those loops end only once done is set, so joining them
    // earlier would hang.
    hosts[0].join();
    hosts[1].join();
    hosts[4].join();
    done = true;
    hosts[2].join();
    hosts[3].join();
    manager->stop();
    // Stop ends the tracks that are left, whichever thread made them, and the list must be empty
    // afterwards.
    EXPECT_EQ(StreamManagerInspector::listSize(*manager), 0u);
    events.detach();
}

// Runs scenario on a thread of its own. One that has not ended within the
// limit is deadlocked: the test fails and the program ends at once, since
// the stuck threads cannot be taken back.
void withinTimeLimit(const std::function<void()>& scenario, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // A packaged task keeps an exception thrown by the scenario in its future, where an exception
    // leaving a plain thread would end the program. Its future also does not block when destroyed,
    // unlike one from std::async.
    std::packaged_task<void()> task(scenario);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the scenario did not end within " << limit.count() << " s: it is deadlocked";
        std::fflush(stdout);
        std::fflush(stderr);
        // quick_exit runs no destructors of static objects, which could wait for the stuck
        // threads. It does not flush the standard streams either, so the failure text has to be
        // flushed before it.
        std::quick_exit(EXIT_FAILURE);
    }
    runner.join();
    // The scenario has ended, so this does not wait; it rethrows on the test's own thread whatever
    // the scenario threw.
    done.get();
}

// Inside withinTimeLimit: a condition that does not come about means a
// processing thread is stuck, and nothing can be cleaned up around it.
void mustHappen(const std::function<bool()>& condition, const char* what) {
    // waitFor gives up after a while and returns false. Returning from here in that case would run
    // the destructors of the manager and the rig, and they would wait for the stuck thread.
    if (waitFor(condition)) return;
    ADD_FAILURE() << what << " did not happen: a thread is stuck";
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(EXIT_FAILURE);
}

using Filtering = lumk::IStreamManager::FilteringSettings;
using Processing = lumk::IStreamManager::ProcessingSettings;
using Extraction = lumk::IStreamManager::ExtractionSettings;

// Confirmation at the first hit, every key kept.
void quickTracks(lumk::StreamManager& manager) {
    ASSERT_TRUE(manager.setFilteringSettings(plainFiltering(1)));
    Extraction e;
    e.similarityThreshold = 0.f;
    ASSERT_TRUE(manager.setExtractionSettings(e));
}

TEST(StreamLifecycle, StopFromAnObserverOnAProcessingThreadReturnsAndTheHostStartsAgain) {
    const lumk::Detection face = detectionAt(10, 10, 40, 40);
    // Made in frame 0, confirmed (and queued for a key) in frame 1, ended in
    // the ageing pass of frame 2.
    const struct {
        const char* what;
        lumk::StreamManagerEvent event;
        std::vector<std::vector<lumk::Detection>> script;
    } cases[] = {
        {"track confirmed", lumk::SME_TRACK_CONFIRMED, {{face}, {face}, {face}, {face}}},
        {"track ended while ageing", lumk::SME_TRACK_ENDED, {{face}, {face}, {}, {}}},
        {"key accepted", lumk::SME_KEY_ACCEPTED, {{face}, {face}, {face}, {face}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withinTimeLimit([&] {
            Rig rig;
            rig.detector->setScript(c.script);
            std::vector<Notification> events;
            std::mutex mutex;
            auto manager = rig.manager();
            quickTracks(*manager);
            RecordingObserver observer(manager.get(), c.event, &events, &mutex);
            // 0 means that the observer has not finished its stop yet. The test waits on this
            // value and later resets it to arm the observer again.
            std::atomic<uint32_t> stoppedOn{0};
            std::atomic<int> restarted{-1};
            observer.onNotify = [&](lumk::IStreamManagerTrack*) {
                // Only the first event acts; later ones, such as those raised while the waiting
                // frames are worked off, return here.
                if (stoppedOn.load() != 0) return;
                manager->stop();
                // Stopping already: a start from here cannot bring the
                // threads back, and says so at once.
                restarted = manager->start() ? 1 : 0;
                // Stored last: once the waiting test sees a thread id, the stop has returned and
                // restarted already holds its answer.
                stoppedOn = lumk::Thread::getCurrentThreadId();
            };
            manager->setObserver(c.event, &observer);
            ASSERT_TRUE(manager->start());
            const kyt::Image frame = frameOf(64, 64);
            {
                ovrin_test::LogCapture log;
                // The results are not checked, because the observer may stop the manager between
                // two of these calls and the later frames are then refused.
                for (int i = 0; i < 4; ++i) manager->process(frame, i);
                mustHappen([&] { return stoppedOn.load() != 0; }, "the observer's stop");
                EXPECT_NE(stoppedOn.load(), lumk::Thread::getCurrentThreadId());
                EXPECT_EQ(restarted.load(), 0);
                EXPECT_EQ(log.count("[StreamManager] Stopping processing threads."), 1u);
                EXPECT_TRUE(log.contains(
                    "[StreamManager] Processing threads cannot be started from one of them while they stop."));
                // A processing thread cannot join itself, so a stop from there only asks the loops
                // to end. The cached detections are released by a later call from the host, and
                // this message must not appear before then.
                EXPECT_FALSE(log.contains("[StreamManager] Releasing cached detections."));
            }
            EXPECT_EQ(manager->process(frame, 4), Result::ModuleNotReady);

            // The host's start joins the ended threads first.
            ASSERT_TRUE(manager->start());
            // Read after start, which has joined the old threads, so the count can no longer move
            // because of earlier frames. The one frame processed next must raise it by exactly
            // one.
            const size_t before = rig.detector->callCount();
            EXPECT_EQ(manager->process(frame, 5), Result::Ok);
            mustHappen([&] { return manager->isIdle(); }, "idle");
            EXPECT_EQ(rig.detector->callCount(), before + 1);
            manager->stop();
            EXPECT_FALSE(StreamManagerInspector::threadsHeld(*manager));
            // And once more through the host's own stop after an observer's.
            stoppedOn = 0;
            // The script is consumed by detector call number, so the calls already made are padded
            // with empty entries. After 5 calls, for example, entries 0 to 4 are empty and the
            // case's script begins at entry 5, the next call.
            std::vector<std::vector<lumk::Detection>> again(rig.detector->callCount());
            again.insert(again.end(), c.script.begin(), c.script.end());
            rig.detector->setScript(again);
            ASSERT_TRUE(manager->start());
            for (int i = 0; i < 4; ++i) manager->process(frame, 10 + i);
            mustHappen([&] { return stoppedOn.load() != 0; }, "the observer's stop");
            // The observer has already stopped the manager, but its threads are still to be
            // joined. The host's stop must do that even though nothing is running any more.
            manager->stop();
            EXPECT_FALSE(StreamManagerInspector::threadsHeld(*manager));
            EXPECT_TRUE(manager->start());
            EXPECT_EQ(manager->process(frame, 20), Result::Ok);
            manager->stop();
            // The observer and all that its callback refers to are locals declared after the
            // manager, so the manager has to let go of it before they are destroyed.
            manager->setObserver(c.event, nullptr);
        });
    }
}

TEST(StreamLifecycle, StartFromAnObserverDuringAHostStopDoesNotWait) {
    withinTimeLimit([] {
        Rig rig;
        const lumk::Detection a = detectionAt(10, 10, 40, 40), b = detectionAt(150, 10, 40, 40);
        // Face a makes a track in frame 0 and is confirmed in frame 1. Face b does not overlap it,
        // so it makes a second track in frame 2, confirmed in frame 3.
        rig.detector->setScript({{a}, {a}, {b}, {b}});
        auto manager = rig.manager();
        quickTracks(*manager);
        std::vector<Notification> events;
        std::mutex mutex;
        RecordingObserver observer(manager.get(), lumk::SME_TRACK_CONFIRMED, &events, &mutex);
        std::vector<bool> started;
        observer.onNotify = [&](lumk::IStreamManagerTrack*) {
            const bool result = manager->start();
            // Locked only after start has returned, so that the mutex is not held during a call
            // into the manager.
            std::lock_guard<std::mutex> lock(mutex);
            started.push_back(result);
        };
        manager->setObserver(lumk::SME_TRACK_CONFIRMED, &observer);
        ASSERT_TRUE(manager->start());
        const kyt::Image frame = frameOf(200, 100);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
        mustHappen([&] { return manager->isIdle(); }, "idle");
        // a is confirmed while running: start says true and starts nothing.
        rig.detector->gate.close();
        for (int i = 2; i < 4; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
        // Two detections came from the first frames, so a count of 3 means that frame 2 is held in
        // the detector while frame 3 waits in the ring. Neither can confirm b yet.
        mustHappen([&] { return rig.detector->entered.load() == 3; }, "the third detection");
        // b is confirmed while the host waits in stop for the threads.
        std::thread host([&] { manager->stop(); });
        // The gate may open only after stop has taken effect. Otherwise b could be confirmed while
        // the manager still counts as running, and start would answer true.
        mustHappen([&] { return !StreamManagerInspector::running(*manager); }, "the host's stop");
        rig.detector->gate.open();
        host.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The second start must refuse at once: the host is waiting for the very thread that
            // runs the observer, so a start that waited for the stop to finish would never return.
            EXPECT_EQ(started, (std::vector<bool>{true, false}));
        }
        // Frames 2 and 3 were accepted before the stop and are still worked off by it.
        EXPECT_EQ(rig.detector->callCount(), 4u);
        ASSERT_TRUE(manager->start());
        EXPECT_EQ(manager->process(frame, 4), Result::Ok);
        manager->stop();
        manager->setObserver(lumk::SME_TRACK_CONFIRMED, nullptr);
    });
}

TEST(StreamLifecycle, LastReferenceReleasedOnAProcessingThreadEndsTheManagerElsewhere) {
    // An observer takes the manager at the confirmation; the host lets go
    // while a processing thread is held; that thread then drops the last
    // reference from an observer and goes on with its loop.
    const lumk::Detection face = detectionAt(10, 10, 40, 40);
    const struct {
        const char* what;
        lumk::StreamManagerEvent releasedIn;
        bool holdLandmarks;  // else the detector
    } cases[] = {
        {"track ended while ageing", lumk::SME_TRACK_ENDED, false},
        {"key accepted", lumk::SME_KEY_ACCEPTED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withinTimeLimit([&] {
            Rig rig;
            // The empty third entry lets the track age out, which the ended case needs; the key
            // case uses only the first two.
            rig.detector->setScript({{face}, {face}, {}});
            std::vector<Notification> events;
            std::mutex mutex;
            lumk::StreamManager* manager = rig.manager().detach();
            quickTracks(*manager);
            RecordingObserver taker(manager, lumk::SME_TRACK_CONFIRMED, &events, &mutex);
            RecordingObserver releaser(manager, c.releasedIn, &events, &mutex);
            std::atomic<lumk::IStreamManager*> held{nullptr};
            std::atomic<bool> released{false};
            // The track hands out a new reference to its manager, which the observer keeps. From
            // here on there are two, the host's and this one.
            taker.onNotify = [&](lumk::IStreamManagerTrack* track) { held = track->getManager(); };
            releaser.onNotify = [&](lumk::IStreamManagerTrack*) {
                // The exchange empties the pointer in one step, so a repeated event finds null and
                // the reference is dropped only once.
                if (lumk::IStreamManager* m = held.exchange(nullptr)) {
                    m->release();
                    released = true;
                }
            };
            manager->setObserver(lumk::SME_TRACK_CONFIRMED, &taker);
            manager->setObserver(c.releasedIn, &releaser);
            ASSERT_TRUE(manager->start());
            const kyt::Image frame = frameOf(64, 64);
            // The thread that will raise the releasing event has to be held until the host has let
            // go. Keys come from the extraction thread, which is held at the landmarks; the ageing
            // end comes from the detection thread, held at the third frame.
            if (c.holdLandmarks) {
                rig.landmarks->gate.close();
                for (int i = 0; i < 2; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
                mustHappen([&] { return rig.landmarks->callCount() == 1; }, "the first landmarks");
            } else {
                for (int i = 0; i < 2; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
                mustHappen([&] { return manager->isIdle(); }, "idle");
                rig.detector->gate.close();
                ASSERT_EQ(manager->process(frame, 2), Result::Ok);
                mustHappen([&] { return rig.detector->entered.load() == 3; }, "the third detection");
            }
            // The confirmation's observer runs after the request was queued.
            mustHappen([&] { return held.load() != nullptr; }, "the observer's taking of the manager");
            ovrin_test::LogCapture log;
            EXPECT_EQ(manager->release(), 1);  // the observer holds the last one
            rig.landmarks->gate.open();
            rig.detector->gate.open();
            mustHappen([&] { return released.load(); }, "the observer's release");
            // The manager ends on yet another thread, because a processing thread cannot join
            // itself. The release is awaited first, since this count is also 0 before the ending
            // begins. Only afterwards may the rig and the observers be looked at or destroyed.
            mustHappen([&] { return lumk::StreamManager::getEndingCount() == 0; }, "the manager's end");
            EXPECT_TRUE(log.contains("[StreamManager] The last reference was released on a processing thread: the "
                                     "manager ends on a thread of its own."));
            // The destructor ran: it let go of the observers.
            EXPECT_EQ(taker.getRefCount(), 0);
            EXPECT_EQ(releaser.getRefCount(), 0);
        });
    }
}

TEST(StreamLifecycle, ObserverDroppingTheOnlyReferenceInAHostCallEndsTheManagerAfterIt) {
    // The host keeps only a raw pointer: an observer holds the manager's one
    // reference and drops it while a host's stop or start runs observers or
    // waits for the threads. The manager ends once that call returns, after
    // every track has ended, on the host's thread.
    const lumk::Detection a = detectionAt(10, 10, 40, 40), b = detectionAt(150, 10, 40, 40);
    enum class Host { Stop, StartAfterAnObserversStop, StopWhileTheThreadsConfirm };
    const struct {
        const char* what;
        lumk::StreamManagerEvent releasedIn;
        Host host;
    } cases[] = {
        {"ended observer in the host's stop", lumk::SME_TRACK_ENDED, Host::Stop},
        {"ended observer in the host's start after an observer's stop", lumk::SME_TRACK_ENDED,
         Host::StartAfterAnObserversStop},
        {"confirmed observer on the detection thread while the host waits in stop", lumk::SME_TRACK_CONFIRMED,
         Host::StopWhileTheThreadsConfirm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        withinTimeLimit([&] {
            Rig rig;
            // Both faces appear in both frames: two tracks are made in frame 0 and confirmed in
            // frame 1, so each event comes twice.
            rig.detector->setScript({{a, b}, {a, b}});
            std::vector<Notification> events;
            std::mutex mutex;
            lumk::StreamManager* manager = rig.manager().detach();
            quickTracks(*manager);
            RecordingObserver releaser(manager, c.releasedIn, &events, &mutex);
            RecordingObserver ended(manager, lumk::SME_TRACK_ENDED, &events, &mutex);
            RecordingObserver stopper(manager, lumk::SME_TRACK_CONFIRMED, &events, &mutex);
            // Takes over the one reference detached above without adding another. The host goes on
            // using the plain pointer, which is valid only as long as this reference or a running
            // call keeps the manager alive.
            std::atomic<lumk::IStreamManager*> only{manager};
            std::atomic<int32_t> left{-1};
            releaser.onNotify = [&](lumk::IStreamManagerTrack*) {
                // Of the two events only the first finds the pointer. The count it leaves is
                // stored for the check below; the initial -1 would show that the release did not
                // take place.
                if (lumk::IStreamManager* m = only.exchange(nullptr)) left = m->release();
            };
            std::atomic<bool> stopped{false};
            stopper.onNotify = [&](lumk::IStreamManagerTrack*) {
                if (!stopped.exchange(true)) manager->stop();
            };
            manager->setObserver(c.releasedIn, &releaser);
            // The ended events are counted in all cases. Where the releaser already listens to
            // them it records them itself; otherwise this second observer is needed.
            if (c.releasedIn != lumk::SME_TRACK_ENDED) manager->setObserver(lumk::SME_TRACK_ENDED, &ended);
            if (c.host == Host::StartAfterAnObserversStop) manager->setObserver(lumk::SME_TRACK_CONFIRMED, &stopper);
            ASSERT_TRUE(manager->start());
            const kyt::Image frame = frameOf(200, 100);
            ovrin_test::LogCapture log;
            switch (c.host) {
                case Host::Stop:
                    for (int i = 0; i < 2; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
                    // With both tracks confirmed and nothing left to do, the ended events can come
                    // only from the stop that follows, on the host's thread.
                    mustHappen([&] { return manager->isIdle(); }, "idle");
                    manager->stop();
                    // The manager is gone once stop has returned, so the pointer must not be used
                    // from here on. The checks below use only the observers, the log and a static
                    // count.
                    break;
                case Host::StartAfterAnObserversStop:
                    for (int i = 0; i < 2; ++i) ASSERT_EQ(manager->process(frame, i), Result::Ok);
                    // The flag is set before the observer calls stop, so it alone does not show
                    // that the stop has taken effect; running is checked as well.
                    mustHappen([&] { return stopped.load() && !StreamManagerInspector::running(*manager); },
                               "the observer's stop");
                    // Joins the ended threads and ends the tracks first.
                    EXPECT_TRUE(manager->start());
                    break;
                case Host::StopWhileTheThreadsConfirm: {
                    ASSERT_EQ(manager->process(frame, 0), Result::Ok);
                    mustHappen([&] { return manager->isIdle(); }, "idle");
                    rig.detector->gate.close();
                    ASSERT_EQ(manager->process(frame, 1), Result::Ok);
                    mustHappen([&] { return rig.detector->entered.load() == 2; }, "the second detection");
                    std::thread host([&] { manager->stop(); });
                    // The manager can still be inspected here: its reference is dropped at a
                    // confirmation, and the closed gate holds that back.
                    mustHappen([&] { return !StreamManagerInspector::running(*manager); }, "the host's stop");
                    rig.detector->gate.open();  // both tracks are confirmed now
                    host.join();
                    break;
                }
            }
            // The host's call held a reference of its own meanwhile.
            EXPECT_EQ(left.load(), 1);
            // Both tracks ended, each with its event, before the manager did;
            // the destructor then let go of the observers.
            size_t endedEvents = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The list also holds the confirmations recorded by other observers, so the
                // entries are filtered by event; each match adds 1.
                for (const Notification& n : events) endedEvents += n.event == lumk::SME_TRACK_ENDED;
            }
            EXPECT_EQ(endedEvents, 2u);
            EXPECT_EQ(releaser.getRefCount(), 0);
            EXPECT_EQ(ended.getRefCount(), 0);
            EXPECT_EQ(stopper.getRefCount(), 0);
            // The last reference was the one held by the host's own call, so the manager did not
            // need a separate thread to end on.
            EXPECT_FALSE(log.contains("[StreamManager] The last reference was released on a processing thread: the "
                                      "manager ends on a thread of its own."));
            EXPECT_EQ(lumk::StreamManager::getEndingCount(), 0);
        });
    }
}

TEST(StreamLifecycle, SettingsGettersCopyWhileAnotherThreadSets) {
    Rig rig;
    auto manager = rig.manager();
    // Two records of each kind that differ in every field.
    Filtering f1 = plainFiltering(2), f2;
    f2.detectionSmoothing = 0.25f;
    f2.overlapThreshold = 0.3f;
    f2.confidenceThreshold = 0.5f;
    f2.detectionCutoffSizeThreshold = 0.2f;
    f2.blurrinessThreshold = 0.6f;
    f2.yawThreshold = 90.f;
    f2.pitchThreshold = 45.f;
    f2.rollThreshold = 30.f;
    f2.confirmationThreshold = 7;
    f2.gridSpacing = 5;
    f2.adaptiveGridEnabled = true;
    Processing p1, p2;
    p2.frameQueueSize = 3;
    p2.scaleFactor = 0.5f;
    p2.replaceSmallerDetections = p2.autoLevels = false;
    p2.verboseLog = true;
    Extraction e1, e2;
    e2.confidenceRejectThreshold = 0.75f;
    e2.similarityThreshold = 0.125f;
    e2.verboseLog = true;
    // Compares all eleven fields. Exact comparison suits the floats because the values are only
    // copied, never computed.
    const auto sameF = [](const Filtering& a, const Filtering& b) {
        const auto fields = [](const Filtering& s) {
            return std::tie(s.detectionSmoothing, s.overlapThreshold, s.confidenceThreshold,
                            s.detectionCutoffSizeThreshold, s.blurrinessThreshold, s.yawThreshold, s.pitchThreshold,
                            s.rollThreshold, s.confirmationThreshold, s.gridSpacing, s.adaptiveGridEnabled);
        };
        return fields(a) == fields(b);
    };
    const auto sameP = [](const Processing& a, const Processing& b) {
        return a.frameQueueSize == b.frameQueueSize && a.scaleFactor == b.scaleFactor &&
               a.replaceSmallerDetections == b.replaceSmallerDetections && a.autoLevels == b.autoLevels &&
               a.verboseLog == b.verboseLog;
    };
    const auto sameE = [](const Extraction& a, const Extraction& b) {
        return a.confidenceRejectThreshold == b.confidenceRejectThreshold &&
               a.similarityThreshold == b.similarityThreshold && a.verboseLog == b.verboseLog;
    };
    // Set before the getters start, so that they can meet only f1 or f2. p1 and e1 are
    // default-made records, and the test relies on the manager beginning with the same values.
    ASSERT_TRUE(manager->setFilteringSettings(f1));
    std::atomic<bool> done{false};
    // torn counts reads that match neither record, which happens when fields of both are mixed,
    // because the two differ everywhere. moved counts results that changed after a getter had
    // returned them.
    std::atomic<int> torn{0}, moved{0};
    std::thread setter([&] {
        // The last pass has i = 3999, which is odd, so the first record of each kind is the one
        // left in place. The checks at the end compare with those.
        for (int i = 0; i < 4000; ++i) {
            manager->setFilteringSettings(i % 2 ? f1 : f2);
            manager->setProcessingSettings(i % 2 ? p1 : p2);
            manager->setExtractionSettings(i % 2 ? e1 : e2);
        }
        done = true;
    });
    std::vector<std::thread> getters;
    for (int t = 0; t < 2; ++t) {
        getters.emplace_back([&] {
            while (!done) {
                // Bound as references on purpose: if a getter exposed the manager's live record,
                // the comparisons here would read it while the setter writes.
                const Filtering& f = manager->getFilteringSettings();
                const Processing& p = manager->getProcessingSettings();
                const Extraction& e = manager->getExtractionSettings();
                if (!(sameF(f, f1) || sameF(f, f2)) || !(sameP(p, p1) || sameP(p, p2)) ||
                    !(sameE(e, e1) || sameE(e, e2)))
                    torn.fetch_add(1);
                // What a getter returned stays as it was while others set.
                const Filtering kept = f;
                // Gives the setter a chance to store new settings between the copy and the
                // comparison with it.
                std::this_thread::yield();
                if (!sameF(f, kept)) moved.fetch_add(1);
            }
        });
    }
    setter.join();
    for (std::thread& g : getters) g.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(moved.load(), 0);
    EXPECT_TRUE(sameF(manager->getFilteringSettings(), f1));
    EXPECT_TRUE(sameP(manager->getProcessingSettings(), p1));
    EXPECT_TRUE(sameE(manager->getExtractionSettings(), e1));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Run in a child process: 0 when start refused and frames are refused too.
int startWithoutRoomForStacks() {
    // The rig and the manager are made before the limit is set, as they need memory themselves. A
    // result of 2 means that the limit could not be set up, and 1 that the manager behaved
    // differently from what is expected.
    Rig rig;
    auto manager = rig.manager();
    // No room for a 4 MiB stack: the detection thread cannot start.
    long pages = 0;
    // The first number in statm is the total size of the process's address space in pages, the
    // quantity that RLIMIT_AS restricts.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t used = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    // Leaves 1 MiB above what is in use: room for small allocations, but not for a thread's stack.
    // With 5000 pages of 4096 bytes, 20480000 bytes are in use and the limit becomes 21528576.
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    // The hard limit is lowered too, and an ordinary process cannot raise it again, so this must
    // not run in the process that holds the other tests.
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    ovrin_test::LogCapture log;
    const bool started = manager->start();
    // After the failed start the manager must count as stopped, so that process refuses the frame
    // and does not queue it for threads that do not exist.
    const Result r = manager->process(frameOf(8, 8), 0);
    const bool logged = log.contains("[StreamManager] Could not start processing threads.");
    return !started && r == Result::ModuleNotReady && logged ? 0 : 1;
}

TEST(StreamLifecycle, ThreadsThatCannotStartLeaveTheManagerStopped) {
    // In this style the child runs the test program afresh up to the statement below. A plain fork
    // would copy only the calling thread and whatever state the earlier threaded tests left
    // behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(startWithoutRoomForStacks()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
