/*
 * Repeats starting, joining, self-destruction and suspension many times over, to bring out races
 * that a single pass would seldom hit. Each thread type binds a method through
 * RunnableThread::start and reports through counters that the tests compare with exact totals. The
 * start and join tests also compare the live closure count with its value at the beginning, so a
 * closure that is not given back shows up as a difference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lumk/core/Thread.h"

using lumk::RunnableThread;
using lumk::Thread;

namespace {

class Worker : public RunnableThread {
public:
    explicit Worker(std::atomic<int>* total) : m_total(total) {}
    bool launch(uint32_t stackSize) { return start<Worker, &Worker::body>(this, stackSize); }
    uint32_t seenId = 0;

private:
    void body() {
        seenId = getCurrentThreadId();
        m_total->fetch_add(1);
    }
    std::atomic<int>* m_total;
};

class SelfEndingWorker;

// The vector of owners keeps this alive after its thread object is gone, so body can still reach
// finished.
struct SelfEndingOwner {
    std::unique_ptr<SelfEndingWorker> thread;
    std::atomic<int>* finished = nullptr;
    void body();
};

class SelfEndingWorker : public RunnableThread {
public:
    bool launch(SelfEndingOwner* owner) { return start<SelfEndingOwner, &SelfEndingOwner::body>(owner); }
};

// Defined after SelfEndingWorker because reset needs the complete type. It destroys the thread
// object from the very thread that object started.
void SelfEndingOwner::body() {
    thread.reset();
    finished->fetch_add(1);
}

}  // namespace

TEST(CoreThreadStress, ManyStartJoinCycles) {
    const size_t before = RunnableThread::getLiveClosureCount();
    std::atomic<int> total{0};
    constexpr int kRounds = 200;
    constexpr int kWidth = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < kWidth; ++i) {
            workers.push_back(std::make_unique<Worker>(&total));
            // Odd workers ask for a 4 MiB stack and even ones pass 0, so both kinds run side by
            // side.
            ASSERT_TRUE(workers.back()->launch(i % 2 ? 0x400000u : 0u));
        }
        for (auto& worker : workers) {
            // Taken before join, because afterwards getId no longer reports the thread.
            const uint32_t id = worker->getId();
            worker->join();
            // Written by the thread, read after join.
            ASSERT_EQ(worker->seenId, id);
        }
    }
    EXPECT_EQ(total.load(), kRounds * kWidth);
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}

TEST(CoreThreadStress, ThreadsThatEndTheirOwners) {
    const size_t before = RunnableThread::getLiveClosureCount();
    constexpr int kCount = 200;
    std::atomic<int> finished{0};
    // Sized once and never grown: the running threads hold the addresses of these elements.
    std::vector<SelfEndingOwner> owners(kCount);
    for (auto& owner : owners) {
        owner.finished = &finished;
        // The thread may end its owner before launch returns.
        SelfEndingWorker* worker = new SelfEndingWorker;
        owner.thread.reset(worker);
    }
    // Every thread pointer is in place before the first launch, so body finds something to reset.
    for (auto& owner : owners) ASSERT_TRUE(owner.thread->launch(&owner));
    // Nothing is left to join, so the test polls, for 10000 rounds of 1 ms at most. It watches the
    // closure count as well, since finished alone does not show that the last closure is gone.
    for (int i = 0; i < 10000 && (finished.load() < kCount || RunnableThread::getLiveClosureCount() != before); ++i)
        Thread::msleep(1);
    EXPECT_EQ(finished.load(), kCount);
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}

namespace {

// Counts, and now and then sleeps or yields, so suspensions land both in
// plain code and inside system calls.
class Counter : public RunnableThread {
public:
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> count{0};
    bool launch() { return start<Counter, &Counter::body>(this); }

private:
    void body() {
        while (!stop.load(std::memory_order_relaxed)) {
            // n is the value before the increment: 0 and 1024 both sleep and yield, while 64 only
            // yields.
            const uint64_t n = count.fetch_add(1, std::memory_order_relaxed);
            if (n % 1024 == 0) Thread::usleep(1000);
            if (n % 64 == 0) Thread::yield();
        }
    }
};

bool advances(const Counter& counter, uint64_t from) {
    for (int i = 0; i < 10000; ++i) {
        if (counter.count.load() > from) return true;
        Thread::msleep(1);
    }
    return false;
}

}  // namespace

TEST(CoreThreadStress, ManySuspendResumeCycles) {
    constexpr int kWidth = 4;
    constexpr int kRounds = 200;
    std::vector<std::unique_ptr<Counter>> counters;
    for (int i = 0; i < kWidth; ++i) {
        counters.push_back(std::make_unique<Counter>());
        ASSERT_TRUE(counters.back()->launch());
    }
    for (int round = 0; round < kRounds; ++round) {
        std::vector<uint64_t> stopped;
        for (auto& counter : counters) {
            // suspend has to take effect before it returns, or the count read next would already
            // be out of date.
            counter->suspend();
            stopped.push_back(counter->count.load());
        }
        Thread::yield();
        for (int i = 0; i < kWidth; ++i) ASSERT_EQ(counters[i]->count.load(), stopped[i]) << "round " << round;
        for (auto& counter : counters) counter->resume();
        // Only rounds 0, 50, 100 and 150 wait for progress; the others suspend again right after
        // resuming.
        if (round % 50 == 0) {
            for (int i = 0; i < kWidth; ++i) ASSERT_TRUE(advances(*counters[i], stopped[i]));
        }
    }
    // Suspended ones are resumed by join.
    for (int i = 0; i < kWidth; i += 2) counters[i]->suspend();
    for (auto& counter : counters) {
        // Set before join, since body has no other way out of its loop.
        counter->stop = true;
        counter->join();
        EXPECT_FALSE(counter->isRunning());
    }
}
