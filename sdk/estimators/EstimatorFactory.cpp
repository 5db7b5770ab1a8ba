/*
 * Turns an estimator type into a new estimator that the caller owns, or null when it cannot be
 * made. The type's name is looked up first, since both log lines use it.
 */
#include "estimators/EstimatorFactory.h"

#include "engine/Boundary.h"
#include "estimators/BlackWhiteEstimator.h"
#include "estimators/BlurEstimator.h"
#include "estimators/ComplexEstimator.h"
#include "estimators/QualityEstimator.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"

namespace lumk {

// Takes a plain integer so that values outside the enumeration can be named too. The strings are
// literals and must not be freed.
const char* estimatorTypeName(int32_t type) {
    switch (type) {
        case ET_ROTATION: return "ET_ROTATION";
        case ET_BLUR: return "ET_BLUR";
        case ET_FACTORY: return "ET_FACTORY";
        case ET_COMPLEX: return "ET_COMPLEX";
        case ET_BLACKWHITE: return "ET_BLACKWHITE";
        case ET_QUALITY: return "ET_QUALITY";
        default: return "UNKNOWN";
    }
}

IEstimator* EstimatorFactory::createEstimator(EstimatorType type) {
    return guardValue<IEstimator*>("EstimatorFactory", nullptr, [&]() -> IEstimator* {
        const char* name = estimatorTypeName(type);
        kyt::log::debug("[EstimatorFactory] Creating estimator of type [%s].", name);
        switch (type) {
            // The rotation, complex and quality estimators receive the data directory, so it must
            // be set on the factory before they are created.
            case ET_ROTATION: return RotationEstimator::create(m_dataDirectory.c_str());
            case ET_BLUR: return createObject<BlurEstimator>();
            case ET_COMPLEX: return ComplexEstimator::create(m_dataDirectory.c_str());
            case ET_BLACKWHITE: return createObject<BlackWhiteEstimator>();
            case ET_QUALITY: return QualityEstimator::create(m_dataDirectory.c_str());
            // ET_FACTORY has a name but no case above, so it ends here as well.
            default: kyt::log::error("[EstimatorFactory] Unknown estimator type [%s].", name); return nullptr;
        }
    });
}

}  // namespace lumk
