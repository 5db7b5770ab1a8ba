#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

struct SelfEndingOwner {
    std::unique_ptr<SelfEndingWorker> thread;
    std::atomic<int>* finished = nullptr;
    void body();
};

class SelfEndingWorker : public RunnableThread {
public:
    bool launch(SelfEndingOwner* owner) { return start<SelfEndingOwner, &SelfEndingOwner::body>(owner); }
};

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
            ASSERT_TRUE(workers.back()->launch(i % 2 ? 0x400000u : 0u));
        }
        for (auto& worker : workers) {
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
    std::vector<SelfEndingOwner> owners(kCount);
    for (auto& owner : owners) {
        owner.finished = &finished;
        // The thread may end its owner before launch returns.
        SelfEndingWorker* worker = new SelfEndingWorker;
        owner.thread.reset(worker);
    }
    for (auto& owner : owners) ASSERT_TRUE(owner.thread->launch(&owner));
    for (int i = 0; i < 10000 && (finished.load() < kCount || RunnableThread::getLiveClosureCount() != before); ++i)
        Thread::msleep(1);
    EXPECT_EQ(finished.load(), kCount);
    EXPECT_EQ(RunnableThread::getLiveClosureCount(), before);
}
