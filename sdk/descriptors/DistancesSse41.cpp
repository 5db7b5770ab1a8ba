// Batch kernels at the SSE4.1 level, the level every x86-64 processor this
// library supports has. Only the functions in this file are compiled for
// it; the rest of the library stays at the baseline instruction set. Every
// load is unaligned so that rows of any length and any placement are safe.

#include "descriptors/DistanceKernels.h"

namespace lumk {
namespace descriptors {
namespace kernels {
namespace {

OVRIN_SSE41 inline __m128 squaredStep(__m128 sum, __m128 r, const float* b) {
    const __m128 d = _mm_sub_ps(r, _mm_loadu_ps(b));
    return _mm_add_ps(sum, _mm_mul_ps(d, d));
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

// The high and low nibble dot products of n bytes (a multiple of 64) with
// the reference. Four 16-byte steps fit a 16-bit lane (4 * 7650), then
// widen to 32 bits.
OVRIN_SSE41 inline void dotNibbles(const NibbleReference& a, const uint8_t* b, size_t n, uint64_t& highDot,
                                   uint64_t& lowDot) {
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
    highDot = horizontalSum32(high32);
    lowDot = horizontalSum32(low32);
}

}  // namespace

namespace sse41 {

OVRIN_SSE41 void l2F32(const float* reference, const float* entries, size_t n, size_t count, size_t rows,
                       const KernelOutput& out) {
    if (n == 0) {
        for (size_t e = 0; e < count; ++e) out.values[e] = 0.f;
        out.done(0, count);
        return;
    }
    const size_t n4 = n & ~size_t(3);
    const size_t rowBytes = n * sizeof(float);
    const size_t ahead = rowsAhead(rowBytes, 4);
    prefetchRows(entries, rowBytes, 0, ahead, rows);
    float* values = out.values;
    size_t e = 0;
    // Four entries at a time: four independent sums hide the add latency,
    // and each entry's own sum keeps its exact order.
    for (; e + 4 <= count; e += 4) {
        prefetchRows(entries, rowBytes, e + ahead, 4, rows);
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
        values[e] = finishLanes(s0, reference, b0, n4, n);
        values[e + 1] = finishLanes(s1, reference, b1, n4, n);
        values[e + 2] = finishLanes(s2, reference, b2, n4, n);
        values[e + 3] = finishLanes(s3, reference, b3, n4, n);
        out.done(e, 4);
    }
    for (; e < count; ++e) {
        const float* b = entries + e * n;
        __m128 s = _mm_setzero_ps();
        for (size_t i = 0; i < n4; i += 4) s = squaredStep(s, _mm_loadu_ps(reference + i), b + i);
        values[e] = finishLanes(s, reference, b, n4, n);
        out.done(e, 1);
    }
}

OVRIN_SSE41 void l2U8(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count,
                      const KernelOutput& out) {
    const size_t n16 = n & ~size_t(15);
    for (size_t e = 0; e < count; ++e) {
        const uint8_t* b = entries + e * n;
        float sum = float(squaredSum(reference, b, n16));
        for (size_t i = n16; i < n; ++i) {
            const int32_t d = int32_t(reference[i]) - int32_t(b[i]);
            sum += float(d * d);
        }
        out.values[e] = sum * (1.f / 65536.f);
        out.done(e, 1);
    }
}

OVRIN_SSE41 void l1U8(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, size_t rows,
                      const KernelOutput& out) {
    const size_t n16 = n & ~size_t(15);
    const size_t ahead = rowsAhead(n, 1);
    prefetchRows(entries, n, 0, ahead, rows);
    for (size_t e = 0; e < count; ++e) {
        prefetchRows(entries, n, e + ahead, 1, rows);
        const uint8_t* b = entries + e * n;
        const uint64_t sum = absoluteSum(reference, b, n16) + absoluteTail(reference, b, n16, n);
        out.values[e] = float(sum) * (1.f / 256.f);
        out.done(e, 1);
    }
}

OVRIN_SSE41 void l2U8Normed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n,
                            size_t count, size_t rows, const KernelOutput& out) {
    const NibbleReference nibbles(reference, n);
    const size_t ahead = rowsAhead(n, 1);
    prefetchRows(entries, n, 0, ahead, rows);
    for (size_t e = 0; e < count; ++e) {
        prefetchRows(entries, n, e + ahead, 1, rows);
        uint64_t highDot = 0, lowDot = 0;
        dotNibbles(nibbles, entries + e * n, n, highDot, lowDot);
        out.values[e] = normedValue(nibbles, norms[e], highDot, lowDot);
        out.done(e, 1);
    }
}

}  // namespace sse41

const BatchKernels kSse41 = {sse41::l2F32, sse41::l1U8, sse41::l2U8Normed};

}  // namespace kernels
}  // namespace descriptors
}  // namespace lumk
