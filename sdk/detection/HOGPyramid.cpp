#include "detection/HOGPyramid.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "detection/ImageHelpers.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr int32_t kTableSide = 512;
constexpr size_t kTableEntries = size_t(kTableSide) * kTableSide;

// Bins and weights of every (dx, dy) in -255..255, indexed by
// (dy + 255) x 512 + (dx + 255); read-only once the library is loaded.
uint8_t g_bins[kTableEntries][2];
float g_weights[kTableEntries][2];

const bool g_tableBuilt = (buildDPMGradientTable(), true);

inline size_t tableIndex(int32_t dx, int32_t dy) { return size_t(dy + 255) * kTableSide + size_t(dx + 255); }

inline float clip(float v) { return std::min(v, 0.2f); }

// Bilinear position of a pixel centre in cell coordinates, padding included.
struct CellPosition {
    int32_t cell;
    float fraction;
};

inline CellPosition cellPosition(int32_t pixel, float inverseCell, int32_t padding) {
    const float u = (float(pixel) + 0.5f) * inverseCell + float(padding) - 0.5f;
    const int32_t cell = int32_t(u);
    return {cell, u - float(cell)};
}

// Energies of the four 2 x 2 blocks around an interior cell, turned into
// the normalisation factors (upper-left, upper-right, lower-left,
// lower-right).
void blockNorms(const HOGLevel& level, int32_t y, int32_t x, float n[4]) {
    constexpr float eps = 1.1920929e-7f;
    const auto e = [&](int32_t yy, int32_t xx) { return level.cell(yy, xx)[31]; };
    n[0] = 1.f / std::sqrt(e(y - 1, x - 1) + e(y - 1, x) + e(y, x - 1) + e(y, x) + eps);
    n[1] = 1.f / std::sqrt(e(y - 1, x) + e(y - 1, x + 1) + e(y, x) + e(y, x + 1) + eps);
    n[2] = 1.f / std::sqrt(e(y, x - 1) + e(y, x) + e(y + 1, x - 1) + e(y + 1, x) + eps);
    n[3] = 1.f / std::sqrt(e(y, x) + e(y, x + 1) + e(y + 1, x) + e(y + 1, x + 1) + eps);
}

void normalise(float* cell, const float n[4]) {
    float h[18];
    std::copy(cell, cell + 18, h);
    for (int k = 0; k < 9; ++k) {
        const float g = h[k] + h[k + 9];
        cell[18 + k] = 0.5f * (clip(g * n[0]) + clip(g * n[1]) + clip(g * n[2]) + clip(g * n[3]));
    }
    for (int k = 0; k < 18; ++k)
        cell[k] = 0.5f * (clip(h[k] * n[0]) + clip(h[k] * n[1]) + clip(h[k] * n[2]) + clip(h[k] * n[3]));
    for (int b = 0; b < 4; ++b) {
        float sum = 0.f;
        for (int k = 0; k < 18; ++k) sum += clip(h[k] * n[b]);
        cell[27 + b] = 0.2357f * sum;
    }
}

}  // namespace

void buildDPMGradientTable() {
    for (int32_t dy = -255; dy <= 255; ++dy) {
        for (int32_t dx = -255; dx <= 255; ++dx) {
            const double m = std::sqrt(double(dx * dx + dy * dy));
            double t = std::atan2(double(dy), double(dx)) * 2.864788975654116 + 18.0;
            if (t >= 18.0) t -= 18.0;
            const int32_t b0 = int32_t(t);
            const double f = t - b0;
            const size_t i = tableIndex(dx, dy);
            g_bins[i][0] = uint8_t(b0);
            g_bins[i][1] = uint8_t(b0 == 17 ? 0 : b0 + 1);
            g_weights[i][0] = float((1.0 - f) * m / 255.0);
            g_weights[i][1] = float(f * m / 255.0);
        }
    }
}

DPMGradientEntry dpmGradientEntry(int32_t dx, int32_t dy) {
    (void)g_tableBuilt;
    const size_t i = tableIndex(std::clamp(dx, -255, 255), std::clamp(dy, -255, 255));
    return {g_bins[i][0], g_bins[i][1], g_weights[i][0], g_weights[i][1]};
}

