#include "landmarks/VGGFeatureDetector.h"

#include <memory>
#include <new>

#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "landmarks/FeatureSet.h"

namespace lumk {

namespace {

constexpr const char* kTag = "VGGFeatureDetector";

struct HeaderRelease {
    void operator()(IplImage* header) const { releaseIplImageHeader(&header); }
};

}  // namespace

Result VGGFeatureDetector::detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) {
    return guardResult(kTag, [&] { return detectChecked(image, detection, features); });
}

Result VGGFeatureDetector::detectChecked(const kyt::Image& image, const Detection& detection,
                                         IFeatureSet* features) {
    if (!image.isValid()) {
        kyt::log::error("[VGGFeatureDetector] Image is invalid.");
        return Result::InvalidInput;
    }
    if (!detection.isValid()) {
        kyt::log::error("[VGGFeatureDetector] Detection is invalid.");
        return Result::InvalidInput;
    }
    if (!features) {
        kyt::log::error("[VGGFeatureDetector] Feature set is null.");
        return Result::InvalidInput;
    }
    const uint32_t type = features->getType();
    if (type != IFeatureSet::kTypeId) {
        kyt::log::error("[VGGFeatureDetector] Feature set type is invalid (%d provided, %d expected).", int(type),
                        int(IFeatureSet::kTypeId));
        return Result::InvalidInput;
    }
    // Points are written through the set's own layout, so only sets made by
    // this library will do.
    FeatureSet* set = FeatureSet::fromInterface(features);
    if (!set) {
        kyt::log::error("[VGGFeatureDetector] Feature set was not created by the feature factory.");
        return Result::InvalidInput;
    }

    const Rect rect = detection.rect;
    std::unique_ptr<IplImage, HeaderRelease> header(imageToIplImage(image));
    if (!header) {
        kyt::log::error("[VGGFeatureDetector] Image is invalid.");
        return Result::InvalidInput;
    }
    return m_classifier->extractFeatures(set, header.get(), rect, detection.roll);
}

IFeatureDetector* createVGGFeatureDetector(const char* dataDirectory) {
    return guardValue<IFeatureDetector*>(kTag, nullptr, [&]() -> IFeatureDetector* {
        auto classifier = Ref<FaceFeaturesClassifier>::adopt(createObject<FaceFeaturesClassifier>());
        if (!classifier) throw std::bad_alloc();
        // The classifier keeps the only reference to the model.
        const auto model = Ref<FaceFeaturesModel>::adopt(FaceFeaturesModel::create(dataDirectory));
        classifier->setModel(model.get());
        VGGFeatureDetector* detector = createObject<VGGFeatureDetector>(std::move(classifier));
        if (!detector) throw std::bad_alloc();
        return detector;
    });
}

}  // namespace lumk
