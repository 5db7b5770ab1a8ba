#pragma once

// Small cnn networks written as model files for the network estimators,
// aligned-face test images, and plain references of the input tensors that
// the estimators are documented to build.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "kyt/Image.h"
#include "sdk/estimators/ModelFiles.h"

namespace ovrin_test {

// A chain of layers, each reading the one before it, written in the cnn
// JSON model format with its weights file.
class NetworkFile {
public:
    // rows or cols of 0 leave that extent free.
    NetworkFile(int channels, int rows, int cols) {
        m_model = {{"format", "cnn-model"}, {"version", 1}, {"input", {{"name", "data"}, {"channels", channels}}},
                   {"layers", nlohmann::json::array()}};
        if (rows > 0) m_model["input"]["rows"] = rows;
        if (cols > 0) m_model["input"]["cols"] = cols;
    }

    NetworkFile& layer(nlohmann::json layer, const std::vector<float>& weights = {}) {
        const size_t n = m_model["layers"].size();
        layer["input"] = n == 0 ? std::string("data") : "t" + std::to_string(n - 1);
        layer["output"] = "t" + std::to_string(n);
        m_model["layers"].push_back(layer);
        m_weights.insert(m_weights.end(), weights.begin(), weights.end());
        return *this;
    }

    // units x inputs weights (inputs in storage order), then the biases.
    NetworkFile& dense(const std::vector<float>& weights, const std::vector<float>& biases) {
        std::vector<float> all = weights;
        all.insert(all.end(), biases.begin(), biases.end());
        return layer({{"type", "dense"}, {"units", biases.size()}}, all);
    }

    // Writes folder/model.json and folder/model.weights.
    void write(const std::string& folder) const {
        std::filesystem::create_directories(folder);
        nlohmann::json model = m_model;
        model["output"] = "t" + std::to_string(m_model["layers"].size() - 1);
        if (!m_weights.empty()) model["weights"] = "model.weights";
        const std::string text = model.dump();
        writeBytes(folder + "/model.json", std::vector<uint8_t>(text.begin(), text.end()));
        std::vector<uint8_t> bytes;
        bytes.reserve(m_weights.size() * 4);
        for (float w : m_weights) appendFloat(bytes, w);
        if (!m_weights.empty()) writeBytes(folder + "/model.weights", bytes);
    }

private:
    nlohmann::json m_model;
    std::vector<float> m_weights;
};

constexpr const char* kComplexFolder = "model_complex_attributes";
constexpr const char* kQualityFolder = "model_image_quality";

// Index of element (r, c, ch) in a rows x cols x channels tensor.
constexpr size_t storageIndex(int r, int c, int ch, int rows, int cols) {
    return size_t(r) + size_t(rows) * (size_t(c) + size_t(cols) * size_t(ch));
}

inline std::vector<float> randomValues(size_t n, float range, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// A face-sized image of random bytes.
inline kyt::Image randomImage(unsigned seed, int width = 250, int height = 250,
                              kyt::Format format = kyt::Format::R8G8B8) {
    kyt::Image image(width, height, format);
    std::mt19937 rng(seed);
    auto* p = static_cast<uint8_t*>(image.getData());
    for (int64_t i = 0; i < image.getDataSize(); ++i) p[i] = uint8_t(rng() & 0xff);
    return image;
}

inline uint8_t* pixelOf(kyt::Image& image, int x, int y) {
    return static_cast<uint8_t*>(image.getScanLine(y)) + x * 3;
}

// The complex input as documented, in double: byte k of face pixel
// (13 + c, 13 + r) / 256, less the channel mean, over the channel spread
// (the single-precision constants).
inline std::vector<double> complexReference(const kyt::Image& face) {
    const float mean[3] = {0.485f, 0.456f, 0.406f}, spread[3] = {0.229f, 0.224f, 0.225f};
    std::vector<double> t(size_t(224) * 224 * 3);
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 224; ++c)
            for (int r = 0; r < 224; ++r) {
                const uint8_t byte = static_cast<const uint8_t*>(face.getScanLine(13 + r))[(13 + c) * 3 + k];
                t[storageIndex(r, c, k, 224, 224)] = (byte / 256.0 - double(mean[k])) / double(spread[k]);
            }
    return t;
}

// The quality input as documented: OpenCV's RGB-to-gray of the whole face
// (a pixel-wise conversion), sampled at (78 + c, 95 + r), / 255.
inline std::vector<double> qualityReference(const kyt::Image& face) {
    const cv::Mat rgb(face.getHeight(), face.getWidth(), CV_8UC3, const_cast<void*>(face.getData()));
    cv::Mat gray;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    std::vector<double> t(size_t(96) * 96);
    for (int c = 0; c < 96; ++c)
        for (int r = 0; r < 96; ++r) t[storageIndex(r, c, 0, 96, 96)] = gray.at<uint8_t>(95 + r, 78 + c) / 255.0;
    return t;
}

// unit u = biases[u] + sum of weights[u * n + i] x input[i].
inline std::vector<double> denseReference(const std::vector<float>& weights, const std::vector<float>& biases,
                                          const std::vector<double>& input) {
    std::vector<double> out(biases.size());
    for (size_t u = 0; u < biases.size(); ++u) {
        double sum = biases[u];
        for (size_t i = 0; i < input.size(); ++i) sum += double(weights[u * input.size() + i]) * input[i];
        out[u] = sum;
    }
    return out;
}

// Means of the non-overlapping size x size blocks of each channel plane.
inline std::vector<double> blockMeans(const std::vector<double>& t, int rows, int cols, int channels, int size) {
    const int br = rows / size, bc = cols / size;
    std::vector<double> out(size_t(br) * bc * channels, 0.0);
    for (int k = 0; k < channels; ++k)
        for (int c = 0; c < bc * size; ++c)
            for (int r = 0; r < br * size; ++r)
                out[storageIndex(r / size, c / size, k, br, bc)] +=
                    t[storageIndex(r, c, k, rows, cols)] / (size * size);
    return out;
}

// The complex network of pooled inputs: 16x16 average pooling (14 x 14 x 3
// values) and a dense layer of four units with random weights.
struct PooledComplexNet {
    std::vector<float> weights, biases;
    NetworkFile file{3, 224, 224};

    explicit PooledComplexNet(unsigned seed)
        : weights(randomValues(4 * 588, 0.3f, seed)), biases(randomValues(4, 0.2f, seed + 1)) {
        file.layer({{"type", "avgpool"}, {"kernel", 16}}).dense(weights, biases);
    }
    std::vector<double> expected(const kyt::Image& face) const {
        return denseReference(weights, biases, blockMeans(complexReference(face), 224, 224, 3, 16));
    }
};

// The quality network: one dense unit with random weights over the whole
// 96x96 patch.
struct DenseQualityNet {
    std::vector<float> weights, biases;
    NetworkFile file{1, 96, 96};

    explicit DenseQualityNet(unsigned seed)
        : weights(randomValues(96 * 96, 0.05f, seed)), biases(randomValues(1, 0.2f, seed + 1)) {
        file.dense(weights, biases);
    }
    double expected(const kyt::Image& face) const { return denseReference(weights, biases, qualityReference(face))[0]; }
};

}  // namespace ovrin_test
