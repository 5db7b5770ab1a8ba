#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lumk/core/Thread.h"

using lumk::RunnableThread;
using lumk::Thread;
using lumk::ThreadDesc;

namespace {

// Exposes the protected start of a plain Thread.
class PlainThread : public Thread {
public:
    using Thread::start;
};

// A one-shot gate the test opens for a waiting routine.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return m_open; });
    }
    bool passWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

struct Probe {
    Gate release;
    std::atomic<uint32_t> seenId{0};
    std::atomic<int> seenNice{100};
    std::atomic<size_t> seenStack{0};
    std::atomic<int> runs{0};

    static unsigned int routine(void* argument) {
        auto* probe = static_cast<Probe*>(argument);
        probe->seenId = Thread::getCurrentThreadId();
        errno = 0;
        probe->seenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attributes, &size);
            probe->seenStack = size;
            pthread_attr_destroy(&attributes);
        }
        probe->release.pass();
        probe->runs.fetch_add(1);
        return 0;
    }
};

bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace

TEST(CoreThread, NewThreadHoldsNothing) {
    PlainThread thread;
    EXPECT_EQ(thread.getId(), 0xFFFFFFFFu);
    EXPECT_FALSE(thread.isRunning());
    thread.join();
    EXPECT_FALSE(thread.isRunning());
}

TEST(CoreThread, IdIsKnownWhenStartReturnsAndHandleStaysUntilJoin) {
    Probe probe;
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &Probe::routine, &probe}));
    const uint32_t id = thread.getId();
    EXPECT_NE(id, 0xFFFFFFFFu);
    EXPECT_NE(id, Thread::getCurrentThreadId());
    EXPECT_TRUE(thread.isRunning());
    probe.release.open();
    ASSERT_TRUE(waitUntil([&] { return probe.runs.load() == 1; }));
    EXPECT_EQ(probe.seenId.load(), id);
    // The routine has returned; the thread is held until joined.
    EXPECT_TRUE(thread.isRunning());
    EXPECT_EQ(thread.getId(), id);
    thread.join();
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.getId(), 0xFFFFFFFFu);
}

TEST(CoreThread, PriorityIsAppliedBeforeTheRoutineRuns) {
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    ASSERT_FALSE(base == -1 && errno != 0);
    if (base > 14) GTEST_SKIP() << "already at low priority";
    Probe probe;
    probe.release.open();
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, -1, &Probe::routine, &probe}));
    thread.join();
    EXPECT_EQ(probe.seenNice.load(), base + 5);
}

TEST(CoreThread, StackSizesAreRoundedUpAndHonoured) {
    for (const uint32_t requested : {1u, 4097u, 0x400000u}) {
        SCOPED_TRACE(requested);
        Probe probe;
        probe.release.open();
        PlainThread thread;
        ASSERT_TRUE(thread.start(ThreadDesc{requested, 0, &Probe::routine, &probe}));
        thread.join();
        EXPECT_GE(probe.seenStack.load(), static_cast<size_t>(requested));
    }
}

TEST(CoreThread, DestructorJoins) {
    Probe probe;
    {
        PlainThread thread;
        ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &Probe::routine, &probe}));
        probe.release.open();
    }
    EXPECT_EQ(probe.runs.load(), 1);
}

TEST(CoreThread, SleepRoundsMicrosecondsDown) {
    EXPECT_EQ(Thread::sleepMilliseconds(0), 0u);
    EXPECT_EQ(Thread::sleepMilliseconds(999), 0u);
    EXPECT_EQ(Thread::sleepMilliseconds(1000), 1u);
    EXPECT_EQ(Thread::sleepMilliseconds(2500), 2u);
    EXPECT_EQ(Thread::sleepMilliseconds(0xFFFFFFFFu), 4294967u);
    // Short sleeps and yields return.
    Thread::usleep(999);
    Thread::msleep(0);
    Thread::wait();
    Thread::yield();
}

TEST(CoreThread, CurrentThreadIdIsTheLinuxThreadId) {
    EXPECT_EQ(Thread::getCurrentThreadId(), static_cast<uint32_t>(gettid()));
}

