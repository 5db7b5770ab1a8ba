/*
 * Starts real threads through Thread, RunnableThread and WorkerThread and checks their ids, nice
 * values, stacks, joins, sleeps, closure counts and suspension. Routines report through atomics,
 * while the tests hold them at a Gate or poll with waitUntil to look at a thread in a known state.
 * The data a PlainThread routine uses is declared before the thread, so at the end of the scope
 * the joining destructor runs while that data still exists. The suspend tests also declare a
 * Watchdog first, because there a failure would show as a hang rather than a wrong value.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lumk/core/Thread.h"
#include "support/ChildProcess.h"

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
    // The flag changes under the mutex, so a waiter cannot read it as false and then miss the
    // notification. Nothing sets it back, so a gate opened before the thread starts lets the
    // routine straight through.
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers both a spurious wake-up and a gate that was opened before the wait
        // began.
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

// What a routine saw of its own thread, for the test to compare from outside. The observations are
// stored before the gate and the run is counted after it.
struct Probe {
    Gate release;
    std::atomic<uint32_t> seenId{0};
    // Starts outside the nice range of -20 to 19, so a routine that never ran cannot pass for a
    // match.
    std::atomic<int> seenNice{100};
    std::atomic<size_t> seenStack{0};
    std::atomic<int> runs{0};

    static unsigned int routine(void* argument) {
        auto* probe = static_cast<Probe*>(argument);
        probe->seenId = Thread::getCurrentThreadId();
        errno = 0;
        // On Linux a thread id given here yields the nice value of that one thread, not of the
        // whole process.
        probe->seenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        pthread_attr_t attributes;
        // Reads the attributes of the live thread, which must be destroyed after use. On failure
        // seenStack stays 0, which fails the size check in the stack test.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attributes, &size);
            probe->seenStack = size;
            pthread_attr_destroy(&attributes);
        }
        probe->release.pass();
        // Counted last, so a test that sees 1 here can rely on the other fields being filled in.
        probe->runs.fetch_add(1);
        return 0;
    }
};

// Polls up to 5000 times with a sleep of 1 ms between, so it gives up after no less than five
// seconds. The last call catches a condition that came true during the final sleep. The condition
// runs on the caller's thread, so what it reads from another thread must be atomic or locked.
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
    // Joining with no thread held must return and leave the object empty, with 0xFFFFFFFF as its
    // id.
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
    // Until here the routine waits at the gate, so the checks above cannot race with its end.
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
    // -1 is also a valid nice value; only errno, cleared beforehand, tells it from a failure.
    ASSERT_FALSE(base == -1 && errno != 0);
    // The test expects a step of 5 and nice values end at 19. A base of 14 gives exactly 19, while
    // 15 would ask for 20 and be capped, so the comparison would fail.
    if (base > 14) GTEST_SKIP() << "already at low priority";
    Probe probe;
    // Opened ahead of the start, so the routine does not stop and the join needs no further help.
    probe.release.open();
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, -1, &Probe::routine, &probe}));
    thread.join();
    EXPECT_EQ(probe.seenNice.load(), base + 5);
}

TEST(CoreThread, StackSizesAreRoundedUpAndHonoured) {
    // One byte, one byte more than a 4096-byte page, and 4 MiB. Only a lower bound is checked,
    // since rounding up may give more than was asked for.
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
        // Must come before the closing brace: the destructor waits for the routine, which would
        // otherwise stay at the gate for good.
        probe.release.open();
    }
    // Read without polling, so it holds only if the destructor really waited.
    EXPECT_EQ(probe.runs.load(), 1);
}

namespace {

// Uses the steady clock, so a change of the system time during the sleep does not distort the
// result.
template <class Sleep>
std::chrono::nanoseconds timed(Sleep sleep) {
    const auto begin = std::chrono::steady_clock::now();
    sleep();
    return std::chrono::steady_clock::now() - begin;
}

}  // namespace

TEST(CoreThread, SleepsLastAtLeastTheirTime) {
    using std::chrono::milliseconds;
    EXPECT_GE(timed([] { Thread::msleep(20); }), milliseconds(20));
    // The upper bound is loose to allow for a busy machine, yet it still catches a wrong unit: 20
    // taken as seconds would far exceed it.
    EXPECT_LT(timed([] { Thread::msleep(20); }), milliseconds(2000));
    // Whole milliseconds of the microseconds, rounded down.
    EXPECT_GE(timed([] { Thread::usleep(20999); }), milliseconds(20));
    EXPECT_LT(timed([] { Thread::usleep(20999); }), milliseconds(2000));
    EXPECT_EQ(Thread::sleepMilliseconds(999), 0u);
    // The result is the whole seconds in the argument: 2500 / 1000 gives 2, and 4294967295 / 1000
    // gives 4294967 below. That last value in milliseconds is over 49 days, so the call cannot be
    // sleeping for its argument.
    EXPECT_EQ(Thread::sleepMilliseconds(2500), 2u);
    EXPECT_EQ(Thread::sleepMilliseconds(0xFFFFFFFFu), 4294967u);
    // Zero-length sleeps and yields only give up the time slice.
    EXPECT_LT(timed([] { Thread::usleep(999); }), milliseconds(2000));
    EXPECT_LT(timed([] { Thread::msleep(0); }), milliseconds(2000));
    EXPECT_LT(timed([] { Thread::wait(); }), milliseconds(2000));
    EXPECT_LT(timed([] { Thread::yield(); }), milliseconds(2000));
}

TEST(CoreThread, CurrentThreadIdIsTheLinuxThreadId) {
    EXPECT_EQ(Thread::getCurrentThreadId(), static_cast<uint32_t>(gettid()));
}

namespace {

// Is both the thread and the object whose method it runs. Its own members are destroyed before the
// base class, so the tests join explicitly while body can still use them.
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
    // The count is steady here because body is held at the gate and its closure is still in use.
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before + 1);
    job.release.open();
    // Falls back before any join, which shows that the new thread frees the closure itself.
    ASSERT_TRUE(waitUntil([&] { return RunnableThread::getLiveClosureCount() == before; }));
    EXPECT_TRUE(job.isRunning());
    // Taken before the join, which resets the id.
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
    // A closure left over from the refused start would make this before + 1.
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}

namespace {

class SelfEndingThread;

// Its thread ends its own owner.
struct SelfEnding {
    std::unique_ptr<SelfEndingThread> thread;
    // Set after the reset, so true means that the destructor has returned on the thread it was
    // destroying.
    std::atomic<bool> done{false};
    Gate started;

    void body();
};

class SelfEndingThread : public RunnableThread {
public:
    bool startFor(SelfEnding* owner) { return start<SelfEnding, &SelfEnding::body>(owner); }
};

// Defined after SelfEndingThread because deleting it needs the complete type. The gate keeps the
// reset from destroying the thread object while startFor is still using it; the flag lives in the
// owner, which outlasts the thread object.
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
        // A thread cannot wait for its own end, so this call has to let go of the thread instead
        // of blocking.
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
    // The closure outlives body, so done can be true before the count has dropped; hence a second
    // wait.
    ASSERT_TRUE(waitUntil([&] { return RunnableThread::getLiveClosureCount() == before; }));
}

TEST(CoreRunnableThread, JoinFromItsOwnThreadLetsGoSoStartWorksAgain) {
    const size_t before = RunnableThread::getLiveClosureCount();
    SelfJoining owner;
    SelfJoiningThread thread;
    owner.thread = &thread;
    ASSERT_TRUE(thread.startFor(&owner));
    owner.started.open();
    ASSERT_TRUE(waitUntil([&] { return owner.joined.load(); }));
    // The thread detached itself; nothing is held any more.
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(thread.getId(), 0xFFFFFFFFu);
    // With nothing held, a join from outside must return at once.
    thread.join();

    // A fresh object is needed, as the first one's gate stays open and its joined flag stays true.
    SelfJoining second;
    second.thread = &thread;
    ASSERT_TRUE(thread.startFor(&second));
    EXPECT_TRUE(thread.isRunning());
    second.started.open();
    ASSERT_TRUE(waitUntil([&] { return second.joined.load(); }));
    EXPECT_FALSE(thread.isRunning());
    // Detached threads cannot be joined, so polling is the only way to see both closures freed.
    ASSERT_TRUE(waitUntil([&] { return RunnableThread::getLiveClosureCount() == before; }));
}

TEST(CoreRunnableThread, NullObjectStartsNothing) {
    const size_t before = RunnableThread::getLiveClosureCount();
    Job job;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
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
    // The worker was joined above and holds no thread, so the refusal comes from the null object
    // alone.
    EXPECT_FALSE(worker.start(nullptr));
    EXPECT_FALSE(worker.isRunning());
}

namespace {

// Fails the whole program when a scope that could deadlock outlasts its
// limit, instead of letting the test hang.
class Watchdog {
public:
    // The pointer is kept, not the text, so it must outlive the watchdog; the tests pass literals.
    // Declared first in a test, the watchdog is destroyed last and so also covers the joins in the
    // other destructors.
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(20))
        : m_thread([this, what, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // False only when the limit has passed and m_done is still unset.
              if (!m_cond.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "%s did not finish in time\n", what);
                  std::abort();
              }
          }) {}
    // Sets the flag under the lock so the wait cannot miss it, then joins, since destroying a
    // joinable std::thread ends the program.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done = false;
    // Declared last because members are initialised in order, and the new thread uses the three
    // above straight away.
    std::thread m_thread;
};

// Counts as fast as it can until told to stop.
struct CountingLoop {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};

    // Never blocks, so a count that stands still means the thread is suspended or has been told to
    // stop.
    static unsigned int routine(void* argument) {
        auto* loop = static_cast<CountingLoop*>(argument);
        while (!loop->stop.load(std::memory_order_relaxed)) loop->count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    bool advancesBeyond(uint64_t value) {
        return waitUntil([&] { return count.load() > value; });
    }
};

}  // namespace

TEST(CoreThreadSuspend, StoppedThreadCountsNoMoreUntilResumed) {
    Watchdog watchdog("suspend and resume");
    CountingLoop loop;
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &CountingLoop::routine, &loop}));
    ASSERT_TRUE(loop.advancesBeyond(0));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        thread.suspend();
        // Read as soon as suspend returns. Exact equality later shows that suspend waits until the
        // thread has really stopped, not just until it was asked to.
        const uint64_t stopped = loop.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(loop.count.load(), stopped);
        // A second suspend neither blocks nor nests.
        thread.suspend();
        EXPECT_EQ(loop.count.load(), stopped);
        EXPECT_TRUE(thread.isRunning());
        // A single resume must undo both suspends.
        thread.resume();
        EXPECT_TRUE(loop.advancesBeyond(stopped));
    }
    loop.stop = true;
    thread.join();
    EXPECT_FALSE(thread.isRunning());
}

TEST(CoreThreadSuspend, ResumeOfARunningThreadDoesNothing) {
    Watchdog watchdog("resume of a running thread");
    CountingLoop loop;
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &CountingLoop::routine, &loop}));
    thread.resume();
    thread.resume();
    ASSERT_TRUE(loop.advancesBeyond(loop.count.load()));
    // Stray resumes leave nothing behind that would cut the next suspension short.
    thread.suspend();
    const uint64_t stopped = loop.count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(loop.count.load(), stopped);
    thread.resume();
    EXPECT_TRUE(loop.advancesBeyond(stopped));
    loop.stop = true;
    thread.join();
}

TEST(CoreThreadSuspend, JoinAfterResumeAndJoinOfASuspendedThread) {
    Watchdog watchdog("join of a suspended thread");
    const struct {
        const char* what;
        bool resumeFirst;
        bool join;  // or leave it to the destructor
    } cases[] = {
        {"join after resume", true, true},
        // Joining a stopped thread resumes it first, or it would never end.
        {"join of a suspended thread", false, true},
        // So does the destructor.
        {"destruction of a suspended thread", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CountingLoop loop;
        PlainThread thread;
        ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &CountingLoop::routine, &loop}));
        thread.suspend();
        if (c.resumeFirst) thread.resume();
        // In the last two cases the thread is still stopped and sees this flag only once it is
        // resumed. A missing resume would hang, and the watchdog would report it.
        loop.stop = true;
        if (c.join) {
            thread.join();
            EXPECT_FALSE(thread.isRunning());
        }
    }
}

TEST(CoreThreadSuspend, WithoutARunningRoutineSuspendReturnsAtOnce) {
    Watchdog watchdog("suspend without a running routine");
    PlainThread empty;
    empty.suspend();
    empty.resume();
    EXPECT_FALSE(empty.isRunning());

    // The routine has returned; the thread is still held.
    Probe probe;
    probe.release.open();
    PlainThread finished;
    ASSERT_TRUE(finished.start(ThreadDesc{0, 0, &Probe::routine, &probe}));
    ASSERT_TRUE(waitUntil([&] { return probe.runs.load() == 1; }));
    // No routine is left to answer the request, so a suspend that waited for one would hang here.
    finished.suspend();
    finished.resume();
    EXPECT_TRUE(finished.isRunning());
    finished.join();
}

namespace {

struct SelfSuspending {
    PlainThread* thread = nullptr;
    std::atomic<bool> returned{false};
    static unsigned int routine(void* argument) {
        auto* self = static_cast<SelfSuspending*>(argument);
        self->thread->suspend();  // refused: nobody could resume it
        self->returned = true;
        return 0;
    }
};

struct Sleeper {
    std::atomic<bool> done{false};
    // Not atomic: the test reads it only after the join, which orders it after the write.
    std::chrono::nanoseconds slept{0};
    static unsigned int routine(void* argument) {
        auto* sleeper = static_cast<Sleeper*>(argument);
        sleeper->slept = timed([] { Thread::msleep(200); });
        sleeper->done = true;
        return 0;
    }
};

}  // namespace

TEST(CoreThreadSuspend, SuspendOnItsOwnThreadIsRefused) {
    Watchdog watchdog("suspend on its own thread");
    SelfSuspending self;
    PlainThread thread;
    self.thread = &thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &SelfSuspending::routine, &self}));
    ASSERT_TRUE(waitUntil([&] { return self.returned.load(); }));
    thread.join();
}

TEST(CoreThreadSuspend, InterruptedSleepStillLastsItsTime) {
    Watchdog watchdog("suspend during a sleep");
    Sleeper sleeper;
    PlainThread thread;
    ASSERT_TRUE(thread.start(ThreadDesc{0, 0, &Sleeper::routine, &sleeper}));
    // Gives the thread time to enter its 200 ms sleep, so that the suspend lands in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.suspend();
    thread.resume();
    thread.join();
    ASSERT_TRUE(sleeper.done.load());
    // A sleep cut short by the interruption would measure well under 200 ms.
    EXPECT_GE(sleeper.slept, std::chrono::milliseconds(200));
}

namespace {

// In a child process: 0 when a new thread stops at suspend and goes on at
// resume, 2 when it went on counting while suspended, 3 when it never
// started or never went on again.
int suspendAndResumeOnce() {
    CountingLoop loop;
    PlainThread thread;
    if (!thread.start(ThreadDesc{0, 0, &CountingLoop::routine, &loop}) || !loop.advancesBeyond(0)) return 3;
    thread.suspend();
    const uint64_t stopped = loop.count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const bool stayed = loop.count.load() == stopped;
    thread.resume();
    const bool wentOn = loop.advancesBeyond(stopped);
    // Results are kept in variables so that the thread is stopped and joined before any return,
    // while loop still exists.
    loop.stop = true;
    thread.join();
    if (!stayed) return 2;
    return wentOn ? 0 : 3;
}

}  // namespace

TEST(CoreThreadSuspend, WorksInAChildForkedAfterTheParentUsedIt) {
    // The parent's suspend installs the handler, which the child inherits.
    ASSERT_EQ(suspendAndResumeOnce(), 0);
    // Nothing but this thread runs at the fork.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Shorter than the parent's 20 seconds, so a stuck child ends by SIGALRM and the parent
        // can tell that from a wrong result.
        alarm(10);  // a suspend that never returns ends the child
        // Leaves without exit handlers and without returning into gtest, which would go on running
        // tests in the child.
        std::_Exit(suspendAndResumeOnce());
    }
    int status = 0;
    ASSERT_TRUE(ovrin_test::waitForChild(child, std::chrono::seconds(20), status)) << "the forked child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the forked child was ended by signal " << WTERMSIG(status)
                                   << " (SIGALRM: its suspend never returned)";
    // Carries the helper's code: 2 for counting while suspended, 3 for not starting or not going
    // on.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
