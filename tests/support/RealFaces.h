#pragma once

// The real aligned faces kept as 250 x 250 JPEG files in
// tests/sdk/descriptors/fixtures/real_faces, shared by the tests that run
// the shipped networks on them.

#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "support/SourceDir.h"

namespace ovrin_test {

inline std::filesystem::path realFacesDir() { return sourceDir() / "tests/sdk/descriptors/fixtures/real_faces"; }

// RGB pixels of the named face, or an empty matrix when the file is missing
// or not 250 x 250.
inline cv::Mat loadRealFaceRgb(const std::string& name) {
    const cv::Mat bgr = cv::imread((realFacesDir() / (name + ".jpg")).string(), cv::IMREAD_COLOR);
    cv::Mat rgb;
    if (bgr.rows == 250 && bgr.cols == 250) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace ovrin_test
