#pragma once

// Distance kernels of the matchers. The pair kernels are plain code; the
// batch kernels compute the same sums, exactly for the byte L1 kernel and
// for byte L2 sums below 2^24, to float32 rounding otherwise. The batch
// kernels come in one variant per instruction-set level (SSE4.1, AVX2,
// AVX-512), each compiled for its level only in its own functions; the
// widest the processor runs is chosen at run time. Every variant gives the
// same bits: the byte sums are exact integers, and the float sum keeps its
// four lanes and their order on every level.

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

// 1 for a distance below 0.001, else 1 / (1 + exp(A d + B)), in float32
// with the C library's single-precision exp, so that a similarity is the
// same bits whether it comes from a pair or a batch match.
float plattSimilarity(float distance, float a, float b);

// For count kernel values: distance = sqrt(value) and its similarity, into
// out as (distance, similarity) pairs; the same values as sqrt and
// plattSimilarity one by one.
void scoreKernelValues(const float* values, size_t count, float a, float b, float* out);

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

// The batch kernels above with their values scored as they come: the
// distance and similarity of entry e into out[2e] and out[2e + 1], the very
// values of the kernel and scoreKernelValues one after the other.
void scoredL2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count, float a,
                                     float b, float* out);
void scoredL1DistanceU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float a,
                             float b, float* out);
void scoredL2DistanceSquaredU8BatchNormed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms,
                                          size_t n, size_t count, float a, float b, float* out);

// The instruction-set levels of the batch kernels, narrowest first.
enum class KernelLevel { Sse41 = 0, Avx2 = 1, Avx512 = 2 };

const char* kernelLevelName(KernelLevel level);
// The widest level this processor (and its operating system) runs.
KernelLevel widestKernelLevel();
// The level the batch kernels use now: the widest one unless set otherwise.
KernelLevel kernelLevel();
// Makes the batch kernels use `level`, or the widest one the processor runs
// when that is narrower; returns the level now in use. Not to be called
// while a batch kernel runs on another thread (tests and benchmarks use it
// to compare the variants).
KernelLevel useKernelLevel(KernelLevel level);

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
