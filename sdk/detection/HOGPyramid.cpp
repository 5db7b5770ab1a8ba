#include "detection/HOGPyramid.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// Oriented histogram bins voted into before the normalisation.
constexpr int32_t kRawBins = 18;
constexpr uint32_t kFlatIndex = uint32_t(255 * kTableSide + 255);

#if defined(__x86_64__)
#define OVRIN_AVX2_GRADIENT 1

// pshufb masks that gather channel c of 16 pixels of Bytes bytes each from
// the 16-byte piece s of their run: [s][c][k], 0x80 where piece s does not
// hold pixel k's byte.
template <int Bytes>
struct ChannelMasks {
    alignas(16) uint8_t mask[Bytes][3][16];
    ChannelMasks() {
        for (int s = 0; s < Bytes; ++s)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 16; ++k) {
                    const int p = Bytes * k + c - 16 * s;
                    mask[s][c][k] = p >= 0 && p < 16 ? uint8_t(p) : uint8_t(0x80);
                }
    }
};

// Channel c of 16 pixels starting at p.
template <int Bytes>
__attribute__((target("avx2"))) inline __m128i channelOf(const uint8_t* p, const ChannelMasks<Bytes>& masks, int c) {
    __m128i v = _mm_setzero_si128();
    for (int s = 0; s < Bytes; ++s) {
        const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * s));
        v = _mm_or_si128(v, _mm_shuffle_epi8(piece, _mm_load_si128(reinterpret_cast<const __m128i*>(masks.mask[s][c]))));
    }
    return v;
}

// The interior columns [1, end) of colourGradientRow, 16 pixels at a time
// where all their bytes lie inside the row; returns the first column left.
// Integer arithmetic throughout, so every index is the scalar one.
template <int Bytes>
__attribute__((target("avx2"))) int32_t colourGradientInteriorAvx2(const uint8_t* up, const uint8_t* row,
                                                                   const uint8_t* down, int32_t width,
                                                                   uint32_t* index) {
    static const ChannelMasks<Bytes> masks;
    const __m256i bias = _mm256_set1_epi32(int32_t(kFlatIndex));
    int32_t j = 1;
    for (; j + 16 < width; j += 16) {
        __m256i best[2], dx[2], dy[2];
        for (int h = 0; h < 2; ++h) best[h] = dx[h] = dy[h] = _mm256_setzero_si256();
        for (int c = 0; c < 3; ++c) {
            const __m128i l = channelOf<Bytes>(row + (j - 1) * Bytes, masks, c);
            const __m128i r = channelOf<Bytes>(row + (j + 1) * Bytes, masks, c);
            const __m128i u = channelOf<Bytes>(up + j * Bytes, masks, c);
            const __m128i d = channelOf<Bytes>(down + j * Bytes, masks, c);
            for (int h = 0; h < 2; ++h) {
                const __m256i gx = _mm256_sub_epi32(_mm256_cvtepu8_epi32(h ? _mm_srli_si128(r, 8) : r),
                                                    _mm256_cvtepu8_epi32(h ? _mm_srli_si128(l, 8) : l));
                const __m256i gy = _mm256_sub_epi32(_mm256_cvtepu8_epi32(h ? _mm_srli_si128(d, 8) : d),
                                                    _mm256_cvtepu8_epi32(h ? _mm_srli_si128(u, 8) : u));
                const __m256i m2 = _mm256_add_epi32(_mm256_mullo_epi32(gx, gx), _mm256_mullo_epi32(gy, gy));
                const __m256i larger = _mm256_cmpgt_epi32(m2, best[h]);
                best[h] = _mm256_blendv_epi8(best[h], m2, larger);
                dx[h] = _mm256_blendv_epi8(dx[h], gx, larger);
                dy[h] = _mm256_blendv_epi8(dy[h], gy, larger);
            }
        }
        for (int h = 0; h < 2; ++h) {
            const __m256i e = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(dy[h], 9), dx[h]), bias);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + j + 8 * h), e);
        }
    }
    return j;
}

