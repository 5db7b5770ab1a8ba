#pragma once

// Reads the images that the measuring tools are given: a picture file, or
// one frame of a video named VIDEO#FRAME.

#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace eval {

// The BGR image, or an empty one when it cannot be read.
inline cv::Mat readImage(const std::string& source) {
    const size_t at = source.rfind('#');
    if (at == std::string::npos) return cv::imread(source, cv::IMREAD_COLOR);
    cv::VideoCapture video(source.substr(0, at));
    const int frame = std::atoi(source.c_str() + at + 1);
    cv::Mat image;
    for (int i = 0; i <= frame; ++i)
        if (!video.read(image)) return cv::Mat();
    return image;
}

}  // namespace eval
