#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "detection/CascadeClassifierPool.h"
#include "engine/RefCountedImpl.h"
#include "lumk/ICascadeDetector.h"
#include "lumk/IEstimators.h"
#include "lumk/Ref.h"

namespace lumk {

// The face box of a classifier rectangle r found in the view at roi, in
// whole-image coordinates, clipped to width x height (possibly empty).
// Score 1, angles 0.
Detection faceBoxOf(const cv::Rect& r, const Rect& roi, int32_t width, int32_t height);

// The classifier's rectangles in the order detect keeps them: top to
// bottom, then left to right, then by size. OpenCV's parallel search hands
// them over in an order that depends on its scheduling; with a fixed order
// a capacity below the number found keeps the same faces on every call.
void orderCascadeRects(std::vector<cv::Rect>& rects);

class CascadeDetector final : public PublicObjectImpl<ICascadeDetector> {
public:
    // Loads "<dataDirectory>/<fileName>"; the detector is returned even when
    // that fails, and then reports it from detect. Null only when memory
    // runs out.
    static CascadeDetector* create(const char* dataDirectory, const char* fileName);

    bool setSizeHint(const SizeHint& hint) override;
    const SizeHint& getSizeHint() override { return m_sizeHint; }
    Result detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) override;
    Result loadSettings(ISettingsProvider* provider) override;
    Result saveSettings(ISettingsProvider* provider) override;
    bool setSettings(const Settings& settings) override;
    const Settings& getSettings() override { return m_settings; }

    // Retained; null removes it.
    void setRotationEstimator(IRotationEstimator* estimator) {
        m_rotationEstimator = Ref<IRotationEstimator>::acquire(estimator);
    }
    IRotationEstimator* getRotationEstimator() const { return m_rotationEstimator.get(); }
    bool isLoaded() const { return !m_classifiers.empty(); }

    static bool isValid(const Settings& settings);
    static bool isValid(const SizeHint& hint);

private:
    Result detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count);

    SizeHint m_sizeHint;
    Settings m_settings;
    // detect changes no field, so hosts share one detector between threads;
    // each search borrows a classifier of its own.
    CascadeClassifierPool m_classifiers;
    Ref<IRotationEstimator> m_rotationEstimator;
};

}  // namespace lumk
