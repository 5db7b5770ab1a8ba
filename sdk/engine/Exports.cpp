/*
 * Entry points that create the engine or a settings provider and report version and build strings.
 * Both creators run inside guardValue, so an exception becomes a logged null.
 */
#include <cstdio>

#include "engine/Boundary.h"
#include "engine/OvrinSDK.h"
#include "kyt/Log.h"
#include "lumk/Version.h"
#include "lumk/core/Config.h"

// OvrinSDK exports the same DynamicLibrary assignment, isLoaded and
// conversion to bool as OvrinCore.
#include "../../core/DynamicLibraryShared.inc"

#ifndef OVRIN_VERSION_HASH
#define OVRIN_VERSION_HASH "0000000000000000000000000000000000000000"
#endif

// Two steps are needed because # does not expand its operand: used directly, it would yield the
// text OVRIN_VERSION_MAJOR instead of its value. With 1, 2 and 3 the joined literals read "1.2.3".
#define OVRIN_STRINGIFY_(x) #x
#define OVRIN_STRINGIFY(x) OVRIN_STRINGIFY_(x)

namespace lumk {
namespace {
// Both paths are relative, so they depend on the working directory of the process.
constexpr const char* kConfigurationPath = "./data/ovrin.conf";
constexpr const char* kDataDirectory = "./data";
}  // namespace

IOvrin* createOvrin(uint32_t flags) {
    return guardValue<IOvrin*>("createOvrin", nullptr, [&]() -> IOvrin* {
        Ref<OvrinSDK> engine = Ref<OvrinSDK>::adopt(createObject<OvrinSDK>());
        if (!engine) return nullptr;
        // With this flag the engine is returned with neither provider nor data directory set.
        // detach hands the reference to the caller; otherwise the Ref would release the engine on
        // return.
        if (flags & OCF_NO_CONFIGURATION) return engine.detach();
        kyt::log::debug("[createOvrin] Creating settings providers.");
        kyt::log::debug("[createOvrin] Trying to load '%s'.", kConfigurationPath);
        Ref<ISettingsProvider> provider = Ref<ISettingsProvider>::adopt(Config::create(kConfigurationPath));
        // A missing configuration is not fatal: the engine is then given a null provider.
        if (!provider) kyt::log::warn("[createOvrin] Could not load configuration file, will use defaults.");
        engine->setSettingsProvider(provider.get());
        engine->setDataDirectory(kDataDirectory);
        return engine.detach();
    });
}

ISettingsProvider* createSettingsProvider(const char* path) {
    if (!path) return nullptr;
    return guardValue<ISettingsProvider*>("createSettingsProvider", nullptr,
                                          [&]() -> ISettingsProvider* { return Config::create(path); });
}

Version getVersion() {
    return Version{uint8_t(OVRIN_VERSION_MAJOR), uint8_t(OVRIN_VERSION_MINOR), uint8_t(OVRIN_VERSION_PATCH), 0};
}

const char* getVersionString() {
    return OVRIN_STRINGIFY(OVRIN_VERSION_MAJOR) "." OVRIN_STRINGIFY(OVRIN_VERSION_MINOR) "." OVRIN_STRINGIFY(
        OVRIN_VERSION_PATCH);
}

const char* getVersionHash() { return OVRIN_VERSION_HASH; }

// SSE code paths are always built on x86-64; AVX ones never are.
const char* getBuildInfo() { return "SSE: ON;AVX: OFF;"; }

}  // namespace lumk
