// Logs one message at each level and prints the level in force, for the
// tests of the KYT_LOG_LEVEL variable (read once per process).
#include <cstdio>

#include "kyt/Log.h"

int main() {
    kyt::log::debug("probe-debug");
    kyt::log::info("probe-info");
    kyt::log::warn("probe-warn");
    kyt::log::error("probe-error");
    std::fflush(stderr);
    std::printf("level=%d\n", kyt::log::getLevel());
    return 0;
}
