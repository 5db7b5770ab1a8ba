#include "landmarks/DetectArguments.h"

#include "kyt/Log.h"
#include "landmarks/FeatureSet.h"

namespace lumk {

FeatureSet* checkDetectArguments(const char* tag, const kyt::Image& image, const Detection& detection,
                                 IFeatureSet* features) {
    if (!image.isValid()) {
        kyt::log::error("[%s] Image is invalid.", tag);
        return nullptr;
    }
    if (!detection.isValid()) {
        kyt::log::error("[%s] Detection is invalid.", tag);
        return nullptr;
    }
    if (!features) {
        kyt::log::error("[%s] Feature set is null.", tag);
        return nullptr;
    }
    const uint32_t type = features->getType();
    if (type != IFeatureSet::kTypeId) {
        kyt::log::error("[%s] Feature set type is invalid (%d provided, %d expected).", tag, int(type),
                        int(IFeatureSet::kTypeId));
        return nullptr;
    }
    FeatureSet* set = FeatureSet::fromInterface(features);
    if (!set) kyt::log::error("[%s] Feature set was not created by the feature factory.", tag);
    return set;
}

}  // namespace lumk