void computeHOGLevel(const kyt::Image& image, HOGLevel& level, int32_t padx, int32_t pady, int32_t cellSize) {
    const int32_t width = image.getWidth();
    const int32_t height = image.getHeight();
    const int32_t bpp = image.getFormat().getBytePerPixel();
    if (!image.isValid() || cellSize < 1 || width < cellSize || height < cellSize || padx < 1 || pady < 1 ||
        bpp == 0) {
        level.clear();
        kyt::log::error("Attempting to compute an empty pyramid level.");
        return;
    }
    const int32_t channels = bpp == 1 ? 1 : 3;
    const int64_t rows = (int64_t(height) + cellSize / 2) / cellSize + 2 * int64_t(pady);
    const int64_t cols = (int64_t(width) + cellSize / 2) / cellSize + 2 * int64_t(padx);
    HOGLevel out;
    out.resize(rows, cols);

    const float inverseCell = 1.f / float(cellSize);
    std::vector<CellPosition> columns(static_cast<size_t>(width));
    for (int32_t j = 0; j < width; ++j) columns[size_t(j)] = cellPosition(j, inverseCell, padx);

    for (int32_t i = 0; i < height; ++i) {
        const auto* up = static_cast<const uint8_t*>(image.getScanLine(std::max(i - 1, 0)));
        const auto* row = static_cast<const uint8_t*>(image.getScanLine(i));
        const auto* down = static_cast<const uint8_t*>(image.getScanLine(std::min(i + 1, height - 1)));
        const CellPosition v = cellPosition(i, inverseCell, pady);
        if (v.cell + 1 >= out.rows()) continue;  // cannot happen for padding >= 1
        for (int32_t j = 0; j < width; ++j) {
            const int32_t left = std::max(j - 1, 0) * bpp;
            const int32_t right = std::min(j + 1, width - 1) * bpp;
            const int32_t centre = j * bpp;
            int32_t dx = 0, dy = 0, best = 0;
            for (int32_t c = 0; c < channels; ++c) {
                const int32_t gx = int32_t(row[right + c]) - int32_t(row[left + c]);
                const int32_t gy = int32_t(down[centre + c]) - int32_t(up[centre + c]);
                const int32_t m2 = gx * gx + gy * gy;
                if (m2 > best) {
                    best = m2;
                    dx = gx;
                    dy = gy;
                }
            }
            if (best == 0) continue;  // a flat pixel votes nothing
            const CellPosition& h = columns[size_t(j)];
            if (h.cell + 1 >= out.cols()) continue;  // cannot happen for padding >= 1
            const size_t e = tableIndex(dx, dy);
            const uint8_t b0 = g_bins[e][0], b1 = g_bins[e][1];
            const float w0 = g_weights[e][0], w1 = g_weights[e][1];
            const float fy = v.fraction, fx = h.fraction;
            const float share[4] = {(1.f - fy) * (1.f - fx), (1.f - fy) * fx, fy * (1.f - fx), fy * fx};
            float* cells[4] = {out.cell(v.cell, h.cell), out.cell(v.cell, h.cell + 1), out.cell(v.cell + 1, h.cell),
                               out.cell(v.cell + 1, h.cell + 1)};
            for (int k = 0; k < 4; ++k) {
                cells[k][b0] += w0 * share[k];
                cells[k][b1] += w1 * share[k];
            }
        }
    }

    // Energies, padding cells included: the interior's normalisation reads
    // them from its neighbours.
    for (int32_t y = 0; y < out.rows(); ++y) {
        for (int32_t x = 0; x < out.cols(); ++x) {
            float* cell = out.cell(y, x);
            float energy = 0.f;
            for (int k = 0; k < 9; ++k) {
                const float g = cell[k] + cell[k + 9];
                energy += g * g;
            }
            cell[31] = energy;
        }
    }
    for (int32_t y = pady; y < out.rows() - pady; ++y) {
        for (int32_t x = padx; x < out.cols() - padx; ++x) {
            float n[4];
            blockNorms(out, y, x, n);
            normalise(out.cell(y, x), n);
        }
    }
    for (int32_t y = 0; y < out.rows(); ++y) {
        const bool paddingRow = y < pady || y >= out.rows() - pady;
        for (int32_t x = 0; x < out.cols(); ++x) {
            float* cell = out.cell(y, x);
            if (paddingRow || x < padx || x >= out.cols() - padx) {
                std::fill(cell, cell + 31, 0.f);
                cell[31] = 1.f;
            } else {
                cell[31] = 0.f;
            }
        }
    }
    level = std::move(out);
}

