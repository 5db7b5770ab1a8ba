#pragma once

#include <memory>

#include "engine/RefCountedImpl.h"
#include "estimators/HOGDesriptor.h"
#include "estimators/SVMLinear.h"
#include "lumk/IEstimators.h"

namespace lumk {

// Head angles from HOG features of a 100x100 gray face and one linear
// regressor per angle. estimate keeps its work to the call (the models are
// read-only after creation), so threads may share one estimator.
class RotationEstimator final : public PublicObjectImpl<IRotationEstimator> {
public:
    static constexpr int kFaceSize = 100;
    static constexpr int kCellSize = 10;
    static constexpr int32_t kFeatureLength = 900;
    static constexpr const char* kYawFile = "aflw_yaw_angle_reg_hog2_s10.bin";
    static constexpr const char* kPitchFile = "aflw_pitch_angle_reg_hog2_s10.bin";
    static constexpr const char* kRollFile = "aflw_roll_angle_reg_hog2_s10.bin";

    // Never fails on missing models; null only when memory runs out.
    static RotationEstimator* create(const char* dataDirectory);

    explicit RotationEstimator(const char* dataDirectory);
    ~RotationEstimator() override = default;

    Result estimate(const kyt::Image& image, const Rect& rect, float* yaw, float* pitch, float* roll) override;

    // All three regressors loaded.
    bool isReady() const { return m_roll->isLoaded() && m_yaw->isLoaded() && m_pitch->isLoaded(); }

private:
    Result estimateInGuard(const kyt::Image& image, const Rect& rect, float* yaw, float* pitch, float* roll);

    std::unique_ptr<SVMLinear> m_roll;
    std::unique_ptr<SVMLinear> m_yaw;
    std::unique_ptr<SVMLinear> m_pitch;
    std::unique_ptr<HOGDesriptor> m_hog;
};

}  // namespace lumk
