#pragma once

#include "lumk/Export.h"

namespace lumk {

// Owner of one loaded module (dlopen handle) with symbol lookup.
//
// Copies take a load of their own: the copy reopens the module the source
// holds, so the module's load count rises and each object closes only the
// load it took. Neither object can close the other's handle.
class LUMK_DYNLIB_API DynamicLibrary {
public:
    DynamicLibrary();
    // Loads fileName (as load does); loaded, when not null, tells whether a
    // module is held afterwards.
    explicit DynamicLibrary(const char* fileName, bool* loaded = nullptr);
    ~DynamicLibrary();

    DynamicLibrary(const DynamicLibrary& other) : m_module(nullptr) { *this = other; }
    // The target then holds its own load of the source's module (or none
    // when the source holds none); its previous module is closed.
    DynamicLibrary& operator=(const DynamicLibrary& other);

    // Closes a held module, then loads fileName. A failure (null name
    // included) is logged at debug level and leaves no module held.
    bool load(const char* fileName);
    // False when no module is held.
    bool unload();

    bool isLoaded() const;
    explicit operator bool() const;

    // The named symbol of the held module; null without a module, for a
    // null name or when the module has no such symbol.
    void* getFunctionAddress(const char* name) const;

private:
    void* m_module;
};

}  // namespace lumk
