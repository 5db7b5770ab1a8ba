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

std::vector<float> HOGDesriptor::computeHOG(const uint8_t* pixels, int width, int height, int cellSize) const {
    return computeHOG(pixels, width, height, width, cellSize);
}

std::vector<float> HOGDesriptor::computeHOG(const uint8_t* pixels, int width, int height, ptrdiff_t stride,
                                            int cellSize) const {
    std::vector<float> features;
    if (!pixels || width <= 0 || height <= 0 || cellSize <= 0) return features;
    const GradientTable& table = gradientTable();
    const int columns = width / cellSize;
    const int rows = height / cellSize;
    // Whole cells only: pixels right of the last and below the lowest whole
    // cell count nowhere. The sums are exact, so visiting the pixels row by
    // row gives what visiting them cell by cell gives.
    std::vector<int64_t> histograms(size_t(columns) * size_t(rows) * kBins, 0);
    for (int y = 0; y < rows * cellSize; ++y) {
        const uint8_t* row = pixels + ptrdiff_t(y) * stride;
        const uint8_t* above = y > 0 ? row - stride : row;
        const uint8_t* below = y + 1 < height ? row + stride : row;
        const bool innerRow = y > 0 && y + 1 < height;
        // Cells run column by column: cell (i, j) starts at (i * rows + j) * 9.
        int64_t* cellRow = histograms.data() + size_t(y / cellSize) * kBins;
        for (int x = 0; x < columns * cellSize; ++x) {
            const int32_t dx = x > 0 && x + 1 < width ? int32_t(row[x + 1]) - int32_t(row[x - 1]) : 0;
            const int32_t dy = innerRow ? int32_t(below[x]) - int32_t(above[x]) : 0;
            const size_t index = GradientTable::indexOf(dx, dy);
            int64_t* histogram = cellRow + size_t(x / cellSize) * size_t(rows) * kBins;
            histogram[table.bin[index] - 1] += std::min(table.magnitude[index], 255);
        }
    }

    features.reserve(histograms.size());
    for (int64_t value : histograms) features.push_back(float(value));
    float sum = 0.f;
    for (float value : features) sum += value;
    if (sum != 0.f)
        for (float& value : features) value /= sum;
    return features;
}

}  // namespace lumk
