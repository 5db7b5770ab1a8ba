/*
 * Checks that separate network estimators can run at the same time without changing each other's
 * results. Small random networks are written as model folders and loaded into two complex and two
 * quality estimators. One call to each on the main thread gives a baseline, compared within a
 * tolerance to a reference computed in double. Each estimator then repeats its call on its own
 * thread, where the result must equal the baseline exactly.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "estimators/ComplexEstimator.h"
#include "estimators/QualityEstimator.h"
#include "lumk/Ref.h"
#include "sdk/estimators/NetworkFiles.h"

using lumk::Ref;
using lumk::Result;

// Two complex and two quality estimators, each on a thread of its own, all
// running at once; every pass must give its estimator's single-thread value.
TEST(EstimatorsNetworkThreads, DifferentEstimatorsRunAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // TBB is not instrumented: keep OpenCV's work on the calling threads so
    // ThreadSanitizer sees everything the estimators touch.
    cv::setNumThreads(1);
#endif
    constexpr int kPasses = 25;
    // Every network has its own seed, so values leaking between two estimators of one kind would
    // change a result.
    const ovrin_test::PooledComplexNet complexNets[2] = {ovrin_test::PooledComplexNet(21),
                                                         ovrin_test::PooledComplexNet(22)};
    const ovrin_test::DenseQualityNet qualityNets[2] = {ovrin_test::DenseQualityNet(23),
                                                        ovrin_test::DenseQualityNet(24)};
    std::vector<Ref<lumk::ComplexEstimator>> complex;
    std::vector<Ref<lumk::QualityEstimator>> quality;
    for (int i = 0; i < 2; ++i) {
        // The folder object ends with this iteration, before the first estimate call.
        ovrin_test::TempDir dir("threads");
        complexNets[i].file.write(dir.file(ovrin_test::kComplexFolder));
        qualityNets[i].file.write(dir.file(ovrin_test::kQualityFolder));
        complex.push_back(Ref<lumk::ComplexEstimator>::adopt(lumk::ComplexEstimator::create(dir.path().c_str())));
        quality.push_back(Ref<lumk::QualityEstimator>::adopt(lumk::QualityEstimator::create(dir.path().c_str())));
        ASSERT_TRUE(complex.back() && quality.back());
    }
    const kyt::Image faces[2] = {ovrin_test::randomImage(31), ovrin_test::randomImage(32)};

    // Single-thread values first.
    lumk::ComplexAttributes complexAlone[2];
    float qualityAlone[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(complex[i]->estimate(faces[i], complexAlone[i]), Result::Ok);
        ASSERT_EQ(quality[i]->estimate(faces[i], &qualityAlone[i]), Result::Ok);
        EXPECT_NEAR(complexAlone[i].values[0], complexNets[i].expected(faces[i])[0], 1e-4);
        EXPECT_NEAR(qualityAlone[i], qualityNets[i].expected(faces[i]), 1e-4);
    }

    std::atomic<int> ready{0};
    // Slots 0 and 1 count complex matches, 2 and 3 quality matches. Each slot has one writing
    // thread and is read after the joins, so plain ints are enough.
    int agreed[4] = {0, 0, 0, 0};
    // Holds each thread until all four have arrived. The 4 must equal the number of threads
    // started, or they spin forever.
    auto start = [&] {
        ready.fetch_add(1);
        while (ready.load() < 4) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            start();
            for (int pass = 0; pass < kPasses; ++pass) {
                lumk::ComplexAttributes a;
                // A failed call ends the thread early, which leaves its count below kPasses.
                if (complex[i]->estimate(faces[i], a) != Result::Ok) return;
                bool same = true;
                for (int k = 0; k < 4; ++k) same = same && a.values[k] == complexAlone[i].values[k];
                agreed[i] += same;
            }
        });
        threads.emplace_back([&, i] {
            start();
            for (int pass = 0; pass < kPasses; ++pass) {
                float q = 0.f;
                if (quality[i]->estimate(faces[i], &q) != Result::Ok) return;
                agreed[2 + i] += q == qualityAlone[i];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(agreed[i], kPasses) << "estimator " << i;
}
