#pragma once

// Distance kernels of the matchers. The pair kernels are plain code; the
// batch kernels use SSE4.1 (compiled for that level only in their own
// functions) and compute the same sums, exactly for the byte L1 kernel and
// for byte L2 sums below 2^24, to float32 rounding otherwise.

#include <cstddef>
#include <cstdint>

namespace lumk {
namespace descriptors {

// Sum over i < n of (a[i] - b[i])^2, float32, added in index order.
float l2DistanceSquaredF32(const float* a, const float* b, size_t n);
// Sum of squared byte differences, each square added to a float32 sum in
// index order, times 2^-16.
float l2DistanceSquaredU8(const uint8_t* a, const uint8_t* b, size_t n);
// Integer sum of absolute byte differences, as float32, times 2^-8.
float l1DistanceU8(const uint8_t* a, const uint8_t* b, size_t n);

// 1 for a distance below 0.001, else 1 / (1 + exp(A d + B)), in float32.
// exp is computed by this library's own float32 routine (within 2 ulp), so
// that the batch scoring below gives bit-identical values four at a time.
float plattSimilarity(float distance, float a, float b);

// For count kernel values: distance = sqrt(value) and its similarity, into
// out as (distance, similarity) pairs; the same values as sqrt and
// plattSimilarity one by one.
void scoreKernelValues(const float* values, size_t count, float a, float b, float* out);

// The float32 exp of plattSimilarity, shared by its scalar and SIMD forms:
// x = k ln2 + r with k = nearest(x / ln2), |r| <= ln2 / 2, e^r by a degree-7
// polynomial, then scaled by 2^k. The argument is first limited to the range
// where neither e^x nor 1 + e^x leaves float32; beyond it the similarity is
// 0 or 1 to within 5e-39.
namespace plattexp {
constexpr float kLowest = -87.3f;
constexpr float kHighest = 88.3f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kP0 = 1.9875691500e-4f;
constexpr float kP1 = 1.3981999507e-3f;
constexpr float kP2 = 8.3334519073e-3f;
constexpr float kP3 = 4.1665795894e-2f;
constexpr float kP4 = 1.6666665459e-1f;
constexpr float kP5 = 5.0000001201e-1f;
constexpr float kNearOne = 0.001f;
}  // namespace plattexp

// Batch variants: the reference against count entries that lie back to back
// with n values each, kernel values into out[0 .. count - 1]. The reference
// and the entries may lie anywhere (no alignment is needed).
//
// F32: four float32 lane sums (lane k takes the indices i with i mod 4 = k),
// added as ((lane0 + lane1) + lane2) + lane3.
void l2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count, float* out);
// U8 L2: integer sum of the squares of each run of 16 bytes, converted to
// float32 once; the remainder below 16 bytes added as in the pair kernel.
void l2DistanceSquaredU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float* out);
void l1DistanceU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float* out);

// Sum of the squares of n bytes (n at most 66051, so that it fits).
uint32_t squaredNormU8(const uint8_t* values, size_t n);

// The values of l2DistanceSquaredU8Batch, faster, for entries whose squared
// norms are known (norms[e] = squaredNormU8 of entry e). Lengths that are not
// a multiple of 64 or exceed kMaxNormedLength take the plain kernel.
constexpr size_t kMaxNormedLength = 1024;
void l2DistanceSquaredU8BatchNormed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n,
                                    size_t count, float* out);

}  // namespace descriptors
}  // namespace lumk
