#include "descriptors/CNNWarper.h"

#include <cstring>

#include "descriptors/FaceAlignment.h"
#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "lumk/IFeatureSet.h"

namespace lumk {

CNNWarper* CNNWarper::create() { return createObjectNoThrow<CNNWarper>(); }

Result CNNWarper::warp(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                       kyt::Image& out) {
    return guardResult("CNNWarper", [&]() -> Result {
        if (!image.isValid()) {
            kyt::log::error("[CNNWarper] Input image is empty or invalid.");
            return Result::InvalidInput;
        }
        kyt::Image converted;
        const kyt::Image* rgb = &image;
        if (image.getFormat() != kyt::Format::R8G8B8) {
            if (!image.convert(converted, 0, 0, image.getWidth(), image.getHeight(), kyt::Format::R8G8B8) ||
                !converted.isValid()) {
                kyt::log::error("[CNNWarper] Failed to convert the input image to Format::R8G8B8.");
                return Result::InternalError;
            }
            rgb = &converted;
        }
        if (!detection.isValid()) {
            kyt::log::error("[CNNWarper] Face detection is invalid.");
            return Result::InvalidInput;
        }
        if (!features) {
            kyt::log::error("[CNNWarper] Feature set is null.");
            return Result::InvalidInput;
        }
        const uint32_t type = const_cast<IFeatureSet*>(features)->getType();
        if (type != IFeatureSet::kTypeId) {
            kyt::log::error("[CNNWarper] Feature set type is invalid (%d provided, %d expected).", int(type),
                            int(IFeatureSet::kTypeId));
            return Result::InvalidInput;
        }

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
        for (int row = 0; row < alignment::kAlignedSize; ++row)
            std::memcpy(result.getScanLine(row), aligned.ptr(row), size_t(alignment::kAlignedSize) * 3);
        out = std::move(result);
        return Result::Ok;
    });
}

}  // namespace lumk
