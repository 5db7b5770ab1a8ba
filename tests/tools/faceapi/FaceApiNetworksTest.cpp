// The networks converted from face-api against the package's own outputs:
// the face crops in fixtures/ were run through the package's own networks on
// TensorFlow.js's CPU backend (tools/faceapi-reference), and our runtime must
// give the same values on the same input tensors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "cnn/NeuralNetwork.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kTolerance = 1e-4;

fs::path sourceDir() {
    const char* dir = std::getenv("OVRIN_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(".");
}

fs::path fixtures() { return sourceDir() / "tests" / "tools" / "faceapi" / "fixtures"; }

json reference() {
    std::ifstream in(fixtures() / "reference.json");
    return json::parse(in);
}

// The package's input preparation: RGB, (byte - mean) / 255 per channel in
// float32, here in our tensor layout (rows, cols, channels).
bool faceTensor(const fs::path& png, int size, cnn::PackedData& tensor) {
    const cv::Mat bgr = cv::imread(png.string(), cv::IMREAD_COLOR);
    if (bgr.rows != size || bgr.cols != size) return false;
    const float mean[3] = {122.782f, 117.001f, 104.298f};
    cnn::PackedDataDimensions d;
    d.rows = size;
    d.cols = size;
    d.channels = 3;
    d.images = 1;
    if (!tensor.initWithGeom(false, d, false, 0.0f)) return false;
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const cv::Vec3b& pixel = bgr.at<cv::Vec3b>(r, c);
            for (int k = 0; k < 3; ++k) tensor.at(r, c, k, 0) = (float(pixel[2 - k]) - mean[k]) / 255.0f;
        }
    return true;
}

struct Converted {
    const char* key;   // in reference.json
    const char* path;  // model.json, from the source folder
    int size;          // input rows and cols
    bool splitSigns;   // gives ReLU(e), ReLU(-e) of the package's values e
};

const Converted kNetworks[] = {
    {"recognition", "data/model_facepart0_resnet18_tesselv3/model.json", 150, true},
    {"landmark68", "tools/models/face_landmark_68/model.json", 112, false},
    {"expression", "tools/models/face_expression/model.json", 112, false},
    {"agegender", "tools/models/age_gender/model.json", 112, false},
};

void PrintTo(const Converted& net, std::ostream* os) { *os << net.key; }

class ConvertedNetworkTest : public ::testing::TestWithParam<Converted> {};

TEST_P(ConvertedNetworkTest, MatchesThePackageOnEveryCrop) {
    const Converted& net = GetParam();
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ASSERT_NE(nn, nullptr);
    ASSERT_TRUE(nn->LoadModelJSON((sourceDir() / net.path).string()));
    int crops = 0;
    double worst = 0.0;
    const json ref = reference();
    for (const json& crop : ref.at("crops")) {
        if (!crop.contains(net.key)) continue;
        const std::string file = crop.at("file").get<std::string>();
        cnn::PackedData in, out;
        ASSERT_TRUE(faceTensor(fixtures() / file, net.size, in)) << file;
        ASSERT_TRUE(nn->ForwardPass(in, out)) << file;
        const std::vector<double> expected = crop.at(net.key).get<std::vector<double>>();
        const size_t n = expected.size(), rows = net.splitSigns ? 2 * n : n;
        ASSERT_EQ(out.dims.rows, int64_t(rows)) << file;
        ASSERT_EQ(out.count(), int64_t(rows)) << file;
        for (size_t k = 0; k < n; ++k) {
            // The plain value; with split signs also each half on its own.
            const double value = net.splitSigns
                                     ? double(out.at(int(k), 0, 0, 0)) - double(out.at(int(k + n), 0, 0, 0))
                                     : double(out.at(int(k), 0, 0, 0));
            const double diff = std::fabs(value - expected[k]);
            ASSERT_LE(diff, kTolerance) << file << " value " << k << ": " << value << " vs " << expected[k];
            worst = std::max(worst, diff);
            if (net.splitSigns) {
                EXPECT_NEAR(out.at(int(k), 0, 0, 0), std::max(expected[k], 0.0), kTolerance) << file << " " << k;
                EXPECT_NEAR(out.at(int(k + n), 0, 0, 0), std::max(-expected[k], 0.0), kTolerance) << file << " " << k;
            }
        }
        ++crops;
    }
    EXPECT_GE(crops, 4);
    RecordProperty("max_abs_diff", std::to_string(worst));
    std::printf("%s: %d crops, largest difference %.3g\n", net.key, crops, worst);
}

INSTANTIATE_TEST_SUITE_P(FaceApi, ConvertedNetworkTest, ::testing::ValuesIn(kNetworks),
                         [](const ::testing::TestParamInfo<Converted>& info) { return std::string(info.param.key); });

// What the outputs mean, on the package's numbers themselves: the fixture
// must not hold degenerate values that any network would match.
TEST(FaceApiReferenceTest, ReferenceOutputsAreMeaningful) {
    std::vector<std::vector<double>> embeddings;
    const json ref = reference();
    for (const json& crop : ref.at("crops")) {
        if (crop.contains("recognition")) embeddings.push_back(crop.at("recognition").get<std::vector<double>>());
        if (crop.contains("landmark68")) {
            const auto points = crop.at("landmark68").get<std::vector<double>>();
            ASSERT_EQ(points.size(), 136u);
            for (double v : points) {  // x, y pairs as fractions of the crop
                EXPECT_GT(v, -0.1);
                EXPECT_LT(v, 1.1);
            }
        }
        if (crop.contains("expression")) {
            double sum = 0.0;
            for (double p : crop.at("expression").get<std::vector<double>>()) sum += p;
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
        if (crop.contains("agegender")) {
            const auto v = crop.at("agegender").get<std::vector<double>>();
            ASSERT_EQ(v.size(), 3u);
            EXPECT_GT(v[0], 1.0);
            EXPECT_LT(v[0], 100.0);
            EXPECT_NEAR(v[1] + v[2], 1.0, 1e-5);
        }
    }
    ASSERT_GE(embeddings.size(), 4u);
    // Different people lie apart in the embedding.
    for (size_t a = 0; a < embeddings.size(); ++a)
        for (size_t b = a + 1; b < embeddings.size(); ++b) {
            double d2 = 0.0;
            for (size_t k = 0; k < 128; ++k) d2 += (embeddings[a][k] - embeddings[b][k]) * (embeddings[a][k] - embeddings[b][k]);
            EXPECT_GT(std::sqrt(d2), 0.4) << a << " " << b;
        }
}

}  // namespace
