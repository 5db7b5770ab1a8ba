#pragma once

// Typed reads of settings: a key is taken only when it holds the type it is
// meant to have; a missing key, a key of another type or no provider at all
// gives the built-in default.

#include <cstdint>

#include "lumk/Settings.h"
#include "lumk/Types.h"

namespace lumk {

inline int32_t readInt(ISettingsProvider* provider, const char* section, const char* key, int32_t fallback) {
    if (!provider) return fallback;
    const Value value = provider->getValue(section, key);
    return value.is(Value::Int1) ? value.asInt() : fallback;
}

inline float readFloat(ISettingsProvider* provider, const char* section, const char* key, float fallback) {
    if (!provider) return fallback;
    const Value value = provider->getValue(section, key);
    return value.is(Value::Float1) ? value.asFloat() : fallback;
}

inline Size2i readSize(ISettingsProvider* provider, const char* section, const char* key, Size2i fallback) {
    if (!provider) return fallback;
    const Value value = provider->getValue(section, key);
    return value.is(Value::Int2) ? Size2i{value.asInt(0), value.asInt(1)} : fallback;
}

}  // namespace lumk
