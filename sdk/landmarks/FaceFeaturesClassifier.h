#pragma once

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

#include "engine/RefCountedImpl.h"
#include "landmarks/FaceFeaturesInference.h"
#include "landmarks/FaceFeaturesModel.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Ref.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

class FeatureSet;

// A face cut out with a margin, turned upright, smoothed and equalised:
// what the patch is sampled from.
struct NormalisedFace {
    cv::Mat equalised;         // 8-bit gray, the rotated crop's size
    cv::Size cropSize;         // the rotated crop (twice the reshaped face)
    int32_t originX = 0;       // image position of the crop's top-left corner
    int32_t originY = 0;
    Rect face;                 // the reshaped face rectangle in crop pixels
};

// Places the nine facial points of one face with the face-features model:
// a boosted Haar detector per feature over a normalised patch, then the best
// of up to three tree-shaped arrangements of the features. One call at a
// time per classifier: the working tables are its own.
class FaceFeaturesClassifier final : public RefCountedImpl<IRefCounted> {
public:
    static constexpr int32_t kMaxFeatures = 9;
    static constexpr int32_t kMaxComponents = 3;
    // Faces whose margin crop OpenCV's warps can still take.
    static constexpr int32_t kMaxFaceSide = 16383;

    // Attaches the model (null detaches) and sizes the tables for it. False,
    // logged, for a model the classifier cannot run; it is then left without
    // a model.
    bool setModel(FaceFeaturesModel* model);
    FaceFeaturesModel* getModel() const { return m_model.get(); }

    // Fills the set's nine points (relative to rect's top-left corner) and
    // confidence. image: 8-bit, one, three (BGR) or four channels; angle:
    // the face's roll in degrees. ModuleNotInitialized without a model,
    // InvalidInput for a rectangle that misses the image or is too large.
    Result extractFeatures(FeatureSet* set, const IplImage* image, const Rect& rect, float angle);

    // Working tables of the last call, for inspection.
    const NdArray& integralImage() const { return m_integralImage; }
    const NdArray& patchTransform() const { return m_patchTransform; }
    const NdArray& costVolume() const { return m_costVolume; }
    const ComponentWorkArea& componentWork(int32_t k) const { return m_componentWork[k]; }

    // The steps of extractFeatures.
    // Square-ish rectangle: the top moves by ceil((h - w) / 2), the height
    // shrinks by floor((h - w) / 2).
    static Rect reshapeRect(const Rect& rect);
    static Result normaliseFace(const cv::Mat& image, const Rect& rect, float angle, NormalisedFace& out);
    // The n x n patch around face from the equalised crop: its integral
    // image ((n + 1) x (n + 1)) and the 2 x 3 map from 1-based patch grid
    // positions to crop pixels; the patch itself when asked for.
    static void buildPatch(const cv::Mat& equalised, const Rect& face, int32_t n, int32_t margin,
                           NdArray& integralImage, NdArray& patchTransform, NdArray* patch = nullptr);
    // Pyramid level of a patch scale: trunc(ln s / ln 1.5), at least 0.
    static int32_t pyramidLevel(float scale);
    // Rows and columns shrunk by 1.5 over blocks of 3 x 3.
    static NdArray shrinkBy1_5(const NdArray& source);
    // Bilinear sample at 1-based (x along columns, y along rows); 0 outside.
    static float sampleLinear(const NdArray& image, float x, float y);
    // A crop point back into rectangle coordinates: rotated by angle
    // (degrees) about the crop centre and shifted; never below 0.
    static FeaturePoint mapPointBack(FeaturePoint point, int32_t shiftX, int32_t shiftY, float angle, cv::Size crop);
    static float confidenceOfScore(float score);

    ~FaceFeaturesClassifier() override = default;

private:
    void classify(FeatureSet* set);

    Ref<FaceFeaturesModel> m_model;
    NdArray m_costVolume;
    NdArray m_responseMaps[kMaxFeatures];
    NdArray m_integralImage;
    NdArray m_patchTransform;
    NdArray m_windowOffsets[kMaxFeatures];
    ComponentWorkArea m_componentWork[kMaxComponents];
};

}  // namespace lumk
