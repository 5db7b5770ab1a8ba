/*
 * Turns distances between a reference descriptor and other descriptors into kernel values and, on
 * request, into distance and similarity pairs. The pair functions are plain loops, while the batch
 * functions pass their rows to a kernel table chosen by instruction-set level. That choice rests
 * on one atomic shared by all threads, which overrides the detected level once it is set. The
 * scored variants cut the entries into blocks, and the kernels call back into scoreKernelValues
 * through KernelOutput as each group of values is done.
 */
#include "descriptors/Distances.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>

#include "descriptors/DistanceKernels.h"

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

// One square is at most 255 * 255 = 65025, so the float sum stays exact up to 2^24, which even 258
// such squares do not reach; beyond that, additions may round. A single byte differing by 16 gives
// 256 / 65536 = 0.00390625.
float l2DistanceSquaredU8(const uint8_t* a, const uint8_t* b, size_t n) {
    float sum = 0.f;
    for (size_t i = 0; i < n; ++i) {
        const int32_t d = int32_t(a[i]) - int32_t(b[i]);
        sum += float(d * d);
    }
    return sum * (1.f / 65536.f);
}

// The larger byte comes first in the subtraction, so no negative difference is ever widened to
// uint64_t.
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

// Takes the distance itself, not its square. The near-zero case ignores a and b, so identical
// descriptors score 1 under any parameters; elsewhere a = b = 0 gives 1 / (1 + 1) = 0.5.
float plattSimilarity(float distance, float a, float b) {
    if (distance < 0.001f) return 1.f;
    return 1.f / (1.f + std::exp(a * distance + b));
}

// Needs room for 2 * count floats in out, which must not overlap values: pair i lands at 2i, ahead
// of values still to be read.
void scoreKernelValues(const float* values, size_t count, float a, float b, float* out) {
    // Four at a time with the very operations of sqrt and plattSimilarity:
    // the square root, the product, the sums and the quotient are correctly
    // rounded in any width; only exp goes one by one through the scalar
    // function, which no vector form matches bit for bit.
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
    const __m128 one = _mm_set1_ps(1.f), near = _mm_set1_ps(0.001f);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 distance = _mm_sqrt_ps(_mm_loadu_ps(values + i));
        alignas(16) float x[4];
        _mm_store_ps(x, _mm_add_ps(_mm_mul_ps(va, distance), vb));
        for (float& v : x) v = std::exp(v);
        const __m128 similarity = _mm_div_ps(one, _mm_add_ps(one, _mm_load_ps(x)));
        // Both outcomes are computed for all four lanes and the mask then picks one, which matches
        // the early return of plattSimilarity.
        const __m128 isNear = _mm_cmplt_ps(distance, near);
        const __m128 s = _mm_or_ps(_mm_and_ps(isNear, one), _mm_andnot_ps(isNear, similarity));
        // Interleaves the lanes: the low half stores d0 s0 d1 s1, the high half d2 s2 d3 s3.
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(distance, s));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(distance, s));
    }
    for (; i < count; ++i) {
        const float distance = std::sqrt(values[i]);
        out[2 * i] = distance;
        out[2 * i + 1] = plattSimilarity(distance, a, b);
    }
}

// ---------------------------------------------------------------------------
// The batch kernels of the level in use.

namespace {

KernelLevel detectWidestLevel() {
#ifdef OVRIN_WIDE_DISTANCE_KERNELS
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    // Both features are required; a processor with only avx512f falls through to the AVX2 test.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return KernelLevel::Avx512;
    if (__builtin_cpu_supports("avx2")) return KernelLevel::Avx2;
#endif
    return KernelLevel::Sse41;
}

const kernels::BatchKernels& kernelsOf(KernelLevel level) {
#ifdef OVRIN_WIDE_DISTANCE_KERNELS
    switch (level) {
        case KernelLevel::Avx512: return kernels::kAvx512;
        case KernelLevel::Avx2: return kernels::kAvx2;
        default: break;
    }
#endif
    (void)level;
    return kernels::kSse41;
}

// The level chosen by useKernelLevel, or -1 for the widest. Constant
// initialised, so that a match during another file's static initialisation
// already finds it.
std::atomic<int> g_level{-1};

const kernels::BatchKernels& current() { return kernelsOf(kernelLevel()); }

}  // namespace

