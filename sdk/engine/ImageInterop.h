#pragma once

// Views and copies between kyt::Image and OpenCV matrices. Pixel values and
// channel orders are never touched: an R8G8B8 image becomes a 3-channel
// matrix in R, G, B order.

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>

#include "kyt/Image.h"

namespace lumk {

// The OpenCV type of a format (CV_8UC1/3/4), or -1 for formats outside 1..5.
int matTypeOf(kyt::Format format);

// Empty for an invalid image or an unknown format. Without clone the matrix
// borrows the image's pixels and must not outlive it.
cv::Mat imageToMat(const kyt::Image& image, bool clone);

// Empty for a matrix without data or elements, or of a type other than
// CV_8UC1, CV_8UC3, CV_8UC4. Without copy the image wraps the matrix data,
// which then must be continuous and at most two-dimensional.
kyt::Image matToImage(const cv::Mat& matrix, bool copy);

// A header sharing the image's pixels; null for an invalid image or format.
IplImage* imageToIplImage(const kyt::Image& image);
void releaseIplImageHeader(IplImage** header);

}  // namespace lumk
