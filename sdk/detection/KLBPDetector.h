#pragma once

#include "detection/CascadeDetector.h"
#include "detection/DPMDetector.h"
#include "engine/RefCountedImpl.h"
#include "lumk/IKLBPDetector.h"
#include "lumk/Ref.h"

namespace lumk {

// The square around a proposal that the DPM detector re-scores: side
// 1.3 times the proposal's longer side, centred on it, clipped to
// width x height (possibly empty).
Rect klbpSquareOf(const Rect& proposal, int32_t width, int32_t height);

// The square region of image resized (bilinear) to side x side into
// storage, as an image over it in the caller's format, so that channel
// order and the gray values derived from it stay right.
kyt::Image resizeSquare(const kyt::Image& image, const Rect& square, int32_t side, cv::Mat& storage);

// Sorts the proposals by falling score (equal scores keep their order) and
// gives the count left once scores below kMinScore are dropped.
int32_t rankKLBPProposals(Detection* proposals, int32_t count);

class KLBPDetector final : public PublicObjectImpl<IKLBPDetector> {
public:
    static constexpr const char* kCascadeFile = "klbp_face.xml";
    static constexpr float kSquareFactor = 1.3f;
    static constexpr int32_t kCropSide = 91;
    static constexpr float kMinScore = 0.001f;

    // An LBP cascade on "<dataDirectory>/klbp_face.xml" and a DPM detector on
    // the same directory. Null only when memory runs out.
    static KLBPDetector* create(const char* dataDirectory);

    KLBPDetector(Ref<CascadeDetector> cascade, Ref<DPMDetector> dpm);

    bool setSizeHint(const SizeHint& hint) override { return m_cascade->setSizeHint(hint); }
    const SizeHint& getSizeHint() override { return m_cascade->getSizeHint(); }
    Result detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) override;
    Result loadSettings(ISettingsProvider* provider) override;
    Result saveSettings(ISettingsProvider* provider) override;
    ICascadeDetector* getCascadeDetector() override { return m_cascade.get(); }
    IDPMDetector* getDPMDetector() override { return m_dpm.get(); }

    // Given to the cascade, so proposals carry the angles; the DPM detector
    // has none.
    void setRotationEstimator(IRotationEstimator* estimator) { m_cascade->setRotationEstimator(estimator); }

private:
    Result detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count);

    Ref<CascadeDetector> m_cascade;
    Ref<DPMDetector> m_dpm;  // released first
};

}  // namespace lumk
