#include "descriptors/DescriptorCommon.h"

#include <cstdlib>

namespace lumk {
namespace descriptors {

const char* descriptorTypeName(int32_t type) {
    switch (type) {
        case DT_HOG: return "DT_HOG";
        case DT_CNN: return "DT_CNN";
        case DT_FACTORY: return "DT_FACTORY";
        case DT_COUNT: return "DT_COUNT";
        case DT_DEFAULT: return "DT_DEFAULT";
        default: return "UNKNOWN";
    }
}

void* allocateAligned(uint64_t bytes) {
    if (bytes == 0 || bytes > uint64_t(SIZE_MAX) - kStorageAlignment) return nullptr;
    // posix_memalign has no size rule; rounding up keeps the tail of the
    // last 16-byte load inside the block.
    const size_t rounded = size_t((bytes + kStorageAlignment - 1) / kStorageAlignment * kStorageAlignment);
    void* block = nullptr;
    if (posix_memalign(&block, kStorageAlignment, rounded) != 0) return nullptr;
    return block;
}

void freeAligned(void* block) { std::free(block); }

}  // namespace descriptors
}  // namespace lumk
