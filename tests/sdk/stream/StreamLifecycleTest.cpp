// Starting and stopping the two processing threads, the frame ring and
// process's answers, and hosts calling in from several threads at once.

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "StreamFakes.h"
#include "support/LogCapture.h"

using lumk::Ref;
using lumk::Result;
using lumk::StreamManagerInspector;
using namespace stream_test;

namespace {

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
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->process(frame, 0), Result::ModuleNotReady);
        EXPECT_EQ(log.texts(), std::vector<std::string>{
                                   "[StreamManager] Processing threads are not running but process is called."});
        manager->stop();  // not running: nothing happens
        EXPECT_EQ(log.texts().size(), 1u);
    }
    {
        ovrin_test::LogCapture log;
        EXPECT_TRUE(manager->start());
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Starting processing threads."});
    }
    EXPECT_TRUE(StreamManagerInspector::threadsHeld(*manager));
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
    ASSERT_TRUE(waitIdle(manager.get()));
    {
        ovrin_test::LogCapture log;
        manager->stop();
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"[StreamManager] Stopping processing threads.",
                                                         "[StreamManager] Releasing cached detections."}));
    }
    EXPECT_FALSE(StreamManagerInspector::threadsHeld(*manager));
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
    manager->stop();
    EXPECT_EQ(rig.detector->callCount(), 2u);
}

TEST(StreamLifecycle, ProcessRefusesWithoutCollaboratorsOrWithAnInvalidFrame) {
    const struct {
        const char* what;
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
        ASSERT_TRUE(manager->start());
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
    EXPECT_EQ(rig.detector->callCount(), 1u);
}

TEST(StreamLifecycle, FrameRingHoldsTwoHundredFiftyFiveWaitingFrames) {
    Rig rig;
    auto manager = rig.manager();
    setVerbose(*manager);
    ASSERT_TRUE(manager->start());
    rig.detector->gate.close();
    ASSERT_EQ(manager->process(frameOf(16, 12, 0), 0), Result::Ok);
    ASSERT_TRUE(waitFor([&] { return rig.detector->entered.load() == 1; }));
    // The detection thread holds frame 0; 255 more fit.
    for (int i = 1; i <= 255; ++i) ASSERT_EQ(manager->process(frameOf(16, 12, uint8_t(i)), i), Result::Ok) << i;
    {
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->process(frameOf(16, 12), 256), Result::BufferIsFull);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[StreamManager] Skipped frame 256 (frame buffer is full)"});
    }
    rig.detector->gate.open();
    ASSERT_TRUE(waitIdle(manager.get()));
    {
        ovrin_test::LogCapture log;
        EXPECT_EQ(manager->process(frameOf(16, 12, 7), 257), Result::Ok);
        EXPECT_TRUE(log.contains("[StreamManager] Enqueued frame 257"));
    }
    manager->stop();
    // Oldest first, every accepted frame exactly once.
    const auto calls = rig.detector->calls();
    ASSERT_EQ(calls.size(), 257u);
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
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.detector->gate.open();
    });
    manager->stop();
    opener.join();
    EXPECT_EQ(rig.detector->callCount(), 40u);
}

TEST(StreamLifecycle, DestructorStopsTheThreadsAndEndsTheTracks) {
    Rig rig;
    std::vector<std::vector<lumk::Detection>> script(30, {detectionAt(10, 10, 40, 40)});
    rig.detector->setScript(script);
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
        EXPECT_EQ(raw->release(), 0);
        EXPECT_EQ(observer.getRefCount(), 0);
    }
    EXPECT_EQ(rig.detector->callCount(), 30u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].thread, self);
    EXPECT_FALSE(ended[0].listLocked);
    EXPECT_EQ(ended[0].hits, 29);
}

TEST(StreamLifecycle, LastReleaseWhileTracksEndOnTheThreads) {
    // Faces jump between two places, so tracks end at nearly every frame on
    // the detection thread and requests are dropped on the extraction
    // thread, while the host lets go of the manager.
    std::vector<std::vector<lumk::Detection>> script;
    for (int i = 0; i < 40; ++i) script.push_back({detectionAt(i % 2 ? 10 : 100, 10, 40, 40)});
    for (int round = 0; round < 12; ++round) {
        Rig rig;
        rig.detector->setScript(script);
        lumk::StreamManager* manager = rig.manager().detach();
        manager->setFilteringSettings(plainFiltering(1));
        ASSERT_TRUE(manager->start());
        lumk::IStreamManagerTrack* held = nullptr;
        for (int i = 0; i < 40; ++i) {
            manager->process(frameOf(160, 120), i);
            if (i == 20) held = manager->getFirstTrack();
        }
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
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&, t] {
            const kyt::Image frame = frameOf(320, 240, uint8_t(t));
            for (int i = 0; i < 150; ++i) manager->process(frame, i);
        });
    }
    hosts.emplace_back([&] {
        while (!done) {
            lumk::IStreamManagerTrack* tracks[4] = {};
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
                lumk::IStreamManagerTrack* next = manager->getNextTrack(t);
                t->release();
                t = next;
            }
        }
    });
    hosts.emplace_back([&] {
        // Observers come and go while the threads raise events.
        for (int i = 0; !done; ++i) {
            manager->setObserver(lumk::SME_KEY_ACCEPTED, i % 2 ? &events.accepted : nullptr);
            std::this_thread::yield();
        }
    });
    hosts.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            manager->start();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (i % 4 == 3) manager->stop();
        }
    });
    manager->start();
    hosts[0].join();
    hosts[1].join();
    hosts[4].join();
    done = true;
    hosts[2].join();
    hosts[3].join();
    manager->stop();
    EXPECT_EQ(StreamManagerInspector::listSize(*manager), 0u);
    events.detach();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Run in a child process: 0 when start refused and frames are refused too.
int startWithoutRoomForStacks() {
    Rig rig;
    auto manager = rig.manager();
    // No room for a 4 MiB stack: the detection thread cannot start.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t used = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (1u << 20), used + (1u << 20)};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    ovrin_test::LogCapture log;
    const bool started = manager->start();
    const Result r = manager->process(frameOf(8, 8), 0);
    const bool logged = log.contains("[StreamManager] Could not start processing threads.");
    return !started && r == Result::ModuleNotReady && logged ? 0 : 1;
}

TEST(StreamLifecycle, ThreadsThatCannotStartLeaveTheManagerStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(startWithoutRoomForStacks()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
