// The HOG descriptor pool under threads that create and release through
// one factory, with the factory's last reference going away meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DescriptorTestSupport.h"

using namespace desc_test;

namespace {

// Each thread holds one descriptor at a time, so four threads need at most four HOG descriptors at
// once, which is the bound put on pooledCount at the end. Rounds with i = 0, 3, 6 create a CNN
// descriptor and the others a HOG one.
TEST(DescriptorsStressTest, PoolServesManyThreads) {
    auto factory = makeFactory();
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                lumk::IDescriptor* d = factory->createDescriptor(i % 3 ? lumk::DT_HOG : lumk::DT_CNN);
                // HOG descriptors are stamped below with a version from 1 to 4, so a reused one
                // that kept its last user's version shows up here as non-zero.
                if (!d || d->getRefCount() != 1 || d->getModelVersion() != 0) {
                    ++failures;
                    continue;
                }
                if (d->getType() == lumk::IHOGDescriptor::kTypeId) hog(d)->setVersion(uint16_t(t + 1));
                d->release();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(factory->pooledCount(), size_t(kThreads));
}

TEST(DescriptorsStressTest, ReleasesRaceTheFactorysEnd) {
    for (int round = 0; round < 200; ++round) {
        lumk::DescriptorFactory* factory = lumk::DescriptorFactory::create();
        std::vector<lumk::IDescriptor*> descriptors;
        for (int i = 0; i < 8; ++i) descriptors.push_back(factory->createDescriptor(lumk::DT_HOG));
        std::thread releaser([&] {
            for (auto* d : descriptors) d->release();
        });
        // Runs while the other thread is still releasing, so either side may come last. The join
        // must precede the end of the round, since the lambda uses descriptors by reference.
        factory->release();
        releaser.join();
    }
}

}  // namespace
