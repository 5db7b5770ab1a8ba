#pragma once

#include "engine/RefCountedImpl.h"
#include "landmarks/FaceFeaturesClassifier.h"
#include "lumk/IFeatureDetector.h"
#include "lumk/Ref.h"

namespace lumk {

// Nine landmarks from the face-features classifier and "keypoints2.pdat".
// The detector checks its arguments and hands the image, the rectangle and
// the roll to its classifier.
class VGGFeatureDetector final : public PublicObjectImpl<IVGGFeatureDetector> {
public:
    explicit VGGFeatureDetector(Ref<FaceFeaturesClassifier> classifier) : m_classifier(std::move(classifier)) {}

    Result detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) override;

    FaceFeaturesClassifier* classifier() const { return m_classifier.get(); }

private:
    Result detectChecked(const kyt::Image& image, const Detection& detection, IFeatureSet* features);

    Ref<FaceFeaturesClassifier> m_classifier;
};

// Returned whether or not the model loaded (without it every detect answers
// ModuleNotInitialized); null only when memory runs out.
IFeatureDetector* createVGGFeatureDetector(const char* dataDirectory);

}  // namespace lumk
