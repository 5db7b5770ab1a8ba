#pragma once

#include <cstdint>

#include "lumk/Export.h"

namespace lumk {

// The monotonic clock in nanosecond ticks.
class LUMK_CORE_API Timer {
public:
    static int64_t getTickCount();
    // Ticks per second.
    static double getTickFrequency();
};

// Logs "<name> done in <seconds> sec." at the given level when the scope
// ends; a null name logs nothing. The name is not copied.
class LUMK_CORE_API ScopedTimer {
public:
    ScopedTimer(const char* name, int level);
    ~ScopedTimer();

    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    int64_t m_startTicks;
    int64_t m_stopTicks;
    const char* m_label;
    int32_t m_level;
};

}  // namespace lumk
