#pragma once

// Real photographs from Debian's opencv-doc package and OpenCV's own
// frontal-face cascade, the file the setup ships as "face.xml".

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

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

// The project's shipped data directory (the DPM face model lives there).
inline std::string shippedData() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    return std::string(source ? source : ".") + "/data";
}
inline const char* const kShippedDPMModel = "face_dpm_baseline_frontal.txt";

// A data directory holding the shipped DPM face model.
inline void copyShippedDPMModel(const TempDir& dir) {
    std::filesystem::copy_file(shippedData() + "/" + kShippedDPMModel, dir.file(kShippedDPMModel),
                               std::filesystem::copy_options::overwrite_existing);
}

// A data directory holding the LBP cascade as "klbp_face.xml".
inline void copyLBPCascade(const TempDir& dir) {
    std::filesystem::copy_file(kLBPFaceCascade, dir.file("klbp_face.xml"),
                               std::filesystem::copy_options::overwrite_existing);
}

// The frames of a video from the package at the given rising indices, in
// one pass; fewer when the video ends first.
inline std::vector<cv::Mat> readFrames(const std::string& name, const std::vector<int>& indices) {
    cv::VideoCapture video(kPhotoDirectory + name);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    for (int i = 0; frames.size() < indices.size() && video.read(frame); ++i)
        if (i == indices[frames.size()]) frames.push_back(frame.clone());
    return frames;
}

// A data directory holding the frontal-face cascade as "face.xml".
inline void copyFaceCascade(const TempDir& dir) {
    std::filesystem::copy_file(kFrontalFaceCascade, dir.file("face.xml"),
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ovrin_test
