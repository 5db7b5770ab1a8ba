// Batch kernels at the AVX-512 level (foundation and byte/word
// instructions): the sums of the SSE4.1 kernels, four times as wide. The
// byte sums are exact integers in any order. The float kernel keeps every
// entry's four lane sums: each 128-bit quarter of a register holds the four
// lanes of one entry, so every lane sees the very subtractions, products and
// additions of the four-float kernel (no fused multiply-add).

// GCC 12's AVX-512 intrinsics leave the undefined upper parts of a widened
// or split register as self-initialised variables, which its own
// uninitialised-use warnings then report inside every caller.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "descriptors/DistanceKernels.h"

#ifdef OVRIN_WIDE_DISTANCE_KERNELS

#define OVRIN_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace lumk {
namespace descriptors {
namespace kernels {
namespace {

// Four 128-bit lane sums in each of two registers: 8 entries a step.
constexpr size_t kFloatEntries = 8;

// Entries b, b + n, b + 2n and b + 3n at index i, one in each quarter.
OVRIN_AVX512 inline __m512 entryQuad(const float* b, size_t n) {
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(b));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(b + n), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(b + 2 * n), 2);
    return _mm512_insertf32x4(v, _mm_loadu_ps(b + 3 * n), 3);
}

OVRIN_AVX512 inline __m512 squaredStep(__m512 sum, __m512 r, __m512 b) {
    const __m512 d = _mm512_sub_ps(r, b);
    return _mm512_add_ps(sum, _mm512_mul_ps(d, d));
}

OVRIN_AVX512 void l2F32(const float* reference, const float* entries, size_t n, size_t count, size_t rows,
                       const KernelOutput& out) {
    if (n == 0) return sse41::l2F32(reference, entries, n, count, rows, out);
    const size_t n4 = n & ~size_t(3);
    const size_t rowBytes = n * sizeof(float);
    const size_t ahead = rowsAhead(rowBytes, kFloatEntries);
    prefetchRows(entries, rowBytes, 0, ahead, rows);
    size_t e = 0;
    for (; e + kFloatEntries <= count; e += kFloatEntries) {
        prefetchRows(entries, rowBytes, e + ahead, kFloatEntries, rows);
        const float* b = entries + e * n;
        __m512 s0 = _mm512_setzero_ps();
        __m512 s1 = _mm512_setzero_ps();
        size_t i = 0;
        // Sixteen values of four rows at a time, regrouped so that quarter k
        // takes row k's values i to i + 3, then i + 4 to i + 7, and so on:
        // each lane still adds its own indices in order.
        for (; i + 16 <= n4; i += 16) {
            __m512 r[4];
            for (size_t j = 0; j < 4; ++j) r[j] = _mm512_broadcast_f32x4(_mm_loadu_ps(reference + i + 4 * j));
            __m512* sums[2] = {&s0, &s1};
            for (size_t q = 0; q < 2; ++q) {
                const float* quad = b + 4 * q * n + i;
                const __m512 a0 = _mm512_loadu_ps(quad), a1 = _mm512_loadu_ps(quad + n);
                const __m512 a2 = _mm512_loadu_ps(quad + 2 * n), a3 = _mm512_loadu_ps(quad + 3 * n);
                const __m512 t0 = _mm512_shuffle_f32x4(a0, a1, 0x44), t1 = _mm512_shuffle_f32x4(a0, a1, 0xEE);
                const __m512 t2 = _mm512_shuffle_f32x4(a2, a3, 0x44), t3 = _mm512_shuffle_f32x4(a2, a3, 0xEE);
                *sums[q] = squaredStep(*sums[q], r[0], _mm512_shuffle_f32x4(t0, t2, 0x88));
                *sums[q] = squaredStep(*sums[q], r[1], _mm512_shuffle_f32x4(t0, t2, 0xDD));
                *sums[q] = squaredStep(*sums[q], r[2], _mm512_shuffle_f32x4(t1, t3, 0x88));
                *sums[q] = squaredStep(*sums[q], r[3], _mm512_shuffle_f32x4(t1, t3, 0xDD));
            }
        }
        // The last values below a multiple of 16, four at a time.
        for (; i < n4; i += 4) {
            const __m512 r = _mm512_broadcast_f32x4(_mm_loadu_ps(reference + i));
            s0 = squaredStep(s0, r, entryQuad(b + i, n));
            s1 = squaredStep(s1, r, entryQuad(b + 4 * n + i, n));
        }
        const __m512 sums[2] = {s0, s1};
        for (size_t q = 0; q < 2; ++q) {
            const float* first = b + 4 * q * n;
            out.values[e + 4 * q] = finishLanes(_mm512_castps512_ps128(sums[q]), reference, first, n4, n);
            out.values[e + 4 * q + 1] = finishLanes(_mm512_extractf32x4_ps(sums[q], 1), reference, first + n, n4, n);
            out.values[e + 4 * q + 2] = finishLanes(_mm512_extractf32x4_ps(sums[q], 2), reference, first + 2 * n, n4, n);
            out.values[e + 4 * q + 3] = finishLanes(_mm512_extractf32x4_ps(sums[q], 3), reference, first + 3 * n, n4, n);
        }
        out.done(e, kFloatEntries);
    }
    if (e < count) sse41::l2F32(reference, entries + e * n, n, count - e, rows - e, out.from(e));
}

OVRIN_AVX512 inline uint64_t horizontalSum64(__m512i v) { return uint64_t(_mm512_reduce_add_epi64(v)); }

OVRIN_AVX512 inline uint64_t horizontalSum32(__m512i v) {
    const __m512i wide = _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(v)),
                                          _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(v, 1)));
    return horizontalSum64(wide);
}

