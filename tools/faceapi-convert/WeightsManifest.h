#pragma once

// Reads a TensorFlow.js weights manifest and its binary shards into named
// float tensors, dequantising as TensorFlow.js itself does.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace faceapi {

struct WeightTensor {
    std::vector<int64_t> shape;  // TensorFlow's order (HWIO for filters)
    std::vector<float> values;   // row-major in that shape
};

class WeightsManifest {
public:
    // Loads every tensor of the manifest; throws std::runtime_error with a
    // reason when the manifest or a shard is malformed or short.
    explicit WeightsManifest(const std::string& manifestPath);

    // The tensor of that name with exactly that shape; throws otherwise.
    const WeightTensor& get(const std::string& name, const std::vector<int64_t>& shape) const;
    // The tensor of that name, whatever its shape; throws when missing.
    const WeightTensor& at(const std::string& name) const;
    bool has(const std::string& name) const { return m_tensors.count(name) != 0; }
    // Names that no get() asked for, so a converter can prove it used all.
    std::vector<std::string> unused() const;

private:
    std::map<std::string, WeightTensor> m_tensors;
    mutable std::map<std::string, bool> m_used;
};

}  // namespace faceapi
