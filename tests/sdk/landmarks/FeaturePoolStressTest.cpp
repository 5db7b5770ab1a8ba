/*
 * Runs the feature set pool under several threads at once. In one test the threads take sets from
 * a shared factory, dirty them and give them back; in the other the test drops its own reference
 * to the factory while threads are still releasing sets. Both rest on reference counts: releasing
 * a set returns it to the pool or frees it, depending on whether the factory is still there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/ObjectBlock.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"

namespace {

using lumk::FeaturePoint;
using lumk::FeatureSet;
using lumk::IFeatureSet;
using lumk::Ref;

// Threads take sets, scribble on them and give them back; every set they get
// must come cleared, and the pool must end up with what was made.
TEST(LandmarksPoolStress, CreateAndReleaseFromSeveralThreads) {
    auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    constexpr int kThreads = 6, kRounds = 2000, kHeld = 3;
    std::atomic<int> dirty{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<IFeatureSet*> held;
            for (int round = 0; round < kRounds; ++round) {
                IFeatureSet* set = factory->createFeatureSet();
                if (!set) continue;
                // A recycled set must look like a new one: the point and the confidence written
                // below read as zero again, and the caller holds the only reference.
                if (set->getFeature(2) != FeaturePoint() || set->getConfidence() != 0.f || set->getRefCount() != 1)
                    dirty.fetch_add(1);
                FeatureSet::fromInterface(set)->setFeature(2, FeaturePoint{int16_t(t + 1), int16_t(round)});
                FeatureSet::fromInterface(set)->setConfidence(0.5f);
                held.push_back(set);
                // After a round at most three sets stay held, and the oldest goes back first.
                if (int(held.size()) > kHeld || round % 7 == 0) {
                    held.front()->release();
                    held.erase(held.begin());
                }
            }
            for (IFeatureSet* set : held) set->release();
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(dirty.load(), 0);
    EXPECT_EQ(factory->getRefCount(), 1);
    // A set in use adds one to this weak count, so 1 means that all of them came back and only the
    // factory's own is left.
    EXPECT_EQ(lumk::countsOf(factory.get())->weak.load(), 1);
}

// The last reference to the factory goes while other threads still release
// their sets: each set either goes back to the pool or frees itself.
TEST(LandmarksPoolStress, SetsOutlivingTheFactoryOnOtherThreads) {
    for (int iteration = 0; iteration < 200; ++iteration) {
        auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        constexpr int kThreads = 4, kSets = 8;
        std::vector<std::vector<IFeatureSet*>> sets(kThreads);
        for (auto& list : sets)
            for (int i = 0; i < kSets; ++i) list.push_back(factory->createFeatureSet());
        // The threads spin on this flag, so their releases can overlap the factory reset below
        // instead of being over before it.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                }
                for (IFeatureSet* set : sets[size_t(t)]) {
                    // getFactory gives null once the factory is gone. Otherwise the adopted
                    // reference keeps the factory alive through the next line, and it may turn out
                    // to be the last one, ending the factory on this thread.
                    Ref<lumk::IFeatureFactory> owner = Ref<lumk::IFeatureFactory>::adopt(set->getFactory());
                    if (owner) owner->createFeatureSet()->release();
                    set->release();
                }
            });
        }
        go.store(true);
        factory.reset();
        for (std::thread& th : threads) th.join();
    }
}

}  // namespace
