/*
 * Scalar distance kernels over two arrays of n elements, and the curve that turns a distance into
 * a similarity. The L2 kernels leave out the square root.
 */
#include "descriptors/Distances.h"

#include <cmath>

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
    // Scales bytes to 1/256 units: one difference of 128 gives 16384 / 65536 = 0.25.
    return sum * (1.f / 65536.f);
}

float l1DistanceU8(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t sum = 0;
    // Subtracts the smaller byte, as a negative difference would wrap in the unsigned cast.
    for (size_t i = 0; i < n; ++i) sum += uint64_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return float(sum) * (1.f / 256.f);
}

uint32_t squaredNormU8(const uint8_t* values, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += uint32_t(values[i]) * values[i];
    return sum;
}

float plattSimilarity(float distance, float a, float b) {
    // Bypasses the curve, which at distance 0 with b = 0 would give 0.5.
    if (distance < 0.001f) return 1.f;
    return 1.f / (1.f + std::exp(a * distance + b));
}

}  // namespace descriptors
}  // namespace lumk
