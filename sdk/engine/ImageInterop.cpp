/*
 * Converts between kyt::Image and OpenCV's matrix and IplImage headers by matching pixel formats
 * to 8-bit types. matTypeOf decides which formats can go to OpenCV, while matToImage has its own
 * mapping back. Unsupported input gives an empty result or null.
 */
#include "engine/ImageInterop.h"

#include <cstring>

#include <opencv2/core/core_c.h>

namespace lumk {

// Looks only at the bytes per pixel, so channel order is lost: an R8G8B8 image sent through a
// matrix and back has the same bytes but is labelled B8G8R8.
int matTypeOf(kyt::Format format) {
    if (!format.isValid()) return -1;
    switch (format.getBytePerPixel()) {
        case 1: return CV_8UC1;
        case 3: return CV_8UC3;
        case 4: return CV_8UC4;
        default: return -1;
    }
}

cv::Mat imageToMat(const kyt::Image& image, bool clone) {
    const int type = matTypeOf(image.getFormat());
    if (!image.isValid() || type < 0) return cv::Mat();
    // No step is passed, so OpenCV takes the rows as packed: 100 pixels of 4 bytes make a 400-byte
    // row.
    cv::Mat view(image.getHeight(), image.getWidth(), type, const_cast<void*>(image.getData()));
    return clone ? view.clone() : view;
}

kyt::Image matToImage(const cv::Mat& matrix, bool copy) {
    if (!matrix.data) return kyt::Image();
    // Above two dimensions OpenCV sets rows and cols to -1, and their product would say 1 element.
    const size_t elements = matrix.dims <= 2 ? size_t(matrix.rows) * size_t(matrix.cols) : matrix.total();
    if (elements == 0) return kyt::Image();
    kyt::Format format;
    switch (matrix.type()) {
        case CV_8UC1: format = kyt::Format::R8; break;
        case CV_8UC3: format = kyt::Format::B8G8R8; break;
        case CV_8UC4: format = kyt::Format::B8G8R8X8; break;
        default: return kyt::Image();
    }
    // An image has rows and columns only.
    if (matrix.dims > 2) return kyt::Image();
    if (!copy) {
        // A submatrix can have gaps between its rows, which the wrapping constructor is given no
        // stride to describe.
        if (!matrix.isContinuous()) return kyt::Image();
        return kyt::Image(matrix.cols, matrix.rows, format, matrix.data, false);
    }
    kyt::Image image(matrix.cols, matrix.rows, format);
    if (!image.isValid()) return kyt::Image();
    const size_t rowBytes = size_t(matrix.cols) * matrix.elemSize();
    // Copied row by row because source and image may space their rows differently.
    for (int row = 0; row < matrix.rows; ++row)
        std::memcpy(image.getScanLine(row), matrix.ptr(row), rowBytes);
    return image;
}

IplImage* imageToIplImage(const kyt::Image& image) {
    const int type = matTypeOf(image.getFormat());
    if (!image.isValid() || type < 0) return nullptr;
    IplImage* header = cvCreateImageHeader(cvSize(image.getWidth(), image.getHeight()), IPL_DEPTH_8U, CV_MAT_CN(type));
    if (!header) return nullptr;
    cvSetData(header, const_cast<void*>(image.getData()), CV_AUTOSTEP);
    return header;
}

// Frees the header only; the pixels still belong to the image. Null is accepted at both levels.
void releaseIplImageHeader(IplImage** header) {
    if (header && *header) cvReleaseImageHeader(header);
    if (header) *header = nullptr;
}

}  // namespace lumk
