#pragma once

// A mixture of deformable part models: per component a root filter on the
// coarse levels of a HOG pyramid and part filters one octave finer, which
// may move from their anchors at a quadratic cost.

#include <cstdint>
#include <istream>
#include <vector>

#include "detection/HOGPyramid.h"

namespace lumk {

struct DPMPart {
    HOGFilter filter;
    // Anchor in cells of the part's level, padding included; z is unused.
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    // Quadratic and linear cost along x (d0, d1) and y (d2, d3); d4 and d5
    // are kept but unused.
    double d[6] = {0, 0, 0, 0, 0, 0};
};

struct DPMRootSize {
    int32_t rows = 0;
    int32_t cols = 0;
};

class DPMModel {
public:
    // Limits of a filter read from a file; nothing a face model comes near.
    static constexpr int32_t kMaxFilterSide = 1024;
    static constexpr int64_t kMaxFilterCells = 1 << 16;

    // One part with an empty filter and bias 0: an empty model.
    DPMModel() : parts(1) {}

    bool empty() const { return parts.size() == 1 && parts[0].filter.empty(); }
    DPMRootSize rootSize() const { return {parts[0].filter.rows(), parts[0].filter.cols()}; }

    // One score map per level: the root response plus the best placement
    // of every part, plus the bias. Levels below interval stay empty.
    void convolve(const HOGPyramid& pyramid, std::vector<ScoreMap>& scores) const;

    std::vector<DPMPart> parts;  // the root first
    double bias = 0.0;
};

class DPMMixture {
public:
    bool empty() const { return models.empty(); }
    // Whether any model has part filters, which read the pyramid's levels
    // below interval.
    bool hasParts() const;

    // Per level the best score of all models and the index of the first
    // model that reaches it. Levels are scored in parallel; the maps are the
    // same for any thread count.
    void convolve(const HOGPyramid& pyramid, std::vector<ScoreMap>& scores, std::vector<IndexMap>& indices) const;

    std::vector<DPMModel> models;
};

// A failed read leaves the default (empty) model.
std::istream& readDPMModel(std::istream& in, DPMModel& model);
// All models or none: any malformed model clears the mixture.
std::istream& readDPMMixture(std::istream& in, DPMMixture& mixture);

// The lower (a > 0) or upper (a < 0) envelope of x[p] + a (q - p)^2 +
// b (q - p) over p, for q = 0..n-1. t[d] = 1 / (a d) for d = 1..n-1; z holds
// n + 1 floats and v n ints of scratch.
void dpmDistanceTransform1D(const float* x, ptrdiff_t xStride, int32_t n, float a, float b, float* z, int32_t* v,
                            const float* t, float* y, ptrdiff_t yStride);
// Transforms map in place with the part's d0..d3 (rows, then columns).
void dpmDistanceTransform2D(ScoreMap& map, const DPMPart& part, ScoreMap& scratch);

}  // namespace lumk
