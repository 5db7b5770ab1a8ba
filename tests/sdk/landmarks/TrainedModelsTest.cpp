// The trained model files shipped in data/ (landmark model, face-features
// model and the three head-rotation regressors), on small real face crops kept beside this
// test: faces of the photograph held out of training, a training face and
// crops without a face. faces/faces.json holds, per crop, the detector box,
// the teacher network's seven FL points and the angles the shipped
// regressors gave when the crops were cut (scripts/train-models.sh).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "descriptors/FaceAlignment.h"
#include "engine/ObjectBlock.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "landmarks/FaceFeaturesModel.h"
#include "landmarks/FeatureFactory.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Ref.h"
#include "support/HostFeatureSet.h"

namespace {

using lumk::Ref;

// Mean error over the seven points in outer-eye distances. A fixed shape
// placed in the box already comes near the teacher's points (0.12 on
// average for the mean training shape on the held-out faces, 0.06 to 0.16
// on these crops), so every face must beat that shape in its own box by
// this margin: the model is below it by 0.018 (the face turned furthest) to
// 0.11 on these crops.
constexpr double kBaselineMargin = 0.01;
// The VGG detector's mean error over the same seven points: 0.053 over the
// held-out photograph's faces at training and 0.108 over augmented copies of
// them (sizes down to 60 pixels, turned, shifted); 0.069 to 0.105 on these
// 64-pixel crops with the roll the regressors give.
constexpr double kVGGPointTolerance = 0.12;
// The stored angles were computed by the same code on the same pixels.
constexpr float kAngleTolerance = 0.01f;

std::string sourceDir() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    return source ? source : ".";
}
std::string dataDir() { return sourceDir() + "/data"; }
std::string facesDir() { return sourceDir() + "/tests/sdk/landmarks/faces"; }

struct Crop {
    std::string name;
    bool face = false;
    lumk::Rect box;
    std::vector<cv::Point2f> teacher;  // image-left eye outer, inner, image-right eye inner, outer, nose tip, mouth corners
    std::vector<float> angles;         // yaw, pitch, roll
    cv::Mat gray;
};

struct Fixtures {
    std::vector<Crop> crops;
    // The mean training shape (the teacher's order), relative to the box:
    // x / width, y / height from its top-left corner.
    std::vector<cv::Point2f> meanShape;
};

Fixtures loadFixtures() {
    std::ifstream in(facesDir() + "/faces.json");
    Fixtures fixtures;
    std::vector<Crop>& crops = fixtures.crops;
    if (!in) return fixtures;
    const nlohmann::json doc = nlohmann::json::parse(in);
    if (doc.contains("meanShape"))
        for (const auto& p : doc["meanShape"]) fixtures.meanShape.emplace_back(p[0].get<float>(), p[1].get<float>());
    for (const auto& j : doc.at("crops")) {
        Crop c;
        c.name = j.at("name").get<std::string>();
        c.face = j.at("face").get<bool>();
        const auto& b = j.at("box");
        c.box = lumk::Rect(b[0], b[1], b[2], b[3]);
        if (j.contains("teacher"))
            for (const auto& p : j["teacher"]) c.teacher.emplace_back(p[0].get<float>(), p[1].get<float>());
        if (j.contains("angles"))
            for (const auto& a : j["angles"]) c.angles.push_back(a.get<float>());
        c.gray = cv::imread(facesDir() + "/" + c.name + ".png", cv::IMREAD_GRAYSCALE);
        crops.push_back(std::move(c));
    }
    return fixtures;
}

// Mean distance of the seven points to the teacher's, in outer-eye distances.
double pointError(const std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& teacher) {
    const double eye = cv::norm(teacher[0] - teacher[3]);
    double error = 0;
    for (size_t k = 0; k < 7; ++k) error += cv::norm(points[k] - teacher[k]) / eye / 7.0;
    return error;
}

kyt::Image wrap(const cv::Mat& gray) { return kyt::Image(gray.cols, gray.rows, kyt::Format::R8, gray.data, false); }

lumk::Detection detectionOf(const lumk::Rect& box) {
    lumk::Detection d;
    d.rect = box;
    d.score = 1.f;
    return d;
}

