#pragma once

#include <string>

#include "kyt/Export.h"

namespace kyt {
namespace log {

enum Level : int {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    None = 4,
};

// printf-style, one message a call, no trailing newline.
KYT_API void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
KYT_API void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
KYT_API void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
KYT_API void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
KYT_API void write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Messages below this level are not printed to standard error. The default
// comes from the KYT_LOG_LEVEL environment variable (debug, info, warn,
// error, none, or 0..4) and is Warning without it.
KYT_API void setLevel(int level);
KYT_API int getLevel();

// A sink receives every message, whatever the level, in addition to the
// standard error output. Used by tests to assert exact texts.
using Sink = void (*)(void* user, int level, const char* message);
KYT_API void setSink(Sink sink, void* user);

}  // namespace log
}  // namespace kyt
