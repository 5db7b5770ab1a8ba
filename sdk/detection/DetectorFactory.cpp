/*
 * Creates detectors by type and equips each with a rotation estimator and stored settings before
 * handing it out. createDetector resolves the default type, builds the detector and passes it to
 * finish, which uses the estimator factory and settings provider held at that moment. Both, like
 * the data directory, therefore have to be set before a detector is created.
 */
#include "detection/DetectorFactory.h"

#include "detection/CascadeDetector.h"
#include "detection/DPMDetector.h"
#include "detection/KLBPDetector.h"
#include "engine/Boundary.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"

namespace lumk {

// Takes a plain integer because callers also log rejected values, which need not be enumerators.
const char* detectorTypeName(int32_t type) {
    switch (type) {
        case ODT_CASCADE: return "ODT_CASCADE";
        case ODT_DPM: return "ODT_DPM";
        case ODT_KLBP: return "ODT_KLBP";
        case ODT_FACTORY: return "ODT_FACTORY";
        case ODT_COUNT: return "ODT_COUNT";
        case ODT_DEFAULT: return "ODT_DEFAULT";
        default: return "UNKNOWN";
    }
}

void DetectorFactory::setDataDirectory(const char* path) {
    // Runs before the forwarding below, which passes on m_dataDirectory and not path.
    FactoryImpl<IDetectorFactory>::setDataDirectory(path);
    if (m_estimatorFactory) m_estimatorFactory->setDataDirectory(m_dataDirectory.c_str());
}

bool DetectorFactory::setDefaultDetectorType(ObjectDetectorType type) {
    // Compared as unsigned: ODT_DEFAULT and every negative value fail too.
    if (uint32_t(type) > uint32_t(ODT_KLBP)) {
        kyt::log::error("[DetectorFactory] Unknown or unsupported default detector type [%s].", detectorTypeName(type));
        return false;
    }
    kyt::log::debug("[DetectorFactory] Setting default detector type to [%s].", detectorTypeName(type));
    // Only concrete types get this far, so resolving ODT_DEFAULT through a value set here cannot
    // give ODT_DEFAULT again.
    m_defaultType = type;
    return true;
}

// Needs m_estimatorFactory to be set; finish tests it before calling.
Ref<IRotationEstimator> DetectorFactory::createRotationEstimator(const char* detectorName) {
    Ref<IEstimator> estimator = Ref<IEstimator>::adopt(m_estimatorFactory->createEstimator(ET_ROTATION));
    bool usable = estimator && estimator->getType() == IRotationEstimator::kTypeId;
    // Without all three models every estimate would fail and empty every
    // detection: such an estimator counts as not created.
    if (usable) {
        // An estimator of another class makes the cast null and is accepted on its type id alone,
        // as its readiness cannot be asked here.
        const auto* ours = dynamic_cast<const RotationEstimator*>(estimator.get());
        if (ours && !ours->isReady()) usable = false;
    }
    if (!usable) {
        kyt::log::warn("[DetectorFactory] Failed to create rotation estimator.");
        // The detector is still created; finish then passes null on, leaving it without an
        // estimator.
        return Ref<IRotationEstimator>();
    }
    kyt::log::debug("[DetectorFactory] Assigning rotation estimator to detector [%s].", detectorName);
    return estimator.as<IRotationEstimator>();
}

template <class D>
IDetector* DetectorFactory::finish(Ref<D> detector, const char* name) {
    if (!detector) return nullptr;
    // The temporary Ref lives until the setter returns, so the detector has to retain the
    // estimator itself.
    if (m_estimatorFactory) detector->setRotationEstimator(createRotationEstimator(name).get());
    // A detector whose settings are missing or invalid keeps its defaults.
    if (m_settingsProvider) detector->loadSettings(m_settingsProvider.get());
    // Until this point the Ref owns the detector and releases it if a step above throws; detach
    // hands that reference to the caller.
    return detector.detach();
}

IDetector* DetectorFactory::createDetector(ObjectDetectorType type) {
    return guardValue<IDetector*>("DetectorFactory", nullptr, [&]() -> IDetector* {
        // Resolved before the name is looked up, so the logs show the type that is really built.
        if (type == ODT_DEFAULT) type = m_defaultType;
        const char* name = detectorTypeName(type);
        kyt::log::debug("[DetectorFactory] Creating detector of type [%s].", name);
        switch (type) {
            case ODT_CASCADE:
                return finish(Ref<CascadeDetector>::adopt(CascadeDetector::create(m_dataDirectory.c_str(), "face.xml")),
                              name);
            case ODT_DPM: return finish(Ref<DPMDetector>::adopt(DPMDetector::create(m_dataDirectory.c_str())), name);
            case ODT_KLBP: return finish(Ref<KLBPDetector>::adopt(KLBPDetector::create(m_dataDirectory.c_str())), name);
            // ODT_FACTORY and ODT_COUNT end here too: they have names but no detector.
            default: kyt::log::error("[DetectorFactory] Unknown detector type [%s].", name); return nullptr;
        }
    });
}

}  // namespace lumk