bool avx2Available() {
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    return __builtin_cpu_supports("avx2");
}

const bool g_avx2Gradient = avx2Available();
#endif

// The colour case of gradientRow with the pixel size fixed, so that the
// interior columns run without clamping.
template <int Bytes>
void colourGradientRow(const uint8_t* up, const uint8_t* row, const uint8_t* down, int32_t width, uint32_t* index) {
    const auto pixel = [&](int32_t j, int32_t left, int32_t right) {
        int32_t dx = 0, dy = 0, best = 0;
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t gx = int32_t(row[right * Bytes + c]) - int32_t(row[left * Bytes + c]);
            const int32_t gy = int32_t(down[j * Bytes + c]) - int32_t(up[j * Bytes + c]);
            const int32_t m2 = gx * gx + gy * gy;
            const bool larger = m2 > best;
            best = larger ? m2 : best;
            dx = larger ? gx : dx;
            dy = larger ? gy : dy;
        }
        return uint32_t((dy + 255) * kTableSide + (dx + 255));
    };
    index[0] = pixel(0, 0, std::min(1, width - 1));
    int32_t j = 1;
#ifdef OVRIN_AVX2_GRADIENT
    if (g_avx2Gradient) j = colourGradientInteriorAvx2<Bytes>(up, row, down, width, index);
#endif
    for (; j < width - 1; ++j) index[j] = pixel(j, j - 1, j + 1);
    if (width > 1) index[width - 1] = pixel(width - 1, width - 2, width - 1);
}


// Gradient table index of every pixel of row i: the channel with the largest
// squared magnitude decides (an earlier one on ties); the first and last
// rows and columns use one-sided differences.
void gradientRow(const kyt::Image& image, int32_t i, int32_t bpp, uint32_t* index) {
    const int32_t width = image.getWidth();
    const int32_t height = image.getHeight();
    const auto* up = static_cast<const uint8_t*>(image.getScanLine(std::max(i - 1, 0)));
    const auto* row = static_cast<const uint8_t*>(image.getScanLine(i));
    const auto* down = static_cast<const uint8_t*>(image.getScanLine(std::min(i + 1, height - 1)));
    const auto entry = [](int32_t dx, int32_t dy) { return uint32_t((dy + 255) * kTableSide + (dx + 255)); };
    if (bpp == 1) {
        index[0] = entry(int32_t(row[std::min(1, width - 1)]) - int32_t(row[0]), int32_t(down[0]) - int32_t(up[0]));
        for (int32_t j = 1; j < width - 1; ++j)
            index[j] = entry(int32_t(row[j + 1]) - int32_t(row[j - 1]), int32_t(down[j]) - int32_t(up[j]));
        if (width > 1) {
            const int32_t j = width - 1;
            index[j] = entry(int32_t(row[j]) - int32_t(row[j - 1]), int32_t(down[j]) - int32_t(up[j]));
        }
        return;
    }
    if (bpp == 3) return colourGradientRow<3>(up, row, down, width, index);
    if (bpp == 4) return colourGradientRow<4>(up, row, down, width, index);
    for (int32_t j = 0; j < width; ++j) {
        const int32_t left = std::max(j - 1, 0) * bpp;
        const int32_t right = std::min(j + 1, width - 1) * bpp;
        const int32_t centre = j * bpp;
        int32_t dx = 0, dy = 0, best = 0;
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t gx = int32_t(row[right + c]) - int32_t(row[left + c]);
            const int32_t gy = int32_t(down[centre + c]) - int32_t(up[centre + c]);
            const int32_t m2 = gx * gx + gy * gy;
            if (m2 > best) {
                best = m2;
                dx = gx;
                dy = gy;
            }
        }
        index[j] = entry(dx, dy);
    }
}

