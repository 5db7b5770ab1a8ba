#pragma once

#include "engine/ObjectBlock.h"
#include "lumk/Ref.h"

namespace lumk {

// A strong reference to object while its strong count is not 0, else null.
// Never brings back an object whose last reference has gone (its
// destructor may be running).
template <class T>
Ref<T> retainWhileAlive(T* object) {
    if (!object) return Ref<T>();
    std::atomic<int32_t>& strong = countsOf(object)->strong;
    int32_t count = strong.load();
    while (count != 0) {
        if (strong.compare_exchange_weak(count, count + 1)) return Ref<T>::adopt(object);
    }
    return Ref<T>();
}

// A link that keeps its target's block allocated (one unit of the weak
// count) without keeping the object alive.
template <class T>
class WeakRef {
public:
    WeakRef() = default;
    explicit WeakRef(T* target) { set(target); }
    ~WeakRef() { drop(); }
    WeakRef(const WeakRef&) = delete;
    WeakRef& operator=(const WeakRef&) = delete;

    void set(T* target) {
        if (target == m_target) return;
        if (target) countsOf(target)->weak.fetch_add(1);
        drop();
        m_target = target;
    }

    void drop() {
        T* target = m_target;
        m_target = nullptr;
        if (target) {
            ObjectCounts* counts = countsOf(target);
            if (counts->weak.fetch_sub(1) == 1) std::free(counts);
        }
    }

    // A strong reference while the target lives, else null.
    Ref<T> lockOwner() const { return retainWhileAlive(m_target); }

    T* get() const { return m_target; }
    explicit operator bool() const { return m_target != nullptr; }

private:
    T* m_target = nullptr;
};

}  // namespace lumk