void convolveLevel(const HOGLevel& level, const HOGFilter& filter, ScoreMap& response) {
    if (level.empty() || filter.empty() || level.rows() < filter.rows() || level.cols() < filter.cols()) {
        response.clear();
        return;
    }
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Window = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
    const int32_t rows = level.rows() - filter.rows() + 1;
    const int32_t cols = level.cols() - filter.cols() + 1;
    const Eigen::Index length = Eigen::Index(filter.cols()) * kHOGCellSize;
    response.resize(rows, cols, 0.f);
    for (int32_t y = 0; y < rows; ++y) {
        Eigen::Map<Eigen::VectorXf> out(response.row(y), cols);
        for (int32_t j = 0; j < filter.rows(); ++j) {
            // Every response column x sees the run of filter-width cells
            // starting at cell x of level row y + j.
            const Window windows(level.row(y + j), cols, length, Eigen::OuterStride<>(kHOGCellSize));
            const Eigen::Map<const Eigen::VectorXf> weights(filter.row(j), length);
            out.noalias() += windows * weights;
        }
    }
}

HOGPyramid::HOGPyramid(int32_t padx, int32_t pady, int32_t interval, std::vector<HOGLevel> levels)
    : m_padx(padx), m_pady(pady), m_interval(interval), m_levels(std::move(levels)) {}

bool HOGPyramid::build(HOGPyramid& pyramid, const kyt::Image& image, int32_t padx, int32_t pady, int32_t interval) {
    if (!image.isValid()) {
        kyt::log::error("Image is invalid.");
        return false;
    }
    if (padx < 1 || pady < 1 || interval < 1) {
        kyt::log::error("Attempting to create an empty pyramid.");
        return false;
    }
    const double shorter = double(std::min(image.getWidth(), image.getHeight()));
    const double maxScale = std::ceil(double(interval) * (std::log(shorter / 40.0) / std::log(2.0)));
    if (maxScale < double(interval)) {
        kyt::log::error("The image is too small to create a pyramid.");
        return false;
    }
    if (maxScale >= double(kMaxLevels)) {
        kyt::log::error("The pyramid would need more than %d levels.", kMaxLevels);
        return false;
    }
    const int32_t top = int32_t(maxScale);
    std::vector<HOGLevel> levels(size_t(top) + 1);
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, interval, 1),
        [&](const tbb::blocked_range<int32_t>& range) {
            for (int32_t i = range.begin(); i != range.end(); ++i) {
                // Level i and the levels whole octaves above it share one
                // chain of halvings; each task owns its own chain.
                kyt::Image scaled = i == 0 ? viewImage(image) : rescaleImage(image, std::pow(2.0, -double(i) / interval));
                computeHOGLevel(scaled, levels[size_t(i)], padx, pady, 4);
                if (i + interval <= top) computeHOGLevel(scaled, levels[size_t(i + interval)], padx, pady, 8);
                for (int32_t level = i + 2 * interval; level <= top; level += interval) {
                    scaled = rescaleImage(scaled, 0.5);
                    computeHOGLevel(scaled, levels[size_t(level)], padx, pady, 8);
                }
            }
        },
        tbb::auto_partitioner());
    pyramid = HOGPyramid(padx, pady, interval, std::move(levels));
    return true;
}

void HOGPyramid::convolve(const HOGFilter& filter, std::vector<ScoreMap>& responses) const {
    responses.resize(m_levels.size());
    for (size_t l = 0; l < m_levels.size(); ++l) convolveLevel(m_levels[l], filter, responses[l]);
}

}  // namespace lumk
