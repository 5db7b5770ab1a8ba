/*
 * Runs a landmark detection by checking the arguments, wrapping the image in an IplImage header
 * and handing both to the classifier. The factory at the end builds the classifier, gives it its
 * model and then moves it into a new detector.
 */
#include "landmarks/VGGFeatureDetector.h"

#include <memory>
#include <new>

#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "landmarks/DetectArguments.h"
#include "landmarks/FeatureSet.h"

namespace lumk {

namespace {

constexpr const char* kTag = "VGGFeatureDetector";

// The release call wants the address of the pointer, so it gets that of the by-value parameter.
struct HeaderRelease {
    void operator()(IplImage* header) const { releaseIplImageHeader(&header); }
};

}  // namespace

Result VGGFeatureDetector::detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) {
    return guardResult(kTag, [&] { return detectChecked(image, detection, features); });
}

Result VGGFeatureDetector::detectChecked(const kyt::Image& image, const Detection& detection,
                                         IFeatureSet* features) {
    FeatureSet* set = checkDetectArguments(kTag, image, detection, features);
    if (!set) return Result::InvalidInput;

    const Rect rect = detection.rect;
    // Owned here, so the header lives through extractFeatures and is released on return or on a
    // throw.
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
        // Not conditional on a successful load, and it must come before the move below gives the
        // classifier away.
        classifier->setModel(model.get());
        VGGFeatureDetector* detector = createObject<VGGFeatureDetector>(std::move(classifier));
        // Thrown inside guardValue, whose fallback value here is nullptr.
        if (!detector) throw std::bad_alloc();
        return detector;
    });
}

}  // namespace lumk
