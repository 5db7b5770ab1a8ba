// Several threads share one cascade detector, and one KLBP detector: detect
// changes no field, so every call, from any number of threads at once, must
// give exactly what a lone call gives: the same boxes, the same angles from
// the detector's rotation estimator, and, with a capacity below the number
// of faces, the same faces. OpenCV's classifier keeps per-size buffers
// inside; searches of differently sized images on one classifier at the
// same time fail OpenCV's assertions or return wrong rectangles.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <tbb/global_control.h>

#include "detection/CascadeDetector.h"
#include "detection/KLBPDetector.h"
#include "estimators/RotationEstimator.h"
#include "lumk/Ref.h"
#include "sdk/detection/Photos.h"
#include "sdk/estimators/ModelFiles.h"

// TBB's library is built without the thread sanitizer (see the DPM stress
// test); OpenCV's own parallel loops run on TBB too, and the sanitizer sees
// neither the hand-over of their results nor the wait for them. Where only
// the classifiers are under test the loops run on the calling threads. The
// detector with its estimator runs on OpenCV's default threads, as hosts run
// it, except under the sanitizer, which still sees the callers' own work.

namespace {

// Box, score, yaw, pitch and roll of each detection, in the detector's order.
using Found = std::vector<std::tuple<int, int, int, int, float, float, float, float>>;

struct Outcome {
    lumk::Result result = lumk::Result::Ok;
    Found found;
    bool operator==(const Outcome& o) const { return result == o.result && found == o.found; }
};

Outcome detectAll(lumk::IDetector& detector, const cv::Mat& image, int32_t capacity = 64) {
    std::vector<lumk::Detection> detections(static_cast<size_t>(capacity));
    int32_t count = capacity;
    Outcome out;
    out.result = detector.detect(ovrin_test::wrap(image), lumk::Rect(0, 0, image.cols, image.rows), detections.data(),
                                 &count);
    if (!out.result.isOk()) return out;
    for (int32_t i = 0; i < count; ++i) {
        const lumk::Detection& d = detections[size_t(i)];
        out.found.emplace_back(d.rect.x, d.rect.y, d.rect.width, d.rect.height, d.score, d.yaw, d.pitch, d.roll);
    }
    return out;
}

// Frames of Megamind.avi scaled to different sizes, each with a face the
// frontal cascade finds: the classifier's per-size data differ for each.
// (Video frames, not photographs: the image decoders probe GDAL, whose own
// locks the thread sanitizer reports.)
std::vector<cv::Mat> differentlySizedFaces(bool gray) {
    const std::vector<cv::Mat> frames = ovrin_test::readFrames("Megamind.avi", {30, 105, 150, 225});
    const int widths[] = {300, 260, 220, 340};
    std::vector<cv::Mat> images;
    for (size_t i = 0; i < frames.size(); ++i) {
        cv::Mat scaled;
        cv::resize(frames[i], scaled, cv::Size(widths[i], widths[i] * frames[i].rows / frames[i].cols), 0, 0,
                   cv::INTER_AREA);
        images.push_back(gray ? ovrin_test::toGray(scaled) : scaled);
    }
    return images;
}

// threads x rounds calls, thread t starting at image t, every call compared
// with the lone call's outcome for its image (made with the capacity given
// for that image, 64 when none is).
void expectSharedCallsAgree(lumk::IDetector& detector, const std::vector<cv::Mat>& images,
                            const std::vector<Outcome>& expected, size_t threadCount, size_t rounds,
                            const std::vector<int32_t>& capacities = {}) {
    std::vector<std::vector<Outcome>> outcomes(threadCount);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (size_t r = 0; r < rounds; ++r) {
                const size_t i = (t + r) % images.size();
                outcomes[t].push_back(detectAll(detector, images[i], capacities.empty() ? 64 : capacities[i]));
            }
        });
    go = true;
    for (std::thread& thread : threads) thread.join();
    size_t wrong = 0;
    for (size_t t = 0; t < threadCount; ++t)
        for (size_t r = 0; r < rounds; ++r)
            if (!(outcomes[t][r] == expected[(t + r) % images.size()])) ++wrong;
    EXPECT_EQ(wrong, 0u) << "of " << threadCount * rounds << " calls";
}

TEST(DetectionCascadeConcurrency, SharedDetectorGivesTheLoneCallsResults) {
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
    ovrin_test::TempDir data("cascade_concurrency");
    ovrin_test::copyFaceCascade(data);
    auto detector = lumk::Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(data.path().c_str(), "face.xml"));
    ASSERT_TRUE(detector->isLoaded());
    // The classifiers made for concurrent callers come from the file as it
    // was loaded, not from what lies there now.
    std::ofstream(data.file("face.xml"), std::ios::trunc) << "<opencv_storage></opencv_storage>\n";

    for (const bool gray : {true, false}) {
        const std::vector<cv::Mat> images = differentlySizedFaces(gray);
        ASSERT_EQ(images.size(), 4u);
        std::vector<Outcome> expected;
        for (const cv::Mat& image : images) {
            expected.push_back(detectAll(*detector, image));
            ASSERT_TRUE(expected.back().result.isOk());
            EXPECT_FALSE(expected.back().found.empty()) << image.cols << "x" << image.rows;
        }
        expectSharedCallsAgree(*detector, images, expected, 8, 2);
    }
}