class TrainedModels : public ::testing::Test {
protected:
    void SetUp() override {
        Fixtures fixtures = loadFixtures();
        crops = std::move(fixtures.crops);
        meanShape = std::move(fixtures.meanShape);
        ASSERT_EQ(meanShape.size(), 7u) << "mean shape missing in " << facesDir();
        ASSERT_GE(crops.size(), 4u) << "fixture crops missing in " << facesDir();
        for (const Crop& c : crops) ASSERT_FALSE(c.gray.empty()) << c.name;
        factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        factory->setDataDirectory(dataDir().c_str());
        detector = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(lumk::FT_FL));
        ASSERT_TRUE(detector);
    }

    // Points of the FL detector, in crop coordinates, in the teacher's order.
    bool landmarks(const Crop& c, std::vector<cv::Point2f>& points, float& confidence) {
        auto set = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
        const kyt::Image image = wrap(c.gray);
        if (!detector->detect(image, detectionOf(c.box), set.get()).isOk()) return false;
        points.clear();
        for (int index : {0, 1, 2, 3, 5, 7, 8}) {
            const lumk::FeaturePoint p = set->getFeature(index);
            points.emplace_back(float(c.box.x + p.x), float(c.box.y + p.y));
        }
        confidence = set->getConfidence();
        return true;
    }

    // The error of the mean training shape placed in the crop's box.
    double meanShapeError(const Crop& c) const {
        std::vector<cv::Point2f> fixed;
        for (const cv::Point2f& m : meanShape)
            fixed.emplace_back(float(c.box.x) + m.x * float(c.box.width), float(c.box.y) + m.y * float(c.box.height));
        return pointError(fixed, c.teacher);
    }

    std::vector<Crop> crops;
    std::vector<cv::Point2f> meanShape;
    Ref<lumk::FeatureFactory> factory;
    Ref<lumk::IFeatureDetector> detector;
};

TEST_F(TrainedModels, LandmarkPointsLieNearTheTeachersOnKeptFaces) {
    int faces = 0;
    for (const Crop& c : crops) {
        if (!c.face) continue;
        ++faces;
        std::vector<cv::Point2f> points;
        float confidence = 0;
        ASSERT_TRUE(landmarks(c, points, confidence)) << c.name << ": the shipped model did not detect";
        const double error = pointError(points, c.teacher), baseline = meanShapeError(c);
        EXPECT_LE(error, baseline - kBaselineMargin) << c.name << ": the mean shape in the box is off by " << baseline;
        // Left stays left: the eye corners and mouth corners keep their order.
        EXPECT_LT(points[0].x, points[1].x) << c.name;
        EXPECT_LT(points[1].x, points[2].x) << c.name;
        EXPECT_LT(points[2].x, points[3].x) << c.name;
        EXPECT_LT(points[5].x, points[6].x) << c.name;
    }
    EXPECT_GE(faces, 3);
}

TEST_F(TrainedModels, LandmarkConfidenceSeparatesFacesFromCropsWithoutFace) {
    float lowestFace = 1.f, highestOther = 0.f;
    for (const Crop& c : crops) {
        std::vector<cv::Point2f> points;
        float confidence = 0;
        ASSERT_TRUE(landmarks(c, points, confidence)) << c.name;
        if (c.face)
            lowestFace = std::min(lowestFace, confidence);
        else
            highestOther = std::max(highestOther, confidence);
    }
    EXPECT_GT(lowestFace, 0.5f);
    EXPECT_LT(highestOther, 0.5f);
}

TEST_F(TrainedModels, FaceFeaturesModelLoadsAsTheClassifierRunsIt) {
    const auto model = Ref<lumk::FaceFeaturesModel>::adopt(lumk::FaceFeaturesModel::create(dataDir().c_str()));
    ASSERT_TRUE(model);
    EXPECT_EQ(model->inconsistency(), nullptr);
    EXPECT_EQ(model->features.size(), 9u);
    EXPECT_GE(model->components.size(), 1u);
}

