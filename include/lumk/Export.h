#pragma once

// Symbols of the two libraries are hidden by default; only what carries
// one of these macros is exported.
#if defined(OVRIN_SDK_BUILD)
#define LUMK_SDK_API __attribute__((visibility("default")))
#else
#define LUMK_SDK_API
#endif

#if defined(OVRIN_CORE_BUILD)
#define LUMK_CORE_API __attribute__((visibility("default")))
#else
#define LUMK_CORE_API
#endif

// Interfaces are abstract classes that hosts call through their tables;
// their type information must be shared across library boundaries.
#define LUMK_INTERFACE __attribute__((visibility("default")))

// DynamicLibrary's assignment, isLoaded and conversion to bool are exported
// by both libraries.
#if defined(OVRIN_CORE_BUILD) || defined(OVRIN_SDK_BUILD)
#define LUMK_DYNLIB_API __attribute__((visibility("default")))
#else
#define LUMK_DYNLIB_API
#endif
