/*
 * Tests the mutex and the condition variable with real threads and a steady clock. Shared plain
 * variables are touched under the mutex while the threads run, and read freely only after the
 * threads are joined. The wake tests rely on sleep giving up the mutex while it waits: once the
 * main thread gets the lock and sees a waiter announced, that waiter is already asleep and cannot
 * miss the wake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kyt/ConditionVariable.h"
#include "kyt/Mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long elapsedMs(Clock::time_point start) {
    return long(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Whether another thread finds the mutex taken.
bool heldElsewhere(kyt::Mutex& mutex) {
    // The attempt is made on a thread of its own, as the caller may hold the mutex. The join comes
    // before got is read, so the two threads never race on it.
    bool got = false;
    std::thread([&] {
        got = mutex.tryLock();
        if (got) mutex.unlock();
    }).join();
    return !got;
}

TEST(Mutex, ExcludesOtherThreads) {
    kyt::Mutex mutex(0x800400);
    long counter = 0;
    std::vector<std::thread> threads;
    // Four threads of 20000 steps give 80000. The counter is a plain long, so lost updates would
    // show if the lock let two threads in.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                mutex.lock();
                ++counter;
                mutex.unlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);

    mutex.lock();
    EXPECT_TRUE(heldElsewhere(mutex));
    mutex.unlock();
    EXPECT_FALSE(heldElsewhere(mutex));
}

TEST(ConditionVariable, TimeOutReturnsFalseAfterTheTime) {
    kyt::Mutex mutex;
    kyt::ConditionVariable cv;
    // The cases cover no wait at all, a part of a second and more than a whole second.
    for (uint32_t timeout : {0u, 120u, 1050u}) {
        SCOPED_TRACE(timeout);
        mutex.lock();
        const auto start = Clock::now();
        const bool woken = cv.sleep(mutex, timeout);
        const long waited = elapsedMs(start);
        EXPECT_TRUE(heldElsewhere(mutex));  // held again on return
        mutex.unlock();
        EXPECT_FALSE(woken);
        // Five milliseconds of slack allow for clock granularity, and the wide upper bound for a
        // loaded machine: 120 must take from 115 up to 3120.
        EXPECT_GE(waited, long(timeout) - 5);
        EXPECT_LT(waited, long(timeout) + 3000);
    }
}

// The waiter checks a flag as every condition-variable user must, so a
// spurious wake-up cannot pass for the real one.
TEST(ConditionVariable, WakeReachesAWaiter) {
    for (uint32_t timeout : {20000u, kyt::ConditionVariable::kInfinite}) {
        SCOPED_TRACE(timeout);
        kyt::Mutex mutex;
        kyt::ConditionVariable cv;
        bool ready = false;
        bool lastResult = false;
        std::atomic<bool> waiting{false};
        long waited = 0;
        std::thread waiter([&] {
            mutex.lock();
            // Set while the mutex is held, so the main thread can lock it only after sleep has
            // released it.
            waiting = true;
            const auto start = Clock::now();
            while (!ready) lastResult = cv.sleep(mutex, timeout);
            waited = elapsedMs(start);
            mutex.unlock();
        });
        while (!waiting) std::this_thread::yield();
        // Keeps the waiter asleep long enough for the lower bound of 50 below to mean something.
        std::this_thread::sleep_for(milliseconds(60));
        mutex.lock();
        ready = true;
        cv.wake();
        mutex.unlock();
        waiter.join();
        // The flag cannot be set before the first sleep, so the loop runs at least once and this
        // holds the result of its last sleep.
        EXPECT_TRUE(lastResult);
        EXPECT_GE(waited, 50);     // it did wait for the wake
        EXPECT_LT(waited, 10000);  // and did not sit out the time-out
    }
}

TEST(ConditionVariable, WakeAllReachesEveryWaiter) {
    kyt::Mutex mutex;
    kyt::ConditionVariable cv;
    bool go = false;
    int waitingCount = 0;
    int done = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            mutex.lock();
            ++waitingCount;
            while (!go) cv.sleep(mutex, kyt::ConditionVariable::kInfinite);
            ++done;
            mutex.unlock();
        });
    }
    // Polls under the mutex until all four have counted themselves. Setting go and waking in that
    // same locked section leaves no gap in which a waiter could check the old flag and then sleep
    // for good.
    for (;;) {
        mutex.lock();
        const bool all = waitingCount == 4;
        if (all) {
            go = true;
            cv.wakeAll();
        }
        mutex.unlock();
        if (all) break;
        std::this_thread::yield();
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, 4);
}

}  // namespace
