#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "Sample.h"
#include "sdk/landmarks/LandmarkFixtures.h"

namespace {

using lumk::Ref;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Stage {
    Ref<lumk::IOvrin> engine = Ref<lumk::IOvrin>::adopt(lumk::createOvrin(2));
    sample::Context context;

    explicit Stage(const std::string& dataDirectory) {
        engine->setDataDirectory(dataDirectory.c_str());
        context.engine = engine.get();
        context.image = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
        context.annotated = context.image.clone();
        lumk::Detection face;
        face.rect = lumk::Rect(223, 89, 42, 47);
        face.score = 0.9f;
        context.faces = {face};
    }
    std::string run(bool& ok) {
        CaptureStdout();
        ok = sample::runLandmarkStage(context);
        return GetCapturedStdout();
    }
};

TEST(LandmarksStage, SaysPlainlyWhenTheModelIsMissing) {
    ovrin_test::TempDir dir;
    Stage stage(dir.str());
    ASSERT_FALSE(stage.context.image.empty());
    bool ok = false;
    const std::string out = stage.run(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "\nLandmarks: no landmark model (" + dir.str() + "/flandmark_model.dat is missing), skipped.\n");
    EXPECT_EQ(cv::norm(stage.context.annotated, stage.context.image, cv::NORM_INF), 0.0);
}

TEST(LandmarksStage, PrintsAndDrawsThePointsOfEveryFace) {
    ovrin_test::TempDir dir;
    dir.writeModel(ovrin_test::scoredSingleCandidateSpec(125));
    Stage stage(dir.str());
    bool ok = false;
    const std::string out = stage.run(ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("#1  confidence 0.67  points ("), std::string::npos) << out;
    EXPECT_GT(cv::norm(stage.context.annotated, stage.context.image, cv::NORM_INF), 0.0);
}

TEST(LandmarksStage, EngineHandsItsDirectoryAndProviderToTheFeatureFactory) {
    ovrin_test::TempDir dir;
    Stage stage(dir.str());
    auto configured = Ref<lumk::IFeatureFactory>::adopt(stage.engine->createFeatureFactory(0));
    auto bare = Ref<lumk::IFeatureFactory>::adopt(stage.engine->createFeatureFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(configured && bare);
    EXPECT_EQ(configured->getType(), 0x00037066u);
    EXPECT_EQ(std::string(configured->getDataDirectory()), dir.str());
    EXPECT_EQ(std::string(bare->getDataDirectory()), "");
    EXPECT_EQ(bare->getSettingsProvider(), nullptr);
}

}  // namespace