// Scratch of one level computation: the raw votes (18 bins a cell) and the
// energies of all cells, padding included.
struct RawLevel {
    int32_t rows = 0;
    int32_t cols = 0;
    std::vector<float> bins;
    std::vector<float> energy;
    float* cell(int32_t y, int32_t x) { return bins.data() + (size_t(y) * size_t(cols) + size_t(x)) * kRawBins; }
    const float* cell(int32_t y, int32_t x) const {
        return bins.data() + (size_t(y) * size_t(cols) + size_t(x)) * kRawBins;
    }
    float e(int32_t y, int32_t x) const { return energy[size_t(y) * size_t(cols) + size_t(x)]; }
};

// Normalised features of the interior cell (y, x) of raw into out.
void normaliseCell(const RawLevel& raw, int32_t y, int32_t x, float* out) {
    constexpr float eps = 1.1920929e-7f;
    const auto e = [&](int32_t yy, int32_t xx) { return raw.e(yy, xx); };
    const float n[4] = {1.f / std::sqrt(e(y - 1, x - 1) + e(y - 1, x) + e(y, x - 1) + e(y, x) + eps),
                        1.f / std::sqrt(e(y - 1, x) + e(y - 1, x + 1) + e(y, x) + e(y, x + 1) + eps),
                        1.f / std::sqrt(e(y, x - 1) + e(y, x) + e(y + 1, x - 1) + e(y + 1, x) + eps),
                        1.f / std::sqrt(e(y, x) + e(y, x + 1) + e(y + 1, x) + e(y + 1, x + 1) + eps)};
    const float* h = raw.cell(y, x);
    for (int k = 0; k < 9; ++k) {
        const float g = h[k] + h[k + 9];
        out[18 + k] = 0.5f * (clip(g * n[0]) + clip(g * n[1]) + clip(g * n[2]) + clip(g * n[3]));
    }
    for (int k = 0; k < 18; ++k)
        out[k] = 0.5f * (clip(h[k] * n[0]) + clip(h[k] * n[1]) + clip(h[k] * n[2]) + clip(h[k] * n[3]));
    for (int b = 0; b < 4; ++b) {
        float sum = 0.f;
        for (int k = 0; k < 18; ++k) sum += clip(h[k] * n[b]);
        out[27 + b] = 0.2357f * sum;
    }
    out[31] = 0.f;
}

// One row of pixels to vote with: table indices and the columns' cells.
struct PixelRow {
    const uint32_t* index;
    const CellPosition* columns;
    const float* columnShare;  // 1 - fraction
    int32_t width;
    int32_t cols;  // of the level
};

// The bilinear votes of one pixel row into the cell rows above (Upper) and
// below (Lower) its pixels' centres, in the order of the pixels.
template <bool Upper, bool Lower>
void castVotes(const PixelRow& pixels, float fy, float* __restrict upperRow, float* __restrict lowerRow) {
    const float oneMinusFy = 1.f - fy;
    const uint32_t* __restrict index = pixels.index;
    const CellPosition* __restrict columns = pixels.columns;
    const float* __restrict columnShare = pixels.columnShare;
    for (int32_t j = 0; j < pixels.width; ++j) {
        const uint32_t e = index[j];
        if (e == kFlatIndex) continue;  // a flat pixel votes nothing
        const CellPosition h = columns[j];
        if (h.cell + 1 >= pixels.cols) continue;  // cannot happen for padding >= 1
        const uint8_t b0 = g_bins[e][0], b1 = g_bins[e][1];
        const float w0 = g_weights[e][0], w1 = g_weights[e][1];
        const float fx = h.fraction, oneMinusFx = columnShare[j];
        const size_t offset = size_t(h.cell) * kRawBins;
        // The two cells of one cell row, at the row's share fyRow.
        const auto vote = [&](float* row, float fyRow) {
            float* c0 = row + offset;
            float* c1 = c0 + kRawBins;
            const float s0 = fyRow * oneMinusFx, s1 = fyRow * fx;
            c0[b0] += w0 * s0;
            c0[b1] += w1 * s0;
            c1[b0] += w0 * s1;
            c1[b1] += w1 * s1;
        };
        if (Upper) vote(upperRow, oneMinusFy);
        if (Lower) vote(lowerRow, fy);
    }
}

