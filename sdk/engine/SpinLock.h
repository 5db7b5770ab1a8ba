#pragma once

#include <atomic>
#include <cstdint>
#include <immintrin.h>

namespace lumk {

// One word, 0 free and 1 held. Not recursive, not fair: only for the short
// critical sections of pools, track lists and settings records.
struct SpinLock {
    std::atomic<int32_t> word{0};

    void lock() {
        int32_t expected = 0;
        while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            _mm_pause();
        }
    }
    void unlock() {
        int32_t expected = 1;
        while (!word.compare_exchange_weak(expected, 0, std::memory_order_release)) expected = 1;
    }
};

// Holds the lock from construction to destruction and gives access to the
// data it protects.
template <class T = void>
class SpinLockGuard {
public:
    SpinLockGuard(T* data, SpinLock* lock) : m_data(data), m_lock(lock) { m_lock->lock(); }
    explicit SpinLockGuard(SpinLock& lock) : m_data(nullptr), m_lock(&lock) { m_lock->lock(); }
    ~SpinLockGuard() { m_lock->unlock(); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

    T* get() const { return m_data; }
    T* operator->() const { return m_data; }

private:
    T* m_data;
    SpinLock* m_lock;
};

}  // namespace lumk