namespace {

class Job : public RunnableThread {
public:
    std::atomic<int> runs{0};
    std::atomic<uint32_t> seenId{0};
    Gate release;
    bool startHere(uint32_t stackSize = 0) { return start<Job, &Job::body>(this, stackSize); }
    bool startSecond() { return start<Job, &Job::body>(this); }
    void noop() {}

private:
    void body() {
        seenId = getCurrentThreadId();
        release.pass();
        runs.fetch_add(1);
    }
};

}  // namespace

TEST(CoreRunnableThread, FreesItsClosureOnTheNewThread) {
    const size_t before = RunnableThread::getLiveClosureCount();
    Job job;
    ASSERT_TRUE(job.startHere(0x400000));
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before + 1);
    job.release.open();
    ASSERT_TRUE(waitUntil([&] { return RunnableThread::getLiveClosureCount() == before; }));
    EXPECT_TRUE(job.isRunning());
    const uint32_t id = job.getId();
    job.join();
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(job.seenId.load(), id);
}

TEST(CoreRunnableThread, FailedStartFreesItsClosure) {
    const size_t before = RunnableThread::getLiveClosureCount();
    Job job;
    ASSERT_TRUE(job.startHere());
    const uint32_t id = job.getId();
    // A thread is already held: the second start is refused and cleans up.
    EXPECT_FALSE(job.startSecond());
    EXPECT_EQ(job.getId(), id);
    EXPECT_TRUE(job.isRunning());
    job.release.open();
    job.join();
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}

namespace {

class SelfEndingThread;

// Its thread ends its own owner.
struct SelfEnding {
    std::unique_ptr<SelfEndingThread> thread;
    std::atomic<bool> done{false};
    Gate started;

    void body();
};

class SelfEndingThread : public RunnableThread {
public:
    bool startFor(SelfEnding* owner) { return start<SelfEnding, &SelfEnding::body>(owner); }
};

void SelfEnding::body() {
    started.pass();
    thread.reset();
    done = true;
}

struct SelfJoining {
    Thread* thread = nullptr;
    Gate started;
    std::atomic<bool> joined{false};
    void body() {
        started.pass();
        thread->join();
        joined = true;
    }
};

class SelfJoiningThread : public RunnableThread {
public:
    bool startFor(SelfJoining* owner) { return start<SelfJoining, &SelfJoining::body>(owner); }
};

}  // namespace

TEST(CoreRunnableThread, DestroyedOnItsOwnThreadDetaches) {
    const size_t before = RunnableThread::getLiveClosureCount();
    SelfEnding owner;
    auto* thread = new SelfEndingThread;
    owner.thread.reset(thread);
    ASSERT_TRUE(thread->startFor(&owner));
    owner.started.open();
    ASSERT_TRUE(waitUntil([&] { return owner.done.load(); }));
    EXPECT_FALSE(owner.thread);
    ASSERT_TRUE(waitUntil([&] { return RunnableThread::getLiveClosureCount() == before; }));
}

TEST(CoreRunnableThread, JoinFromItsOwnThreadReturns) {
    SelfJoining owner;
    SelfJoiningThread thread;
    owner.thread = &thread;
    ASSERT_TRUE(thread.startFor(&owner));
    owner.started.open();
    ASSERT_TRUE(waitUntil([&] { return owner.joined.load(); }));
    EXPECT_TRUE(thread.isRunning());
    thread.join();
    EXPECT_FALSE(thread.isRunning());
}

TEST(CoreRunnableThread, NullObjectStartsNothing) {
    const size_t before = RunnableThread::getLiveClosureCount();
    Job job;
    EXPECT_FALSE((job.start<Job, &Job::noop>(nullptr)));
    EXPECT_FALSE(job.isRunning());
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}

namespace {

struct Counter : lumk::Runnable {
    std::atomic<int> runs{0};
    void run() override { runs.fetch_add(1); }
};

}  // namespace

TEST(CoreWorkerThread, RunsTheObject) {
    Counter counter;
    lumk::WorkerThread worker;
    ASSERT_TRUE(worker.start(&counter, 0x10000));
    EXPECT_NE(worker.getId(), 0xFFFFFFFFu);
    worker.join();
    EXPECT_EQ(counter.runs.load(), 1);
    EXPECT_FALSE(worker.start(nullptr));
    EXPECT_FALSE(worker.isRunning());
}
