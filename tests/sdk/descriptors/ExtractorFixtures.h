#pragma once

// Fixtures of the alignment and extractor tests: feature sets of chosen
// points, faces placed by a known similarity, photographs, metric files and
// small part networks.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "descriptors/FaceAlignment.h"
#include "kyt/Image.h"
#include "lumk/IFeatureSet.h"
#include "lumk/TypeIds.h"
#include "lumk/Types.h"
#include "sdk/estimators/NetworkFiles.h"
#include "support/HostFeatureSet.h"

namespace extract_test {

using PointSet = ovrin_test::HostFeatureSet;

// Template frame to image: p = centre + scale * R(angle) * (t - tc), with
// tc the centroid of the chosen template points and the angle in degrees
// (image axes, y down: positive turns clockwise on screen).
struct Placement {
    double scale;
    double angle;
    double cx, cy;
};

struct PlacedFace {
    lumk::Detection detection;
    PointSet features;
    // Image positions of the nine template points, unrounded.
    std::array<cv::Point2d, 9> exact;
    // The affine map of the image onto the template frame.
    cv::Mat toTemplate;
};

inline cv::Point2d centroid(const lumk::alignment::TemplateTable& table, const int* indices, int count) {
    cv::Point2d c(0, 0);
    for (int i = 0; i < count; ++i) c += cv::Point2d(table[indices[i]][0], table[indices[i]][1]);
    return c / count;
}

// The nine points of a table placed in the image and rounded, relative to
// a detection whose corner lies `margin` up and left of the points. For an
// FL set points 4 and 6 come out equal, as the FL tables have them.
inline PlacedFace placeFace(const lumk::alignment::TemplateTable& table, bool fl, const Placement& at,
                            int margin = 40) {
    PlacedFace face;
    const int* indices = fl ? lumk::alignment::kFLIndices : lumk::alignment::kFullIndices;
    const cv::Point2d tc = centroid(table, indices, fl ? 7 : 9);
    const double a = at.angle * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
    double minX = 1e9, minY = 1e9;
    for (int k = 0; k < 9; ++k) {
        const double dx = table[k][0] - tc.x, dy = table[k][1] - tc.y;
        face.exact[size_t(k)] = cv::Point2d(at.cx + at.scale * (c * dx - s * dy), at.cy + at.scale * (s * dx + c * dy));
        minX = std::min(minX, face.exact[size_t(k)].x);
        minY = std::min(minY, face.exact[size_t(k)].y);
    }
    face.detection.rect = lumk::Rect(int(minX) - margin, int(minY) - margin, 200, 200);
    face.detection.score = 1.f;
    face.detection.roll = float(-at.angle);
    for (int k = 0; k < 9; ++k) {
        auto& p = face.features.points()[size_t(k)];
        p.x = int16_t(std::lround(face.exact[size_t(k)].x) - face.detection.rect.x);
        p.y = int16_t(std::lround(face.exact[size_t(k)].y) - face.detection.rect.y);
    }
    // Three exact pairs fix the similarity.
    const cv::Point2f from[3] = {cv::Point2f(face.exact[0]), cv::Point2f(face.exact[3]), cv::Point2f(face.exact[8])};
    const cv::Point2f to[3] = {cv::Point2f(table[0][0], table[0][1]), cv::Point2f(table[3][0], table[3][1]),
                               cv::Point2f(table[8][0], table[8][1])};
    face.toTemplate = cv::getAffineTransform(from, to);
    return face;
}

inline std::string photoPath(const char* name) {
    return std::string("/usr/share/doc/opencv-doc/examples/data/") + name;
}

// A real photograph (BGR), blurred so that interpolation differences stay
// small; thrown at when it is missing.
inline cv::Mat smoothPhoto(const char* name = "baboon.jpg", double sigma = 2.0) {
    cv::Mat photo = cv::imread(photoPath(name), cv::IMREAD_COLOR);
    if (photo.empty()) throw std::runtime_error("missing photograph " + photoPath(name));
    if (sigma > 0) cv::GaussianBlur(photo, photo, cv::Size(0, 0), sigma);
    return photo;
}

// A copy of a BGR matrix as an image of the given 3- or 4-channel format.
inline kyt::Image imageOf(const cv::Mat& bgr, kyt::Format format = kyt::Format::B8G8R8) {
    cv::Mat converted;
    switch (format) {
        case kyt::Format::R8G8B8:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2RGB);
            break;
        case kyt::Format::B8G8R8X8:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2BGRA);
            break;
        case kyt::Format::R8G8B8X8:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2RGBA);
            break;
        case kyt::Format::R8:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2GRAY);
            break;
        default:
            converted = bgr.clone();
            break;
    }
    return kyt::Image(converted.cols, converted.rows, format, converted.data, true);
}

inline cv::Mat matOf(const kyt::Image& image) {
    const int channels = image.getFormat().getBytePerPixel();
    return cv::Mat(image.getHeight(), image.getWidth(), CV_8UC(channels), const_cast<void*>(image.getData())).clone();
}

// A metric file: the three header floats, then the values as they come.
inline void writeMetric(const std::string& path, float id, float rows, float cols, const std::vector<float>& values) {
    std::vector<uint8_t> bytes;
    bytes.reserve((values.size() + 3) * 4);
    for (float header : {id, rows, cols}) ovrin_test::appendFloat(bytes, header);
    for (float value : values) ovrin_test::appendFloat(bytes, value);
    ovrin_test::writeBytes(path, bytes);
}

// A part network: the estimators' network files, 3 input channels.
using PartNetwork = ovrin_test::NetworkFile;

inline PartNetwork partNetwork(int rows, int cols) { return PartNetwork(3, rows, cols); }

// Whatever the crop, the network answers `values`.
inline PartNetwork constantNetwork(const std::vector<float>& values) {
    PartNetwork net(3, 0, 0);
    net.layer({{"type", "globalavgpool"}}).layer({{"type", "flatten"}});
    net.dense(std::vector<float>(values.size() * 3, 0.f), values);
    return net;
}

inline std::string partFolder(const std::string& dataDirectory, int index) {
    return dataDirectory + "/model_facepart" + std::to_string(index) + "_resnet18_tesselv3";
}

}  // namespace extract_test
