#include "descriptors/Distances.h"

#include <cmath>
#include <cstring>

namespace lumk {
namespace descriptors {

float l2DistanceSquaredF32(const float* a, const float* b, size_t n) {
    float sum = 0.f;
    for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

float l2DistanceSquaredU8(const uint8_t* a, const uint8_t* b, size_t n) {
    float sum = 0.f;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t(a[i]) - int32_t(b[i]);
        sum += float(d * d);
    }
    return sum * (1.f / 65536.f);
}

float l1DistanceU8(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += uint64_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return float(sum) * (1.f / 256.f);
}

uint32_t squaredNormU8(const uint8_t* values, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += uint32_t(values[i]) * values[i];
    return sum;
}

float plattSimilarity(float distance, float a, float b) {
    using namespace plattexp;
    if (distance < kNearOne) return 1.f;
    float x = a * distance + b;
    if (x != x) return x;
    if (x <= kLowest) return 1.f;
    if (x >= kHighest) return 0.f;
    // Every step is one float32 operation in the order of the SIMD form.
    const float k = std::nearbyint(x * kLog2e);
    x = x - k * kLn2High;
    x = x - k * kLn2Low;
    const float z = x * x;
    float p = kP0 * x + kP1;
    p = p * x + kP2;
    p = p * x + kP3;
    p = p * x + kP4;
    p = p * x + kP5;
    p = p * z;
    p = p + x;
    p = p + 1.f;
    const uint32_t bits = uint32_t(int32_t(k) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return 1.f / (1.f + p * scale);
}

}  // namespace descriptors
}  // namespace lumk
