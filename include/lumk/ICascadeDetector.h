#pragma once

#include <cstdint>

#include "lumk/IDetector.h"

namespace lumk {

// Faces from an OpenCV cascade classifier. Every face scores 1; they come
// top to bottom, then left to right (by the classifier's rectangles).
class LUMK_INTERFACE ICascadeDetector : public IDetector {
public:
    static constexpr uint32_t kTypeId = TypeId::CascadeDetector;

    struct Settings {
        float scaleFactor = 1.2f;   // step between search scales, > 1
        int32_t minNeighbours = 4;  // raw hits needed to keep a rectangle, >= 1
    };

    // False, and nothing changes, for values outside the ranges above.
    virtual bool setSettings(const Settings& settings) = 0;
    virtual const Settings& getSettings() = 0;

protected:
    ~ICascadeDetector() = default;
};

}  // namespace lumk
