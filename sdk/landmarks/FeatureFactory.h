#pragma once

#include <cstdint>

#include "engine/FactoryImpl.h"
#include "engine/ManagedRefCountedImpl.h"
#include "engine/SpinLock.h"
#include "landmarks/FeatureSetPoolLink.h"
#include "lumk/IFeatureFactory.h"

namespace lumk {

// Creates the landmark detectors and hands out feature sets from a
// first-in, first-out pool, so that per-frame landmark detection allocates
// nothing once the pool holds enough sets.
class FeatureFactory final : public FactoryImpl<IFeatureFactory> {
public:
    FeatureFactory();
    ~FeatureFactory() override;

    FeatureDetectorType getDefaultDetectorType() override { return m_defaultType; }
    bool setDefaultDetectorType(FeatureDetectorType type) override;
    IFeatureSet* createFeatureSet() override;
    IFeatureDetector* createDetector(FeatureDetectorType type) override;

    // Owner side of a feature set's last release: cleared and appended at
    // the back of the pool.
    void recycle(ManagedRefCountedImpl<IFeatureSet, FeatureFactory>* object);

    // The name a detector type is logged by ("UNKNOWN" outside the enum).
    static const char* typeName(int32_t type);

private:
    SpinLock m_poolLock;
    FeatureSetPoolLink m_pool;  // head of a circular list; empty when it points at itself
    FeatureDetectorType m_defaultType = FT_FL;
};

}  // namespace lumk
