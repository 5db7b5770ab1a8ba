#pragma once

// Real photographs from Debian's opencv-doc package and OpenCV's own
// frontal-face cascade, the file the setup ships as "face.xml".

#include <filesystem>
#include <string>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "kyt/Image.h"
#include "lumk/Types.h"
#include "sdk/estimators/ModelFiles.h"

namespace ovrin_test {

inline const std::string kPhotoDirectory = "/usr/share/doc/opencv-doc/examples/data/";
inline const std::string kFrontalFaceCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
// OpenCV's improved LBP frontal-face cascade, the file shipped as "klbp_face.xml".
inline const std::string kLBPFaceCascade = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

// A rectangle as a comparable, printable value.
using Box = std::tuple<int, int, int, int>;
inline Box boxOf(const lumk::Rect& r) { return {r.x, r.y, r.width, r.height}; }

inline cv::Mat readPhoto(const std::string& name) { return cv::imread(kPhotoDirectory + name, cv::IMREAD_COLOR); }

// Frame index of a video from the same package, or an empty matrix.
inline cv::Mat readFrame(const std::string& name, int index) {
    cv::VideoCapture video(kPhotoDirectory + name);
    cv::Mat frame;
    for (int i = 0; i <= index && video.isOpened(); ++i)
        if (!video.read(frame)) return cv::Mat();
    return frame.clone();
}

inline cv::Mat toGray(const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

// An image over the matrix's pixels (rows must be continuous).
inline kyt::Image wrap(const cv::Mat& mat) {
    const kyt::Format format = mat.channels() == 1 ? kyt::Format::R8 : kyt::Format::B8G8R8;
    return kyt::Image(mat.cols, mat.rows, format, mat.data, false);
}

// A data directory holding the frontal-face cascade as "face.xml".
inline void copyFaceCascade(const TempDir& dir) {
    std::filesystem::copy_file(kFrontalFaceCascade, dir.file("face.xml"),
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ovrin_test