// Cell rows per task of the vote pass, and rows of pixels per task of the
// gradient pass: enough work to outweigh the hand-over.
constexpr int32_t kVoteBandRows = 8;
constexpr int32_t kGradientGrain = 16;

}  // namespace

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
    const int64_t rows = (int64_t(height) + cellSize / 2) / cellSize + 2 * int64_t(pady);
    const int64_t cols = (int64_t(width) + cellSize / 2) / cellSize + 2 * int64_t(padx);
    HOGLevel out;
    out.resize(rows, cols);

    RawLevel raw;
    raw.rows = out.rows();
    raw.cols = out.cols();
    raw.bins.assign(size_t(raw.rows) * size_t(raw.cols) * kRawBins, 0.f);
    raw.energy.resize(size_t(raw.rows) * size_t(raw.cols));

    const float inverseCell = 1.f / float(cellSize);
    std::vector<CellPosition> columns(static_cast<size_t>(width));
    std::vector<float> columnShare(static_cast<size_t>(width));  // 1 - fraction
    for (int32_t j = 0; j < width; ++j) {
        columns[size_t(j)] = cellPosition(j, inverseCell, padx);
        columnShare[size_t(j)] = 1.f - columns[size_t(j)].fraction;
    }
    std::vector<CellPosition> pixelRows(static_cast<size_t>(height));
    for (int32_t i = 0; i < height; ++i) pixelRows[size_t(i)] = cellPosition(i, inverseCell, pady);

    std::vector<uint32_t> gradients(size_t(width) * size_t(height));
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, height, kGradientGrain), [&](const tbb::blocked_range<int32_t>& r) {
        for (int32_t i = r.begin(); i != r.end(); ++i) gradientRow(image, i, bpp, gradients.data() + size_t(i) * width);
    });

    // Votes, band by band of cell rows. A pixel row votes into cell rows v
    // and v + 1; a band takes the pixel rows reaching it in their order and
    // keeps the votes that land inside it, so every bin adds its votes in
    // the order of the pixels whatever the split.
    const int32_t bands = (raw.rows + kVoteBandRows - 1) / kVoteBandRows;
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, bands, 1), [&](const tbb::blocked_range<int32_t>& r) {
        for (int32_t band = r.begin(); band != r.end(); ++band) {
            const int32_t first = band * kVoteBandRows;
            const int32_t last = std::min(first + kVoteBandRows, raw.rows);  // exclusive
            const auto start = std::lower_bound(pixelRows.begin(), pixelRows.end(), first - 1,
                                                [](const CellPosition& p, int32_t cell) { return p.cell < cell; });
            for (int32_t i = int32_t(start - pixelRows.begin()); i < height; ++i) {
                const CellPosition v = pixelRows[size_t(i)];
                if (v.cell >= last) break;
                if (v.cell + 1 >= raw.rows) continue;  // cannot happen for padding >= 1
                const bool upper = v.cell >= first;
                const bool lower = v.cell + 1 < last;
                const PixelRow pixelRow{gradients.data() + size_t(i) * width, columns.data(), columnShare.data(),
                                        width, raw.cols};
                float* upperRow = raw.cell(v.cell, 0);
                float* lowerRow = raw.cell(v.cell + 1, 0);
                if (upper && lower)
                    castVotes<true, true>(pixelRow, v.fraction, upperRow, lowerRow);
                else if (upper)
                    castVotes<true, false>(pixelRow, v.fraction, upperRow, lowerRow);
                else if (lower)
                    castVotes<false, true>(pixelRow, v.fraction, upperRow, lowerRow);
            }
            // Energies, padding cells included: the interior's
            // normalisation reads them from its neighbours.
            for (int32_t y = first; y < last; ++y) {
                for (int32_t x = 0; x < raw.cols; ++x) {
                    const float* cell = raw.cell(y, x);
                    float energy = 0.f;
                    for (int k = 0; k < 9; ++k) {
                        const float g = cell[k] + cell[k + 9];
                        energy += g * g;
                    }
                    raw.energy[size_t(y) * size_t(raw.cols) + size_t(x)] = energy;
                }
            }
        }
    });

    // Votes that fell into padding cells count in the energies only.
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, raw.rows, kVoteBandRows), [&](const tbb::blocked_range<int32_t>& r) {
        for (int32_t y = r.begin(); y != r.end(); ++y) {
            const bool paddingRow = y < pady || y >= raw.rows - pady;
            for (int32_t x = 0; x < raw.cols; ++x) {
                float* cell = out.cell(y, x);
                if (paddingRow || x < padx || x >= raw.cols - padx)
                    cell[31] = 1.f;  // features 0-30 stay 0
                else
                    normaliseCell(raw, y, x, cell);
            }
        }
    });
    level = std::move(out);
}

