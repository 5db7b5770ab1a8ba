// The shipped image-quality network (data/model_image_quality, trained here
// by tools/quality) on real aligned faces, the descriptor tests'
// fixtures/real_faces, and on their copies blurred with Gaussian sigma 1.5,
// 3 and 6. fixtures/quality_trainer_outputs.json holds what the trainer
// itself (libtorch) gave on the same inputs when it wrote the network, so
// this checks the written file and the SDK's runtime against the trainer
// without the training library.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "estimators/QualityEstimator.h"
#include "lumk/Ref.h"
#include "support/RealFaces.h"

namespace {

using lumk::Ref;
using ovrin_test::sourceDir;

struct Stored {
    std::string name;
    double sigma;
    double quality;
};

std::vector<Stored> storedOutputs() {
    std::ifstream in(sourceDir() / "tests/sdk/estimators/fixtures/quality_trainer_outputs.json");
    std::vector<Stored> out;
    if (!in) return out;
    const nlohmann::json doc = nlohmann::json::parse(in);
    for (const auto& f : doc.at("faces"))
        out.push_back({f.at("name").get<std::string>(), f.at("sigma").get<double>(), f.at("quality").get<double>()});
    return out;
}

// The face blurred as the trainer blurred it (sigma 0: unchanged).
cv::Mat blurred(const cv::Mat& rgb, double sigma) {
    if (sigma <= 0) return rgb.clone();
    cv::Mat out;
    cv::GaussianBlur(rgb, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    return out;
}

class QualityRealTest : public ::testing::Test {
protected:
    void SetUp() override {
        estimator = Ref<lumk::QualityEstimator>::adopt(
            lumk::QualityEstimator::create((sourceDir() / "data").string().c_str()));
        ASSERT_TRUE(estimator) << "the shipped quality network does not load";
        stored = storedOutputs();
        ASSERT_GE(stored.size(), 28u);
    }

    float estimate(const cv::Mat& rgb) {
        const kyt::Image face(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(rgb.data), true);
        float q = -1.f;
        EXPECT_EQ(estimator->estimate(face, &q), lumk::Result::Ok);
        return q;
    }

    Ref<lumk::QualityEstimator> estimator;
    std::vector<Stored> stored;
};

TEST_F(QualityRealTest, GivesTheTrainersOwnOutputs) {
    double worst = 0;
    for (const Stored& s : stored) {
        const cv::Mat rgb = ovrin_test::loadRealFaceRgb(s.name);
        ASSERT_FALSE(rgb.empty()) << s.name;
        const double q = estimate(blurred(rgb, s.sigma));
        EXPECT_NEAR(q, s.quality, 1e-5) << s.name << " sigma " << s.sigma;
        worst = std::max(worst, std::fabs(q - s.quality));
    }
    RecordProperty("max_abs_diff", std::to_string(worst));
    std::printf("runtime against the trainer on %zu inputs: largest difference %.3g\n", stored.size(), worst);
}

TEST_F(QualityRealTest, FallsAsTheBlurGrows) {
    std::map<std::string, std::map<double, float>> byFace;
    for (const Stored& s : stored) {
        const cv::Mat rgb = ovrin_test::loadRealFaceRgb(s.name);
        ASSERT_FALSE(rgb.empty()) << s.name;
        byFace[s.name][s.sigma] = estimate(blurred(rgb, s.sigma));
    }
    ASSERT_EQ(byFace.size(), 7u);
    for (const auto& [name, values] : byFace) {
        ASSERT_EQ(values.size(), 4u) << name;
        // A sharp face is its own reference (target 1): it reads high.
        EXPECT_GT(values.begin()->second, 0.7f) << name << ": a sharp face";
        // Each step of blur lowers the quality.
        float previous = 2.f;
        for (const auto& [sigma, q] : values) {
            EXPECT_GE(q, 0.f);
            EXPECT_LE(q, 1.f);
            EXPECT_LT(q, previous) << name << " at sigma " << sigma;
            previous = q;
        }
        // The descriptor moves away: targets 0.42-0.54 at sigma 3 and
        // 0.17-0.34 at sigma 6 on these faces.
        EXPECT_LT(values.at(3.0), values.at(0.0) - 0.1f) << name;
        EXPECT_LT(values.rbegin()->second, values.at(0.0) - 0.3f) << name << ": blurred with sigma 6";
    }
}

}  // namespace
