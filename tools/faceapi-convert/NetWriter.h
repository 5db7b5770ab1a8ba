#pragma once

// Writes a network in our `cnn` model format (docs/cnn-model-format.md):
// layers are appended in order, every tensor's shape is tracked so that
// TensorFlow's "same" padding can be spelt out per side, and TensorFlow's
// HWIO filters and [inputs, units] dense weights are reordered to ours.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WeightsManifest.h"

namespace faceapi {

enum class Padding { Valid, Same };

class NetWriter {
public:
    NetWriter(const std::string& input, int64_t channels, int64_t rows, int64_t cols);

    // Convolution with TensorFlow's HWIO filter [kh, kw, in, out] and an
    // optional bias.
    std::string conv(const std::string& in, const std::string& out, const WeightTensor& filter,
                     const WeightTensor* bias, int64_t stride, Padding padding);
    // Depthwise convolution with a [kh, kw, channels, 1] filter, no bias.
    std::string depthwise(const std::string& in, const std::string& out, const WeightTensor& filter, int64_t stride,
                          Padding padding);
    std::string scale(const std::string& in, const std::string& out, const std::vector<float>& factors,
                      const std::vector<float>& shifts);
    std::string pool(const std::string& type, const std::string& in, const std::string& out, int64_t kernel,
                     int64_t stride, Padding padding);
    std::string zeropad(const std::string& in, const std::string& out, int64_t rowsAfter, int64_t colsAfter,
                        int64_t channelsAfter);
    // Removes rows and columns before and after.
    std::string crop(const std::string& in, const std::string& out, int64_t top, int64_t bottom, int64_t left,
                     int64_t right);
    // TensorFlow's resizeBilinear without aligned corners or half-pixel
    // centres, to rows x cols.
    std::string resize(const std::string& in, const std::string& out, int64_t rows, int64_t cols);
    // Dense layer with TensorFlow's [inputs, units] weights.
    std::string dense(const std::string& in, const std::string& out, const WeightTensor& weights,
                      const WeightTensor* bias);
    std::string unary(const std::string& type, const std::string& in, const std::string& out);
    std::string join(const std::string& type, const std::vector<std::string>& ins, const std::string& out);

    // Put before the names of the tensors that the following layers define,
    // so that two networks can be written into one.
    void setPrefix(const std::string& prefix) { m_prefix = prefix; }

    struct Shape {
        bool flat = false;
        int64_t channels = 0, rows = 1, cols = 1;
    };
    const Shape& shape(const std::string& tensor) const;

    // Writes folder/jsonName and folder/weightsName with `output` as the
    // network's result.
    void write(const std::string& folder, const std::string& jsonName, const std::string& weightsName,
               const std::string& output) const;

private:
    using ordered_json = nlohmann::ordered_json;
    ordered_json& begin(const std::string& type, const std::string& in, const std::string& out);
    void define(const std::string& out, const Shape& shape);
    void push(const float* values, size_t count) { m_weights.insert(m_weights.end(), values, values + count); }

    ordered_json m_input;
    ordered_json m_layers = ordered_json::array();
    std::map<std::string, Shape> m_shapes;
    std::vector<float> m_weights;
    std::string m_prefix;
};

}  // namespace faceapi