const char* kernelLevelName(KernelLevel level) {
    switch (level) {
        case KernelLevel::Sse41: return "SSE4.1";
        case KernelLevel::Avx2: return "AVX2";
        case KernelLevel::Avx512: return "AVX-512";
    }
    return "unknown";
}

KernelLevel widestKernelLevel() {
    // Detection runs once, on first use, and the initialisation of a local static is thread-safe.
    static const KernelLevel widest = detectWidestLevel();
    return widest;
}

KernelLevel kernelLevel() {
    // Relaxed order is enough because the number stands alone: the tables it selects are
    // constants.
    const int level = g_level.load(std::memory_order_relaxed);
    return level < 0 ? widestKernelLevel() : KernelLevel(level);
}

KernelLevel useKernelLevel(KernelLevel level) {
    const KernelLevel widest = widestKernelLevel();
    // With AVX2 as the widest level, a request for Avx512 compares 2 < 1 and stores 1.
    const KernelLevel used = int(level) < int(widest) ? level : widest;
    g_level.store(int(used));
    return used;
}

void l2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count, float* out) {
    // Without a scored pointer, KernelOutput::done does nothing. The second count is the number of
    // rows that exist, which keeps prefetching within the entries.
    current().l2F32(reference, entries, n, count, count, kernels::KernelOutput{out});
}

void l2DistanceSquaredU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float* out) {
    // Does not go through current(), since the tables hold no plain byte L2 kernel.
    kernels::sse41::l2U8(reference, entries, n, count, kernels::KernelOutput{out});
}

void l1DistanceU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float* out) {
    current().l1U8(reference, entries, n, count, count, kernels::KernelOutput{out});
}

namespace {

// NibbleReference has room for kMaxNormedLength bytes, and the nibble dot products take whole
// 64-byte steps with no tail.
bool takesNormedKernel(size_t n) { return n % 64 == 0 && n <= kMaxNormedLength; }

// Runs `kernel` (first entry, entries, rows from there, output) over the
// entries a block at a time, its values on the stack, its scores into out.
template <class Kernel>
void scoreInBlocks(size_t count, float a, float b, float* out, Kernel&& kernel) {
    // Keeps the temporary values at 4 KiB of stack for any count. For count = 2500 the blocks
    // start at 0, 1024 and 2048 with sizes 1024, 1024 and 452.
    constexpr size_t kBlock = 1024;
    float values[kBlock];
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t block = count - start < kBlock ? count - start : kBlock;
        // Passes all remaining rows, not just the block, so a kernel can prefetch into the next
        // block. Values restart at index 0 each time, while the scores advance by two floats per
        // entry.
        kernel(start, block, count - start, kernels::KernelOutput{values, out + 2 * start, a, b});
    }
}

}  // namespace

void l2DistanceSquaredU8BatchNormed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n,
                                    size_t count, float* out) {
    if (takesNormedKernel(n))
        current().l2U8Normed(reference, entries, norms, n, count, count, kernels::KernelOutput{out});
    else
        kernels::sse41::l2U8(reference, entries, n, count, kernels::KernelOutput{out});
}

void scoredL2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count, float a,
                                     float b, float* out) {
    // Fetched once, so every block of this call uses the same table.
    const kernels::BatchKernels& k = current();
    scoreInBlocks(count, a, b, out, [&](size_t start, size_t block, size_t rows, const kernels::KernelOutput& o) {
        k.l2F32(reference, entries + start * n, n, block, rows, o);
    });
}

void scoredL1DistanceU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, float a,
                             float b, float* out) {
    const kernels::BatchKernels& k = current();
    scoreInBlocks(count, a, b, out, [&](size_t start, size_t block, size_t rows, const kernels::KernelOutput& o) {
        k.l1U8(reference, entries + start * n, n, block, rows, o);
    });
}

void scoredL2DistanceSquaredU8BatchNormed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms,
                                          size_t n, size_t count, float a, float b, float* out) {
    const kernels::BatchKernels& k = current();
    const bool normed = takesNormedKernel(n);
    scoreInBlocks(count, a, b, out, [&](size_t start, size_t block, size_t rows, const kernels::KernelOutput& o) {
        // The norms advance with the entries, so norms[0] inside the kernel belongs to the block's
        // first entry. The plain kernel needs no norms.
        if (normed)
            k.l2U8Normed(reference, entries + start * n, norms + start, n, block, rows, o);
        else
            kernels::sse41::l2U8(reference, entries + start * n, n, block, o);
    });
}

}  // namespace descriptors
}  // namespace lumk
