/*
 * Turns a detected face into a 128-value descriptor by way of a recognition pipeline and a metric
 * held by reference. The factory builds the pipeline from the model tables and retains the metric.
 * Extraction checks its arguments, converts the image to B8G8R8 where needed, runs the pipeline
 * into a local buffer and only then fills the caller's descriptor. A null metric does not stop
 * creation; it is reported when a descriptor is extracted.
 */
#include "descriptors/HOGDescriptorExtractor.h"

#include <cstring>

#include "descriptors/Descriptors.h"
#include "descriptors/ExtractorChecks.h"
#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "lumk/IFeatureSet.h"

namespace lumk {

namespace {
constexpr const char* kTag = "HOGDescriptorExtractor";
}  // namespace

HOGDescriptorExtractor* HOGDescriptorExtractor::create(const std::string&, frec::Metric* metric,
                                                       const frec::ModelTables* tables) {
    if (!tables) {
        kyt::log::error("[HOGDescriptorExtractor] This build carries no recognition model tables.");
        return nullptr;
    }
    // The Ref owns the new object from here, so the early returns below release it; detach at the
    // end hands that reference to the caller.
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
    return guardResult(kTag, [&]() -> Result {
        if (!image.isValid()) {
            kyt::log::error("[HOGDescriptorExtractor] Image is invalid.");
            return Result::InvalidInput;
        }
        if (!detection.isValid()) {
            kyt::log::error("[HOGDescriptorExtractor] Detection is invalid.");
            return Result::InvalidInput;
        }
        const Result checked = descriptors::checkFeatureSet(kTag, features);
        if (!checked.isOk()) return checked;
        HOGDescriptor* hog = descriptors::checkedDescriptor<HOGDescriptor>(kTag, descriptor);
        if (!hog) return Result::InvalidInput;
        // Tested after the arguments, so a bad argument is reported as InvalidInput even when the
        // metric is missing as well.
        if (!m_metric) {
            kyt::log::error("[HOGDescriptorExtractor] Metric is not loaded.");
            return Result::ModuleNotInitialized;
        }

        // Declared out here because bgr may point to it and is read until the pipeline has
        // finished.
        kyt::Image converted;
        const kyt::Image* bgr = descriptors::imageInFormat(kTag, image, kyt::Format::B8G8R8, "B8G8R8", converted);
        if (!bgr) return Result::InternalError;
        // The pointer equals the input's address when no conversion was needed, so comparing
        // addresses tells the two cases apart.
        if (bgr != &image)
            kyt::log::debug("[HOGDescriptorExtractor] Image conversion ocurred due to unsupported input format.");

        // A local buffer keeps a failed extraction from touching the values, length or version
        // that the caller's descriptor already holds.
        float values[frec::kDescriptorLength];
        // The pipeline has logged its own reason; to the caller any failure
        // of it is an internal one.
        if (!m_pipeline->extract(*bgr, detection, features, m_metric.get(), values).isOk())
            return Result::InternalError;
        std::memcpy(hog->values(), values, sizeof(values));
        hog->setLength(frec::kDescriptorLength);
        // The metric's id, narrowed to 16 bits, becomes the version, which ties the values to the
        // metric that projected them.
        hog->setVersion(uint16_t(m_metric->id()));
        return Result::Ok;
    });
}

}  // namespace lumk
