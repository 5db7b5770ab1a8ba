// Batch kernels. Only the functions in this file are compiled for SSE4.1;
// the rest of the library stays at the baseline instruction set. Every load
// is unaligned so that rows of any length and any placement are safe.

#include <immintrin.h>

#include <cmath>

#include "descriptors/Distances.h"

#define OVRIN_SSE41 __attribute__((target("sse4.1")))

namespace lumk {
namespace descriptors {
namespace {

// Rows are requested this far ahead of their use: the float kernel walks four
// rows at once, and the hardware prefetcher alone then falls behind.
constexpr size_t kPrefetchBytes = 4096;

// Asks for the cache lines of rows [first, first + rows) of the block, as
// far as they exist. A prefetch never faults and changes no result. Forced
// inline: as a function of its own the compiler takes it for one without
// effects and drops its calls.
__attribute__((always_inline)) inline void prefetchRows(const void* base, size_t rowBytes, size_t first, size_t rows,
                                                        size_t count) {
    if (first >= count) return;
    const size_t last = count - first < rows ? count : first + rows;
    const char* p = static_cast<const char*>(base) + first * rowBytes;
    const size_t bytes = (last - first) * rowBytes;
    for (size_t offset = 0; offset < bytes; offset += 64) _mm_prefetch(p + offset, _MM_HINT_T0);
}

inline size_t rowsAhead(size_t rowBytes, size_t atLeast) {
    const size_t rows = rowBytes ? kPrefetchBytes / rowBytes : 0;
    return rows < atLeast ? atLeast : rows;
}

// The lane sums of one entry completed with the indices beyond the last full
// step (each into its own lane) and added in a fixed order.
OVRIN_SSE41 inline float finishLanes(__m128 lanes, const float* a, const float* b, size_t from, size_t n) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, lanes);
    for (size_t i = from; i < n; ++i) {
        const float d = a[i] - b[i];
        lane[i & 3] += d * d;
    }
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

OVRIN_SSE41 inline __m128 squaredStep(__m128 sum, __m128 r, const float* b) {
    const __m128 d = _mm_sub_ps(r, _mm_loadu_ps(b));
    return _mm_add_ps(sum, _mm_mul_ps(d, d));
}

OVRIN_SSE41 inline uint64_t horizontalSum64(__m128i v) {
    return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_extract_epi64(v, 1));
}

OVRIN_SSE41 inline uint64_t horizontalSum32(__m128i v) {
    return uint64_t(uint32_t(_mm_cvtsi128_si32(v))) + uint32_t(_mm_extract_epi32(v, 1)) +
           uint32_t(_mm_extract_epi32(v, 2)) + uint32_t(_mm_extract_epi32(v, 3));
}

// Sum of absolute differences over the first n16 bytes (a multiple of 16).
OVRIN_SSE41 inline uint64_t absoluteSum(const uint8_t* a, const uint8_t* b, size_t n16) {
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    size_t i = 0;
    for (; i + 64 <= n16; i += 64) {
        for (int k = 0; k < 4; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16 * k));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * k));
            acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(x, y));
        }
    }
    for (; i < n16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        acc[0] = _mm_add_epi64(acc[0], _mm_sad_epu8(x, y));
    }
    return horizontalSum64(_mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3])));
}

OVRIN_SSE41 inline __m128i squaredBytesStep(__m128i acc, const uint8_t* a, const uint8_t* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    const __m128i low = _mm_cvtepu8_epi16(d);
    const __m128i high = _mm_unpackhi_epi8(d, _mm_setzero_si128());
    return _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(low, low), _mm_madd_epi16(high, high)));
}

// Sum of squared differences over the first n16 bytes (a multiple of 16).
// The 32-bit lanes are emptied every 32 KiB, long before they could
// overflow (each lane takes at most 4 squares of 255^2 a step).
OVRIN_SSE41 inline uint64_t squaredSum(const uint8_t* a, const uint8_t* b, size_t n16) {
    constexpr size_t kBlock = 32768;
    uint64_t total = 0;
    for (size_t block = 0; block < n16; block += kBlock) {
        const size_t end = n16 - block < kBlock ? n16 : block + kBlock;
        __m128i acc0 = _mm_setzero_si128();
        __m128i acc1 = _mm_setzero_si128();
        size_t i = block;
        for (; i + 32 <= end; i += 32) {
            acc0 = squaredBytesStep(acc0, a + i, b + i);
            acc1 = squaredBytesStep(acc1, a + i + 16, b + i + 16);
        }
        for (; i < end; i += 16) acc0 = squaredBytesStep(acc0, a + i, b + i);
        total += horizontalSum32(acc0) + horizontalSum32(acc1);
    }
    return total;
}

// The reference split into its low and high nibbles: both fit the signed
// operand of the byte multiply-add, and no pair of products can saturate
// its 16-bit sums (2 * 255 * 15 = 7650).
struct NibbleReference {
    alignas(16) uint8_t low[kMaxNormedLength];
    alignas(16) uint8_t high[kMaxNormedLength];
};

