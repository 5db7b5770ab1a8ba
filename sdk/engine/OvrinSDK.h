#pragma once

#include "engine/FactoryImpl.h"
#include "lumk/IOvrin.h"

namespace lumk {

// The engine: creates the five factories and wires them together.
class OvrinSDK final : public FactoryImpl<IOvrin> {
public:
    IDetectorFactory* createDetectorFactory(uint32_t flags) override;
    IEstimatorFactory* createEstimatorFactory(uint32_t flags) override;
    IFeatureFactory* createFeatureFactory(uint32_t flags) override;
    IDescriptorFactory* createDescriptorFactory(uint32_t flags) override;
    IManagerFactory* createManagerFactory(uint32_t flags) override;

private:
    // Hands the engine's provider, then its data directory, to a factory.
    void configureFactory(IFactoryObject* factory);
};

}  // namespace lumk
