#pragma once

#include <cstdint>

#include "lumk/IDetector.h"
#include "lumk/RefCounted.h"

namespace lumk {

class IEstimatorFactory;

enum ObjectDetectorType : int32_t {
    ODT_CASCADE = 0,
    ODT_DPM = 1,
    ODT_KLBP = 2,
    ODT_FACTORY = 3,
    ODT_COUNT = 4,
    ODT_DEFAULT = -1,
};

// Creates face detectors. Each new detector gets a rotation estimator of its
// own from the attached estimator factory and its settings from the
// factory's settings provider.
class LUMK_INTERFACE IDetectorFactory : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::DetectorFactory;

    // Retained; null detaches. The data directory is passed on to it.
    virtual void setEstimatorFactory(IEstimatorFactory* factory) = 0;
    // Borrowed; null when none.
    virtual IEstimatorFactory* getEstimatorFactory() = 0;
    virtual ObjectDetectorType getDefaultDetectorType() = 0;
    // Accepts ODT_CASCADE, ODT_DPM and ODT_KLBP only.
    virtual bool setDefaultDetectorType(ObjectDetectorType type) = 0;
    // A detector holding one reference for the caller, or null. ODT_DEFAULT
    // stands for the default type.
    virtual IDetector* createDetector(ObjectDetectorType type = ODT_DEFAULT) = 0;

protected:
    ~IDetectorFactory() = default;
};

}  // namespace lumk
