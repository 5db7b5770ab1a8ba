/*
 * Declares the factory that makes estimators by type, and the type-name lookup its log messages
 * use.
 */
#pragma once

#include "engine/FactoryImpl.h"
#include "lumk/IEstimatorFactory.h"

namespace lumk {

// "ET_ROTATION" ... "ET_QUALITY", or "UNKNOWN".
const char* estimatorTypeName(int32_t type);

class EstimatorFactory final : public FactoryImpl<IEstimatorFactory> {
public:
    IEstimator* createEstimator(EstimatorType type) override;
};

}  // namespace lumk
