#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

class IFeatureSet;

// Landmark detector kinds. The value is also the variant byte of the type
// ids of this family; 2 is taken by the feature set itself.
enum FeatureDetectorType : int32_t {
    FT_VGG = 0,
    FT_FL = 1,
    FT_FACTORY = 3,
    FT_COUNT = 4,
    // The factory's default detector type.
    FT_DEFAULT = -1,
};

// Fills a feature set made by the feature factory with the nine points and
// the confidence of one detected face. One detector serves one call at a
// time.
class LUMK_INTERFACE IFeatureDetector : public IObject {
public:
    virtual Result detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) = 0;

protected:
    ~IFeatureDetector() = default;
};

// Eight landmarks from a tree of LBP part models ("flandmark_model.dat").
class LUMK_INTERFACE IFLFeatureDetector : public IFeatureDetector {
public:
    static constexpr uint32_t kTypeId = TypeId::FLFeatureDetector;

protected:
    ~IFLFeatureDetector() = default;
};

// Nine landmarks from boosted Haar-feature detectors over a normalised face
// patch, placed by the best of up to three tree-shaped arrangements
// ("keypoints2.pdat"). Without its model every detect answers
// ModuleNotInitialized.
class LUMK_INTERFACE IVGGFeatureDetector : public IFeatureDetector {
public:
    static constexpr uint32_t kTypeId = TypeId::VGGFeatureDetector;

protected:
    ~IVGGFeatureDetector() = default;
};

}  // namespace lumk