// The VGG detector's points on the kept faces, with the roll the
// regressors gave: near the teacher's, left and right kept apart, and a
// confidence that sets faces apart from crops without one.
TEST_F(TrainedModels, VGGPointsLieNearTheTeachersOnKeptFaces) {
    auto vgg = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(lumk::FT_VGG));
    ASSERT_TRUE(vgg);
    int faces = 0;
    float lowestFace = 1.f, highestOther = 0.f;
    double errors = 0, baselines = 0;
    for (const Crop& c : crops) {
        auto set = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
        lumk::Detection d = detectionOf(c.box);
        if (c.angles.size() == 3) d.roll = c.angles[2];
        ASSERT_EQ(vgg->detect(wrap(c.gray), d, set.get()), lumk::Result::Ok) << c.name;
        if (!c.face) {
            highestOther = std::max(highestOther, set->getConfidence());
            continue;
        }
        ++faces;
        lowestFace = std::min(lowestFace, set->getConfidence());
        std::vector<cv::Point2f> points;
        for (int index : {0, 1, 2, 3, 5, 7, 8}) {
            const lumk::FeaturePoint p = set->getFeature(index);
            points.emplace_back(float(c.box.x + p.x), float(c.box.y + p.y));
        }
        const double error = pointError(points, c.teacher), baseline = meanShapeError(c);
        EXPECT_LE(error, kVGGPointTolerance) << c.name;
        errors += error;
        baselines += baseline;
        EXPECT_LT(points[0].x, points[1].x) << c.name;
        EXPECT_LT(points[1].x, points[2].x) << c.name;
        EXPECT_LT(points[2].x, points[3].x) << c.name;
        EXPECT_LT(points[5].x, points[6].x) << c.name;
        // The nostrils lie either side of the nose tip.
        EXPECT_LT(set->getFeature(4).x, set->getFeature(6).x) << c.name;
    }
    EXPECT_GE(faces, 3);
    // On these small crops the VGG points beat the mean shape on average
    // (0.086 against 0.114) but not on every crop (the training crop: 0.098
    // against 0.065), so the margin is asked of the mean.
    EXPECT_LE(errors / faces, baselines / faces - kBaselineMargin);
    // Faces of 64 pixels score lower than the held-out photograph's (0.31 to
    // 0.80 here, 0.61 to 0.96 there); crops without a face score near 0 (90th
    // percentile 0.23 away from the held-out photograph's faces).
    EXPECT_GT(lowestFace, highestOther + 0.2f);
    EXPECT_LT(highestOther, 0.25f);
}

TEST_F(TrainedModels, RegressorsLoadAndGiveTheStoredAngles) {
    auto estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(dataDir().c_str()));
    ASSERT_TRUE(estimator && estimator->isReady());
    for (const Crop& c : crops) {
        if (c.angles.size() != 3) continue;
        float yaw = 0, pitch = 0, roll = 0;
        ASSERT_TRUE(estimator->estimate(wrap(c.gray), c.box, &yaw, &pitch, &roll).isOk()) << c.name;
        EXPECT_NEAR(yaw, c.angles[0], kAngleTolerance) << c.name;
        EXPECT_NEAR(pitch, c.angles[1], kAngleTolerance) << c.name;
        EXPECT_NEAR(roll, c.angles[2], kAngleTolerance) << c.name;
        if (c.face) {
            EXPECT_LT(std::fabs(roll), 20.f) << c.name << ": kept faces are nearly upright";
        }
    }
}

// Turning a face counter-clockwise in the image raises its roll by about
// the angle turned: the sign in which the face alignment reads the roll of
// nine points.
TEST_F(TrainedModels, RollFollowsAnInPlaneTurn) {
    {
        const float shape[9][2] = {{30, 40}, {45, 40}, {55, 40}, {70, 40}, {43, 60},
                                   {50, 63}, {57, 60}, {38, 75}, {62, 75}};
        const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(50, 55), 20.0, 1.0);
        std::array<lumk::FeaturePoint, 9> points{};
        for (int k = 0; k < 9; ++k) {
            const double x = turn.at<double>(0, 0) * shape[k][0] + turn.at<double>(0, 1) * shape[k][1] + turn.at<double>(0, 2);
            const double y = turn.at<double>(1, 0) * shape[k][0] + turn.at<double>(1, 1) * shape[k][1] + turn.at<double>(1, 2);
            points[size_t(k)] = lumk::FeaturePoint{int16_t(std::lround(x)), int16_t(std::lround(y))};
        }
        ovrin_test::HostFeatureSet set(points);
        ASSERT_NEAR(lumk::alignment::estimateRollFromFeatures(&set), 20.f, 4.f);
    }
    auto estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(dataDir().c_str()));
    ASSERT_TRUE(estimator && estimator->isReady());
    int faces = 0;
    for (const Crop& c : crops) {
        if (!c.face) continue;
        ++faces;
        const cv::Point2f centre(float(c.box.x) + float(c.box.width) * 0.5f, float(c.box.y) + float(c.box.height) * 0.5f);
        float rolls[2] = {};
        const float angles[2] = {-20.f, 20.f};
        for (int k = 0; k < 2; ++k) {
            cv::Mat turned;
            cv::warpAffine(c.gray, turned, cv::getRotationMatrix2D(centre, double(angles[k]), 1.0), c.gray.size(),
                           cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            ASSERT_TRUE(estimator->estimate(wrap(turned), c.box, nullptr, nullptr, &rolls[k]).isOk()) << c.name;
        }
        EXPECT_NEAR(rolls[1] - rolls[0], 40.f, 10.f) << c.name;
    }
    EXPECT_GE(faces, 3);
}

}  // namespace