namespace {

// Four floats, added and multiplied lane by lane.
using Packet = float __attribute__((vector_size(16)));

inline Packet loadPacket(const float* p) {
    Packet v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Every correlation value is summed in one fixed order, that of a dense
// row-major matrix-vector product over four-float packets: per filter row,
// lane l sums the products of run elements l, l + 4, l + 8, ... in turn,
// the lanes meet as (lane 0 + lane 2) + (lane 1 + lane 3), and the filter
// rows' sums are added to the response one after the other. Blocks of
// positions and filters share their loads and change nothing of that order.
template <int Filters, int Positions>
inline void correlateBlock(const float* window, int32_t begin, int32_t end, const float* const* filterRows, int32_t x,
                           float* const* out) {
    Packet sums[Filters][Positions];
    for (int m = 0; m < Filters; ++m)
        for (int o = 0; o < Positions; ++o) sums[m][o] = Packet{0.f, 0.f, 0.f, 0.f};
    for (int32_t k = begin; k < end; k += 4) {
        Packet cells[Positions];
        for (int o = 0; o < Positions; ++o) cells[o] = loadPacket(window + o * kHOGCellSize + k);
        for (int m = 0; m < Filters; ++m) {
            const Packet weights = loadPacket(filterRows[m] + k);
            for (int o = 0; o < Positions; ++o) sums[m][o] = cells[o] * weights + sums[m][o];
        }
    }
    for (int m = 0; m < Filters; ++m)
        for (int o = 0; o < Positions; ++o)
            out[m][x + o] += (sums[m][o][0] + sums[m][o][2]) + (sums[m][o][1] + sums[m][o][3]);
}

// The cells of a level row that hold any feature but the truncation one:
// [first, last), empty for a row of padding cells.
struct CellSpan {
    int32_t first = 0;
    int32_t last = 0;
};

// The run of window elements [begin, end) that a block of positions x ..
// x + positions - 1 has to sum: products with the cells outside span are
// zeros (blank cells times filters without truncation weight), and adding a
// zero leaves every partial sum as it is (none is ever -0), so leaving them
// out changes no bit. Empty when the whole block sees blank cells only.
struct Run {
    int32_t begin;
    int32_t end;
};

inline Run runOf(const CellSpan& span, int32_t filterCols, int32_t x, int32_t positions) {
    const int32_t first = std::max(0, span.first - (x + positions - 1));
    const int32_t last = std::min(filterCols, span.last - x);
    return {first * kHOGCellSize, std::max(first, last) * kHOGCellSize};
}

// One level row against one filter row of up to five filters, for every
// response column. Blocks are sized to fit the sums in registers.
template <int Filters>
void correlateRow(const float* levelRow, const CellSpan& span, int32_t filterCols, const float* const* filterRows,
                  int32_t cols, float* const* out) {
    constexpr int Positions = Filters == 1 ? 8 : Filters == 2 ? 4 : Filters == 3 ? 3 : 2;
    int32_t x = 0;
    for (; x + Positions <= cols; x += Positions) {
        const Run run = runOf(span, filterCols, x, Positions);
        if (run.begin < run.end)
            correlateBlock<Filters, Positions>(levelRow + size_t(x) * kHOGCellSize, run.begin, run.end, filterRows, x,
                                               out);
    }
    for (; x < cols; ++x) {
        const Run run = runOf(span, filterCols, x, 1);
        if (run.begin < run.end)
            correlateBlock<Filters, 1>(levelRow + size_t(x) * kHOGCellSize, run.begin, run.end, filterRows, x, out);
    }
}

// A response one position wide was summed as an inner product instead:
// two packet sums over alternate packets, joined (with the last packet of
// an odd count), then the lanes as above.
float innerProduct(const float* window, const float* weights, int32_t length) {
    const int32_t packets = length / 4;
    const auto product = [&](int32_t p) { return loadPacket(window + 4 * p) * loadPacket(weights + 4 * p); };
    Packet even = product(0);
    if (packets > 1) {
        Packet odd = product(1);
        const int32_t paired = packets / 2 * 2;
        for (int32_t p = 2; p < paired; p += 2) {
            even = even + product(p);
            odd = odd + product(p + 1);
        }
        even = even + odd;
        if (paired < packets) even = even + product(paired);
    }
    return (even[0] + even[2]) + (even[1] + even[3]);
}

void correlateRowGroupSse(int filters, const float* levelRow, const CellSpan& span, int32_t filterCols,
                          const float* const* filterRows, int32_t cols, float* const* out) {
    switch (filters) {
        case 1: return correlateRow<1>(levelRow, span, filterCols, filterRows, cols, out);
        case 2: return correlateRow<2>(levelRow, span, filterCols, filterRows, cols, out);
        case 3: return correlateRow<3>(levelRow, span, filterCols, filterRows, cols, out);
        case 4: return correlateRow<4>(levelRow, span, filterCols, filterRows, cols, out);
        default: return correlateRow<5>(levelRow, span, filterCols, filterRows, cols, out);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OVRIN_AVX_CORRELATION 1

// The same sums eight floats at a time where the processor has AVX: the low
// and high halves of a register hold the four lanes of two neighbouring
// positions, so every lane sees the very products and additions of the
// four-float version (AVX without FMA: a multiply, then an add).
template <int Filters, int Pairs>
__attribute__((target("avx"))) inline void correlatePairsAvx(const float* window, int32_t begin, int32_t end,
                                                             const float* const* filterRows, int32_t x,
                                                             float* const* out) {
    __m256 sums[Filters][Pairs];
    for (int m = 0; m < Filters; ++m)
        for (int p = 0; p < Pairs; ++p) sums[m][p] = _mm256_setzero_ps();
    for (int32_t k = begin; k < end; k += 4) {
        __m256 cells[Pairs];
        for (int p = 0; p < Pairs; ++p) {
            const float* first = window + (2 * p) * kHOGCellSize + k;
            cells[p] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(first)),
                                            _mm_loadu_ps(first + kHOGCellSize), 1);
        }
        for (int m = 0; m < Filters; ++m) {
            const __m256 weights = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(filterRows[m] + k));
            for (int p = 0; p < Pairs; ++p) sums[m][p] = _mm256_add_ps(_mm256_mul_ps(cells[p], weights), sums[m][p]);
        }
    }
    for (int m = 0; m < Filters; ++m) {
        for (int p = 0; p < Pairs; ++p) {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, sums[m][p]);
            out[m][x + 2 * p] += (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
            out[m][x + 2 * p + 1] += (lanes[4] + lanes[6]) + (lanes[5] + lanes[7]);
        }
    }
}

template <int Filters>
__attribute__((target("avx"))) void correlateRowAvx(const float* levelRow, const CellSpan& span, int32_t filterCols,
                                                    const float* const* filterRows, int32_t cols, float* const* out) {
    constexpr int Pairs = Filters == 1 ? 4 : Filters == 2 ? 3 : 2;
    int32_t x = 0;
    for (; x + 2 * Pairs <= cols; x += 2 * Pairs) {
        const Run run = runOf(span, filterCols, x, 2 * Pairs);
        if (run.begin < run.end)
            correlatePairsAvx<Filters, Pairs>(levelRow + size_t(x) * kHOGCellSize, run.begin, run.end, filterRows, x,
                                              out);
    }
    for (; x + 2 <= cols; x += 2) {
        const Run run = runOf(span, filterCols, x, 2);
        if (run.begin < run.end)
            correlatePairsAvx<Filters, 1>(levelRow + size_t(x) * kHOGCellSize, run.begin, run.end, filterRows, x, out);
    }
    for (; x < cols; ++x) {
        const Run run = runOf(span, filterCols, x, 1);
        if (run.begin < run.end)
            correlateBlock<Filters, 1>(levelRow + size_t(x) * kHOGCellSize, run.begin, run.end, filterRows, x, out);
    }
}

void correlateRowGroupAvx(int filters, const float* levelRow, const CellSpan& span, int32_t filterCols,
                          const float* const* filterRows, int32_t cols, float* const* out) {
    switch (filters) {
        case 1: return correlateRowAvx<1>(levelRow, span, filterCols, filterRows, cols, out);
        case 2: return correlateRowAvx<2>(levelRow, span, filterCols, filterRows, cols, out);
        case 3: return correlateRowAvx<3>(levelRow, span, filterCols, filterRows, cols, out);
        case 4: return correlateRowAvx<4>(levelRow, span, filterCols, filterRows, cols, out);
        default: return correlateRowAvx<5>(levelRow, span, filterCols, filterRows, cols, out);
    }
}
#endif

bool avxAvailable() {
#ifdef OVRIN_AVX_CORRELATION
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

std::atomic<bool> g_avxCorrelation{avxAvailable()};

void correlateRowGroup(int filters, const float* levelRow, const CellSpan& span, int32_t filterCols,
                       const float* const* filterRows, int32_t cols, float* const* out) {
#ifdef OVRIN_AVX_CORRELATION
    if (g_avxCorrelation.load(std::memory_order_relaxed))
        return correlateRowGroupAvx(filters, levelRow, span, filterCols, filterRows, cols, out);
#endif
    correlateRowGroupSse(filters, levelRow, span, filterCols, filterRows, cols, out);
}

// Whether a filter has no truncation weight: then its products with blank
// cells are all zeros.
bool ignoresTruncation(const HOGFilter& filter) {
    for (int32_t y = 0; y < filter.rows(); ++y)
        for (int32_t x = 0; x < filter.cols(); ++x)
            if (filter.cell(y, x)[kHOGCellSize - 1] != 0.f) return false;
    return true;
}

// Per level row the span of cells with any feature 0-30 other than 0.
std::vector<CellSpan> cellSpans(const HOGLevel& level) {
    std::vector<CellSpan> spans(static_cast<size_t>(level.rows()));
    const auto blank = [](const float* cell) {
        for (int k = 0; k < kHOGCellSize - 1; ++k)
            if (cell[k] != 0.f) return false;
        return true;
    };
    for (int32_t y = 0; y < level.rows(); ++y) {
        int32_t first = 0, last = level.cols();
        while (first < last && blank(level.cell(y, first))) ++first;
        while (last > first && blank(level.cell(y, last - 1))) --last;
        spans[size_t(y)] = {first, last};
    }
    return spans;
}

constexpr size_t kMaxGroup = 5;

}  // namespace

bool useAvxCorrelation(bool enabled) {
    const bool used = enabled && avxAvailable();
    g_avxCorrelation.store(used);
    return used;
}

void convolveLevel(const HOGLevel& level, const HOGFilter& filter, ScoreMap& response) {
    const HOGFilter* filters[] = {&filter};
    ScoreMap* responses[] = {&response};
    convolveLevel(level, filters, responses, 1);
}

void convolveLevel(const HOGLevel& level, const HOGFilter* const* filters, ScoreMap* const* responses, size_t count) {
    if (count == 0) return;
    const HOGFilter& first = *filters[0];
    for (size_t m = 1; m < count; ++m) {
        if (filters[m]->rows() != first.rows() || filters[m]->cols() != first.cols()) {
            for (size_t f = 0; f < count; ++f) convolveLevel(level, &filters[f], &responses[f], 1);
            return;
        }
    }
    if (level.empty() || first.empty() || level.rows() < first.rows() || level.cols() < first.cols()) {
        for (size_t m = 0; m < count; ++m) responses[m]->clear();
        return;
    }
    const int32_t rows = level.rows() - first.rows() + 1;
    const int32_t cols = level.cols() - first.cols() + 1;
    const int32_t length = first.cols() * kHOGCellSize;
    for (size_t m = 0; m < count; ++m) responses[m]->resize(rows, cols, 0.f);
    // Groups of filters that all ignore the truncation feature skip the
    // blank (padding) cells; the others sum every cell.
    std::vector<bool> skipsBlank;
    bool anySkips = false;
    for (size_t group = 0; group < count; group += kMaxGroup) {
        bool skips = true;
        for (size_t m = group; m < std::min(count, group + kMaxGroup); ++m) skips = skips && ignoresTruncation(*filters[m]);
        skipsBlank.push_back(skips);
        anySkips = anySkips || skips;
    }
    const std::vector<CellSpan> spans = anySkips ? cellSpans(level) : std::vector<CellSpan>();
    const CellSpan whole{0, level.cols()};
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, rows, 1), [&](const tbb::blocked_range<int32_t>& range) {
        for (int32_t y = range.begin(); y != range.end(); ++y) {
            for (size_t group = 0; group < count; group += kMaxGroup) {
                const size_t size = std::min(kMaxGroup, count - group);
                float* out[kMaxGroup];
                const float* filterRows[kMaxGroup];
                for (size_t m = 0; m < size; ++m) out[m] = responses[group + m]->row(y);
                for (int32_t j = 0; j < first.rows(); ++j) {
                    for (size_t m = 0; m < size; ++m) filterRows[m] = filters[group + m]->row(j);
                    if (cols == 1) {
                        // The inner product pairs its packets: every one is summed.
                        for (size_t m = 0; m < size; ++m) out[m][0] += innerProduct(level.row(y + j), filterRows[m], length);
                    } else {
                        const CellSpan& span = skipsBlank[group / kMaxGroup] ? spans[size_t(y + j)] : whole;
                        if (span.first < span.last)
                            correlateRowGroup(int(size), level.row(y + j), span, first.cols(), filterRows, cols, out);
                    }
                }
            }
        }
    });
}

