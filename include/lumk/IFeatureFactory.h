#pragma once

#include <cstdint>

#include "lumk/IFeatureDetector.h"
#include "lumk/IFeatureSet.h"
#include "lumk/RefCounted.h"

namespace lumk {

// Factory of the landmark detectors and of pooled feature sets: a released
// set goes back to the factory and is handed out again, cleared.
class LUMK_INTERFACE IFeatureFactory : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::FeatureFactory;

    virtual FeatureDetectorType getDefaultDetectorType() = 0;
    // Only FT_VGG and FT_FL; false leaves the default as it was.
    virtual bool setDefaultDetectorType(FeatureDetectorType type) = 0;
    // A cleared set holding one reference for the caller; null only when
    // memory runs out.
    virtual IFeatureSet* createFeatureSet() = 0;
    // A detector holding one reference, or null. FT_DEFAULT takes the
    // factory's default type.
    virtual IFeatureDetector* createDetector(FeatureDetectorType type = FT_DEFAULT) = 0;

protected:
    ~IFeatureFactory() = default;
};

}  // namespace lumk
