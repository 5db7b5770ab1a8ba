/*
 * Turns a manifest and its shards into named float tensors once, in the constructor, and serves
 * them by name afterwards. Each group's shards are joined into one byte buffer, and decode() walks
 * it tensor by tensor, its return value moving the offset on. Lookups through at(), which get()
 * also uses, mark a name in m_used, and unused() reports the names still unmarked, so it means
 * something only after the converter has fetched its tensors.
 */
#include "WeightsManifest.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace faceapi {
namespace {

using nlohmann::json;

// Throws a type that is not a json::exception, so a failure raised inside the constructor's try
// block passes its catch with the text unchanged.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Built from single bytes, so the result depends neither on the host's byte order nor on the
// alignment of p: 00 00 80 3F gives 0x3F800000, the bits of 1.0f.
uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One tensor from `bytes` (which must hold at least its length); returns
// the bytes it took.
size_t decode(const json& spec, const uint8_t* bytes, size_t available, WeightTensor& tensor) {
    const std::string name = spec.at("name").get<std::string>();
    if (spec.at("dtype").get<std::string>() != "float32")
        fail(name + ": only float32 tensors are converted, not " + spec.at("dtype").get<std::string>());
    int64_t count = 1;
    for (const json& d : spec.at("shape")) {
        const int64_t v = d.get<int64_t>();
        // Dividing the limit by v tests the product before it is formed, so count never passes
        // 2^30 and cannot overflow. With count 2^20 and v 2048 the limit is 2^19, and the shape is
        // refused. An empty shape skips the loop and leaves count at 1, a scalar.
        if (v < 1 || v > (int64_t(1) << 30) || count > (int64_t(1) << 30) / v) fail(name + ": invalid shape");
        tensor.shape.push_back(v);
        count *= v;
    }
    tensor.values.resize(size_t(count));
    if (!spec.contains("quantization")) {
        const size_t length = size_t(count) * 4;
        if (length > available) fail(name + ": the shards end inside the tensor");
        for (int64_t i = 0; i < count; ++i) {
            const uint32_t bits = littleEndian32(bytes + 4 * i);
            std::memcpy(&tensor.values[size_t(i)], &bits, 4);
        }
        return length;
    }
    const json& q = spec.at("quantization");
    const std::string type = q.at("dtype").get<std::string>();
    // Width doubles as the support check: 0 stands for any type other than the two that can be
    // expanded.
    const size_t width = type == "uint8" ? 1 : type == "uint16" ? 2 : 0;
    if (width == 0) fail(name + ": quantisation " + type + " is not supported");
    const size_t length = size_t(count) * width;
    if (length > available) fail(name + ": the shards end inside the tensor");
    // TensorFlow.js: values[i] = v * scale + min, in double, stored as float32.
    const double scale = q.at("scale").get<double>();
    const double min = q.at("min").get<double>();
    for (int64_t i = 0; i < count; ++i) {
        // Two-byte values are stored low byte first: 34 12 reads as 0x1234, or 4660.
        const double v = width == 1 ? double(bytes[i]) : double(uint32_t(bytes[2 * i]) | uint32_t(bytes[2 * i + 1]) << 8);
        // For example, a stored 200 with scale 0.5 and min -10 becomes 90.
        tensor.values[size_t(i)] = float(v * scale + min);
    }
    return length;
}

}  // namespace

WeightsManifest::WeightsManifest(const std::string& manifestPath) {
    const std::vector<uint8_t> text = readFile(manifestPath);
    json manifest;
    try {
        manifest = json::parse(text.begin(), text.end());
        if (!manifest.is_array()) fail("the manifest must be an array of weight groups");
        const std::filesystem::path folder = std::filesystem::path(manifestPath).parent_path();
        for (const json& group : manifest) {
            std::vector<uint8_t> bytes;
            for (const json& shard : group.at("paths")) {
                // Shard paths are relative to the manifest's own folder. Joining the shards in
                // listed order before decoding lets a tensor begin in one shard and end in the
                // next.
                const std::vector<uint8_t> part = readFile(folder / shard.get<std::string>());
                bytes.insert(bytes.end(), part.begin(), part.end());
            }
            size_t offset = 0;
            for (const json& spec : group.at("weights")) {
                WeightTensor tensor;
                // The manifest gives no offsets here: tensors lie back to back in the order of
                // "weights", so each one starts where the previous one ended.
                offset += decode(spec, bytes.data() + offset, bytes.size() - offset, tensor);
                const std::string name = spec.at("name").get<std::string>();
                // Names must be unique across all groups, since they share one map.
                if (!m_tensors.emplace(name, std::move(tensor)).second) fail(name + ": named twice");
                m_used[name] = false;
            }
            // Leftover bytes mean that the shapes or types disagree with the shards, in which case
            // the tensors already decoded may be misaligned too.
            if (offset != bytes.size())
                fail("a weight group's shards hold " + std::to_string(bytes.size() - offset) + " bytes more than its tensors");
        }
    } catch (const json::exception& e) {
        fail(std::string("malformed manifest: ") + e.what());
    }
}

const WeightTensor& WeightsManifest::at(const std::string& name) const {
    auto it = m_tensors.find(name);
    if (it == m_tensors.end()) fail("the manifest has no tensor " + name);
    // m_used is mutable so that this const lookup can record the access. A get() that then fails
    // on the shape has still marked the tensor.
    m_used[name] = true;
    return it->second;
}

const WeightTensor& WeightsManifest::get(const std::string& name, const std::vector<int64_t>& shape) const {
    const WeightTensor& t = at(name);
    // Rank and order both count: [3, 3, 32, 64] does not match [3, 3, 64, 32].
    if (t.shape != shape) fail(name + " is " + shapeText(t.shape) + ", expected " + shapeText(shape));
    return t;
}

std::vector<std::string> WeightsManifest::unused() const {
    std::vector<std::string> names;
    for (const auto& [name, used] : m_used)
        if (!used) names.push_back(name);
    return names;
}

}  // namespace faceapi
