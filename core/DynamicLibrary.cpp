/*
 * Wraps dlopen, dlsym and dlclose around a single handle, where null means that nothing is loaded.
 * Loading drops the previous module first, so a failed load leaves the object empty.
 */
#include "lumk/core/DynamicLibrary.h"

#include <dlfcn.h>

#include <cerrno>

#include "kyt/Log.h"

#include "DynamicLibraryShared.inc"

namespace lumk {

DynamicLibrary::DynamicLibrary() : m_module(nullptr) {}

DynamicLibrary::DynamicLibrary(const char* fileName, bool* loaded) : m_module(nullptr) {
    const bool ok = load(fileName);
    if (loaded) *loaded = ok;
}

DynamicLibrary::~DynamicLibrary() { unload(); }

bool DynamicLibrary::load(const char* fileName) {
    unload();
    if (!fileName) {
        kyt::log::debug("[DynamicLibrary] Failed to load %s with error code %d", "(null)", EINVAL);
        return false;
    }
    // dlopen need not set errno, so it is cleared to keep a stale value out of the log; -1 then
    // stands for no code.
    errno = 0;
    m_module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!m_module) {
        const int code = errno != 0 ? errno : -1;
        dlerror();  // clear the pending error text
        kyt::log::debug("[DynamicLibrary] Failed to load %s with error code %d", fileName, code);
        return false;
    }
    return true;
}

bool DynamicLibrary::unload() {
    if (!m_module) return false;
    dlclose(m_module);
    m_module = nullptr;
    return true;
}

void* DynamicLibrary::getFunctionAddress(const char* name) const {
    // Without a module there is nothing to search; dlsym on a null handle
    // would search the global scope.
    if (!m_module || !name) return nullptr;
    // Drops an older error text; the call after dlsym drops its own, so a missing symbol shows
    // only as null.
    dlerror();
    void* address = dlsym(m_module, name);
    dlerror();
    return address;
}

}  // namespace lumk
