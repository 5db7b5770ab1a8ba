/*
 * Runs the sample's landmark stage on one photograph and compares what it prints and draws. Stage
 * ties an engine, whose data directory is a temporary one, to the context that the stage reads and
 * changes. The model files in that directory decide what the stage reports, so a test that needs a
 * model writes it before building its Stage. The last test leaves the stage aside and asks the
 * engine for feature factories directly.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "Sample.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"
#include "sdk/landmarks/LandmarkFixtures.h"

namespace {

using lumk::Ref;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The context is given the engine's pointer. Members are destroyed in reverse order, so the
// engine, declared first, outlives the context.
struct Stage {
    Ref<lumk::IOvrin> engine = Ref<lumk::IOvrin>::adopt(lumk::createOvrin(2));
    sample::Context context;

    explicit Stage(const std::string& dataDirectory) {
        engine->setDataDirectory(dataDirectory.c_str());
        context.engine = engine.get();
        context.image = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
        // Assigning a cv::Mat shares its pixels. Without the clone, drawing would change the image
        // as well and the tests could not see a difference.
        context.annotated = context.image.clone();
        lumk::Detection face;
        face.rect = lumk::Rect(223, 89, 42, 47);
        face.score = 0.9f;
        context.faces = {face};
    }
    // The stage prints to standard output, so its text is captured there, and its own result comes
    // back through ok.
    std::string run(bool& ok) {
        CaptureStdout();
        ok = sample::runLandmarkStage(context);
        return GetCapturedStdout();
    }
};

// A true flag means that this model is expected to be missing. The landmark line comes before the
// VGG line, as the stage prints them.
std::string missingLines(const std::string& dir, bool fl, bool vgg) {
    std::string out;
    if (fl) out += "\nLandmarks: no landmark model (" + dir + "/flandmark_model.dat is missing), skipped.\n";
    if (vgg) out += "\nVGG landmarks: no face-features model (" + dir + "/keypoints2.pdat is missing), skipped.\n";
    return out;
}

TEST(LandmarksStage, SaysPlainlyWhenTheModelsAreMissing) {
    ovrin_test::TempDir dir;
    Stage stage(dir.str());
    // imread returns an empty matrix instead of throwing when it cannot read the photograph, so
    // this stops the test before it compares empty images.
    ASSERT_FALSE(stage.context.image.empty());
    bool ok = false;
    const std::string out = stage.run(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, missingLines(dir.str(), true, true));
    // NORM_INF is the largest difference in any channel of any pixel, so 0 means that nothing was
    // drawn.
    EXPECT_EQ(cv::norm(stage.context.annotated, stage.context.image, cv::NORM_INF), 0.0);
}

TEST(LandmarksStage, PrintsAndDrawsThePointsOfEveryFace) {
    ovrin_test::TempDir dir;
    writeLandmarkModel(dir, ovrin_test::scoredSingleCandidateSpec(125));
    Stage stage(dir.str());
    bool ok = false;
    const std::string out = stage.run(ok);
    EXPECT_TRUE(ok);
    // Position 0 requires the output to begin with this text, not just to contain it.
    EXPECT_EQ(out.find("\nLandmarks:\n  #1  confidence 0.67  points ("), 0u) << out;
    EXPECT_NE(out.find(missingLines(dir.str(), false, true)), std::string::npos) << out;
    EXPECT_GT(cv::norm(stage.context.annotated, stage.context.image, cv::NORM_INF), 0.0);
}

// Only detections whose points are placed with a face's confidence stay
// faces for the later stages; the others are named with their confidence.
TEST(LandmarksStage, KeepsOnlyTheDetectionsItPlacesPointsOnConfidently) {
    // The limit lies at 0.60: model score 125 prints 0.67 and is kept, 115 prints 0.50 and is
    // dropped.
    const struct {
        int score;
        const char* confidence;
        bool kept;
    } cases[] = {{125, "0.67", true}, {115, "0.50", false}};
    for (const auto& c : cases) {
        ovrin_test::TempDir dir;
        writeLandmarkModel(dir, ovrin_test::scoredSingleCandidateSpec(c.score));
        Stage stage(dir.str());
        lumk::Detection second = stage.context.faces[0];
        second.rect.x += 100;  // numbered from the left: it comes second
        // Inserted in front, the right-hand box (x 323) becomes detection #1 and the left-hand one
        // (x 223) #2. Detection order and left-to-right order now disagree, which the expected
        // "face 1 = #2" relies on.
        stage.context.faces.insert(stage.context.faces.begin(), second);
        bool ok = false;
        const std::string out = stage.run(ok);
        EXPECT_TRUE(ok);
        const std::string conf = c.confidence;
        if (c.kept) {
            EXPECT_NE(out.find("\nFaces (landmark confidence 0.60 or more), numbered from the left: 2\n"
                               "  face 1 = #2  (223, 89, 42 x 47)  yaw 0.0  pitch 0.0  roll 0.0  confidence " + conf +
                               "\n  face 2 = #1  (323, 89, 42 x 47)"),
                      std::string::npos)
                << out;
            ASSERT_EQ(stage.context.faces.size(), 2u);
            EXPECT_EQ(stage.context.faces[0].rect.x, 223);
        } else {
            EXPECT_NE(out.find("numbered from the left: 0\n  not taken as faces: #1 (" + conf + ") #2 (" + conf + ")\n"),
                      std::string::npos)
                << out;
            // Dropping every face is not a failure: ok is still true, and later stages get an
            // empty list.
            EXPECT_TRUE(stage.context.faces.empty());
        }
    }
}

TEST(LandmarksStage, RunsTheVGGDetectorWhenItsModelIsPresent) {
    ovrin_test::TempDir dir;
    ovrin_test::FFModelSpec spec = ovrin_test::forcedModel(12, 2, ovrin_test::kForcedCells, 1.0);
    spec.features[0].stumps.values[1] = 2.0;  // score 10
    ovrin_test::writeFaceFeaturesModel(dir, spec);
    Stage stage(dir.str());
    bool ok = false;
    const std::string out = stage.run(ok);
    EXPECT_TRUE(ok);
    const std::string expected = missingLines(dir.str(), true, false) + "\nVGG landmarks:\n  #1  confidence 0.50  points (";
    EXPECT_EQ(out.find(expected), 0u) << out;
    // The points are drawn in green.
    cv::Mat diff;
    // imread loads the channels as blue, green, red, so channel 1 of the split difference is
    // green.
    cv::absdiff(stage.context.annotated, stage.context.image, diff);
    std::vector<cv::Mat> channels;
    cv::split(diff, channels);
    EXPECT_GT(cv::countNonZero(channels[1]), 0);

    // A file that cannot be read is said so, once.
    ovrin_test::writeFile(dir.fsPath() / "keypoints2.pdat", {1, 2, 3});
    // A new Stage gets an engine of its own, which meets the three-byte file instead of the good
    // model.
    Stage broken(dir.str());
    const std::string brokenOut = broken.run(ok);
    EXPECT_EQ(brokenOut, missingLines(dir.str(), true, false) + "\nVGG landmarks:\n  the face-features model " + dir.str() +
                             "/keypoints2.pdat could not be read, skipped.\n");
}

TEST(LandmarksStage, EngineHandsItsDirectoryAndProviderToTheFeatureFactory) {
    ovrin_test::TempDir dir;
    Stage stage(dir.str());
    auto configured = Ref<lumk::IFeatureFactory>::adopt(stage.engine->createFeatureFactory(0));
    // With this flag the factory is not given the engine's settings provider, as the null check
    // below shows.
    auto bare = Ref<lumk::IFeatureFactory>::adopt(stage.engine->createFeatureFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(configured && bare);
    EXPECT_EQ(configured->getType(), 0x00037066u);
    EXPECT_EQ(std::string(configured->getDataDirectory()), dir.str());
    EXPECT_EQ(std::string(bare->getDataDirectory()), "");
    EXPECT_EQ(bare->getSettingsProvider(), nullptr);
}

}  // namespace
