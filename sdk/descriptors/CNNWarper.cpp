/*
 * Turns a detected face into an aligned RGB image of fixed size. The input goes through format
 * conversion and the checks of detection and features, then alignFaceForCNN fills an OpenCV matrix
 * whose pixels are copied into a fresh image. Each failed step ends the call with an error result.
 */
#include "descriptors/CNNWarper.h"

#include <cstring>

#include "descriptors/ExtractorChecks.h"
#include "descriptors/FaceAlignment.h"
#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "lumk/IFeatureSet.h"

namespace lumk {

namespace {
constexpr const char* kTag = "CNNWarper";
}  // namespace

CNNWarper* CNNWarper::create() { return createObjectNoThrow<CNNWarper>(); }

Result CNNWarper::warp(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                       kyt::Image& out) {
    return guardResult(kTag, [&]() -> Result {
        if (!image.isValid()) {
            kyt::log::error("[CNNWarper] Input image is empty or invalid.");
            return Result::InvalidInput;
        }
        // Declared out here because rgb may point to it and is read until the alignment is done.
        kyt::Image converted;
        const kyt::Image* rgb = descriptors::imageInFormat(kTag, image, kyt::Format::R8G8B8, "R8G8B8", converted);
        if (!rgb) return Result::InternalError;
        if (!detection.isValid()) {
            kyt::log::error("[CNNWarper] Face detection is invalid.");
            return Result::InvalidInput;
        }
        const Result checked = descriptors::checkFeatureSet(kTag, features);
        if (!checked.isOk()) return checked;

        const cv::Mat source = imageToMat(*rgb, false);
        cv::Mat aligned(alignment::kAlignedSize, alignment::kAlignedSize, CV_8UC3);
        if (!alignment::alignFaceForCNN(source, aligned, detection, features)) {
            kyt::log::error("[CNNWarper] The feature points give no usable alignment.");
            return Result::InvalidInput;
        }

        kyt::Image result(alignment::kAlignedSize, alignment::kAlignedSize, kyt::Format::R8G8B8);
        if (!result.isValid()) {
            kyt::log::error("[CNNWarper] Out of memory.");
            return Result::InternalError;
        }
        // Copied row by row because the two images may pad their rows differently; each row holds
        // 250 * 3 = 750 bytes of pixels.
        for (int row = 0; row < alignment::kAlignedSize; ++row)
            std::memcpy(result.getScanLine(row), aligned.ptr(row), size_t(alignment::kAlignedSize) * 3);
        // Assigned last, so a failed call leaves the caller's image as it was.
        out = std::move(result);
        return Result::Ok;
    });
}

}  // namespace lumk
