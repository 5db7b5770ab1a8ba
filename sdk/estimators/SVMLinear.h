#pragma once

#include <cstdint>
#include <vector>

namespace lumk {

// A linear regressor read from a little-endian file: int32 n, n float32
// weights, float32 bias.
class SVMLinear {
public:
    // Reads the file; a file that cannot be opened, announces other than
    // expectedWeights weights, or ends early leaves the regressor empty.
    bool load(const char* path, int32_t expectedWeights);

    // The weighted sum in single precision, in index order, plus the bias
    // only when it is positive (stored models rely on that). NaN when the
    // feature vector is shorter than the weights.
    float predict(const std::vector<float>& features) const;

    bool isLoaded() const { return !m_weights.empty(); }
    const std::vector<float>& weights() const { return m_weights; }
    float bias() const { return m_bias; }

private:
    std::vector<float> m_weights;
    float m_bias = 0.f;
};

}  // namespace lumk
