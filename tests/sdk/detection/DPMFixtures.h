#pragma once

// Small generated DPM model files and test images for the DPM and KLBP
// detector tests.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "detection/HOGPyramid.h"
#include "kyt/Image.h"
#include "lumk/IDetector.h"
#include "sdk/estimators/ModelFiles.h"

namespace ovrin_test {

constexpr const char* kDPMModelFile = "face_dpm_baseline_frontal.txt";

struct FixturePart {
    int rows = 1;
    int cols = 1;
    int features = 32;
    int x = 0, y = 0, z = 0;
    double d[6] = {0, 0, 0, 0, 0, 0};
    // rows x cols x features values, file order; missing ones are written 0.
    std::vector<float> values;
};

struct FixtureModel {
    double bias = 0.0;
    std::vector<FixturePart> parts;
};

inline std::string modelText(const std::vector<FixtureModel>& models) {
    std::ostringstream out;
    out.precision(std::numeric_limits<double>::max_digits10);
    out << models.size() << "\n";
    for (const FixtureModel& m : models) {
        out << m.parts.size() << " " << m.bias << "\n";
        for (const FixturePart& p : m.parts) {
            out << p.rows << " " << p.cols << " " << p.features << "\n" << p.x << " " << p.y << " " << p.z << "\n";
            for (double d : p.d) out << d << " ";
            out << "\n";
            const size_t n = size_t(p.rows) * size_t(p.cols) * size_t(p.features);
            for (size_t i = 0; i < n; ++i) out << (i < p.values.size() ? double(p.values[i]) : 0.0) << (i % 32 == 31 ? "\n" : " ");
            out << "\n";
        }
    }
    return out.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void writeDPMModel(const TempDir& dir, const std::vector<FixtureModel>& models) {
    writeText(dir.file(kDPMModelFile), modelText(models));
}

// One component, one zero root filter of rows x cols cells: every root
// position of every level from interval up scores exactly bias.
inline FixtureModel constantModel(double bias, int rows = 1, int cols = 1) {
    FixtureModel m;
    m.bias = bias;
    FixturePart root;
    root.rows = rows;
    root.cols = cols;
    m.parts.push_back(root);
    return m;
}

inline std::vector<float> randomValues(size_t n, uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> v(n);
    for (float& x : v) x = value(random);
    return v;
}

// A filter of random coefficients in [low, high).
inline FixturePart randomPart(int rows, int cols, uint32_t seed, float low, float high) {
    FixturePart p;
    p.rows = rows;
    p.cols = cols;
    p.values = randomValues(size_t(rows) * cols * 32, seed, low, high);
    return p;
}

// A 3x3 random root and a 2x2 random part anchored at (anchor, anchor) with
// the quadratic costs cost along both axes.
inline FixtureModel twoPartModel(double bias, uint32_t seed, int anchor, double cost) {
    FixtureModel m;
    m.bias = bias;
    m.parts.push_back(randomPart(3, 3, seed, -0.3f, 0.6f));
    FixturePart part = randomPart(2, 2, seed + 1, -0.2f, 0.5f);
    part.x = part.y = anchor;
    part.d[0] = part.d[2] = cost;
    m.parts.push_back(part);
    return m;
}

// Uniform random pixels of the given OpenCV type.
inline cv::Mat noiseImage(int width, int height, int type, uint32_t seed) {
    cv::Mat m(height, width, type);
    std::mt19937 random(seed);
    for (size_t i = 0; i < m.total() * m.elemSize(); ++i) m.data[i] = uint8_t(random() & 0xFF);
    return m;
}

inline kyt::Image wrapAs(const cv::Mat& mat, kyt::Format format) {
    return kyt::Image(mat.cols, mat.rows, format, mat.data, false);
}

// Each detection as (x, y, width, height, score), in the detector's order.
using Found = std::vector<std::tuple<int, int, int, int, float>>;

// What the detector finds over the whole image, at most `capacity` detections;
// the call is expected to succeed.
inline Found findAll(lumk::IDetector& detector, const kyt::Image& image, int32_t capacity) {
    std::vector<lumk::Detection> detections(static_cast<size_t>(capacity));
    int32_t count = capacity;
    EXPECT_EQ(detector.detect(image, lumk::Rect(0, 0, image.getWidth(), image.getHeight()), detections.data(), &count),
              lumk::Result::Ok);
    Found found;
    for (int32_t i = 0; i < count; ++i) {
        const lumk::Detection& d = detections[size_t(i)];
        found.emplace_back(d.rect.x, d.rect.y, d.rect.width, d.rect.height, d.score);
    }
    return found;
}

// A level or filter with random features.
inline lumk::HOGLevel randomLevel(int rows, int cols, uint32_t seed) {
    lumk::HOGLevel level;
    level.resize(rows, cols);
    const std::vector<float> v = randomValues(size_t(rows) * cols * 32, seed, -1.f, 1.f);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int f = 0; f < 32; ++f) level.cell(y, x)[f] = v[(size_t(y) * cols + x) * 32 + f];
    return level;
}

// The reference correlation: the plain quadruple loop.
inline lumk::ScoreMap naiveCorrelation(const lumk::HOGLevel& level, const lumk::HOGLevel& filter) {
    lumk::ScoreMap out;
    if (level.empty() || filter.empty() || level.rows() < filter.rows() || level.cols() < filter.cols()) return out;
    out.resize(level.rows() - filter.rows() + 1, level.cols() - filter.cols() + 1, 0.f);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            double s = 0;
            for (int j = 0; j < filter.rows(); ++j)
                for (int k = 0; k < filter.cols(); ++k)
                    for (int f = 0; f < 32; ++f) s += double(level.cell(y + j, x + k)[f]) * filter.cell(j, k)[f];
            out.at(y, x) = float(s);
        }
    return out;
}

}  // namespace ovrin_test
