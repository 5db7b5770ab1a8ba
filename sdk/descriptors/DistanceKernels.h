#pragma once

// The batch kernels of each instruction-set level and what they share.
// Distances.cpp picks one table at run time from the processor's features;
// every table gives the very same values (see Distances.h), so the choice
// changes the speed only.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "descriptors/Distances.h"

#define OVRIN_SSE41 __attribute__((target("sse4.1")))

namespace lumk {
namespace descriptors {
namespace kernels {

// Where a batch kernel puts what it computes: the kernel value of entry e
// in values[e] and, when `scored` is set, also its distance and similarity
// in scored[2e] and scored[2e + 1] (scoreKernelValues with Platt a and b).
// The kernels score each group of entries as soon as its values are done,
// so that the scoring runs while the next rows are still on their way from
// memory instead of pausing the reads.
struct KernelOutput {
    float* values;
    float* scored = nullptr;
    float a = 0.f;
    float b = 0.f;

    void done(size_t first, size_t count) const {
        if (scored) scoreKernelValues(values + first, count, a, b, scored + 2 * first);
    }
    // The same output from entry `first` on.
    KernelOutput from(size_t first) const {
        return KernelOutput{values + first, scored ? scored + 2 * first : nullptr, a, b};
    }
};

// Every kernel: the reference against `count` entries of n values each that
// lie back to back from `entries`; `rows` (at least count) entries lie there
// in all, so that the kernel may ask for rows beyond its own in advance.
struct BatchKernels {
    void (*l2F32)(const float* reference, const float* entries, size_t n, size_t count, size_t rows,
                  const KernelOutput& out);
    void (*l1U8)(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, size_t rows,
                 const KernelOutput& out);
    // Only for n a multiple of 64 and at most kMaxNormedLength.
    void (*l2U8Normed)(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n, size_t count,
                       size_t rows, const KernelOutput& out);
};

// The SSE4.1 kernels, which also finish what the wider ones leave (entries
// beyond their last full group), and the plain byte L2 kernel, which serves
// only the lengths the normed one does not take. (Declared with the
// attribute of their definitions.)
namespace sse41 {
OVRIN_SSE41 void l2F32(const float* reference, const float* entries, size_t n, size_t count, size_t rows,
                       const KernelOutput& out);
OVRIN_SSE41 void l2U8(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count,
                      const KernelOutput& out);
OVRIN_SSE41 void l1U8(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, size_t rows,
                      const KernelOutput& out);
OVRIN_SSE41 void l2U8Normed(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n,
                            size_t count, size_t rows, const KernelOutput& out);
}  // namespace sse41

extern const BatchKernels kSse41;
#if defined(__x86_64__) && defined(__GNUC__)
#define OVRIN_WIDE_DISTANCE_KERNELS 1
extern const BatchKernels kAvx2;
extern const BatchKernels kAvx512;
#endif

// Rows are requested this far ahead of their use. The kernels finish the
// sums of a whole row far faster than memory delivers it, and the scoring
// of each block of results pauses the reads; requests this far ahead keep
// memory busy through both.
constexpr size_t kPrefetchBytes = 8192;

// Asks for the cache lines of rows [first, first + rows) of the block, as
// far as they exist (below `count`). A prefetch never faults and changes no result. Forced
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

// How many rows kPrefetchBytes is, at least `atLeast`.
inline size_t rowsAhead(size_t rowBytes, size_t atLeast) {
    const size_t rows = rowBytes ? kPrefetchBytes / rowBytes : 0;
    return rows < atLeast ? atLeast : rows;
}

// The four lane sums of one entry completed with the indices beyond the last
// full step (each into its own lane) and added in the fixed order. Every
// level ends its float sums here.
OVRIN_SSE41 inline float finishLanes(__m128 lanes, const float* a, const float* b, size_t from, size_t n) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, lanes);
    for (size_t i = from; i < n; ++i) {
        const float d = a[i] - b[i];
        lane[i & 3] += d * d;
    }
    return ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

OVRIN_SSE41 inline uint64_t horizontalSum64(__m128i v) {
    return uint64_t(_mm_cvtsi128_si64(v)) + uint64_t(_mm_extract_epi64(v, 1));
}

OVRIN_SSE41 inline uint64_t horizontalSum32(__m128i v) {
    return uint64_t(uint32_t(_mm_cvtsi128_si32(v))) + uint32_t(_mm_extract_epi32(v, 1)) +
           uint32_t(_mm_extract_epi32(v, 2)) + uint32_t(_mm_extract_epi32(v, 3));
}

// Absolute byte differences of the bytes from `from` on, in integers.
inline uint64_t absoluteTail(const uint8_t* a, const uint8_t* b, size_t from, size_t n) {
    uint64_t sum = 0;
    for (size_t i = from; i < n; ++i) sum += uint64_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return sum;
}

// The reference split into its low and high nibbles: both fit the signed
// operand of the byte multiply-add, and no pair of products can saturate
// its 16-bit sums (2 * 255 * 15 = 7650). Then the sum of (a - b)^2 is, in
// integers, a.a + b.b - 2 (16 high.b + low.b).
struct NibbleReference {
    alignas(64) uint8_t low[kMaxNormedLength];
    alignas(64) uint8_t high[kMaxNormedLength];
    uint64_t norm = 0;