HOGPyramid::HOGPyramid(int32_t padx, int32_t pady, int32_t interval, std::vector<HOGLevel> levels)
    : m_padx(padx), m_pady(pady), m_interval(interval), m_levels(std::move(levels)) {}

bool HOGPyramid::fits(int32_t width, int32_t height, int32_t padx, int32_t pady, bool partLevels) {
    // The finest level computed is the largest: 4-pixel cells of the image
    // itself, or 8-pixel ones without the part levels.
    const int64_t cell = partLevels ? 4 : 8;
    const int64_t rows = (int64_t(height) + cell / 2) / cell + 2 * int64_t(pady);
    const int64_t floats = ((int64_t(width) + cell / 2) / cell + 2 * int64_t(padx)) * kHOGCellSize;
    const int64_t limit = DenseMap<float>::kMaxEntries;
    return rows <= limit && floats <= limit && rows * floats <= limit;
}

bool HOGPyramid::build(HOGPyramid& pyramid, const kyt::Image& image, int32_t padx, int32_t pady, int32_t interval,
                       bool partLevels) {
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
    if (!fits(image.getWidth(), image.getHeight(), padx, pady, partLevels)) {
        kyt::log::error("The pyramid of a %dx%d image would exceed the size limit of a level (%lld floats).",
                        image.getWidth(), image.getHeight(), static_cast<long long>(DenseMap<float>::kMaxEntries));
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
                if (partLevels) computeHOGLevel(scaled, levels[size_t(i)], padx, pady, 4);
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
