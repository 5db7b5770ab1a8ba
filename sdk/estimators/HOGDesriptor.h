#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumk {

// Orientation bin (1 to 9) and magnitude of every gradient pair dx, dy in
// [-255, 255], built once when the library loads.
struct GradientTable {
    static constexpr int kSide = 512;
    uint8_t bin[kSide * kSide];
    int32_t magnitude[kSide * kSide];

    static size_t indexOf(int dx, int dy) { return size_t(dx + 255) * kSide + size_t(dy + 255); }
};

void buildGradientTable(GradientTable& table);
const GradientTable& gradientTable();

// Nine-bin histograms of oriented gradients over square cells. Every call
// works on its own: the gradients go straight into the cell histograms, and
// the object holds no state, so any number of threads may share one.
class HOGDesriptor {
public:
    static constexpr int kBins = 9;

    virtual ~HOGDesriptor() = default;

    // 9 values per whole cell, cells column by column, normalised to sum 1
    // (unless all are 0). Rows of the gray pixels are contiguous.
    std::vector<float> computeHOG(const uint8_t* pixels, int width, int height, int cellSize) const;
    // The same over rows that lie stride bytes apart.
    std::vector<float> computeHOG(const uint8_t* pixels, int width, int height, ptrdiff_t stride,
                                  int cellSize) const;
};

}  // namespace lumk
