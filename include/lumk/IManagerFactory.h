#pragma once

#include <cstdint>

#include "lumk/RefCounted.h"

namespace lumk {

class IDescriptorFactory;
class IDetectorFactory;
class IEstimatorFactory;
class IFeatureFactory;

// Kinds of managers. The value is also the variant byte of the type ids of
// this family.
enum ManagerType : int32_t {
    MT_STREAM = 0,
    // The tracks of a stream manager.
    MT_STREAM_TRACK = 1,
    MT_COUNT = 2,
    // The manager factory itself.
    MT_FACTORY = 3,
};

// Base of the managers; cast what createManager returns to the interface of
// the type asked for.
class LUMK_INTERFACE IManager : public IObject {
protected:
    ~IManager() = default;
};

// Creates stream managers on top of a descriptor, a detector, an estimator
// and a feature factory. The data directory is passed on to the four; the
// settings provider is not.
class LUMK_INTERFACE IManagerFactory : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::ManagerFactory;

    // A manager holding one reference for the caller, or null when a factory
    // is missing or the type is not MT_STREAM. The new manager loads its
    // settings from this factory's settings provider, if any.
    virtual IManager* createManager(ManagerType type = MT_STREAM) = 0;

    // Getters return borrowed pointers (null when unset); setters retain the
    // new factory and release the old one; null clears the slot.
    virtual IFeatureFactory* getFeatureFactory() = 0;
    virtual void setFeatureFactory(IFeatureFactory* factory) = 0;
    virtual IDescriptorFactory* getDescriptorFactory() = 0;
    virtual void setDescriptorFactory(IDescriptorFactory* factory) = 0;
    virtual IDetectorFactory* getDetectorFactory() = 0;
    virtual void setDetectorFactory(IDetectorFactory* factory) = 0;
    virtual IEstimatorFactory* getEstimatorFactory() = 0;
    virtual void setEstimatorFactory(IEstimatorFactory* factory) = 0;

protected:
    ~IManagerFactory() = default;
};

}  // namespace lumk
