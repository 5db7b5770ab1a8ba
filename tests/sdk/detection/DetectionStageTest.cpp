// The sample's detection stage through the engine, on a data directory with
// OpenCV's cascades and the shipped DPM face model.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "Sample.h"
#include "sdk/detection/Photos.h"

namespace {

using lumk::Ref;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Holds what one run of the stage needs. Members are destroyed in reverse order, so the context,
// which is given a plain pointer to the engine, goes before the engine, and the engine goes before
// the directories it works with.
struct Stage {
    ovrin_test::TempDir data{"detection_stage"};
    ovrin_test::TempDir output{"detection_stage_out"};
    Ref<lumk::IOvrin> engine = Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    sample::Context context;

    Stage() {
        ovrin_test::copyFaceCascade(data);
        ovrin_test::copyLBPCascade(data);
        ovrin_test::copyShippedDPMModel(data);
        engine->setDataDirectory(data.path().c_str());
        context.engine = engine.get();
        context.imagePath = ovrin_test::kPhotoDirectory + "messi5.jpg";
        context.outputPath = output.file("annotated.png");
        context.image = cv::imread(context.imagePath, cv::IMREAD_COLOR);
        // A clone gives the annotations their own pixels; a plain copy would share them, and
        // drawing would also change context.image.
        context.annotated = context.image.clone();
    }
    // Returns the text that the stage prints and hands its success back through ok. Each capture
    // is ended by GetCapturedStdout before the next one starts, as GoogleTest allows one stdout
    // capture at a time.
    std::string run(bool& ok) {
        CaptureStdout();
        ok = sample::runDetectionStage(context);
        return GetCapturedStdout();
    }
};

// Counts exact matches only, a true comparison adding 1. The image must have three 8-bit channels,
// as IMREAD_COLOR gives.
int pixelsOf(const cv::Mat& bgr, const cv::Vec3b& colour) {
    int n = 0;
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) n += bgr.at<cv::Vec3b>(y, x) == colour;
    return n;
}

// Channels are in OpenCV's blue, green, red order, so (0, 150, 255) is orange. They have to equal
// the drawn colours exactly.
const cv::Vec3b kCascadeColour(0, 220, 0), kDPMColour(0, 150, 255), kKLBPColour(255, 90, 220);

TEST(DetectionStage, ComparesTheThreeDetectorsOnThePhotographAndVideoFrames) {
    Stage stage;
    ASSERT_FALSE(stage.context.image.empty());
    bool ok = false;
    const std::string out = stage.run(ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stage.context.faces.size(), 1u);
    EXPECT_NE(out.find("    cascade C1 (223, 89, 42 x 47) score 1.000\n"), std::string::npos) << out;
    // The photograph's face is too small for the DPM model, and the output
    // says why.
    EXPECT_NE(out.find("    DPM     no face (the DPM face model sees faces from about 80 px up; the cascade's are at "
                       "most 42 px wide)\n"),
              std::string::npos)
        << out;
    // Frame 150: each detector finds the face.
    const size_t frame = out.find("Megamind.avi frame 150\n");
    ASSERT_NE(frame, std::string::npos) << out;
    // Searching from the frame's heading keeps the photograph's lines, printed earlier, from
    // satisfying these checks.
    EXPECT_NE(out.find("    DPM     D1 (400, 208, 159 x 159) score 0.858", frame), std::string::npos) << out;
    EXPECT_NE(out.find("    KLBP    K1 (411, 208, 131 x 151) score 0.868", frame), std::string::npos) << out;

    // The photograph carries the cascade's box and the legend; the frames,
    // at half size side by side, the boxes of all three.
    EXPECT_GT(pixelsOf(stage.context.annotated, kCascadeColour), 100);
    const std::string framesPath = stage.output.file("annotated_frames.png");
    EXPECT_NE(out.find("written to " + framesPath), std::string::npos) << out;
    const cv::Mat frames = cv::imread(framesPath, cv::IMREAD_COLOR);
    // Three panels of 360 x 264 make an image 1080 wide. If the file could not be read, imread
    // returns an empty image and this check fails before any pixel is counted.
    ASSERT_EQ(frames.cols, 3 * 360);
    ASSERT_EQ(frames.rows, 264);
    // The exact colours can still be counted after reading the file back because PNG is lossless.
    for (const cv::Vec3b& colour : {kCascadeColour, kDPMColour, kKLBPColour}) EXPECT_GT(pixelsOf(frames, colour), 300);
}

TEST(DetectionStage, WithoutTheVideoOnlyThePhotographIsCompared) {
    Stage stage;
    // The variable is process-wide, so it is set just for this run and removed before the checks.
    setenv("OVRIN_SAMPLE_VIDEO", "/nonexistent/video.avi", 1);
    bool ok = false;
    const std::string out = stage.run(ok);
    unsetenv("OVRIN_SAMPLE_VIDEO");
    // A missing video does not make the stage fail; it reports the skipped frames and still
    // succeeds.
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("  no video (/nonexistent/video.avi is missing), frames skipped.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("frame 150"), std::string::npos);
}

}  // namespace
