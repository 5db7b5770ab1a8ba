// Batch kernels at the AVX2 level: the sums of the SSE4.1 kernels, twice as
// wide. The byte sums are exact integers in any order. The float kernel
// keeps every entry's four lane sums: the low and the high half of a
// register each hold the four lanes of one entry, so every lane sees the
// very subtractions, products and additions of the four-float kernel (no
// fused multiply-add).

#include "descriptors/DistanceKernels.h"

#ifdef OVRIN_WIDE_DISTANCE_KERNELS

#define OVRIN_AVX2 __attribute__((target("avx2")))

namespace lumk {
namespace descriptors {
namespace kernels {
namespace {

// Four 128-bit lane sums, two entries each: 8 entries a step.
constexpr size_t kFloatEntries = 8;

// Entries a and b at index i in the low and the high half.
OVRIN_AVX2 inline __m256 entryPair(const float* a, const float* b) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

OVRIN_AVX2 inline __m256 squaredStep(__m256 sum, __m256 r, __m256 b) {
    const __m256 d = _mm256_sub_ps(r, b);
    return _mm256_add_ps(sum, _mm256_mul_ps(d, d));
}

OVRIN_AVX2 void l2F32(const float* reference, const float* entries, size_t n, size_t count, size_t rows,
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
        __m256 s0 = _mm256_setzero_ps();
        __m256 s1 = _mm256_setzero_ps();
        __m256 s2 = _mm256_setzero_ps();
        __m256 s3 = _mm256_setzero_ps();
        size_t i = 0;
        // Eight values of two rows at a time, regrouped so that each half
        // takes its row's values i to i + 3, then i + 4 to i + 7: each lane
        // still adds its own indices in order.
        for (; i + 8 <= n4; i += 8) {
            const __m256 r0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(reference + i));
            const __m256 r1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(reference + i + 4));
            __m256* sums[4] = {&s0, &s1, &s2, &s3};
            for (size_t p = 0; p < 4; ++p) {
                const __m256 x = _mm256_loadu_ps(b + 2 * p * n + i);
                const __m256 y = _mm256_loadu_ps(b + (2 * p + 1) * n + i);
                *sums[p] = squaredStep(*sums[p], r0, _mm256_permute2f128_ps(x, y, 0x20));
                *sums[p] = squaredStep(*sums[p], r1, _mm256_permute2f128_ps(x, y, 0x31));
            }
        }
        // The last four values below a multiple of 8.
        for (; i < n4; i += 4) {
            const __m256 r = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(reference + i));
            s0 = squaredStep(s0, r, entryPair(b + i, b + n + i));
            s1 = squaredStep(s1, r, entryPair(b + 2 * n + i, b + 3 * n + i));
            s2 = squaredStep(s2, r, entryPair(b + 4 * n + i, b + 5 * n + i));
            s3 = squaredStep(s3, r, entryPair(b + 6 * n + i, b + 7 * n + i));
        }
        const __m256 sums[4] = {s0, s1, s2, s3};
        for (size_t p = 0; p < 4; ++p) {
            const float* first = b + 2 * p * n;
            out.values[e + 2 * p] = finishLanes(_mm256_castps256_ps128(sums[p]), reference, first, n4, n);
            out.values[e + 2 * p + 1] = finishLanes(_mm256_extractf128_ps(sums[p], 1), reference, first + n, n4, n);
        }
        out.done(e, kFloatEntries);
    }
    if (e < count) sse41::l2F32(reference, entries + e * n, n, count - e, rows - e, out.from(e));
}

OVRIN_AVX2 inline uint64_t horizontalSum64(__m256i v) {
    const __m128i both = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return kernels::horizontalSum64(both);
}

OVRIN_AVX2 inline uint64_t horizontalSum32(__m256i v) {
    const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)),
                                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    return horizontalSum64(wide);
}

// Sums of absolute differences of two entries against the reference over
// the first n32 bytes (a multiple of 32): each reference load serves both.
OVRIN_AVX2 void absoluteSums2(const uint8_t* a, const uint8_t* b0, const uint8_t* b1, size_t n32,
                                     uint64_t& sum0, uint64_t& sum1) {
    __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                      _mm256_setzero_si256()};
    size_t i = 0;
    for (; i + 64 <= n32; i += 64) {
        for (int k = 0; k < 2; ++k) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32 * k));
            const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + i + 32 * k));
            const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + i + 32 * k));
            acc[k] = _mm256_add_epi64(acc[k], _mm256_sad_epu8(x, y0));
            acc[2 + k] = _mm256_add_epi64(acc[2 + k], _mm256_sad_epu8(x, y1));
        }
    }
    for (; i < n32; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        acc[0] = _mm256_add_epi64(acc[0], _mm256_sad_epu8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + i))));
        acc[2] = _mm256_add_epi64(acc[2], _mm256_sad_epu8(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + i))));
    }
    sum0 = horizontalSum64(_mm256_add_epi64(acc[0], acc[1]));
    sum1 = horizontalSum64(_mm256_add_epi64(acc[2], acc[3]));
}


// The nibble dot products of two entries over n bytes (a multiple of 64).
// Up to four 32-byte steps fit a 16-bit lane sum (4 * 7650), then widen to
// 32 bits.
OVRIN_AVX2 void dotNibbles2(const NibbleReference& a, const uint8_t* b0, const uint8_t* b1, size_t n,
                                   uint64_t (&high)[2], uint64_t (&low)[2]) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i low32[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i high32[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    const uint8_t* rows[2] = {b0, b1};
    for (size_t i = 0; i < n;) {
        const size_t end = n - i < 128 ? n : i + 128;
        __m256i low16[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        __m256i high16[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        for (; i < end; i += 32) {
            const __m256i l = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.low + i));
            const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(a.high + i));
            for (int r = 0; r < 2; ++r) {
                const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + i));
                low16[r] = _mm256_add_epi16(low16[r], _mm256_maddubs_epi16(y, l));
                high16[r] = _mm256_add_epi16(high16[r], _mm256_maddubs_epi16(y, h));
            }
        }
        for (int r = 0; r < 2; ++r) {
            low32[r] = _mm256_add_epi32(low32[r], _mm256_madd_epi16(low16[r], ones));
            high32[r] = _mm256_add_epi32(high32[r], _mm256_madd_epi16(high16[r], ones));
        }
    }
    for (int r = 0; r < 2; ++r) {
        high[r] = horizontalSum32(high32[r]);
        low[r] = horizontalSum32(low32[r]);
    }
}

}  // namespace

const BatchKernels kAvx2 = {l2F32, l1U8InPairs<absoluteSums2, 32>, l2U8NormedInPairs<dotNibbles2>};

}  // namespace kernels
}  // namespace descriptors
}  // namespace lumk

#endif