    NibbleReference(const uint8_t* reference, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            low[i] = reference[i] & 15;
            high[i] = reference[i] >> 4;
        }
        norm = squaredNormU8(reference, n);
    }
};

inline float normedValue(const NibbleReference& a, uint32_t entryNorm, uint64_t highDot, uint64_t lowDot) {
    const uint64_t sum = a.norm + entryNorm - 2 * (16 * highDot + lowDot);
    return float(sum) * (1.f / 65536.f);
}

// The byte kernels of the wider levels take their entries two at a time:
// `pair(e, values)` writes the values of entries e and e + 1 into values[0]
// and values[1]. This asks for rows ahead, scores each pair as it is done
// and returns the first entry it left (the odd last one).
template <class Pair>
inline size_t inPairs(const uint8_t* entries, size_t n, size_t count, size_t rows, const KernelOutput& out,
                      Pair&& pair) {
    const size_t ahead = rowsAhead(n, 2);
    prefetchRows(entries, n, 0, ahead, rows);
    size_t e = 0;
    for (; e + 2 <= count; e += 2) {
        prefetchRows(entries, n, e + ahead, 2, rows);
        pair(e, out.values + e);
        out.done(e, 2);
    }
    return e;
}

// A level's sums of absolute differences of two entries over their first
// `whole` bytes (a multiple of its step), and its nibble dot products of two
// entries over n bytes (a multiple of 64).
using AbsoluteSumsOfPair = void (*)(const uint8_t* a, const uint8_t* b0, const uint8_t* b1, size_t whole,
                                    uint64_t& sum0, uint64_t& sum1);
using NibbleDotsOfPair = void (*)(const NibbleReference& a, const uint8_t* b0, const uint8_t* b1, size_t n,
                                  uint64_t (&high)[2], uint64_t (&low)[2]);

// The byte L1 kernel of a level whose steps take Step bytes, with the odd
// last entry left to the SSE4.1 kernel.
template <AbsoluteSumsOfPair Sums, size_t Step>
void l1U8InPairs(const uint8_t* reference, const uint8_t* entries, size_t n, size_t count, size_t rows,
                 const KernelOutput& out) {
    const size_t whole = n - n % Step;
    const size_t e = inPairs(entries, n, count, rows, out, [&](size_t first, float* values) {
        const uint8_t* b0 = entries + first * n;
        const uint8_t* b1 = b0 + n;
        uint64_t sum0 = 0, sum1 = 0;
        Sums(reference, b0, b1, whole, sum0, sum1);
        values[0] = float(sum0 + absoluteTail(reference, b0, whole, n)) * (1.f / 256.f);
        values[1] = float(sum1 + absoluteTail(reference, b1, whole, n)) * (1.f / 256.f);
    });
    if (e < count) sse41::l1U8(reference, entries + e * n, n, count - e, rows - e, out.from(e));
}

// The normed byte L2 kernel of a level, likewise.
template <NibbleDotsOfPair Dots>
void l2U8NormedInPairs(const uint8_t* reference, const uint8_t* entries, const uint32_t* norms, size_t n, size_t count,
                       size_t rows, const KernelOutput& out) {
    if (count < 2) return sse41::l2U8Normed(reference, entries, norms, n, count, rows, out);
    const NibbleReference nibbles(reference, n);
    const size_t e = inPairs(entries, n, count, rows, out, [&](size_t first, float* values) {
        uint64_t high[2], low[2];
        Dots(nibbles, entries + first * n, entries + (first + 1) * n, n, high, low);
        values[0] = normedValue(nibbles, norms[first], high[0], low[0]);
        values[1] = normedValue(nibbles, norms[first + 1], high[1], low[1]);
    });
    if (e < count) sse41::l2U8Normed(reference, entries + e * n, norms + e, n, count - e, rows - e, out.from(e));
}

}  // namespace kernels
}  // namespace descriptors
}  // namespace lumk
