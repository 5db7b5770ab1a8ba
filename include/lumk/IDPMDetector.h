#pragma once

#include <cstdint>

#include "lumk/IDetector.h"

namespace lumk {

// Faces from a mixture of deformable part models over a HOG pyramid.
class LUMK_INTERFACE IDPMDetector : public IDetector {
public:
    static constexpr uint32_t kTypeId = TypeId::DPMDetector;

    struct Settings {
        int32_t padding = 6;        // padding cells of the pyramid, >= 1
        int32_t interval = 5;       // pyramid levels per octave, >= 1
        float threshold = 0.3f;     // minimum reported score, 0..1
        float overlap = 0.3f;       // suppression ratio, strictly between 0 and 1
        float plattA = -20.4738f;   // slope of the score conversion, finite
        float plattB = 9.1767f;     // offset of the score conversion, finite
        int32_t maxSize = 0;        // longer side searched at most; 0: no shrinking
    };

    // False, and nothing changes, for values outside the ranges above.
    virtual bool setSettings(const Settings& settings) = 0;
    virtual const Settings& getSettings() = 0;

protected:
    ~IDPMDetector() = default;
};

}  // namespace lumk
