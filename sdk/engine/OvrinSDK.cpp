#include "engine/OvrinSDK.h"

#include "engine/Boundary.h"
#include "descriptors/DescriptorFactory.h"
#include "kyt/Log.h"

namespace lumk {

void OvrinSDK::configureFactory(IFactoryObject* factory) {
    factory->setSettingsProvider(getSettingsProvider());
    factory->setDataDirectory(getDataDirectory());
}

IEstimatorFactory* OvrinSDK::createEstimatorFactory(uint32_t) {
    // The estimator factory is not part of this build yet.
    return nullptr;
}

IDetectorFactory* OvrinSDK::createDetectorFactory(uint32_t) {
    // The detector factory is not part of this build yet.
    return nullptr;
}

IFeatureFactory* OvrinSDK::createFeatureFactory(uint32_t) {
    // The feature factory is not part of this build yet.
    return nullptr;
}

IDescriptorFactory* OvrinSDK::createDescriptorFactory(uint32_t flags) {
    return guardValue<IDescriptorFactory*>("createDescriptorFactory", nullptr, [&]() -> IDescriptorFactory* {
        DescriptorFactory* factory = DescriptorFactory::create();
        if (factory && !(flags & FCF_NO_CONFIGURATION)) configureFactory(factory);
        return factory;
    });
}

IManagerFactory* OvrinSDK::createManagerFactory(uint32_t) {
    // The manager factory is not part of this build yet.
    return nullptr;
}

}  // namespace lumk
