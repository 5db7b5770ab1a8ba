#pragma once

// Small generated model files for the estimator and detector tests.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace ovrin_test {

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void appendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(word >> (8 * i)));
}

inline void appendFloat(std::vector<uint8_t>& bytes, float value) {
    uint32_t word;
    std::memcpy(&word, &value, 4);
    appendWord(bytes, word);
}

// The regressor layout: int32 count, the weights, float32 bias, all
// little-endian.
inline std::vector<uint8_t> regressorBytes(int32_t count, const std::vector<float>& weights, float bias) {
    std::vector<uint8_t> bytes;
    appendWord(bytes, uint32_t(count));
    for (float w : weights) appendFloat(bytes, w);
    appendFloat(bytes, bias);
    return bytes;
}

constexpr int kFeatureLength = 900;

// The HOG index of bin b (1..9) of the cell in column block i, row block j
// of a 100x100 face.
constexpr size_t hogIndex(int i, int j, int b) { return size_t((10 * i + j) * 9 + (b - 1)); }

inline std::vector<float> oneHot(size_t index, float weight) {
    std::vector<float> w(kFeatureLength, 0.f);
    w[index] = weight;
    return w;
}

struct Regressor {
    std::vector<float> weights;
    float bias;
};

inline void writeRegressor(const std::string& path, const Regressor& r) {
    writeBytes(path, regressorBytes(int32_t(r.weights.size()), r.weights, r.bias));
}

constexpr const char* kYawFile = "aflw_yaw_angle_reg_hog2_s10.bin";
constexpr const char* kPitchFile = "aflw_pitch_angle_reg_hog2_s10.bin";
constexpr const char* kRollFile = "aflw_roll_angle_reg_hog2_s10.bin";

inline void writeRotationModels(const TempDir& dir, const Regressor& yaw, const Regressor& pitch,
                                const Regressor& roll) {
    writeRegressor(dir.file(kYawFile), yaw);
    writeRegressor(dir.file(kPitchFile), pitch);
    writeRegressor(dir.file(kRollFile), roll);
}

// A 100x100 horizontal ramp I(x, y) = 2x: every inner column has the
// gradient (4, 0), bin 5, magnitude 4; the first and last columns have
// none. Column blocks 0 and 9 thus hold 360 in bin 5, the others 400, and
// the total is 39200.
constexpr float kRampEdgeCell = 360.f / 39200.f;
constexpr float kRampInnerCell = 400.f / 39200.f;

// Writes the ramp with the given slope into a gray buffer at (x0, y0); the
// slope-4 ramp of a 50x50 region becomes the slope-2 ramp when enlarged to
// 100x100 by nearest neighbour.
inline void drawRamp(uint8_t* pixels, int stride, int x0, int y0, int size, int slope) {
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) pixels[(y0 + y) * stride + x0 + x] = uint8_t(slope * x);
}

}  // namespace ovrin_test