// Sums of absolute differences of two entries against the reference over
// the first n64 bytes (a multiple of 64): each reference load serves both.
OVRIN_AVX512 void absoluteSums2(const uint8_t* a, const uint8_t* b0, const uint8_t* b1, size_t n64,
                                       uint64_t& sum0, uint64_t& sum1) {
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    size_t i = 0;
    for (; i + 128 <= n64; i += 128) {
        for (int k = 0; k < 2; ++k) {
            const __m512i x = _mm512_loadu_si512(a + i + 64 * k);
            acc[k] = _mm512_add_epi64(acc[k], _mm512_sad_epu8(x, _mm512_loadu_si512(b0 + i + 64 * k)));
            acc[2 + k] = _mm512_add_epi64(acc[2 + k], _mm512_sad_epu8(x, _mm512_loadu_si512(b1 + i + 64 * k)));
        }
    }
    for (; i < n64; i += 64) {
        const __m512i x = _mm512_loadu_si512(a + i);
        acc[0] = _mm512_add_epi64(acc[0], _mm512_sad_epu8(x, _mm512_loadu_si512(b0 + i)));
        acc[2] = _mm512_add_epi64(acc[2], _mm512_sad_epu8(x, _mm512_loadu_si512(b1 + i)));
    }
    sum0 = horizontalSum64(_mm512_add_epi64(acc[0], acc[1]));
    sum1 = horizontalSum64(_mm512_add_epi64(acc[2], acc[3]));
}


// The nibble dot products of two entries over n bytes (a multiple of 64).
// Up to four 64-byte steps fit a 16-bit lane sum (4 * 7650), then widen to
// 32 bits.
OVRIN_AVX512 void dotNibbles2(const NibbleReference& a, const uint8_t* b0, const uint8_t* b1, size_t n,
                                     uint64_t (&high)[2], uint64_t (&low)[2]) {
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i low32[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i high32[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    for (size_t i = 0; i < n;) {
        const size_t end = n - i < 256 ? n : i + 256;
        __m512i low16[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        __m512i high16[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        for (; i < end; i += 64) {
            const __m512i l = _mm512_load_si512(a.low + i);
            const __m512i h = _mm512_load_si512(a.high + i);
            const __m512i y0 = _mm512_loadu_si512(b0 + i);
            const __m512i y1 = _mm512_loadu_si512(b1 + i);
            low16[0] = _mm512_add_epi16(low16[0], _mm512_maddubs_epi16(y0, l));
            high16[0] = _mm512_add_epi16(high16[0], _mm512_maddubs_epi16(y0, h));
            low16[1] = _mm512_add_epi16(low16[1], _mm512_maddubs_epi16(y1, l));
            high16[1] = _mm512_add_epi16(high16[1], _mm512_maddubs_epi16(y1, h));
        }
        for (int r = 0; r < 2; ++r) {
            low32[r] = _mm512_add_epi32(low32[r], _mm512_madd_epi16(low16[r], ones));
            high32[r] = _mm512_add_epi32(high32[r], _mm512_madd_epi16(high16[r], ones));
        }
    }
    for (int r = 0; r < 2; ++r) {
        high[r] = horizontalSum32(high32[r]);
        low[r] = horizontalSum32(low32[r]);
    }
}

}  // namespace

const BatchKernels kAvx512 = {l2F32, l1U8InPairs<absoluteSums2, 64>, l2U8NormedInPairs<dotNibbles2>};

}  // namespace kernels
}  // namespace descriptors
}  // namespace lumk

#endif
