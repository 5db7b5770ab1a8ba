#pragma once

#include "engine/FactoryImpl.h"
#include "lumk/IDescriptorFactory.h"
#include "lumk/IDetectorFactory.h"
#include "lumk/IEstimatorFactory.h"
#include "lumk/IFeatureFactory.h"
#include "lumk/IManagerFactory.h"
#include "lumk/Ref.h"

namespace lumk {

// Builds stream managers on top of the four factories attached to it. No
// lock: a factory is set up and used by one thread at a time.
class ManagerFactory final : public FactoryImpl<IManagerFactory> {
public:
    // Stores the path and passes it on to the attached factories.
    void setDataDirectory(const char* path) override;
    IManager* createManager(ManagerType type) override;

    IFeatureFactory* getFeatureFactory() override { return m_featureFactory.get(); }
    void setFeatureFactory(IFeatureFactory* factory) override { replace(m_featureFactory, factory); }
    IDescriptorFactory* getDescriptorFactory() override { return m_descriptorFactory.get(); }
    void setDescriptorFactory(IDescriptorFactory* factory) override { replace(m_descriptorFactory, factory); }
    IDetectorFactory* getDetectorFactory() override { return m_detectorFactory.get(); }
    void setDetectorFactory(IDetectorFactory* factory) override { replace(m_detectorFactory, factory); }
    IEstimatorFactory* getEstimatorFactory() override { return m_estimatorFactory.get(); }
    void setEstimatorFactory(IEstimatorFactory* factory) override { replace(m_estimatorFactory, factory); }

    // The name a manager type is logged by ("UNKNOWN" outside the enum).
    static const char* typeName(int32_t type);

private:
    template <class T>
    static void replace(Ref<T>& slot, T* factory) {
        if (slot.get() != factory) slot = Ref<T>::acquire(factory);
    }

    // Destroyed in reverse: feature, detector, estimator, descriptor factory,
    // then the settings provider and the data directory.
    Ref<IDescriptorFactory> m_descriptorFactory;
    Ref<IEstimatorFactory> m_estimatorFactory;
    Ref<IDetectorFactory> m_detectorFactory;
    Ref<IFeatureFactory> m_featureFactory;
};

}  // namespace lumk
