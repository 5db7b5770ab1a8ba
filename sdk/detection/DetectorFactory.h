#pragma once

#include "engine/FactoryImpl.h"
#include "lumk/IDetectorFactory.h"
#include "lumk/IEstimatorFactory.h"
#include "lumk/Ref.h"

namespace lumk {

// "ODT_CASCADE" ... "ODT_DEFAULT", or "UNKNOWN".
const char* detectorTypeName(int32_t type);

class DetectorFactory final : public FactoryImpl<IDetectorFactory> {
public:
    // Also sets the attached estimator factory's directory.
    void setDataDirectory(const char* path) override;

    void setEstimatorFactory(IEstimatorFactory* factory) override {
        m_estimatorFactory = Ref<IEstimatorFactory>::acquire(factory);
    }
    IEstimatorFactory* getEstimatorFactory() override { return m_estimatorFactory.get(); }
    ObjectDetectorType getDefaultDetectorType() override { return m_defaultType; }
    bool setDefaultDetectorType(ObjectDetectorType type) override;
    IDetector* createDetector(ObjectDetectorType type) override;

private:
    // A rotation estimator of the detector's own, or null (with a warning)
    // when none can be made or its models are not all loaded.
    Ref<IRotationEstimator> createRotationEstimator(const char* detectorName);
    // Attaches the rotation estimator and loads the settings of a new
    // detector, then hands its reference to the caller.
    template <class D>
    IDetector* finish(Ref<D> detector, const char* name);

    ObjectDetectorType m_defaultType = ODT_CASCADE;
    Ref<IEstimatorFactory> m_estimatorFactory;
};

}  // namespace lumk
