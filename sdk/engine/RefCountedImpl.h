#pragma once

#include "engine/ObjectBlock.h"
#include "lumk/RefCounted.h"

namespace lumk {

// Counting over the block header for the interface I.
template <class I>
class RefCountedImpl : public I {
public:
    int32_t retain() override { return countsOf(this)->strong.fetch_add(1) + 1; }

    int32_t release() override {
        ObjectCounts* counts = countsOf(this);
        const int32_t previous = counts->strong.fetch_sub(1);
        // Report the count this call produced; re-reading it could touch an
        // object another thread has already freed.
        if (previous != 1) return previous - 1;
        this->~RefCountedImpl();
        if (counts->weak.fetch_sub(1) == 1) std::free(counts);
        return 0;
    }

    int32_t getRefCount() override { return countsOf(this)->strong.load(std::memory_order_relaxed); }

    virtual ~RefCountedImpl() = default;

    // Destruction with deallocation frees the whole block.
    static void operator delete(void* object) { freeObjectBlock(object); }

protected:
    RefCountedImpl() = default;
    RefCountedImpl(const RefCountedImpl&) = delete;
    RefCountedImpl& operator=(const RefCountedImpl&) = delete;
};

// Adds getType with the interface's constant type id.
template <class I>
class PublicObjectImpl : public RefCountedImpl<I> {
public:
    uint32_t getType() override { return I::kTypeId; }
};

}  // namespace lumk
