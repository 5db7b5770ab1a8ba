/*
 * Checks the arguments and size hints of detectors and moves size hints to and from a settings
 * provider. The checks report through their return value and leave the inputs unchanged, so a
 * caller can run them before it alters any state.
 */
#include "detection/DetectorCommon.h"

#include "kyt/Log.h"

namespace lumk {

Result checkDetectArguments(const char* tag, const kyt::Image& image, const Rect& roi, const Detection* detections,
                            const int32_t* count) {
    if (!image.isValid()) {
        kyt::log::error("[%s] Image is invalid.", tag);
        return Result::InvalidInput;
    }
    if (roi.width < 1 || roi.height < 1) {
        kyt::log::error("[%s] Rect is invalid.", tag);
        return Result::InvalidInput;
    }
    if (!detections) {
        kyt::log::error("[%s] Detections buffer is not provided.", tag);
        return Result::InvalidInput;
    }
    // The pointer has to be tested before the next check reads the capacity through it.
    if (!count) {
        kyt::log::error("[%s] Detections buffer size is not provided.", tag);
        return Result::InvalidInput;
    }
    if (*count < 1) {
        kyt::log::error("[%s] Detections buffer size is too small (%d).", tag, *count);
        return Result::InvalidInput;
    }
    return Result::Ok;
}

// Zero has no special meaning as a maximum: 0x0 for both sizes passes, but a minimum of 20x20 with
// a maximum of 0x0 fails.
bool isValidSizeHint(const SizeHint& hint) {
    return hint.minSize.width >= 0 && hint.minSize.height >= 0 && hint.maxSize.width >= hint.minSize.width &&
           hint.maxSize.height >= hint.minSize.height;
}

void logSizeHint(const char* tag, const SizeHint& hint) {
    kyt::log::debug("[%s] Applying new size hint", tag);
    kyt::log::debug("[%s]\tminSize : %dx%d", tag, hint.minSize.width, hint.minSize.height);
    kyt::log::debug("[%s]\tmaxSize : %dx%d", tag, hint.maxSize.width, hint.maxSize.height);
}

// The result goes into "%s" log messages, where a null pointer would be undefined behaviour. The
// provider itself must not be null.
const char* providerPath(ISettingsProvider* provider) {
    const char* path = provider->getDefaultPath();
    return path ? path : "";
}

SizeHint readSizeHint(ISettingsProvider* provider, const char* section) {
    SizeHint hint;
    hint.minSize = readSize(provider, section, "minSize", Size2i());
    hint.maxSize = readSize(provider, section, "maxSize", Size2i());
    return hint;
}

// The keys have to match those in readSizeHint, or a saved hint would not be found on loading.
void writeSizeHint(ISettingsProvider* provider, const char* section, const SizeHint& hint) {
    provider->setValue(section, "minSize", Value::makeInt2(hint.minSize.width, hint.minSize.height));
    provider->setValue(section, "maxSize", Value::makeInt2(hint.maxSize.width, hint.maxSize.height));
}

}  // namespace lumk
