/*
 * Creates the engine's five factories and hands each one to the caller with a reference the caller
 * owns. Each create method runs its work inside guardValue with null as the fallback, and gives
 * the new factory the engine's settings provider and data directory unless FCF_NO_CONFIGURATION is
 * set. The detector and manager factories also need other factories, which they get by calling the
 * sibling create methods here, unless FCF_NO_DEPENDENT_FACTORIES is set.
 */
#include "engine/OvrinSDK.h"

#include "engine/Boundary.h"
#include "descriptors/DescriptorFactory.h"
#include "detection/DetectorFactory.h"
#include "estimators/EstimatorFactory.h"
#include "kyt/Log.h"
#include "landmarks/FeatureFactory.h"
#include "stream/ManagerFactory.h"

namespace lumk {

// The factory must not be null, so callers test it first. Both values are read from the engine at
// this moment; a provider or directory set on the engine afterwards is not passed on from here.
void OvrinSDK::configureFactory(IFactoryObject* factory) {
    factory->setSettingsProvider(getSettingsProvider());
    factory->setDataDirectory(getDataDirectory());
}

IEstimatorFactory* OvrinSDK::createEstimatorFactory(uint32_t flags) {
    return guardValue<IEstimatorFactory*>("createEstimatorFactory", nullptr, [&]() -> IEstimatorFactory* {
        // adopt takes over the count of 1 that createObject set, without adding another, so
        // leaving early or by an exception releases the factory.
        Ref<EstimatorFactory> factory = Ref<EstimatorFactory>::adopt(createObject<EstimatorFactory>());
        if (!factory) return nullptr;
        if (!(flags & FCF_NO_CONFIGURATION)) configureFactory(factory.get());
        // detach gives that one reference to the caller; without it the Ref would release the
        // factory on return.
        return factory.detach();
    });
}

IDetectorFactory* OvrinSDK::createDetectorFactory(uint32_t flags) {
    return guardValue<IDetectorFactory*>("createDetectorFactory", nullptr, [&]() -> IDetectorFactory* {
        Ref<DetectorFactory> factory = Ref<DetectorFactory>::adopt(createObject<DetectorFactory>());
        if (!factory) return nullptr;
        if (!(flags & FCF_NO_DEPENDENT_FACTORIES)) {
            kyt::log::debug("[createDetectorFactory] Creating dependent factories.");
            // Flags of 0 configure the estimator factory even when the caller asked for an
            // unconfigured detector factory. A null result is passed to the setter as it is.
            Ref<IEstimatorFactory> estimators = Ref<IEstimatorFactory>::adopt(createEstimatorFactory(0));
            factory->setEstimatorFactory(estimators.get());
        }
        if (!(flags & FCF_NO_CONFIGURATION)) configureFactory(factory.get());
        return factory.detach();
    });
}

IFeatureFactory* OvrinSDK::createFeatureFactory(uint32_t flags) {
    return guardValue<IFeatureFactory*>("createFeatureFactory", nullptr, [&]() -> IFeatureFactory* {
        Ref<FeatureFactory> factory = Ref<FeatureFactory>::adopt(createObject<FeatureFactory>());
        if (!factory) return nullptr;
        if (!(flags & FCF_NO_CONFIGURATION)) configureFactory(factory.get());
        return factory.detach();
    });
}

IDescriptorFactory* OvrinSDK::createDescriptorFactory(uint32_t flags) {
    return guardValue<IDescriptorFactory*>("createDescriptorFactory", nullptr, [&]() -> IDescriptorFactory* {
        // A plain pointer is held here, and null goes straight back to the caller; the test keeps
        // configureFactory from dereferencing it.
        DescriptorFactory* factory = DescriptorFactory::create();
        if (factory && !(flags & FCF_NO_CONFIGURATION)) configureFactory(factory);
        return factory;
    });
}

IManagerFactory* OvrinSDK::createManagerFactory(uint32_t flags) {
    return guardValue<IManagerFactory*>("createManagerFactory", nullptr, [&]() -> IManagerFactory* {
        Ref<ManagerFactory> factory = Ref<ManagerFactory>::adopt(createObject<ManagerFactory>());
        if (!factory) return nullptr;
        if (!(flags & FCF_NO_DEPENDENT_FACTORIES)) {
            kyt::log::debug("[createManagerFactory] Creating dependent factories.");
            // Dependent factories are always configured, whatever flags say.
            Ref<IDescriptorFactory> descriptors = Ref<IDescriptorFactory>::adopt(createDescriptorFactory(0));
            factory->setDescriptorFactory(descriptors.get());
            Ref<IFeatureFactory> features = Ref<IFeatureFactory>::adopt(createFeatureFactory(0));
            factory->setFeatureFactory(features.get());
            Ref<IEstimatorFactory> estimators = Ref<IEstimatorFactory>::adopt(createEstimatorFactory(0));
            // With this flag createDetectorFactory makes no estimator factory of its own, so the
            // detectors and the manager share the single one created above.
            Ref<IDetectorFactory> detectors =
                Ref<IDetectorFactory>::adopt(createDetectorFactory(FCF_NO_DEPENDENT_FACTORIES));
            // Only the detector pointer is tested, because it is dereferenced here.
            if (detectors) detectors->setEstimatorFactory(estimators.get());
            factory->setDetectorFactory(detectors.get());
            factory->setEstimatorFactory(estimators.get());
        }
        if (!(flags & FCF_NO_CONFIGURATION)) configureFactory(factory.get());
        return factory.detach();
    });
}

}  // namespace lumk
