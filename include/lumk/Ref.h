#pragma once

#include <utility>

#include "lumk/RefCounted.h"

namespace lumk {

// Intrusive smart pointer over IRefCounted objects. It owns one reference
// to what it holds.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    ~Ref() { reset(); }

    // Takes over the reference a create operation returned.
    static Ref adopt(T* object) {
        Ref r;
        r.m_object = object;
        return r;
    }
    // Takes a reference of its own.
    static Ref acquire(T* object) {
        Ref r;
        r.m_object = object;
        if (object) object->retain();
        return r;
    }

    Ref(const Ref& other) : m_object(other.m_object) {
        if (m_object) m_object->retain();
    }
    Ref(Ref&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U>
    Ref(const Ref<U>& other) : m_object(other.get()) {
        if (m_object) m_object->retain();
    }

    Ref& operator=(const Ref& other) {
        T* incoming = other.m_object;
        if (incoming) incoming->retain();
        T* previous = m_object;
        m_object = incoming;
        if (previous) previous->release();
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            T* previous = m_object;
            m_object = other.m_object;
            other.m_object = nullptr;
            if (previous) previous->release();
        }
        return *this;
    }
    Ref& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    void reset() {
        T* previous = m_object;
        m_object = nullptr;
        if (previous) previous->release();
    }

    // Hands the reference back to the caller.
    T* detach() {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }

    // A retained reference to the same object, converted statically.
    template <class U>
    Ref<U> as() const {
        return Ref<U>::acquire(static_cast<U*>(m_object));
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const T* other) const { return m_object == other; }
    bool operator!=(const T* other) const { return m_object != other; }

private:
    T* m_object = nullptr;
};

}  // namespace lumk
