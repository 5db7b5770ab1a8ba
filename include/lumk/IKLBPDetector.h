#pragma once

#include <cstdint>

#include "lumk/ICascadeDetector.h"
#include "lumk/IDPMDetector.h"

namespace lumk {

// Faces proposed by an LBP cascade and confirmed and scored by a DPM
// detector on a square crop around each proposal.
class LUMK_INTERFACE IKLBPDetector : public IDetector {
public:
    static constexpr uint32_t kTypeId = TypeId::KLBPDetector;

    // The inner detectors, borrowed.
    virtual ICascadeDetector* getCascadeDetector() = 0;
    virtual IDPMDetector* getDPMDetector() = 0;

protected:
    ~IKLBPDetector() = default;
};

}  // namespace lumk
