#pragma once

#include <cstdint>

#include "lumk/IEstimators.h"
#include "lumk/RefCounted.h"

namespace lumk {

enum EstimatorType : int32_t {
    ET_ROTATION = 0,
    ET_BLUR = 1,
    ET_FACTORY = 2,
    ET_COMPLEX = 3,
    ET_BLACKWHITE = 4,
    ET_QUALITY = 5,
};

// Creates the face estimators.
class LUMK_INTERFACE IEstimatorFactory : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::EstimatorFactory;

    // An estimator holding one reference for the caller, or null.
    virtual IEstimator* createEstimator(EstimatorType type) = 0;

protected:
    ~IEstimatorFactory() = default;
};

}  // namespace lumk
