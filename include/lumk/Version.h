#pragma once

#include <cstdint>

#include "lumk/Export.h"
#include "lumk/IOvrin.h"
#include "lumk/Settings.h"

namespace lumk {

struct Version {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t reserved;  // always 0
};
static_assert(sizeof(Version) == 4, "Version is four bytes");

// Only bit 1 (value 2) is read: the engine then has no settings provider and
// no data directory.
enum OvrinCreationFlags : uint32_t {
    OCF_NO_CONFIGURATION = 2u,
};

LUMK_SDK_API IOvrin* createOvrin(uint32_t flags = 0);
LUMK_SDK_API ISettingsProvider* createSettingsProvider(const char* path);
LUMK_SDK_API Version getVersion();
LUMK_SDK_API const char* getVersionString();
LUMK_SDK_API const char* getVersionHash();
LUMK_SDK_API const char* getBuildInfo();

}  // namespace lumk
