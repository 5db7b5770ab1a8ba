#pragma once

// Every object lives in one malloc'd block: a strong and a weak count of
// int32 directly in front of the object.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace lumk {

struct ObjectCounts {
    std::atomic<int32_t> strong;
    std::atomic<int32_t> weak;
};
static_assert(sizeof(ObjectCounts) == 8, "the counter header is 8 bytes");
static_assert(std::atomic<int32_t>::is_always_lock_free, "counts must be lock-free");

constexpr size_t kObjectHeaderSize = sizeof(ObjectCounts);

inline ObjectCounts* countsOf(const void* object) {
    return reinterpret_cast<ObjectCounts*>(reinterpret_cast<uintptr_t>(object) - kObjectHeaderSize);
}

// Returns the block of an object (finished or partly built) to free.
inline void freeObjectBlock(const void* object) {
    if (object) std::free(countsOf(object));
}

// Allocates the block, sets both counts to 1 and constructs the object.
// Null when memory runs out; a throwing constructor frees the block and the
// exception continues to the caller.
template <class T, class... Args>
T* createObject(Args&&... args) {
    static_assert(alignof(T) <= kObjectHeaderSize, "objects must not need more than 8-byte alignment");
    void* block = std::malloc(kObjectHeaderSize + sizeof(T));
    if (!block) return nullptr;
    auto* counts = static_cast<ObjectCounts*>(block);
    new (&counts->strong) std::atomic<int32_t>(1);
    new (&counts->weak) std::atomic<int32_t>(1);
    void* place = static_cast<char*>(block) + kObjectHeaderSize;
    try {
        return ::new (place) T(std::forward<Args>(args)...);
    } catch (...) {
        std::free(block);
        throw;
    }
}

// createObject for create operations that must not throw: out of memory in
// a constructor gives null as well.
template <class T, class... Args>
T* createObjectNoThrow(Args&&... args) noexcept {
    try {
        return createObject<T>(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Runs the destructor of an object whose counts have ended and frees it.
template <class T>
void destroyAndFree(T* object) {
    if (!object) return;
    object->~T();
    freeObjectBlock(object);
}

}  // namespace lumk
