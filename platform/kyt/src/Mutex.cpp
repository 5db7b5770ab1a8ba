/*
 * Wraps pthread mutexes and condition variables, with time-outs measured on the monotonic clock.
 * The clock set at construction must match the one sleep() reads for its deadline.
 */
#include "kyt/Mutex.h"

#include <cerrno>
#include <ctime>

namespace kyt {

Mutex::Mutex(uint32_t) { pthread_mutex_init(&m_mutex, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }
void Mutex::lock() { pthread_mutex_lock(&m_mutex); }
void Mutex::unlock() { pthread_mutex_unlock(&m_mutex); }
bool Mutex::tryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

ConditionVariable::ConditionVariable() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Time-outs must not jump with the wall clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attributes);
    pthread_condattr_destroy(&attributes);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&m_cond); }

// The mutex is released while waiting and held again on return. True can also follow a spurious
// wake-up, so callers must recheck their condition in a loop.
bool ConditionVariable::sleep(Mutex& mutex, uint32_t timeout) {
    if (timeout == kInfinite) return pthread_cond_wait(&m_cond, &mutex.m_mutex) == 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += long(timeout % 1000) * 1000000L;
    // Carries into seconds, as tv_nsec must stay below one billion: 1500 ms added to 0.7 s gives 1
    // s and 1200000000 ns, which becomes 2.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&m_cond, &mutex.m_mutex, &deadline) != ETIMEDOUT;
}

void ConditionVariable::wake() { pthread_cond_signal(&m_cond); }
void ConditionVariable::wakeAll() { pthread_cond_broadcast(&m_cond); }

}  // namespace kyt
