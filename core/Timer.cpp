/*
 * Measures elapsed time on the monotonic clock and logs it when a ScopedTimer leaves its scope.
 */
#include "lumk/core/Timer.h"

#include <ctime>

#include "kyt/Log.h"

namespace lumk {

int64_t Timer::getTickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + static_cast<int64_t>(now.tv_nsec);
}

// Ticks are nanoseconds, so this must change together with getTickCount's unit.
double Timer::getTickFrequency() { return 1e9; }

// Only the pointer is kept, so the name must outlive the timer; null disables logging.
ScopedTimer::ScopedTimer(const char* name, int level)
    : m_startTicks(Timer::getTickCount()), m_stopTicks(m_startTicks), m_label(name), m_level(level) {}

ScopedTimer::~ScopedTimer() {
    m_stopTicks = Timer::getTickCount();
    if (!m_label) return;
    const double seconds =
        static_cast<double>(m_stopTicks - m_startTicks) / Timer::getTickFrequency();
    kyt::log::write(m_level, "%s done in %1.3f sec.", m_label, seconds);
}

}  // namespace lumk
