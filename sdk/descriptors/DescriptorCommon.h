#pragma once

// Small pieces shared by the descriptor classes: type names for the logs,
// 32-byte-aligned blocks and bounded paths.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumk/IDescriptor.h"

namespace lumk {
namespace descriptors {

constexpr size_t kHOGMaxLength = 256;
constexpr size_t kCNNLength = 1024;
constexpr size_t kStorageAlignment = 32;
// Paths of model and mapping files are composed in buffers of this size.

// The name every log message prints for a type.
const char* descriptorTypeName(int32_t type);

// Null when the block cannot be had; a size of 0 gives null as well.
void* allocateAligned(uint64_t bytes);
void freeAligned(void* block);


}  // namespace descriptors
}  // namespace lumk
