#include "estimators/RotationEstimator.h"

#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "estimators/ImageRegion.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

std::string modelPath(const char* dataDirectory, const char* fileName) {
    return std::string(dataDirectory ? dataDirectory : "") + "/" + fileName;
}

}  // namespace

RotationEstimator* RotationEstimator::create(const char* dataDirectory) {
    return createObject<RotationEstimator>(dataDirectory);
}

RotationEstimator::RotationEstimator(const char* dataDirectory)
    : m_roll(new SVMLinear), m_yaw(new SVMLinear), m_pitch(new SVMLinear), m_hog(new HOGDesriptor) {
    m_yaw->load(modelPath(dataDirectory, kYawFile).c_str(), kFeatureLength);
    m_pitch->load(modelPath(dataDirectory, kPitchFile).c_str(), kFeatureLength);
    m_roll->load(modelPath(dataDirectory, kRollFile).c_str(), kFeatureLength);
}

Result RotationEstimator::estimate(const kyt::Image& image, const Rect& rect, float* yaw, float* pitch, float* roll) {
    return guardResult("RotationEstimator", [&] { return estimateInGuard(image, rect, yaw, pitch, roll); });
}

Result RotationEstimator::estimateInGuard(const kyt::Image& image, const Rect& rect, float* yaw, float* pitch,
                                          float* roll) {
    // Checked before anything is converted or read.
    if (!image.isValid()) return Result::InvalidInput;
    if (!rectLiesInside(rect, image.getWidth(), image.getHeight())) {
        kyt::log::error("[RotationEstimator] Rect (%d, %d, %d, %d) does not lie inside the %dx%d image.", rect.x,
                        rect.y, rect.width, rect.height, image.getWidth(), image.getHeight());
        return Result::InvalidInput;
    }

    cv::Mat region;
    kyt::Image converted;
    if (image.getFormat() == kyt::Format::R8) {
        region = imageToMat(image, false)(cv::Rect(rect.x, rect.y, rect.width, rect.height));
    } else {
        kyt::log::warn("[RotationEstimator] Image format is not Format::R8, conversion will occur (performance warning).");
        // Gray conversion works pixel by pixel, so converting the face region
        // alone gives the pixels a whole-image conversion would.
        const kyt::Image face = image.extract(rect.x, rect.y, rect.width, rect.height);
        if (!face.convert(converted, 0, 0, face.getWidth(), face.getHeight(), kyt::Format::R8)) {
            kyt::log::error("[RotationEstimator] Failed to convert image format.");
            return Result::InternalError;
        }
        region = imageToMat(converted, false);
    }
    if (region.empty()) return Result::InvalidInput;

    cv::Mat resized;
    const cv::Mat* face = &region;
    if (region.cols != kFaceSize || region.rows != kFaceSize) {
        cv::resize(region, resized, cv::Size(kFaceSize, kFaceSize), 0, 0, cv::INTER_NEAREST);
        face = &resized;
    }
    // A face taken in place keeps the row stride of the whole image.
    const std::vector<float> features =
        m_hog->computeHOG(face->data, kFaceSize, kFaceSize, ptrdiff_t(face->step[0]), kCellSize);

    const struct {
        float* angle;
        const SVMLinear* regressor;
    } outputs[] = {{yaw, m_yaw.get()}, {roll, m_roll.get()}, {pitch, m_pitch.get()}};
    for (const auto& output : outputs) {
        if (!output.angle) continue;
        if (!output.regressor->isLoaded()) return Result::ModuleNotReady;
        *output.angle = output.regressor->predict(features);
    }
    return Result::Ok;
}

}  // namespace lumk
