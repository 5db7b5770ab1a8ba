/*
 * Scores facial features over a square patch and finds the cheapest tree-shaped arrangement of
 * them. Window corner indexes are first rebased onto the patch's integral image, and the boosted
 * stages then read them at each position to give a response map. Separately, tree inference takes
 * per-feature cost planes and works from the leaves to the root, using squared distance transforms
 * to price how far a node strays from its expected offset, then walks back down to read off
 * positions. Arrays are column-major, and stored cell and corner indexes are 1-based, so most
 * lookups subtract 1.
 */
#include "landmarks/FaceFeaturesInference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace lumk {

namespace {

// Large finite bound: it closes the outer ends of the parabola ranges and replaces infinite
// inputs, so that the transform never subtracts infinity from infinity and gets NaN.
constexpr float kBig = 1e10f;

}  // namespace

// A corner keeps its row and column, but each column to its left grows from windowSize + 1 to n +
// 1 entries. With windowSize 2 and n 5, index 5 is row 1, column 1 of a 3-row image; it becomes 5
// + 1 * 3 = 8, the same corner in a 6-row image.
NdArray moveWindowIndexes(const NdArray& haarIndexes, int32_t windowSize, int32_t n) {
    NdArray moved(haarIndexes);
    int32_t* v = moved.ints();
    for (int32_t i = 0; i < moved.total(); ++i) {
        // Zero marks an unused slot or a stage end in featureResponse, so it must survive
        // unchanged; the sign says whether the corner is added or subtracted and is put back
        // below.
        if (v[i] == 0) continue;
        const int64_t d = std::llabs(int64_t(v[i]));
        const int64_t col = (d - 1) / (int64_t(windowSize) + 1);
        const int64_t m = d + col * (int64_t(n) - windowSize);
        v[i] = int32_t(v[i] < 0 ? -m : m);
    }
    return moved;
}

// Each learner compares a signed sum of integral-image corners with its threshold and votes with
// its weight. A learner whose first corner is 0 is no learner but the end of a stage.
// windowOffsets must come from moveWindowIndexes with the same n and windowSize, or the corners
// land in the wrong columns.
void featureResponse(const NdArray& integralImage, const NdArray& windowOffsets, const NdArray& stumps,
                     const NdArray& mask, int32_t n, int32_t windowSize, NdArray& response) {
    float* out = response.floats();
    response.fill(-INFINITY);
    const int32_t hw = windowSize / 2;
    if (hw > n - 1 - hw) return;

    const float* I = integralImage.floats();
    const int32_t slots = windowOffsets.dim(0);
    const int32_t learners = windowOffsets.dim(1);
    const int32_t* offsets = windowOffsets.ints();
    const float* st = stumps.floats();  // (0, l) threshold at 2l, (1, l) weight at 2l + 1
    const int32_t* mk = mask.ints();

    for (int32_t x = hw; x <= n - 1 - hw; ++x) {
        for (int32_t y = hw; y <= n - 1 - hw; ++y) {
            const size_t at = size_t(y) + size_t(x) * size_t(n);
            if (!mk[at]) continue;
            // Points at the window's top-left corner in the (n + 1)-row integral image. The loop
            // bounds keep the far corner, windowSize further on, at index n or below for even and
            // odd sizes alike.
            const float* window = I + (size_t(y - hw) + size_t(x - hw) * size_t(n + 1));
            float e = 0.f;
            float result = 0.f;
            bool ended = false;
            for (int32_t l = 0; l < learners && !ended; ++l) {
                const int32_t* corners = offsets + size_t(l) * size_t(slots);
                if (corners[0] == 0) {
                    // A stage end: reject, finish with the margin, or start the next stage.
                    const float threshold = st[2 * l + 1];
                    // With weights 0.5 and 0.3, a passed and then a failed learner leave e = 0.2.
                    // A stage threshold of 0.1 lets the position through, and if this is the last
                    // column the response is the margin 0.1.
                    if (threshold > e) {
                        result = -INFINITY;
                        ended = true;
                    } else if (l == learners - 1) {
                        result = e - threshold;
                        ended = true;
                    } else {
                        e = 0.f;
                    }
                    continue;
                }
                float sum = 0.f;
                // The first 0 ends a corner list that is shorter than the slot count.
                for (int32_t s = 0; s < slots && corners[s] != 0; ++s) {
                    const int32_t v = corners[s];
                    if (v > 0)
                        sum += window[v - 1];
                    else
                        sum -= window[-v - 1];
                }
                e = sum >= st[2 * l] ? e + st[2 * l + 1] : e - st[2 * l + 1];
            }
            // When the table does not close with a stage end, the response is the vote total of
            // the last open stage.
            out[at] = ended ? result : e;
        }
    }
}

