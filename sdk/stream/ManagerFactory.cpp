/*
 * Creates stream managers from four attached factories and hands them their settings.
 * createManager refuses to build until all four are attached, then loads settings from the
 * provider if there is one, and returns a reference that the caller owns.
 */
#include "stream/ManagerFactory.h"

#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "stream/StreamManager.h"

namespace lumk {

const char* ManagerFactory::typeName(int32_t type) {
    switch (type) {
        case MT_STREAM: return "MT_STREAM";
        case MT_STREAM_TRACK: return "MT_STREAM_TRACK";
        case MT_COUNT: return "MT_COUNT";
        case MT_FACTORY: return "MT_FACTORY";
        default: return "UNKNOWN";
    }
}

void ManagerFactory::setDataDirectory(const char* path) {
    FactoryImpl<IManagerFactory>::setDataDirectory(path);
    // Read back after the base class has stored the path, so the attached factories receive this
    // factory's own copy and not the caller's pointer.
    const char* stored = m_dataDirectory.c_str();
    // Reaches the factories attached at this moment. The setters do not pass the path on, so one
    // attached later has to be given it by another call.
    if (m_descriptorFactory) m_descriptorFactory->setDataDirectory(stored);
    if (m_estimatorFactory) m_estimatorFactory->setDataDirectory(stored);
    if (m_detectorFactory) m_detectorFactory->setDataDirectory(stored);
    if (m_featureFactory) m_featureFactory->setDataDirectory(stored);
}

IManager* ManagerFactory::createManager(ManagerType type) {
    return guardValue<IManager*>("ManagerFactory", nullptr, [&]() -> IManager* {
        // The StreamManager constructor accepts null factories, but without a detector, for
        // example, its process would refuse every frame. Checking here reports the gap at
        // creation.
        if (!m_descriptorFactory) {
            kyt::log::error("[ManagerFactory] Descriptor factory is not set.");
            return nullptr;
        }
        if (!m_detectorFactory) {
            kyt::log::error("[ManagerFactory] Detector factory is not set.");
            return nullptr;
        }
        if (!m_estimatorFactory) {
            kyt::log::error("[ManagerFactory] Estimator factory is not set.");
            return nullptr;
        }
        if (!m_featureFactory) {
            kyt::log::error("[ManagerFactory] Feature factory is not set.");
            return nullptr;
        }
        if (type != MT_STREAM) {
            kyt::log::error("[ManagerFactory] Unknown manager type [%s].", typeName(type));
            return nullptr;
        }
        kyt::log::debug("[ManagerFactory] Creating manager of type [%s].", typeName(type));
        // The Ref owns the new manager until detach, so leaving early releases it.
        Ref<StreamManager> manager = Ref<StreamManager>::adopt(createObject<StreamManager>(
            m_descriptorFactory.get(), m_estimatorFactory.get(), m_detectorFactory.get(), m_featureFactory.get()));
        if (!manager) {
            kyt::log::error("[ManagerFactory] Out of memory.");
            return nullptr;
        }
        // A manager whose settings were refused keeps the values its setters
        // accepted.
        if (ISettingsProvider* provider = getSettingsProvider()) manager->loadSettings(provider);
        // Gives up ownership without releasing: the caller must release the manager.
        return manager.detach();
    });
}

}  // namespace lumk
