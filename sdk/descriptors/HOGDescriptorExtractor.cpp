#include "descriptors/HOGDescriptorExtractor.h"

#include <cstring>

#include "descriptors/Descriptors.h"
#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "lumk/IFeatureSet.h"

namespace lumk {

HOGDescriptorExtractor* HOGDescriptorExtractor::create(const std::string&, frec::Metric* metric,
                                                       const frec::ModelTables* tables) {
    if (!tables) {
        kyt::log::error("[HOGDescriptorExtractor] This build carries no recognition model tables.");
        return nullptr;
    }
    Ref<HOGDescriptorExtractor> extractor =
        Ref<HOGDescriptorExtractor>::adopt(createObjectNoThrow<HOGDescriptorExtractor>());
    if (!extractor) {
        kyt::log::error("[HOGDescriptorExtractor] Out of memory.");
        return nullptr;
    }
    extractor->m_pipeline = Ref<frec::DescriptorExtractor>::adopt(frec::DescriptorExtractor::create(*tables));
    if (!extractor->m_pipeline) return nullptr;
    extractor->m_metric = Ref<frec::Metric>::acquire(metric);
    return extractor.detach();
}

Result HOGDescriptorExtractor::extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                                       IDescriptor* descriptor) {
    return guardResult("HOGDescriptorExtractor", [&]() -> Result {
        if (!image.isValid()) {
            kyt::log::error("[HOGDescriptorExtractor] Image is invalid.");
            return Result::InvalidInput;
        }
        if (!detection.isValid()) {
            kyt::log::error("[HOGDescriptorExtractor] Detection is invalid.");
            return Result::InvalidInput;
        }
        if (!features) {
            kyt::log::error("[HOGDescriptorExtractor] Feature set is null.");
            return Result::InvalidInput;
        }
        const uint32_t featureType = const_cast<IFeatureSet*>(features)->getType();
        if (featureType != IFeatureSet::kTypeId) {
            kyt::log::error("[HOGDescriptorExtractor] Feature set type is invalid (%d provided, %d expected).",
                            int(featureType), int(IFeatureSet::kTypeId));
            return Result::InvalidInput;
        }
        if (!descriptor) {
            kyt::log::error("[HOGDescriptorExtractor] Descriptor is null.");
            return Result::InvalidInput;
        }
        const uint32_t descriptorType = descriptor->getType();
        auto* hog = descriptorType == IHOGDescriptor::kTypeId ? dynamic_cast<HOGDescriptor*>(descriptor) : nullptr;
        if (!hog) {
            kyt::log::error("[HOGDescriptorExtractor] Descriptor type is invalid (%d provided, %d expected).",
                            int(descriptorType), int(IHOGDescriptor::kTypeId));
            return Result::InvalidInput;
        }
        if (!m_metric) {
            kyt::log::error("[HOGDescriptorExtractor] Metric is not loaded.");
            return Result::ModuleNotInitialized;
        }

        kyt::Image converted;
        const kyt::Image* bgr = &image;
        if (image.getFormat() != kyt::Format::B8G8R8) {
            if (!image.convert(converted, 0, 0, image.getWidth(), image.getHeight(), kyt::Format::B8G8R8) ||
                !converted.isValid()) {
                kyt::log::error("[HOGDescriptorExtractor] Failed to convert the image to Format::B8G8R8.");
                return Result::InternalError;
            }
            kyt::log::debug("[HOGDescriptorExtractor] Image conversion ocurred due to unsupported input format.");
            bgr = &converted;
        }

        float values[frec::kDescriptorLength];
        const Result result = m_pipeline->extract(*bgr, detection, features, m_metric.get(), values);
        if (!result.isOk()) return result;
        std::memcpy(hog->values(), values, sizeof(values));
        hog->setLength(frec::kDescriptorLength);
        hog->setVersion(uint16_t(m_metric->id()));
        return Result::Ok;
    });
}

}  // namespace lumk
