// Many threads on one object's counts, one weak link, one owner's pool.
// Meant for ThreadSanitizer and AddressSanitizer as much as for the
// assertions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/WeakRef.h"
#include "sdk/engine/TestObjects.h"

namespace {

using lumk::Ref;
using lumk::WeakRef;
using namespace ovrin_test;

constexpr int kThreads = 8;

// Releases racing for the last reference: every call must report the count
// it produced itself, so the results are exactly 0 .. n-1, each once, and
// the object ends once.
TEST(ObjectModelStress, ConcurrentReleasesReportDistinctCounts) {
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> destroyed{0};
        TestObject* object = lumk::createObject<TestObject>(&destroyed);
        for (int i = 1; i < kThreads; ++i) object->retain();
        std::atomic<int> ready{0};
        std::vector<int32_t> results(kThreads, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                results[t] = object->release();
            });
        }
        for (auto& t : threads) t.join();
        std::sort(results.begin(), results.end());
        for (int i = 0; i < kThreads; ++i) ASSERT_EQ(results[i], i) << "round " << round;
        ASSERT_EQ(destroyed.load(), 1);
    }
}

TEST(ObjectModelStress, RetainReleaseFromManyThreads) {
    std::atomic<int> destroyed{0};
    TestObject* object = lumk::createObject<TestObject>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ASSERT_GE(object->retain(), 2);
                ASSERT_GE(object->release(), 1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(object->getRefCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    object->release();
    EXPECT_EQ(destroyed.load(), 1);
}

// Threads lock a weak link while the last strong reference goes away: a
// lock either yields a live object or null, and once null stays null.
TEST(ObjectModelStress, LockOwnerRacingTheLastRelease) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> destroyed{0};
        TestObject* object = lumk::createObject<TestObject>(&destroyed);
        WeakRef<TestObject> weak(object);
        std::atomic<bool> failure{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads - 1; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                bool ended = false;
                for (int i = 0; i < 2000; ++i) {
                    Ref<TestObject> locked = weak.lockOwner();
                    if (locked) {
                        if (ended || !locked->alive()) failure.store(true);
                    } else {
                        ended = true;
                    }
                }
            });
        }
        while (ready.load() < kThreads - 1) {
        }
        object->release();
        for (auto& t : threads) t.join();
        ASSERT_FALSE(failure.load()) << "round " << round;
        ASSERT_EQ(destroyed.load(), 1);
        ASSERT_FALSE(weak.lockOwner());
    }
}

// Items are taken from and handed back to one pool from many threads;
// in the second half the owner ends while items are still out.
TEST(ObjectModelStress, PoolHandBackFromManyThreads) {
    std::atomic<int> ownerDestroyed{0};
    std::atomic<int> itemsDestroyed{0};
    TestOwner* owner = lumk::createObject<TestOwner>(&ownerDestroyed, &itemsDestroyed);
    std::atomic<int> ready{0};
    // Items pass between threads through these slots, so most releases
    // happen on another thread than the one that took the item.
    std::vector<std::atomic<ITestItem*>> slots(kThreads);
    for (auto& slot : slots) slot.store(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < 1000; ++i) {
                ITestItem* item = owner->createItem();
                ASSERT_EQ(item->getRefCount(), 1);
                ITestItem* previous = slots[size_t(t + i) % kThreads].exchange(item);
                if (previous) previous->release();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& slot : slots)
        if (ITestItem* item = slot.exchange(nullptr)) item->release();
    EXPECT_EQ(owner->created(), int(owner->pooled()));  // every item came back
    EXPECT_LE(owner->created(), 3 * kThreads);
    EXPECT_EQ(itemsDestroyed.load(), 0);

    // Items still out when the owner ends are freed by their own release.
    std::vector<ITestItem*> out;
    for (int i = 0; i < 4 * kThreads; ++i) out.push_back(owner->createItem());
    const int created = owner->created();
    std::atomic<bool> ownerReleased{false};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < int(out.size()); i += kThreads) {
                if (i % 2 == 1)
                    while (!ownerReleased.load()) {
                    }
                out[size_t(i)]->release();
            }
        });
    }
    owner->release();
    ownerReleased.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(ownerDestroyed.load(), 1);
    EXPECT_EQ(itemsDestroyed.load(), created);
}

}  // namespace
