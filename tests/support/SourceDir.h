#pragma once

#include <cstdlib>
#include <filesystem>

namespace ovrin_test {

// The source tree (OVRIN_SOURCE_DIR as CTest sets it, else the working folder).
inline std::filesystem::path sourceDir() {
    const char* dir = std::getenv("OVRIN_SOURCE_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

}  // namespace ovrin_test
