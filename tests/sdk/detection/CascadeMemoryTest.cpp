// A burst of callers on one shared cascade detector leaves little memory
// behind. OpenCV's classifier keeps the buffers of the largest image it has
// searched (about 67 MB for 1920x1080), and every concurrent caller needs a
// classifier of its own; only a few of them stay once the burst is over.
// The process's resident size is read after malloc_trim has handed every
// free page back, so what remains is what is still held. Alone in its
// program, so that nothing else has touched the heap.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detection/CascadeDetector.h"
#include "lumk/Ref.h"
#include "sdk/detection/Photos.h"

namespace {

// Resident bytes after the allocator has returned what it can.
size_t trimmedResidentBytes() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

size_t detectCount(lumk::IDetector& detector, const cv::Mat& gray) {
    lumk::Detection detections[16];
    int32_t count = 16;
    const lumk::Result result =
        detector.detect(ovrin_test::wrap(gray), lumk::Rect(0, 0, gray.cols, gray.rows), detections, &count);
    return result.isOk() ? size_t(count) : size_t(-1);
}

TEST(DetectionCascadeMemory, ABurstOfCallersLeavesAFewHundredMegabytesAtMost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory and do not trim";
#endif
    ovrin_test::TempDir data("cascade_memory");
    ovrin_test::copyFaceCascade(data);
    auto detector = lumk::Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(data.path().c_str(), "face.xml"));
    ASSERT_TRUE(detector->isLoaded());
    const cv::Mat frame = ovrin_test::readFrame("Megamind.avi", 225);
    ASSERT_FALSE(frame.empty());
    cv::Mat gray;
    cv::resize(ovrin_test::toGray(frame), gray, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);

    const size_t faces = detectCount(*detector, gray);
    ASSERT_GE(faces, 1u);
    ASSERT_NE(faces, size_t(-1));
    const size_t lone = trimmedResidentBytes();

    constexpr size_t kCallers = 16;
    std::atomic<size_t> ready{0};
    std::vector<size_t> found(kCallers);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            // All callers search at once, each on a classifier of its own.
            ++ready;
            while (ready.load() < kCallers) std::this_thread::yield();
            found[t] = detectCount(*detector, gray);
        });
    for (std::thread& caller : callers) caller.join();
    for (size_t t = 0; t < kCallers; ++t) EXPECT_EQ(found[t], faces) << "caller " << t;
    const size_t afterBurst = trimmedResidentBytes();

    const double grownMB = (double(afterBurst) - double(lone)) / double(1 << 20);
    RecordProperty("grown_MB", int(grownMB));
    std::printf("resident after a lone call %.0f MB, after %zu callers at once %.0f MB (%+.0f MB)\n",
                double(lone) / double(1 << 20), kCallers, double(afterBurst) / double(1 << 20), grownMB);
    // Each classifier holds about 67 MB: sixteen of them would add about 1 GB.
    EXPECT_LE(grownMB, 300.0);

    // A lone caller afterwards still finds the face.
    EXPECT_EQ(detectCount(*detector, gray), faces);
}

}  // namespace
