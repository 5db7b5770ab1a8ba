#pragma once

// Aligns a face the way a host without a landmark model of its own can:
// nine of the 68 points of face-api's landmark network (converted, or the
// package's own) become the FeaturePoints of a host-made feature set, and the
// SDK's CNN warper makes the 250 x 250 aligned face. Shared by align-faces
// and attribute-eval.

#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "descriptors/CNNWarper.h"
#include "kyt/Image.h"
#include "lumk/IFeatureSet.h"
#include "support/HostFeatureSet.h"

namespace eval {

// The nine FeaturePoints in the iBUG 68-point numbering: eye corners left
// to right, left nostril, nose tip, right nostril, mouth corners.
constexpr int kIbug[9] = {36, 39, 42, 45, 31, 30, 35, 48, 54};

// The region of the image that is aligned: the face box widened by its size
// on every side, inside the image. The alignment scales the whole image it
// is given, so a small face is aligned from its surroundings only.
inline cv::Rect alignmentRegion(const cv::Rect& box, const cv::Size& image) {
    return cv::Rect(box.x - box.width, box.y - box.height, 3 * box.width, 3 * box.height) &
           cv::Rect(0, 0, image.width, image.height);
}

// The nine points of the 68 (image coordinates) as offsets from the
// region's origin; false when one leaves the region's int16 range.
inline bool ninePoints(const std::vector<cv::Point2f>& all, const cv::Rect& region,
                       std::array<lumk::FeaturePoint, 9>& points) {
    if (all.size() != 68) return false;
    for (int k = 0; k < 9; ++k) {
        const cv::Point2f p = all[size_t(kIbug[k])] - cv::Point2f(float(region.x), float(region.y));
        if (!(p.x >= 0 && p.y >= 0 && p.x <= 32767 && p.y <= 32767)) return false;  // NaN too
        points[size_t(k)] = lumk::FeaturePoint{int16_t(std::lrint(p.x)), int16_t(std::lrint(p.y))};
    }
    return true;
}

// The aligned face (RGB) of an RGB region whose detection covers it whole,
// from nine points given as offsets from its origin; empty when the warp
// fails.
inline cv::Mat alignRegion(lumk::CNNWarper& warper, const cv::Mat& region,
                           const std::array<lumk::FeaturePoint, 9>& points) {
    const cv::Mat rgb = region.clone();
    kyt::Image image(rgb.cols, rgb.rows, kyt::Format::R8G8B8, const_cast<uint8_t*>(rgb.data), false);
    lumk::Detection detection;
    detection.rect = lumk::Rect(0, 0, rgb.cols, rgb.rows);
    detection.score = 1.f;
    ovrin_test::HostFeatureSet set(points);
    kyt::Image out;
    if (warper.warp(image, detection, &set, out) != lumk::Result::Ok) return cv::Mat();
    return cv::Mat(250, 250, CV_8UC3, out.getData()).clone();
}

}  // namespace eval
