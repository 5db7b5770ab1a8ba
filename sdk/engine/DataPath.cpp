/*
 * Formats a path in two passes, one to measure and one to write, and reports whether it fits.
 */
#include "engine/DataPath.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace lumk {

bool formatBoundedPath(std::string& out, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes an argument list, so it gets a copy and args stays usable for writing.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        out.clear();
        return false;
    }
    std::vector<char> text(size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    out.assign(text.data(), size_t(length));
    // With capacity 1024, 1023 characters fit and 1024 do not.
    return size_t(length) < capacity;
}

}  // namespace lumk
