/*
 * Formats printf-style messages and delivers them to an optional sink and to standard error. The
 * public functions forward their arguments to emit(), which builds the text once, calls the sink
 * whatever the level, then applies the threshold for standard error. The threshold is atomic,
 * while the sink and its user pointer share a mutex.
 */
#include "kyt/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace kyt {
namespace log {
namespace {

int levelFromEnvironment() {
    const char* text = std::getenv("KYT_LOG_LEVEL");
    if (!text || !*text) return Warning;
    static const char* const names[] = {"debug", "info", "warn", "error", "none"};
    // The position in names equals the Level value. Matching is exact, so "WARN" or "12" falls
    // through to Warning.
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(text, names[i]) == 0) return i;
    if (text[0] >= '0' && text[0] <= '4' && text[1] == '\0') return text[0] - '0';
    return Warning;
}

std::atomic<int>& threshold() {
    // Initialised on first use, so the environment is read once and later changes to it have no
    // effect.
    static std::atomic<int> value{levelFromEnvironment()};
    return value;
}

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
Sink g_sink = nullptr;
void* g_sinkUser = nullptr;

const char* prefixOf(int level) {
    switch (level) {
        case Debug: return "[debug] ";
        case Info: return "[info] ";
        case Warning: return "[warn] ";
        case Error: return "[error] ";
        default: return "[log] ";
    }
}

void emit(int level, const char* format, va_list args) {
    if (!format) return;
    va_list copy;
    // Measuring the length consumes an argument list, so it runs on a copy and args stays fresh
    // for the real formatting.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::vector<char> message(size_t(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    {
        // Held during the call so the sink and its user pointer cannot change midway. The mutex is
        // not recursive: a sink must not log or call setSink() itself.
        std::lock_guard<std::mutex> lock(sinkMutex());
        if (g_sink) g_sink(g_sinkUser, level, message.data());
    }
    // A message written at level None or above reaches the sink only.
    if (level >= threshold().load(std::memory_order_relaxed) && level < None)
        std::fprintf(stderr, "%s%s\n", prefixOf(level), message.data());
}

}  // namespace

// Must be a macro: va_start has to run inside the variadic function itself and needs its last
// named parameter, format.
#define KYT_LOG_FORWARD(level)          \
    va_list args;                       \
    va_start(args, format);             \
    emit(level, format, args);          \
    va_end(args)

void debug(const char* format, ...) { KYT_LOG_FORWARD(Debug); }
void info(const char* format, ...) { KYT_LOG_FORWARD(Info); }
void warn(const char* format, ...) { KYT_LOG_FORWARD(Warning); }
void error(const char* format, ...) { KYT_LOG_FORWARD(Error); }
void write(int level, const char* format, ...) { KYT_LOG_FORWARD(level); }

void setLevel(int level) { threshold().store(level); }
int getLevel() { return threshold().load(); }

void setSink(Sink sink, void* user) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    g_sink = sink;
    g_sinkUser = user;
}

}  // namespace log
}  // namespace kyt
