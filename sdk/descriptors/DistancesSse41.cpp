// Batch kernels. Only the functions in this file are compiled for SSE4.1;
// the rest of the library stays at the baseline instruction set. Every load
// is unaligned so that rows of any length and any placement are safe.

#include <immintrin.h>

#include "descriptors/Distances.h"

#define OVRIN_SSE41 __attribute__((target("sse4.1")))

namespace lumk {
namespace descriptors {
namespace {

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
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 32 <= n16; i += 32) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(x0, y0));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(x1, y1));
    }
    for (; i < n16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(x, y));
    }
    return horizontalSum64(_mm_add_epi64(acc0, acc1));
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

}  // namespace

OVRIN_SSE41 void l2DistanceSquaredF32Batch(const float* reference, const float* entries, size_t n, size_t count,
                                           float* out) {
    if (n == 0) {
        for (size_t e = 0; e < count; ++e) out[e] = 0.f;
        return;
    }
    const size_t n4 = n & ~size_t(3);
    size_t e = 0;
    // Four entries at a time: four independent sums hide the add latency,
    // and each entry's own sum keeps its exact order.
    for (; e + 4 <= count; e += 4) {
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
        for (size_t i = n16; i < n; ++i) sum += uint64_t(reference[i] > b[i] ? reference[i] - b[i] : b[i] - reference[i]);
        out[e] = float(sum) * (1.f / 256.f);
    }
}

}  // namespace descriptors
}  // namespace lumk
