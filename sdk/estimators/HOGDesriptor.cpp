/*
 * Computes a histogram of oriented gradients for a gray image. Horizontal and vertical differences
 * are taken for every pixel, turned into a bin and a magnitude through a shared lookup table,
 * summed per square cell and scaled to a total of 1. The work buffers are members reused between
 * calls, so one object must not run two computations at the same time.
 */
#include "estimators/HOGDesriptor.h"

#include <algorithm>
#include <cmath>

namespace lumk {
namespace {

// Tangents of -70, -50, -30, -10, 10, 30, 50 and 70 degrees to three
// decimals: nine sectors of 20 degrees of the unsigned orientation.
constexpr double kBinThresholds[8] = {-2.748, -1.192, -0.577, -0.176, 0.176, 0.577, 1.192, 2.748};

// Built at load time; every later use only reads it.
[[maybe_unused]] const GradientTable& g_loadTimeTable = gradientTable();

}  // namespace

void buildGradientTable(GradientTable& table) {
    for (int dx = -255; dx <= 255; ++dx) {
        for (int dy = -255; dy <= 255; ++dy) {
            uint8_t bin;
            if (dx == 0) {
                // A vertical gradient has no quotient, so the sign of dy picks the first or last
                // bin. A flat pixel lands in bin 1 but has magnitude 0 and adds nothing.
                bin = dy <= 0 ? 1 : 9;
            } else {
                // The quotient is a float; comparing it widened to double
                // decides the pairs whose exact quotient is a threshold.
                const float t = float(dy) / float(dx);
                // The bin is 1 plus the number of thresholds reached: dx 100 and dy 50 give 0.5,
                // which reaches five of them, so bin 6. The opposite gradient has the same
                // quotient and the same bin.
                bin = 1;
                for (double threshold : kBinThresholds)
                    if (double(t) >= threshold) ++bin;
            }
            const size_t index = GradientTable::indexOf(dx, dy);
            table.bin[index] = bin;
            table.magnitude[index] = int32_t(std::sqrt(float(dy * dy + dx * dx)));
        }
    }
}

const GradientTable& gradientTable() {
    // Initialisation of a local static runs once even with several threads, and also works when
    // another global's constructor calls this first.
    static GradientTable* const table = [] {
        static GradientTable storage;
        buildGradientTable(storage);
        return &storage;
    }();
    return *table;
}

void HOGDesriptor::reserve(int pixelCount) {
    // Old contents may stay, because computeHOG overwrites every entry before reading it.
    if (pixelCount == m_pixelCount) return;
    m_dx.assign(size_t(pixelCount), 0);
    m_dy.assign(size_t(pixelCount), 0);
    m_magnitude.assign(size_t(pixelCount), 0);
    m_bin.assign(size_t(pixelCount), 0);
    m_pixelCount = pixelCount;
}

std::vector<float> HOGDesriptor::computeHOG(const uint8_t* pixels, int width, int height, int cellSize) {
    return computeHOG(pixels, width, height, width, cellSize);
}

std::vector<float> HOGDesriptor::computeHOG(const uint8_t* pixels, int width, int height, ptrdiff_t stride,
                                            int cellSize) {
    std::vector<float> features;
    if (!pixels || width <= 0 || height <= 0 || cellSize <= 0) return features;
    reserve(width * height);
    const GradientTable& table = gradientTable();

    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + y * stride;
        // Border rows point at themselves so that no address outside the image is formed; their dy
        // is set to 0 anyway.
        const uint8_t* above = y > 0 ? row - stride : row;
        const uint8_t* below = y + 1 < height ? row + stride : row;
        const bool innerRow = y > 0 && y + 1 < height;
        int32_t* dxRow = &m_dx[size_t(y) * width];
        int32_t* dyRow = &m_dy[size_t(y) * width];
        for (int x = 0; x < width; ++x) {
            dxRow[x] = x > 0 && x + 1 < width ? int32_t(row[x + 1]) - int32_t(row[x - 1]) : 0;
            dyRow[x] = innerRow ? int32_t(below[x]) - int32_t(above[x]) : 0;
        }
    }
    for (int i = 0; i < m_pixelCount; ++i) {
        const size_t index = GradientTable::indexOf(m_dx[size_t(i)], m_dy[size_t(i)]);
        m_bin[size_t(i)] = table.bin[index];
        // Magnitudes reach 360 for dx and dy of 255, so they are capped to fit a byte.
        m_magnitude[size_t(i)] = uint8_t(std::min(table.magnitude[index], 255));
    }

    // Only whole cells count: a width of 50 with cells of 16 gives 3 columns, and pixel columns 48
    // and 49 enter no histogram.
    const int columns = width / cellSize;
    const int rows = height / cellSize;
    features.reserve(size_t(columns) * rows * kBins);
    // Cells are emitted column by column, top to bottom within each, which fixes the order of the
    // feature vector.
    for (int cx = 0; cx + cellSize <= width; cx += cellSize) {
        for (int cy = 0; cy + cellSize <= height; cy += cellSize) {
            int32_t histogram[kBins] = {};
            for (int y = cy; y < cy + cellSize; ++y) {
                const size_t offset = size_t(y) * width;
                for (int x = cx; x < cx + cellSize; ++x)
                    histogram[m_bin[offset + x] - 1] += m_magnitude[offset + x];
            }
            for (int32_t value : histogram) features.push_back(float(value));
        }
    }

    float sum = 0.f;
    for (float value : features) sum += value;
    // An image without gradients keeps its zeros instead of being divided by 0.
    if (sum != 0.f)
        for (float& value : features) value /= sum;
    return features;
}

}  // namespace lumk
