#pragma once

// Histogram-of-oriented-gradient cells over a geometric pyramid of an
// image, and the correlation of cell filters with its levels: what the
// deformable part models look at instead of pixels.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "kyt/Image.h"

namespace lumk {

// Floats per cell: 0-17 oriented, 18-26 unoriented, 27-30 texture, 31
// truncation (1 in padding cells; the energy while a level is computed).
constexpr int32_t kHOGCellSize = 32;

// A dense row-major matrix; an empty one has 0 x 0 entries. Sizing beyond
// kMaxEntries throws std::bad_alloc instead of overflowing.
template <class T>
struct DenseMap {
    static constexpr int64_t kMaxEntries = int64_t(1) << 28;

    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<T> data;

    bool empty() const { return rows == 0 || cols == 0; }
    void resize(int64_t newRows, int64_t newCols, T value);
    void clear() {
        rows = cols = 0;
        data.clear();
    }
    T& at(int32_t y, int32_t x) { return data[size_t(y) * size_t(cols) + size_t(x)]; }
    const T& at(int32_t y, int32_t x) const { return data[size_t(y) * size_t(cols) + size_t(x)]; }
    T* row(int32_t y) { return data.data() + size_t(y) * size_t(cols); }
    const T* row(int32_t y) const { return data.data() + size_t(y) * size_t(cols); }
};

template <class T>
void DenseMap<T>::resize(int64_t newRows, int64_t newCols, T value) {
    if (newRows <= 0 || newCols <= 0) {
        clear();
        return;
    }
    if (newRows > INT32_MAX || newCols > INT32_MAX || newRows * newCols > kMaxEntries) throw std::bad_alloc();
    data.assign(size_t(newRows * newCols), value);
    rows = int32_t(newRows);
    cols = int32_t(newCols);
}

using ScoreMap = DenseMap<float>;
using IndexMap = DenseMap<int32_t>;

// Rows x cols cells of 32 contiguous floats, row-major: one row of cells is
// one run of 32 x cols floats. Levels and filters share the layout.
class HOGLevel {
public:
    int32_t rows() const { return m_map.rows; }
    int32_t cols() const { return m_map.cols / kHOGCellSize; }
    bool empty() const { return m_map.empty(); }
    // All features 0; throws std::bad_alloc for sizes that cannot be held.
    void resize(int64_t rows, int64_t cols) { m_map.resize(rows, cols * kHOGCellSize, 0.f); }
    void clear() { m_map.clear(); }

    float* cell(int32_t y, int32_t x) { return m_map.row(y) + size_t(x) * kHOGCellSize; }
    const float* cell(int32_t y, int32_t x) const { return m_map.row(y) + size_t(x) * kHOGCellSize; }
    const float* row(int32_t y) const { return m_map.row(y); }

private:
    DenseMap<float> m_map;
};

using HOGFilter = HOGLevel;

// One entry of the gradient table: the two orientation bins a gradient
// votes for and their weights (magnitude / 255 split linearly).
struct DPMGradientEntry {
    uint8_t b0;
    uint8_t b1;
    float w0;
    float w1;
};

// Fills the process-wide table; done once when the library is loaded.
void buildDPMGradientTable();
// dx, dy in -255..255.
DPMGradientEntry dpmGradientEntry(int32_t dx, int32_t dy);

// Replaces level with the cells of image (Format::R8, the 3-byte and the
// 4-byte colour formats), cellSize pixels square, padded by padx columns
// and pady rows on each side. A refused input logs and empties the level.
void computeHOGLevel(const kyt::Image& image, HOGLevel& level, int32_t padx, int32_t pady, int32_t cellSize);

// The correlation (filter not flipped) of filter with every position of
// level; empty when the filter does not fit. Rows of the response are
// computed in parallel; every value is the same for any thread count.
void convolveLevel(const HOGLevel& level, const HOGFilter& filter, ScoreMap& response);
// The same for count filters of one size in one pass over the level:
// responses[m] gets the correlation with filters[m].
void convolveLevel(const HOGLevel& level, const HOGFilter* const* filters, ScoreMap* const* responses, size_t count);
// The correlation runs eight floats at a time where the processor has AVX
// (the default), four otherwise; both give the same values. Switching the
// wide path off (for tests comparing the two) or back on returns whether it
// is in use now.
bool useAvxCorrelation(bool enabled);

class HOGPyramid {
public:
    // More levels than this are refused: beyond it the image would be far
    // larger than memory allows or interval is nonsensical.
    static constexpr int32_t kMaxLevels = 1024;

    HOGPyramid() = default;
    HOGPyramid(int32_t padx, int32_t pady, int32_t interval, std::vector<HOGLevel> levels);

    // Builds the pyramid of image into pyramid; false (with a log) leaves
    // it untouched. Level 0 is the finest; one cell of level L covers
    // 2^(L / interval + 2) pixels. Without partLevels the levels below
    // interval, which only part filters read, stay empty.
    static bool build(HOGPyramid& pyramid, const kyt::Image& image, int32_t padx, int32_t pady, int32_t interval,
                      bool partLevels = true);

    // Whether every level of the pyramid of a width x height image stays
    // within the size a level may have; build refuses larger images before
    // it computes anything.
    static bool fits(int32_t width, int32_t height, int32_t padx, int32_t pady, bool partLevels);

    int32_t padx() const { return m_padx; }
    int32_t pady() const { return m_pady; }
    int32_t interval() const { return m_interval; }
    const std::vector<HOGLevel>& levels() const { return m_levels; }
    bool empty() const { return m_levels.empty(); }

    // One response per level.
    void convolve(const HOGFilter& filter, std::vector<ScoreMap>& responses) const;

private:
    int32_t m_padx = 0;
    int32_t m_pady = 0;
    int32_t m_interval = 0;
    std::vector<HOGLevel> m_levels;
};

}  // namespace lumk
