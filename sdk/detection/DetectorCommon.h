#pragma once

// What every detector shares: the argument checks of detect, the size-hint
// rule and the frames of loading and saving settings.

#include <cstdint>
#include <utility>

#include "engine/Boundary.h"
#include "engine/SettingsAccess.h"
#include "kyt/Image.h"
#include "kyt/Log.h"
#include "lumk/Result.h"
#include "lumk/Settings.h"
#include "lumk/Types.h"

namespace lumk {

// The five checks of detect, in order, each logged as "[tag] ..." and
// answered with InvalidInput; Ok when all pass.
Result checkDetectArguments(const char* tag, const kyt::Image& image, const Rect& roi, const Detection* detections,
                            const int32_t* count);

// Minimum sizes not negative, maximum sizes at least the minimum per axis.
bool isValidSizeHint(const SizeHint& hint);
// "[tag] Applying new size hint" and its two sizes, at debug level.
void logSizeHint(const char* tag, const SizeHint& hint);

// The provider's path for messages ("" when it has none).
const char* providerPath(ISettingsProvider* provider);

// The size hint stored as "minSize" and "maxSize" in section.
SizeHint readSizeHint(ISettingsProvider* provider, const char* section);
void writeSizeHint(ISettingsProvider* provider, const char* section, const SizeHint& hint);

// The frame of a detector's loadSettings: read(provider) gives the settings
// record and the size hint, both are checked before either is applied.
template <class Detector, class Read>
Result loadDetectorSettings(const char* tag, ISettingsProvider* provider, Detector& detector, Read&& read) {
    if (!provider) {
        kyt::log::error("[%s] Settings provider is null.", tag);
        return Result::InvalidInput;
    }
    return guardResult(tag, [&]() -> Result {
        kyt::log::debug("[%s] Loading settings from \"%s\".", tag, providerPath(provider));
        const auto [settings, hint] = read(provider);
        if (!Detector::isValid(settings)) {
            kyt::log::debug("[%s] Detection settings are invalid.", tag);
            return Result::InvalidInput;
        }
        if (!isValidSizeHint(hint)) {
            kyt::log::debug("[%s] Size hints are invalid.", tag);
            return Result::InvalidInput;
        }
        detector.setSettings(settings);
        detector.setSizeHint(hint);
        return Result::Ok;
    });
}

// The frame of a detector's saveSettings around write(provider).
template <class Write>
Result saveDetectorSettings(const char* tag, ISettingsProvider* provider, Write&& write) {
    if (!provider) {
        kyt::log::error("[%s] Settings provider is null.", tag);
        return Result::InvalidInput;
    }
    return guardResult(tag, [&]() -> Result {
        kyt::log::debug("[%s] Saving settings to \"%s\".", tag, providerPath(provider));
        write(provider);
        return Result::Ok;
    });
}

}  // namespace lumk