// Builds the lower envelope of the parabolas f[p] + (q - p)^2 and then reads it off. v[k] is the
// root of the k-th envelope parabola, which is lowest between z[k] and z[k + 1]. For f = {0, 5, 0}
// the middle parabola is dropped, the outer two meet at 1, and the values are {0, 1, 0}.
void distanceTransform1D(const float* f, int32_t m, float* values, int32_t* minimisers, int32_t* v, float* z) {
    if (m <= 0) return;
    const auto boundary = [&](int32_t q, int32_t p) {
        return ((f[q] + float(q * q)) - (f[p] + float(p * p))) / float(2 * q - 2 * p);
    };
    int32_t k = 0;
    v[0] = 0;
    z[0] = -kBig;
    z[1] = kBig;
    for (int32_t q = 1; q < m; ++q) {
        float s = boundary(q, v[k]);
        // A crossing at or left of where the last parabola begins means that one is hidden
        // everywhere, so it is removed and the new one is tried against its predecessor.
        while (s <= z[k] && k > 0) {
            --k;
            s = boundary(q, v[k]);
        }
        if (s <= z[0] && k == 0) {
            // The new parabola lies below the first one over the whole
            // range: it takes the first place rather than index -1.
            v[0] = q;
            z[1] = kBig;
            continue;
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = kBig;
    }
    // Positions rise, so k only moves forward; the closing kBig bound stops it at the last
    // parabola. A tie at a boundary stays with the left one.
    k = 0;
    for (int32_t q = 0; q < m; ++q) {
        while (z[k + 1] < float(q)) ++k;
        const float d = float(q - v[k]);
        values[q] = d * d + f[v[k]];
        minimisers[q] = v[k];
    }
}

// Squared distance splits into a row part and a column part, so two passes of the 1D transform
// give the exact 2D minimum.
void distanceTransform2D(const float* f, int32_t rows, int32_t cols, float* values, int32_t* minimisers) {
    if (rows <= 0 || cols <= 0) return;
    const size_t side = size_t(std::max(rows, cols));
    std::vector<float> line(side), lineValues(side), z(side + 1);
    std::vector<int32_t> lineArgs(side), v(side), columnCells(side);

    // Columns: results go straight into values / minimisers.
    for (int32_t c = 0; c < cols; ++c) {
        const size_t start = size_t(c) * size_t(rows);
        for (int32_t r = 0; r < rows; ++r) {
            const float x = f[start + size_t(r)];
            line[size_t(r)] = std::isfinite(x) ? x : (x > 0 ? kBig : -kBig);
        }
        distanceTransform1D(line.data(), rows, lineValues.data(), lineArgs.data(), v.data(), z.data());
        for (int32_t r = 0; r < rows; ++r) {
            values[start + size_t(r)] = lineValues[size_t(r)];
            // Holds the 1-based cell of the best row within this column; the row pass then picks
            // among these cells.
            minimisers[start + size_t(r)] = int32_t(start) + lineArgs[size_t(r)] + 1;
        }
    }
    // Rows over the column results.
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            const size_t at = size_t(r) + size_t(c) * size_t(rows);
            line[size_t(c)] = values[at];
            // The row pass overwrites minimisers in place, so this row's cells are copied out
            // first.
            columnCells[size_t(c)] = minimisers[at];
        }
        distanceTransform1D(line.data(), cols, lineValues.data(), lineArgs.data(), v.data(), z.data());
        for (int32_t c = 0; c < cols; ++c) {
            const size_t at = size_t(r) + size_t(c) * size_t(rows);
            values[at] = lineValues[size_t(c)];
            minimisers[at] = columnCells[size_t(lineArgs[size_t(c)])];
        }
    }
}

