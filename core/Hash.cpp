/*
 * Computes the 32-bit x86 variant of MurmurHash3: whole four-byte blocks are mixed into the seed,
 * then the leftover bytes, then the length and a final scramble.
 */
#include "lumk/core/Hash.h"

#include <cstddef>

namespace lumk {
namespace hash {
namespace {

// r must stay within 1 to 31, as a shift by 32 is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Assembling bytes allows unaligned input and gives the same hash on any byte order: 01 02 03 04
// reads as 0x04030201.
inline uint32_t readLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

uint32_t computeWithSeed(const void* data, int length, uint32_t seed) {
    // Null data or a length of zero or less hashes as empty input, giving fmix32(seed).
    const size_t size = (data && length > 0) ? static_cast<size_t>(length) : 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t c1 = 0xCC9E2D51u;
    const uint32_t c2 = 0x1B873593u;
    uint32_t h = seed;

    const size_t blocks = size / 4;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k = readLittleEndian32(bytes + 4 * i);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5u + 0xE6546B64u;
    }

    const uint8_t* tail = bytes + 4 * blocks;
    uint32_t k = 0;
    // Seven bytes make one block and a tail of three.
    switch (size & 3u) {
        case 3:
            k ^= uint32_t(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= uint32_t(tail[0]);
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }

    h ^= static_cast<uint32_t>(size);
    return fmix32(h);
}

uint32_t compute(const void* data, int length) { return computeWithSeed(data, length, kSeed); }

}  // namespace hash
}  // namespace lumk
