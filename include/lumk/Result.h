/*
 * Carries the outcome of an operation as one 32-bit code, with comparisons and a fixed English
 * text for logs. Default construction means success, so an operation only has to set a code when
 * it fails.
 */
#pragma once

#include <cstdint>

#include "lumk/Export.h"

namespace lumk {

// Result of every processing operation; 0 means success.
struct Result {
    enum Code : int32_t {
        Ok = 0,
        InternalError = 1,
        InvalidInput = 2,
        InvalidImage = 3,
        InvalidPosition = 4,
        InvalidKey = 5,
        ModuleNotInitialized = 6,
        ModuleNotReady = 7,
        BufferIsFull = 9,
        BufferIsEmpty = 10,
    };

    int32_t code = Ok;

    Result() = default;
    Result(Code c) : code(c) {}
    // Explicit, so a plain integer never turns into a Result unnoticed, while a Code converts
    // implicitly and can be returned directly.
    explicit Result(int32_t c) : code(c) {}

    bool isOk() const { return code == Ok; }
    bool isError() const { return code != Ok; }
    bool operator==(Result other) const { return code == other.code; }
    bool operator!=(Result other) const { return code != other.code; }
    bool operator==(Code other) const { return code == other; }
    bool operator!=(Code other) const { return code != other; }

    // Static text of the code; "Unknown error" for a code without one.
    const char* what() const { return textOf(code); }
    static const char* textOf(int32_t code) {
        // Indexed by code, so the order must follow the enum; the null entry holds the place of 8,
        // which has no enumerator.
        static const char* const texts[] = {
            "Ok",           "Internal error", "Invalid input",
            "Invalid image", "Invalid position", "Invalid key",
            "Module is not initialized", "Module is not ready",
            nullptr,        "Buffer is full", "Buffer is empty",
        };
        // Codes can come from any integer: -1 and 11 fail the range test, 8 hits the null entry.
        if (code < 0 || code >= int32_t(sizeof(texts) / sizeof(texts[0])) || !texts[code]) return "Unknown error";
        return texts[code];
    }
};

}  // namespace lumk