TEST(DetectionCascadeConcurrency, MoreCallersThanKeptClassifiers) {
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
    ovrin_test::TempDir data("cascade_concurrency");
    ovrin_test::copyFaceCascade(data);
    auto detector = lumk::Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(data.path().c_str(), "face.xml"));
    const std::vector<cv::Mat> images = differentlySizedFaces(true);
    ASSERT_EQ(images.size(), 4u);
    std::vector<Outcome> expected;
    for (const cv::Mat& image : images) {
        expected.push_back(detectAll(*detector, image));
        EXPECT_FALSE(expected.back().found.empty()) << image.cols << "x" << image.rows;
    }
    expectSharedCallsAgree(*detector, images, expected, lumk::CascadeClassifierPool::kMaxIdle + 4, 2);
    // The detector is still whole for a lone caller afterwards.
    EXPECT_TRUE(detectAll(*detector, images[0]) == expected[0]);
}

// Regressors with random weights: every feature moves every angle, so an
// estimate made from another face's features, or from a mixture, shows.
void writeRandomRotationModels(const ovrin_test::TempDir& dir) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> weight(-100.f, 100.f);
    const auto regressor = [&] {
        std::vector<float> weights(ovrin_test::kFeatureLength);
        for (float& w : weights) w = weight(random);
        return ovrin_test::Regressor{weights, 0.f};
    };
    ovrin_test::writeRotationModels(dir, regressor(), regressor(), regressor());
}

TEST(DetectionCascadeConcurrency, SharedDetectorWithItsEstimatorOnTheDefaultThreads) {
#if defined(__SANITIZE_THREAD__)
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
#endif
    ovrin_test::TempDir data("cascade_rotation_concurrency");
    ovrin_test::copyFaceCascade(data);
    writeRandomRotationModels(data);
    auto detector = lumk::Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(data.path().c_str(), "face.xml"));
    auto estimator = lumk::Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(data.path().c_str()));
    ASSERT_TRUE(detector->isLoaded());
    ASSERT_TRUE(estimator->isReady());
    detector->setRotationEstimator(estimator.get());

    // Small gray frames with one face each, where the estimates are a good
    // share of the work, and two tiles of four of them, whose four faces
    // are searched with a capacity of 2 as well.
    std::vector<cv::Mat> images;
    for (const cv::Mat& frame : ovrin_test::readFrames("Megamind.avi", {45, 105, 150, 165, 180, 210, 225, 240})) {
        cv::Mat small;
        cv::resize(ovrin_test::toGray(frame), small, cv::Size(160, 160 * frame.rows / frame.cols), 0, 0,
                   cv::INTER_AREA);
        images.push_back(small);
    }
    ASSERT_EQ(images.size(), 8u);
    std::vector<int32_t> capacities(images.size(), 64);
    for (size_t first : {0, 4}) {
        cv::Mat top, bottom, tile;
        cv::hconcat(images[first], images[first + 1], top);
        cv::hconcat(images[first + 2], images[first + 3], bottom);
        cv::vconcat(top, bottom, tile);
        images.push_back(tile);
        capacities.push_back(64);
        images.push_back(tile);
        capacities.push_back(2);
    }
    std::vector<Outcome> expected;
    for (size_t i = 0; i < images.size(); ++i) {
        expected.push_back(detectAll(*detector, images[i], capacities[i]));
        ASSERT_TRUE(expected.back().result.isOk());
        ASSERT_EQ(expected.back().found.size(), i < 8 ? 1u : capacities[i] == 2 ? 2u : 4u) << i;
    }
    expectSharedCallsAgree(*detector, images, expected, 16, 40, capacities);
}

TEST(DetectionCascadeConcurrency, SharedKLBPDetectorGivesTheLoneCallsResults) {
    const tbb::global_control callersOnly(tbb::global_control::max_allowed_parallelism, 1);
    ovrin_test::TempDir data("klbp_concurrency");
    ovrin_test::copyLBPCascade(data);
    ovrin_test::copyShippedDPMModel(data);
    auto detector = lumk::Ref<lumk::KLBPDetector>::adopt(lumk::KLBPDetector::create(data.path().c_str()));
    ASSERT_TRUE(detector);
    // Frames with faces large enough for the DPM re-scoring, at half size.
    std::vector<cv::Mat> images;
    for (const cv::Mat& frame : ovrin_test::readFrames("Megamind.avi", {30, 150, 225})) {
        cv::Mat half;
        cv::resize(frame, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        images.push_back(half);
    }
    ASSERT_EQ(images.size(), 3u);
    std::vector<Outcome> expected;
    size_t faces = 0;
    for (const cv::Mat& image : images) {
        expected.push_back(detectAll(*detector, image));
        ASSERT_TRUE(expected.back().result.isOk());
        faces += expected.back().found.size();
    }
    EXPECT_GT(faces, 0u);
    expectSharedCallsAgree(*detector, images, expected, 6, 2);
}

}  // namespace
