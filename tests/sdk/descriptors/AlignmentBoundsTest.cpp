// Feature points that spread over a few pixels make the alignment scale a
// small image up by tens; its work images are held to a budget, and the
// transform is refused beyond it. The heavy case runs in a child process
// whose address space and CPU time are capped.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ExtractorFixtures.h"
#include "descriptors/CNNWarper.h"
#include "descriptors/FaceAlignment.h"
#include "lumk/Ref.h"
#include "support/LogCapture.h"
#include "support/ResourceLimit.h"

using namespace extract_test;
namespace align = lumk::alignment;

namespace {

lumk::Detection detectionAt(int x, int y) {
    lumk::Detection d;
    d.rect = lumk::Rect(x, y, 100, 100);
    d.score = 1.f;
    return d;
}

// Nine points within 4 pixels: a scale of about 30, which would blow a
// 420 x 420 image up to three work images of some 800 MB each.
const std::array<lumk::FeaturePoint, 9> kClustered = {
    {{50, 50}, {52, 50}, {54, 51}, {50, 52}, {52, 52}, {54, 53}, {51, 54}, {53, 54}, {52, 51}}};

// Runs in the capped child: 0 when the warper refuses with its log and
// leaves the output alone.
int clusteredPointsRefused() {
    if (!ovrin_test::limitResources(size_t(1) << 30, 20)) return 2;
    lumk::Ref<lumk::CNNWarper> warper = lumk::Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    const cv::Mat photo(420, 420, CV_8UC3, cv::Scalar(40, 90, 160));
    PointSet features(kClustered);
    kyt::Image out;
    ovrin_test::LogCapture log;
    const lumk::Result r = warper->warp(imageOf(photo), detectionAt(150, 150), &features, out);
    if (r == lumk::Result::InvalidInput && out.getWidth() == 0 &&
        log.contains("[CNNWarper] The feature points give no usable alignment."))
        return 0;
    std::fprintf(stderr, "result %d, log: %s\n", int(r.code), log.empty() ? "(none)" : log.texts()[0].c_str());
    return 1;
}

TEST(DescriptorsAlignmentBounds, PointsWithinAFewPixelsAreRefusedWithinBounds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(clusteredPointsRefused()), ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorsAlignmentBounds, TheBudgetFollowsTheScaleAndTheImageDepth) {
    // On a 420 x 420 image the work images take 3 x (420 s)^2 pixels for a
    // scale s. A face a tenth of the template's size (s = 10) takes some
    // 160 MB in colour and fits; a sixteenth (s = 16) takes some 400 MB in
    // colour and is refused, while in gray, a third of the bytes, it fits.
    const cv::Mat colour(420, 420, CV_8UC3, cv::Scalar(40, 90, 160));
    cv::Mat gray;
    cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
    const PlacedFace tenth = placeFace(align::kCNNTemplate, false, {0.1, 5.0, 210, 210});
    const PlacedFace sixteenth = placeFace(align::kCNNTemplate, false, {0.0625, 5.0, 210, 210});
    const auto alignOn = [](const cv::Mat& image, cv::Mat& out, const PlacedFace& face) {
        return align::alignFace(image, out, face.detection, &face.features, 9, align::kFullIndices,
                                align::kCNNTemplate);
    };
    cv::Mat aligned;
    EXPECT_TRUE(alignOn(colour, aligned, tenth));
    EXPECT_EQ(aligned.size(), cv::Size(250, 250));
    cv::Mat untouched(3, 3, CV_8UC3, cv::Scalar::all(7));
    EXPECT_FALSE(alignOn(colour, untouched, sixteenth));
    EXPECT_EQ(untouched.size(), cv::Size(3, 3));
    cv::Mat alignedGray;
    EXPECT_TRUE(alignOn(gray, alignedGray, sixteenth));
    EXPECT_EQ(alignedGray.size(), cv::Size(250, 250));
}

}  // namespace