// Sum of a[i] * b[i] over n bytes (a multiple of 64) with a given as nibbles.
// Four 16-byte steps fit a 16-bit lane (4 * 7650), then widen to 32 bits.
OVRIN_SSE41 inline uint64_t dotBytes(const NibbleReference& a, const uint8_t* b, size_t n) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i low32 = _mm_setzero_si128();
    __m128i high32 = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += 64) {
        __m128i low16 = _mm_setzero_si128();
        __m128i high16 = _mm_setzero_si128();
        for (size_t s = i; s < i + 64; s += 16) {
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + s));
            low16 =
                _mm_add_epi16(low16, _mm_maddubs_epi16(y, _mm_load_si128(reinterpret_cast<const __m128i*>(a.low + s))));
            high16 = _mm_add_epi16(high16,
                                   _mm_maddubs_epi16(y, _mm_load_si128(reinterpret_cast<const __m128i*>(a.high + s))));
        }
        low32 = _mm_add_epi32(low32, _mm_madd_epi16(low16, ones));
        high32 = _mm_add_epi32(high32, _mm_madd_epi16(high16, ones));
    }
    return 16 * horizontalSum32(high32) + horizontalSum32(low32);
}

}  // namespace

OVRIN_SSE41 void l2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count,
                                           float* out) {
    if (n == 0) {
        for (size_t e = 0; e < count; ++e) out[e] = 0.f;
        return;
    }
    const size_t n4 = n & ~size_t(3);
    const size_t rowBytes = n * sizeof(float);
    const size_t ahead = rowsAhead(rowBytes, 4);
    prefetchRows(entries, rowBytes, 0, ahead, count);
    size_t e = 0;
    // Four entries at a time: four independent sums hide the add latency,
    // and each entry's own sum keeps its exact order.
    for (; e + 4 <= count; e += 4) {
        prefetchRows(entries, rowBytes, e + ahead, 4, count);
        const float* b0 = entries + e * n;
        const float* b1 = b0 + n;
        const float* b2 = b1 + n;
        const float* b3 = b2 + n;
        __m128 s0 = _mm_setzero_ps();
        __m128 s1 = _mm_setzero_ps();
        __m128 s2 = _mm_setzero_ps();
        __m128 s3 = _mm_setzero_ps();
        for (size_t i = 0; i < n4; i += 4) {
            const __m128 r = _mm_loadu_ps(reference + i);
            s0 = squaredStep(s0, r, b0 + i);
            s1 = squaredStep(s1, r, b1 + i);
            s2 = squaredStep(s2, r, b2 + i);
            s3 = squaredStep(s3, r, b3 + i);
        }
        out[e] = finishLanes(s0, reference, b0, n4, n);
        out[e + 1] = finishLanes(s1, reference, b1, n4, n);
        out[e + 2] = finishLanes(s2, reference, b2, n4, n);
        out[e + 3] = finishLanes(s3, reference, b3, n4, n);
    }
    for (; e < count; ++e) {
        const float* b = entries + e * n;
        __m128 s = _mm_setzero_ps();
        for (size_t i = 0; i < n4; i += 4) s = squaredStep(s, _mm_loadu_ps(reference + i), b + i);
        out[e] = finishLanes(s, reference, b, n4, n);
    }
}

OVRIN_SSE41 void l2DistanceSquaredU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count,
                                          float* out) {
    const size_t n16 = n & ~size_t(15);
    for (size_t e = 0; e < count; ++e) {
        const uint8_t* b = entries + e * n;
        float sum = float(squaredSum(reference, b, n16));
        for (size_t i = n16; i < n; ++i) {
            const int32_t d = int32_t(reference[i]) - int32_t(b[i]);
            sum += float(d * d);
        }
        out[e] = sum * (1.f / 65536.f);
    }
}

OVRIN_SSE41 void l1DistanceU8Batch(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count,
                                   float* out) {
    const size_t n16 = n & ~size_t(15);
    for (size_t e = 0; e < count; ++e) {
        const uint8_t* b = entries + e * n;
        uint64_t sum = absoluteSum(reference, b, n16);
        for (size_t i = n16; i < n; ++i)
            sum += uint64_t(reference[i] > b[i] ? reference[i] - b[i] : b[i] - reference[i]);
        out[e] = float(sum) * (1.f / 256.f);
    }
}

OVRIN_SSE41 void l2DistanceSquaredU8BatchNormed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms,
                                                size_t n, size_t count, float* out) {
    if (n % 64 != 0 || n > kMaxNormedLength) {
        l2DistanceSquaredU8Batch(reference, entries, n, count, out);
        return;
    }
    NibbleReference nibbles;
    for (size_t i = 0; i < n; ++i) {
        nibbles.low[i] = reference[i] & 15;
        nibbles.high[i] = reference[i] >> 4;
    }
    const uint64_t referenceNorm = squaredNormU8(reference, n);
    for (size_t e = 0; e < count; ++e) {
        // Exact in integers: the sum of (a - b)^2 is a.a + b.b - 2 a.b.
        const uint64_t sum = referenceNorm + norms[e] - 2 * dotBytes(nibbles, entries + e * n, n);
        out[e] = float(sum) * (1.f / 65536.f);
    }
}

OVRIN_SSE41 void scoreKernelValues(const float* values, size_t count, float a, float b, float* out) {
    // The square roots four at a time (correctly rounded, as std::sqrt);
    // the similarities one by one through the scalar exp, which no vector
    // form matches bit for bit.
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        alignas(16) float distance[4];
        _mm_store_ps(distance, _mm_sqrt_ps(_mm_loadu_ps(values + i)));
        for (size_t k = 0; k < 4; ++k) {
            out[2 * (i + k)] = distance[k];
            out[2 * (i + k) + 1] = plattSimilarity(distance[k], a, b);
        }
    }
    for (; i < count; ++i) {
        const float distance = std::sqrt(values[i]);
        out[2 * i] = distance;
        out[2 * i + 1] = plattSimilarity(distance, a, b);
    }
}

}  // namespace descriptors
}  // namespace lumk
