#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Settings.h"
#include "lumk/Types.h"

namespace lumk {

// A face detector.
class LUMK_INTERFACE IDetector : public IObject {
public:
    virtual bool setSizeHint(const SizeHint& hint) = 0;
    virtual const SizeHint& getSizeHint() = 0;

    // Finds faces inside roi (image coordinates). count is the capacity of
    // detections on entry and the number written on success; on failure it
    // keeps its value. Every detection lies inside the image and is valid.
    // The detections come in an order fixed by the image and the settings,
    // highest score first, so a capacity below the number of faces found
    // keeps the same faces on every call, from any thread.
    virtual Result detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) = 0;

    // Invalid loaded settings leave the current ones and give InvalidInput.
    virtual Result loadSettings(ISettingsProvider* provider) = 0;
    virtual Result saveSettings(ISettingsProvider* provider) = 0;

protected:
    ~IDetector() = default;
};

}  // namespace lumk
