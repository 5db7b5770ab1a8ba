#include "estimators/SVMLinear.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "kyt/Log.h"

namespace lumk {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Little-endian 32-bit fields, whatever the host order.
bool readWord(std::FILE* file, uint32_t& word) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    word = uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
    return true;
}

bool readFloat(std::FILE* file, float& value) {
    uint32_t word;
    if (!readWord(file, word)) return false;
    std::memcpy(&value, &word, sizeof(value));
    return true;
}

}  // namespace

bool SVMLinear::load(const char* path, int32_t expectedWeights) {
    m_weights.clear();
    m_bias = 0.f;
    std::unique_ptr<std::FILE, FileCloser> file(path ? std::fopen(path, "rb") : nullptr);
    if (!file) {
        kyt::log::error("[SVMLinear] Failed to load model from \"%s\"", path ? path : "");
        return false;
    }
    uint32_t word = 0;
    if (!readWord(file.get(), word)) {
        kyt::log::error("[SVMLinear] Model file \"%s\" ends before its weight count.", path);
        return false;
    }
    const int32_t count = int32_t(word);
    if (count != expectedWeights) {
        kyt::log::error("[SVMLinear] Model file \"%s\" holds %d weights, expected %d.", path, count, expectedWeights);
        return false;
    }
    std::vector<float> weights(static_cast<size_t>(count));
    for (float& weight : weights) {
        if (!readFloat(file.get(), weight)) {
            kyt::log::error("[SVMLinear] Model file \"%s\" ends before its %d weights.", path, count);
            return false;
        }
    }
    float bias = 0.f;
    if (!readFloat(file.get(), bias)) {
        kyt::log::error("[SVMLinear] Model file \"%s\" ends before its bias.", path);
        return false;
    }
    m_weights = std::move(weights);
    m_bias = bias;
    return true;
}

float SVMLinear::predict(const std::vector<float>& features) const {
    if (features.size() < m_weights.size()) return std::numeric_limits<float>::quiet_NaN();
    float sum = 0.f;
    for (size_t i = 0; i < m_weights.size(); ++i) sum += m_weights[i] * features[i];
    if (m_bias > 0.f) sum += m_bias;
    return sum;
}

}  // namespace lumk
