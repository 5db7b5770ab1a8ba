#pragma once

// What every detector shares: the argument checks of detect, the size-hint
// rule and typed reads of settings with their built-in defaults.

#include <cstdint>

#include "kyt/Image.h"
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

// A key that is missing or holds another type gives the fallback.
int32_t readInt(ISettingsProvider* provider, const char* section, const char* key, int32_t fallback);
float readFloat(ISettingsProvider* provider, const char* section, const char* key, float fallback);
Size2i readSize(ISettingsProvider* provider, const char* section, const char* key, Size2i fallback);
// The size hint stored as "minSize" and "maxSize" in section.
SizeHint readSizeHint(ISettingsProvider* provider, const char* section);
void writeSizeHint(ISettingsProvider* provider, const char* section, const SizeHint& hint);

}  // namespace lumk
