#pragma once

#include <cstddef>
#include <string>

namespace lumk {

// The buffer model paths are formed in.
constexpr size_t kModelPathCapacity = 1024;

// Forms a path printf-style. out receives the whole text; the result is true
// only when it fits a buffer of capacity characters with its terminating
// NUL. A path that does not fit names no file: callers treat it as missing
// rather than open a path cut short.
bool formatBoundedPath(std::string& out, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace lumk
