#pragma once

#include <cstdint>
#include <pthread.h>

#include "kyt/Export.h"

namespace kyt {

// A non-recursive mutex. The flags are accepted for compatibility and
// carry no meaning here.
class KYT_API Mutex {
public:
    explicit Mutex(uint32_t flags = 0);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    bool tryLock();

private:
    friend class ConditionVariable;
    pthread_mutex_t m_mutex;
};

class KYT_API ConditionVariable {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Entered with the mutex held; waits up to timeout milliseconds on the
    // monotonic clock (kInfinite: no limit). False when the time ran out.
    bool sleep(Mutex& mutex, uint32_t timeout);
    void wake();
    void wakeAll();

private:
    pthread_cond_t m_cond;
};

}  // namespace kyt
