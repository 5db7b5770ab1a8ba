#pragma once

#include "engine/RefCountedImpl.h"
#include "engine/WeakRef.h"

namespace lumk {

// A pooled object that goes back to its owner on its last release. The
// owner implements recycle(ManagedRefCountedImpl<I, Owner>*) and either
// keeps the object for reuse or ends it with destroyAndFree.
template <class I, class Owner>
class ManagedRefCountedImpl : public RefCountedImpl<I> {
public:
    using ManagedBase = ManagedRefCountedImpl<I, Owner>;

    explicit ManagedRefCountedImpl(Owner* owner) { m_owner.set(owner); }
    ~ManagedRefCountedImpl() override { m_owner.drop(); }

    int32_t release() override {
        ObjectCounts* counts = countsOf(this);
        const int32_t previous = counts->strong.fetch_sub(1);
        if (previous != 1) return previous - 1;
        if (counts->weak.fetch_sub(1) == 1) handBack();
        return 0;
    }

    // Called by the owner when it takes the object off its pool: counts 1
    // and 1 and a link to the owner again.
    void reissue(Owner* owner) {
        ObjectCounts* counts = countsOf(this);
        counts->strong.store(1);
        counts->weak.store(1);
        m_owner.set(owner);
    }

    // The owner with one reference for the caller, or null when it ended.
    Ref<Owner> lockOwner() const { return m_owner.lockOwner(); }

private:
    void handBack() {
        Ref<Owner> owner = m_owner.lockOwner();
        if (owner) {
            m_owner.drop();
            owner->recycle(this);
            return;  // the local reference to the owner drops here
        }
        destroyAndFree(this);
    }

    WeakRef<Owner> m_owner;
};

template <class I, class Owner>
class ManagedPublicObjectImpl : public ManagedRefCountedImpl<I, Owner> {
public:
    explicit ManagedPublicObjectImpl(Owner* owner) : ManagedRefCountedImpl<I, Owner>(owner) {}
    uint32_t getType() override { return I::kTypeId; }
};

}  // namespace lumk
