// The shipped complex attribute network (data/model_complex_attributes,
// composed from face-api's age-gender and expression networks) on real
// aligned faces, the descriptor tests' fixtures/real_faces.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "estimators/ComplexEstimator.h"
#include "lumk/Ref.h"
#include "support/RealFaces.h"

namespace {

using lumk::Ref;

using ovrin_test::loadRealFaceRgb;
using ovrin_test::sourceDir;

// Age, P(male), P(happy), P(neutral) as measured when the fixtures were made.
struct Expected {
    const char* file;
    // In the order of ComplexAttributes::values, so index i here is compared directly with index i
    // of an estimate.
    std::array<float, 4> attributes;
};

const Expected kFaces[] = {
    {"photo_a_1", {21.2022f, 0.0634267f, 0.960447f, 0.0270297f}},
    {"photo_a_2", {21.2025f, 0.0773571f, 0.874748f, 0.107677f}},
    {"photo_b", {26.4118f, 0.0272806f, 0.999999f, 2.59876e-08f}},
    {"photo_c", {39.6113f, 0.0229313f, 0.999993f, 2.11496e-06f}},
    {"cartoon_a_1", {17.6999f, 0.0314924f, 0.672192f, 0.00555793f}},
    {"cartoon_a_2", {8.58646f, 0.0478892f, 0.00998996f, 0.917122f}},
    {"cartoon_b", {8.75791f, 0.38952f, 0.167255f, 0.197425f}},
};

// Gives null both when no network could be made and when the model does not load, so a caller
// needs only one check before running it.
std::unique_ptr<cnn::NeuralNetwork> load(const char* folder) {
    std::unique_ptr<cnn::NeuralNetwork> net(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (net && !net->LoadModelJSON((sourceDir() / folder / "model.json").string())) net.reset();
    return net;
}

// What the package's networks are given for the same face: the square of
// side 172 at x 39, y 63 of the aligned face, resized to 112 x 112 as the
// package resizes its crops (TensorFlow's resizeBilinear: row r samples
// r x 172 / 112, no half-pixel centres), (value - meanRgb) / 255.
cnn::PackedData faceApiInput(const cv::Mat& rgb) {
    const float mean[3] = {122.782f, 117.001f, 104.298f};
    constexpr int kLeft = 39, kTop = 63, kSide = 172;
    cnn::PackedData input;
    cnn::PackedDataDimensions d;
    d.rows = 112;
    d.cols = 112;
    d.channels = 3;
    d.images = 1;
    input.initWithGeom(false, d, false, 0.f);
    auto at = [&](int y, int x, int k) { return double(rgb.at<cv::Vec3b>(kTop + y, kLeft + x)[k]); };
    for (int r = 0; r < 112; ++r)
        for (int c = 0; c < 112; ++c) {
            const double sy = r * double(kSide) / 112, sx = c * double(kSide) / 112;
            const int y0 = int(sy), x0 = int(sx), y1 = std::min(y0 + 1, kSide - 1), x1 = std::min(x0 + 1, kSide - 1);
            for (int k = 0; k < 3; ++k) {
                const double top = at(y0, x0, k) + (at(y0, x1, k) - at(y0, x0, k)) * (sx - x0);
                const double bottom = at(y1, x0, k) + (at(y1, x1, k) - at(y1, x0, k)) * (sx - x0);
                input.at(r, c, k, 0) = float((top + (bottom - top) * (sy - y0) - mean[k]) / 255.0);
            }
        }
    return input;
}

// The matrix must be 250 x 250 RGB with no padding between rows, since only its data pointer is
// handed on. A refusal is recorded as a failure but does not stop the caller, which goes on to
// compare whatever attributes holds.
lumk::ComplexAttributes estimate(lumk::ComplexEstimator& estimator, const cv::Mat& rgb) {
    const kyt::Image face(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(rgb.data), true);
    lumk::ComplexAttributes attributes;
    EXPECT_EQ(estimator.estimate(face, attributes), lumk::Result::Ok);
    return attributes;
}

class ComplexAttributesRealTest : public ::testing::Test {
protected:
    // Each test gets its own estimator. A fatal failure here keeps the test body from running, so
    // the tests dereference the Ref without checking it again.
    void SetUp() override {
        estimator = Ref<lumk::ComplexEstimator>::adopt(
            lumk::ComplexEstimator::create((sourceDir() / "data").string().c_str()));
        ASSERT_TRUE(estimator);
    }
    Ref<lumk::ComplexEstimator> estimator;
};

TEST_F(ComplexAttributesRealTest, ComposedNetworkAgreesWithThePackagesNetworksRunApart) {
    const auto ageGender = load("tools/models/age_gender"), expression = load("tools/models/face_expression");
    ASSERT_TRUE(ageGender && expression);
    double worst = 0;
    for (const Expected& f : kFaces) {
        const cv::Mat rgb = loadRealFaceRgb(f.file);
        ASSERT_FALSE(rgb.empty()) << f.file;
        const lumk::ComplexAttributes got = estimate(*estimator, rgb);
        const cnn::PackedData input = faceApiInput(rgb);
        cnn::PackedData ag, ex;
        // Both networks take the very same tensor, built here without the estimator's own
        // preprocessing. A mistake in either the composed model or the estimator's input therefore
        // shows up as a difference.
        ASSERT_TRUE(ageGender->ForwardPass(input, ag));
        ASSERT_TRUE(expression->ForwardPass(input, ex));
        // age-gender: age, P(male), P(female); expression: neutral, happy, ...
        const float want[4] = {ag.at(0, 0, 0, 0), ag.at(1, 0, 0, 0), ex.at(1, 0, 0, 0), ex.at(0, 0, 0, 0)};
        for (int i = 0; i < 4; ++i) {
            // The tolerance is absolute and shared by ages near 20 and probabilities below 1, so
            // it is far stricter, relatively, for the age.
            EXPECT_NEAR(got.values[i], want[i], 1e-4) << f.file << " attribute " << i;
            worst = std::max(worst, double(std::fabs(got.values[i] - want[i])));
        }
    }
    // Stored in the test report, so that drift can be followed even while each difference stays
    // under the tolerance.
    RecordProperty("max_abs_diff", std::to_string(worst));
    std::printf("composed network against the two networks apart: largest difference %.3g\n", worst);
}

TEST_F(ComplexAttributesRealTest, StoredAttributesAreReproduced) {
    for (const Expected& f : kFaces) {
        const cv::Mat rgb = loadRealFaceRgb(f.file);
        ASSERT_FALSE(rgb.empty()) << f.file;
        const lumk::ComplexAttributes got = estimate(*estimator, rgb);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.values[i], f.attributes[size_t(i)], 1e-3) << f.file << " " << i;
        // Probabilities stay probabilities, ages plausible.
        EXPECT_GT(got.values[0], 1.f);
        EXPECT_LT(got.values[0], 100.f);
        for (int i = 1; i < 4; ++i) {
            EXPECT_GE(got.values[i], 0.f);
            EXPECT_LE(got.values[i], 1.f);
        }
        EXPECT_LE(got.values[2] + got.values[3], 1.f + 1e-5f);
        // The four women smile in their photographs. Drawn faces lie
        // outside what the networks learnt: on them the package's own
        // pipeline and ours disagree more (docs/model-files.md).
        if (std::string(f.file).rfind("photo", 0) == 0) {
            EXPECT_LT(got.values[1], 0.5f) << f.file;
            EXPECT_GT(got.values[2], 0.85f) << f.file;
        }
    }
}

}  // namespace
