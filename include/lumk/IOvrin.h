#pragma once

#include <cstdint>

#include "lumk/RefCounted.h"

namespace lumk {

class IDetectorFactory;
class IEstimatorFactory;
class IFeatureFactory;
class IDescriptorFactory;
class IManagerFactory;

// Flags of the factory-creation operations.
enum FactoryCreationFlags : uint32_t {
    // Do not create and attach the factories the new one depends on.
    FCF_NO_DEPENDENT_FACTORIES = 1u,
    // Do not hand the engine's settings provider and data directory over.
    FCF_NO_CONFIGURATION = 2u,
};

// The engine: the one object all factories come from.
class LUMK_INTERFACE IOvrin : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::Ovrin;

    virtual IDetectorFactory* createDetectorFactory(uint32_t flags = 0) = 0;
    virtual IEstimatorFactory* createEstimatorFactory(uint32_t flags = 0) = 0;
    virtual IFeatureFactory* createFeatureFactory(uint32_t flags = 0) = 0;
    virtual IDescriptorFactory* createDescriptorFactory(uint32_t flags = 0) = 0;
    virtual IManagerFactory* createManagerFactory(uint32_t flags = 0) = 0;

protected:
    ~IOvrin() = default;
};

}  // namespace lumk
