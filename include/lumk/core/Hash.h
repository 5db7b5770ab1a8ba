#pragma once

#include <cstdint>

#include "lumk/Export.h"

namespace lumk {
namespace hash {

constexpr uint32_t kSeed = 0x0BADF00Du;

// MurmurHash3 x86 32-bit of length bytes with kSeed. A negative length or a
// null data pointer hashes nothing.
LUMK_CORE_API uint32_t compute(const void* data, int length);

// The same hash with any seed.
LUMK_CORE_API uint32_t computeWithSeed(const void* data, int length, uint32_t seed);

}  // namespace hash
}  // namespace lumk