// Min-sum inference on a tree. Going up, each node sends its parent a plane with the least cost of
// its subtree for every parent position; going down, the stored argmins turn the root's best cell
// into positions for all nodes.
void inferComponent(const ComponentModel& component, const NdArray& costVolume, int32_t n, int32_t featureCount,
                    ComponentWorkArea& work) {
    if (work.sizedPatch != n || work.sizedFeatures != featureCount) {
        work.messages.allocate({n, n, featureCount});
        work.argminLookup.allocate({n, n, featureCount});
        work.positions.allocate({2, featureCount});
        work.totalCost.allocate({n, n});
        work.dtValues.allocate({n, n});
        work.dtArgmin.allocate({n, n});
        work.sizedPatch = n;
        work.sizedFeatures = featureCount;
    }
    work.score = 0.f;
    work.messages.fill(INFINITY);
    work.argminLookup.fill(int32_t(0));
    work.positions.fill(int32_t(0));

    const size_t plane = size_t(n) * size_t(n);
    const float* cost = costVolume.floats();
    float* messages = work.messages.floats();
    int32_t* lookup = work.argminLookup.ints();
    int32_t* positions = work.positions.ints();
    float* total = work.totalCost.floats();
    float* dtValues = work.dtValues.floats();
    int32_t* dtArgmin = work.dtArgmin.ints();
    const int32_t* offsets = component.offsets.ints();
    const int32_t* parents = component.parents.ints();
    const int32_t* order = component.order.ints();
    const float* weights = component.deformationWeights.floats();
    const int32_t nodes = component.order.total();

    // The order lists parents before children, so running it backwards has every child's message
    // ready when its parent is summed.
    for (int32_t idx = nodes - 1; idx >= 0; --idx) {
        const int32_t c = order[idx] - 1;
        const int64_t dx = offsets[2 * c], dy = offsets[2 * c + 1];
        // Parent positions whose child position (r + dy, q + dx) lies on the patch.
        const int32_t r0 = int32_t(std::clamp<int64_t>(-dy, 0, n)), r1 = int32_t(std::clamp<int64_t>(n - dy, 0, n));
        // With n = 10, an offset of 3 allows parent positions 0 to 6 and an offset of -2 allows 2
        // to 9. The 64-bit arithmetic keeps extreme offsets from overflowing before the clamp.
        const int32_t q0 = int32_t(std::clamp<int64_t>(-dx, 0, n)), q1 = int32_t(std::clamp<int64_t>(n - dx, 0, n));
        const auto shifted = [&](int32_t r, int32_t q) { return size_t(r + dy) + size_t(q + dx) * size_t(n); };

        // Cells outside the band keep this infinity, so a child position off the patch is not
        // preferred to one with a finite cost.
        work.totalCost.fill(INFINITY);
        const float* own = cost + size_t(c) * plane;
        for (int32_t q = q0; q < q1; ++q)
            for (int32_t r = r0; r < r1; ++r) total[size_t(r) + size_t(q) * size_t(n)] = own[shifted(r, q)];
        const NdArray& children = component.children[size_t(c)];
        // A child's message is indexed by this node's own position, so it is read with the same
        // shift as the node's own cost.
        for (int32_t i = 0; i < children.total(); ++i) {
            const float* message = messages + size_t(children.ints()[i] - 1) * plane;
            for (int32_t q = q0; q < q1; ++q)
                for (int32_t r = r0; r < r1; ++r) total[size_t(r) + size_t(q) * size_t(n)] += message[shifted(r, q)];
        }

        if (parents[c] < 1) {
            // First least cost in column-major order.
            size_t best = 0;
            for (size_t a = 1; a < plane; ++a)
                if (total[a] < total[best]) best = a;
            // Costs are minimised but scores compared as larger is better, hence the sign. For n =
            // 10, best = 23 gives X = 3 and Y = 4.
            work.score = -total[best];
            positions[2 * c] = int32_t(best / size_t(n)) + 1;
            positions[2 * c + 1] = int32_t(best % size_t(n)) + 1;
            continue;
        }

        const float w = weights[c];
        // The transform has unit curvature, so the weight is divided out first and multiplied back
        // afterwards. With w = 4, a cost of 8 one cell away gives (8 / 4 + 1) * 4 = 12, which is 8
        // + 4 * 1.
        for (size_t a = 0; a < plane; ++a) total[a] = total[a] / w;
        distanceTransform2D(total, n, n, dtValues, dtArgmin);
        float* message = messages + size_t(c) * plane;
        int32_t* best = lookup + size_t(c) * plane;
        for (size_t a = 0; a < plane; ++a) {
            dtValues[a] = dtValues[a] * w;
            message[a] = dtValues[a];
            // The minimiser's child position, kept on the patch: where every
            // cost is infinite the minimiser may lie in the band whose child
            // position is off the patch.
            const int64_t cell = dtArgmin[a] - 1;
            const int64_t row = std::clamp<int64_t>(cell % n + dy, 0, n - 1);
            const int64_t col = std::clamp<int64_t>(cell / n + dx, 0, n - 1);
            best[a] = int32_t(row + col * n + 1);
        }
    }

    // The root is already placed, and each parent is placed before its children, so its position
    // can index the child's lookup slice.
    for (int32_t idx = 1; idx < nodes; ++idx) {
        const int32_t c = order[idx] - 1;
        const int32_t p = parents[c] - 1;
        const int32_t xp = positions[2 * p], yp = positions[2 * p + 1];
        const int32_t v = lookup[size_t(yp - 1) + size_t(xp - 1) * size_t(n) + size_t(c) * plane] - 1;
        positions[2 * c] = v / n + 1;
        positions[2 * c + 1] = v % n + 1;
    }
    // A prior of 1 adds nothing and smaller ones lower the score, which lets components be
    // compared.
    work.score = work.score + std::log(narrowToFloat(component.prior));
}

}  // namespace lumk
