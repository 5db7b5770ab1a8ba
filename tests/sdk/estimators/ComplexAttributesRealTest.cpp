// The shipped complex attribute network (data/model_complex_attributes,
// composed from face-api's age-gender and expression networks) on real
// aligned faces, the descriptor tests' fixtures/real_faces.

#include <gtest/gtest.h>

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
    {"photo_a_1", {19.7398f, 0.113706f, 0.980259f, 0.0179414f}},
    {"photo_a_2", {19.3734f, 0.086744f, 0.998462f, 0.000819778f}},
    {"photo_b", {22.2649f, 0.0631875f, 0.991557f, 0.00797643f}},
    {"photo_c", {33.0504f, 0.0796939f, 0.993941f, 0.005316f}},
    {"cartoon_a_1", {14.3974f, 0.0858925f, 0.00254798f, 0.0170196f}},
    {"cartoon_a_2", {17.673f, 0.144803f, 0.00101879f, 0.0237487f}},
    {"cartoon_b", {16.2067f, 0.852662f, 0.0298765f, 0.0974128f}},
};

// Gives null both when no network could be made and when the model does not load, so a caller
// needs only one check before running it.
std::unique_ptr<cnn::NeuralNetwork> load(const char* folder) {
    std::unique_ptr<cnn::NeuralNetwork> net(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (net && !net->LoadModelJSON((sourceDir() / folder / "model.json").string())) net.reset();
    return net;
}

// What the package's networks are given for the same face: the 224 x 224
// centre halved by 2 x 2 averages of the bytes, (value - meanRgb) / 255.
cnn::PackedData faceApiInput(const cv::Mat& rgb) {
    // One mean for each channel, in the R, G, B order of the matrix that faceApiInput reads.
    const float mean[3] = {122.782f, 117.001f, 104.298f};
    cnn::PackedData input;
    cnn::PackedDataDimensions d;
    d.rows = 112;
    d.cols = 112;
    d.channels = 3;
    d.images = 1;
    input.initWithGeom(false, d, false, 0.f);
    for (int r = 0; r < 112; ++r)
        for (int c = 0; c < 112; ++c)
            for (int k = 0; k < 3; ++k) {
                // The 224-pixel centre starts at (250 - 224) / 2 = 13, so output row 111 averages
                // rows 235 and 236, the last of the square. The average stays fractional: bytes
                // 10, 11, 11, 11 give 10.75, not 11.
                double sum = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) sum += rgb.at<cv::Vec3b>(13 + 2 * r + dy, 13 + 2 * c + dx)[k];
                input.at(r, c, k, 0) = float((sum / 4.0 - mean[k]) / 255.0);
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
        // Ten times looser than the comparison between networks. For very small probabilities it
        // only demands a value near zero: photo_a_2 stores 0.00082 for neutral, less than the
        // tolerance itself.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got.values[i], f.attributes[size_t(i)], 1e-3) << f.file << " " << i;
        // Probabilities stay probabilities, ages plausible.
        EXPECT_GT(got.values[0], 1.f);
        EXPECT_LT(got.values[0], 100.f);
        for (int i = 1; i < 4; ++i) {
            EXPECT_GE(got.values[i], 0.f);
            EXPECT_LE(got.values[i], 1.f);
        }
        // Happy and neutral are two outcomes of one expression distribution, so together they
        // cannot exceed 1 beyond float rounding. For photo_a_2 they reach 0.99928.
        EXPECT_LE(got.values[2] + got.values[3], 1.f + 1e-5f);
        // The four women smile in their photographs; the one man is the
        // only face read as male.
        EXPECT_EQ(got.values[1] > 0.5f, std::string(f.file) == "cartoon_b") << f.file;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // cartoons are left out because their stored happy values are all below 0.03.
        if (std::string(f.file).rfind("photo", 0) == 0) {
            EXPECT_GT(got.values[2], 0.9f) << f.file;
        }
    }
}

}  // namespace
