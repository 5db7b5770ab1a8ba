#pragma once

#include "engine/RefCountedImpl.h"
#include "lumk/IFeatureDetector.h"

namespace lumk {

struct LandmarkModel;

// Landmarks from the tree of LBP part models in "flandmark_model.dat". The
// engine's eight landmarks become the nine points; the face centre goes
// into both nostril slots (4 and 6).
class FLFeatureDetector final : public PublicObjectImpl<IFLFeatureDetector> {
public:
    // Takes over the model (may be null: every detect then answers
    // ModuleNotInitialized).
    explicit FLFeatureDetector(LandmarkModel* model) : m_model(model) {}
    ~FLFeatureDetector() override;

    Result detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) override;

    // The stored confidence of an engine score: 1 / (1 + 2^((115 - score) / 10)).
    static float confidenceOfScore(double score);

private:
    Result detectChecked(const kyt::Image& image, const Detection& detection, IFeatureSet* features);

    LandmarkModel* m_model;
};

// The model path is "<dataDirectory>/flandmark_model.dat", at most 127
// characters; a longer one counts as a missing model. Null only when memory
// runs out.
IFeatureDetector* createFLFeatureDetector(const char* dataDirectory);

}  // namespace lumk
