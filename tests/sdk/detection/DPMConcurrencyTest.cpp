// Several threads share one DPM detector: its model is read-only and each
// call keeps its work to itself, so concurrent calls agree with a lone one.

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "detection/DPMDetector.h"
#include "lumk/Ref.h"
#include "sdk/detection/DPMFixtures.h"

// TBB's library is built without the thread sanitizer: it cannot see the
// hand-over of a loop's work to TBB's workers nor the wait for them, and
// reports every result they write as a race. The loops therefore run on the
// calling threads here (the thread-count tests cover the workers).

namespace {

using ovrin_test::Found;

Found detectAll(lumk::DPMDetector& detector, const cv::Mat& image) {
    return ovrin_test::findAll(detector, ovrin_test::wrapAs(image, kyt::Format::B8G8R8), 64);
}

TEST(DetectionDPMConcurrency, ConcurrentCallsAgreeWithALoneOne) {
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
    ovrin_test::TempDir data("dpm_concurrency");
    const ovrin_test::FixtureModel model = ovrin_test::twoPartModel(3.0, 5, 1, -0.1);
    ovrin_test::writeDPMModel(data, {model, ovrin_test::constantModel(3.05, 2, 3)});
    auto detector = lumk::Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(data.path().c_str()));
    ASSERT_TRUE(detector->isLoaded());

    const cv::Mat images[] = {ovrin_test::noiseImage(120, 90, CV_8UC3, 1), ovrin_test::noiseImage(100, 100, CV_8UC3, 2)};
    std::vector<Found> expected;
    for (const cv::Mat& image : images) expected.push_back(detectAll(*detector, image));
    ASSERT_FALSE(expected[0].empty());

    std::vector<Found> results(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] { results[t] = detectAll(*detector, images[t % 2]); });
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], expected[t % 2]) << "thread " << t;
}

}  // namespace
