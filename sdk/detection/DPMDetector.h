#pragma once

#include "detection/DPMModel.h"
#include "engine/RefCountedImpl.h"
#include "lumk/IDPMDetector.h"
#include "lumk/IEstimators.h"
#include "lumk/Ref.h"

namespace lumk {

// Shannon entropy in bits (0..8) of the gray values of an R8 image inside
// box (clipped to the image); 0 for an empty region or another format.
float computeEntropy(const kyt::Image& gray, const Rect& box);

// The probability-like score of a raw mixture score: raw / 10 clamped to
// [0, 1], then 1 / (1 + exp(a c + b)).
float plattScore(float raw, float a, float b);

class DPMDetector final : public PublicObjectImpl<IDPMDetector> {
public:
    static constexpr const char* kModelFile = "face_dpm_baseline_frontal.txt";
    // Lowest entropy, in bits, of a reported face.
    static constexpr float kMinEntropy = 4.0f;

    // Reads "<dataDirectory>/face_dpm_baseline_frontal.txt"; without a model
    // the detector finds nothing. Null only when memory runs out.
    static DPMDetector* create(const char* dataDirectory);

    explicit DPMDetector(const char* dataDirectory);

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
    bool isLoaded() const { return !m_mixture.empty(); }
    const DPMMixture& getMixture() const { return m_mixture; }

    static bool isValid(const Settings& settings);

private:
    void loadModel(const char* dataDirectory);
    Result detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count);

    SizeHint m_sizeHint;
    Settings m_settings;
    Ref<IRotationEstimator> m_rotationEstimator;
    DPMMixture m_mixture;  // destroyed before the estimator is released
};

}  // namespace lumk
