/*
 * Reads part models from a text stream and scores them against a HOG pyramid. Reading fills local
 * objects and moves them into the caller's model or mixture once every part has passed its checks.
 * Scoring correlates the root filters with each level from interval up, then adds for each part
 * its distance-transformed response from the level interval steps below, and last the bias. A
 * mixture keeps the highest score per position and the index of its model. Each level writes only
 * its own maps, which is what lets the levels run in parallel.
 */
#include "detection/DPMModel.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace lumk {
namespace {

// Bounds the envelope in the distance transform and, negated, marks a root position that has a
// part outside its level.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Finite once narrowed to the float it is used as.
bool fitsFloat(double value) { return std::isfinite(value) && std::fabs(value) <= double(FLT_MAX); }

// Reads one part; false for a short or unparsable stream and for any value
// the scoring cannot use. Every count is checked before anything is sized
// by it.
bool readPart(std::istream& in, DPMPart& part, bool root) {
    int32_t rows = 0, cols = 0, features = 0;
    if (!(in >> rows >> cols >> features >> part.x >> part.y >> part.z)) return false;
    for (double& d : part.d)
        if (!(in >> d)) return false;
    // A cell is written at indices 0 to features - 1 and has kHOGCellSize slots, so this bound
    // keeps the reads below inside it.
    if (features < 1 || features > kHOGCellSize) return false;
    // A filter of 1024 x 64 cells holds exactly 65536 and passes; 1024 x 65 is refused although
    // both sides are in range.
    if (rows < 1 || cols < 1 || rows > DPMModel::kMaxFilterSide || cols > DPMModel::kMaxFilterSide ||
        int64_t(rows) * cols > DPMModel::kMaxFilterCells)
        return false;
    if (root) {
        // The root is not displaced, so its anchor and costs are read only to move the stream on
        // to the filter values.
        part.x = part.y = part.z = 0;
        std::fill(std::begin(part.d), std::end(part.d), 0.0);
    } else {
        part.z = 0;
        // A zero quadratic cost has no envelope to place the part by.
        for (int i = 0; i < 4; ++i)
            if (!fitsFloat(part.d[i])) return false;
        // Tested after narrowing, because a double such as 1e-60 is not zero but becomes 0 as a
        // float, and the transform divides by it.
        if (float(part.d[0]) == 0.f || float(part.d[2]) == 0.f) return false;
    }
    part.filter.resize(rows, cols);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            float* cell = part.filter.cell(r, c);
            for (int32_t f = 0; f < features; ++f)
                if (!(in >> cell[f])) return false;
            // The last value read is the truncation weight.
            if (features < kHOGCellSize) std::swap(cell[features - 1], cell[kHOGCellSize - 1]);
        }
    }
    return true;
}

}  // namespace

std::istream& readDPMModel(std::istream& in, DPMModel& model) {
    // Resetting first means that each early return below leaves an empty model, not the caller's
    // old one.
    model = DPMModel();
    int32_t count = 0;
    double bias = 0.0;
    if (!(in >> count >> bias)) return in;
    // The single empty part stays, so empty() is still true, and the stream is not marked as
    // failed.
    if (count <= 0) {
        model.bias = bias;
        return in;
    }
    if (!fitsFloat(bias)) return in;
    // Grown part by part: the count is not trusted to size anything.
    std::vector<DPMPart> parts;
    for (int32_t p = 0; p < count; ++p) {
        DPMPart part;
        // A value that parses but is out of range returns here with the stream still good, so
        // in.fail() alone does not reveal a refused model.
        if (!readPart(in, part, p == 0)) return in;
        parts.push_back(std::move(part));
    }
    model.parts = std::move(parts);
    model.bias = bias;
    return in;
}

std::istream& readDPMMixture(std::istream& in, DPMMixture& mixture) {
    mixture.models.clear();
    int32_t count = 0;
    if (!(in >> count) || count <= 0) return in;
    std::vector<DPMModel> models;
    for (int32_t m = 0; m < count; ++m) {
        DPMModel model;
        readDPMModel(in, model);
        // Both tests are needed: unparsable text sets the fail state, while a refused value or a
        // part count of zero only leaves the model empty.
        if (in.fail() || model.empty()) return in;
        models.push_back(std::move(model));
    }
    mixture.models = std::move(models);
    return in;
}

// Works in two linear passes. The first keeps a stack of the parabolas that form the envelope, v
// holding their positions and z the left border of each; the second walks the borders to evaluate
// y. With a = -1, b = 0 and x = {0, 3}, the border is (3 - 0) * -1 + 1 = -2, so position 0 already
// belongs to the parabola at 1 and y[0] = -1 + 3 = 2. x and y must not overlap, as x is still read
// while y is written.
void dpmDistanceTransform1D(const float* x, ptrdiff_t xStride, int32_t n, float a, float b, float* z, int32_t* v,
                            const float* t, float* y, ptrdiff_t yStride) {
    if (n <= 0) return;
    const float ba = b / a;
    z[0] = -kInfinity;
    z[1] = kInfinity;
    v[0] = 0;
    int32_t k = 0;
    for (int32_t q = 1; q < n;) {
        const int32_t p = v[k];
        // This is twice the coordinate where the parabolas at p and q cross, which saves a
        // halving; the second pass therefore compares borders with 2 * q.
        const float s = (x[q * xStride] - x[p * xStride]) * t[q - p] + float(q + p) - ba;
        // k > 0 keeps a crossing at -infinity (from infinite inputs) from
        // stepping below the first parabola.
        if (k > 0 && z[k] >= s) {
            --k;
            continue;
        }
        ++k;
        v[k] = q;
        z[k] = s;
        ++q;
    }
    z[k + 1] = kInfinity;
    // Borders and q both increase, so j never has to move back.
    int32_t j = 0;
    for (int32_t q = 0; q < n; ++q) {
        while (j < k && z[j + 1] < float(2 * q)) ++j;
        const float d = float(q - v[j]);
        y[q * yStride] = (d * a + b) * d + x[v[j] * xStride];
    }
}

// The cost is a sum of an x term and a y term, so a pass along rows followed by one along columns
// finds the best joint displacement. The first pass writes to scratch and the second back to map,
// which keeps input and output apart. The buffers are sized for the longer side and serve both.
void dpmDistanceTransform2D(ScoreMap& map, const DPMPart& part, ScoreMap& scratch) {
    if (map.empty()) return;
    const int32_t rows = map.rows, cols = map.cols;
    const size_t n = size_t(std::max(rows, cols));
    std::vector<float> t(n), z(n + 1);
    std::vector<int32_t> v(n);
    scratch.resize(rows, cols, 0.f);

    for (int32_t d = 1; d < cols; ++d) t[size_t(d)] = float(1.0 / (d * part.d[0]));
    for (int32_t r = 0; r < rows; ++r)
        dpmDistanceTransform1D(map.row(r), 1, cols, float(part.d[0]), float(part.d[1]), z.data(), v.data(), t.data(),
                               scratch.row(r), 1);
    // The table depends on the quadratic cost, so it is refilled with d2 for the columns; t[0] is
    // not read, since q is always above p.
    for (int32_t d = 1; d < rows; ++d) t[size_t(d)] = float(1.0 / (d * part.d[2]));
    for (int32_t c = 0; c < cols; ++c)
        dpmDistanceTransform1D(&scratch.at(0, c), cols, rows, float(part.d[2]), float(part.d[3]), z.data(), v.data(),
                               t.data(), &map.at(0, c), cols);
}

namespace {

// Adds to the root response of level l the best placement of every part
// (read one octave finer) and then the bias.
void addPartsAndBias(const DPMModel& model, const HOGPyramid& pyramid, int32_t l, ScoreMap& root) {
    if (root.empty()) return;
    const std::vector<HOGLevel>& levels = pyramid.levels();
    ScoreMap response, scratch;
    for (size_t p = 1; p < model.parts.size(); ++p) {
        const DPMPart& part = model.parts[p];
        // Both convolve methods start at interval, so this index cannot be negative.
        convolveLevel(levels[size_t(l - pyramid.interval())], part.filter, response);
        dpmDistanceTransform2D(response, part, scratch);
        for (int32_t y = 0; y < root.rows; ++y) {
            float* scoreRow = root.row(y);
            // Doubling applies to the coordinate without padding: 2 * (y - pady) + pady = 2 * y -
            // pady. With pady 3, y 5 and part.y 4, the part is looked up at row 11. The sum is
            // 64-bit because the anchor comes from the file without a range check.
            const int64_t ay = int64_t(part.y) + 2 * int64_t(y) - pyramid.pady();
            for (int32_t x = 0; x < root.cols; ++x) {
                float& s = scoreRow[x];
                // One part outside its level rules the position out for good, whatever the later
                // parts score.
                if (s == -kInfinity) continue;
                const int64_t ax = int64_t(part.x) + 2 * int64_t(x) - pyramid.padx();
                if (ax < 0 || ay < 0 || ax >= response.cols || ay >= response.rows)
                    s = -kInfinity;
                else
                    s += response.at(int32_t(ay), int32_t(ax));
            }
        }
    }
    if (model.bias != 0.0) {
        const float b = float(model.bias);
        for (float& s : root.data) s += b;
    }
}

}  // namespace

void DPMModel::convolve(const HOGPyramid& pyramid, std::vector<ScoreMap>& scores) const {
    if (empty() || pyramid.empty()) {
        scores.clear();
        return;
    }
    const std::vector<HOGLevel>& levels = pyramid.levels();
    const int32_t count = int32_t(levels.size());
    const int32_t interval = pyramid.interval();
    // Only levels from interval up carry roots, and only the levels an
    // octave below them carry parts: nothing else is computed. Levels are
    // independent of each other.
    std::vector<ScoreMap> roots(levels.size());
    // Taking the smaller of interval and count gives an empty range, not a reversed one, when the
    // pyramid has fewer levels than interval.
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(std::min(interval, count), count, 1),
        [&](const tbb::blocked_range<int32_t>& range) {
            for (int32_t l = range.begin(); l != range.end(); ++l) {
                convolveLevel(levels[size_t(l)], parts[0].filter, roots[size_t(l)]);
                addPartsAndBias(*this, pyramid, l, roots[size_t(l)]);
            }
        },
        tbb::auto_partitioner());
    scores = std::move(roots);
}

bool DPMMixture::hasParts() const {
    for (const DPMModel& model : models)
        if (model.parts.size() > 1) return true;
    return false;
}

void DPMMixture::convolve(const HOGPyramid& pyramid, std::vector<ScoreMap>& scores,
                          std::vector<IndexMap>& indices) const {
    scores.clear();
    indices.clear();
    if (models.empty() || pyramid.empty()) return;
    for (const DPMModel& model : models)
        if (model.empty()) return;  // a mixture holds none; keeps every root filter non-empty below

    // Root filters of one size are correlated together, in one pass over
    // each level.
    std::vector<std::vector<size_t>> groups;
    // The first member stands for its group because all members share its root size. Responses are
    // stored by model index, so grouping does not change which index wins.
    for (size_t m = 0; m < models.size(); ++m) {
        const DPMRootSize size = models[m].rootSize();
        auto same = std::find_if(groups.begin(), groups.end(), [&](const std::vector<size_t>& g) {
            const DPMRootSize other = models[g[0]].rootSize();
            return other.rows == size.rows && other.cols == size.cols;
        });
        if (same == groups.end())
            groups.push_back({m});
        else
            same->push_back(m);
    }

    const std::vector<HOGLevel>& levels = pyramid.levels();
    const int32_t count = int32_t(levels.size());
    const int32_t interval = pyramid.interval();
    scores.resize(levels.size());
    indices.resize(levels.size());
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(std::min(interval, count), count, 1),
        [&](const tbb::blocked_range<int32_t>& range) {
            // These belong to one task and are reused for its next level, so threads share no
            // working maps.
            std::vector<ScoreMap> perModel(models.size());
            std::vector<const HOGFilter*> filters;
            std::vector<ScoreMap*> responses;
            for (int32_t l = range.begin(); l != range.end(); ++l) {
                for (const std::vector<size_t>& group : groups) {
                    filters.clear();
                    responses.clear();
                    for (const size_t m : group) {
                        filters.push_back(&models[m].parts[0].filter);
                        responses.push_back(&perModel[m]);
                    }
                    convolveLevel(levels[size_t(l)], filters.data(), responses.data(), group.size());
                }
                for (size_t m = 0; m < models.size(); ++m) addPartsAndBias(models[m], pyramid, l, perModel[m]);

                // Maps align at their top-left entry; a larger root simply
                // has fewer positions.
                int32_t rows = INT32_MAX, cols = INT32_MAX;
                for (const ScoreMap& map : perModel) {
                    rows = std::min(rows, map.rows);
                    cols = std::min(cols, map.cols);
                }
                // The smallest map sets the size, so one root without a position here leaves the
                // level empty for the whole mixture.
                if (rows == 0 || cols == 0) continue;
                ScoreMap& best = scores[size_t(l)];
                IndexMap& index = indices[size_t(l)];
                best.resize(rows, cols, 0.f);
                index.resize(rows, cols, 0);
                for (int32_t y = 0; y < rows; ++y) {
                    float* bestRow = best.row(y);
                    int32_t* indexRow = index.row(y);
                    // Model 0 seeds the scores, matching the index map's initial 0. For scores
                    // 1.5, 2.0 and 2.0 the result is 2.0 with index 1; where every model has
                    // -infinity, the index stays 0.
                    std::copy(perModel[0].row(y), perModel[0].row(y) + cols, bestRow);
                    // The first model reaching the best score keeps it.
                    for (size_t m = 1; m < perModel.size(); ++m) {
                        const float* candidates = perModel[m].row(y);
                        for (int32_t x = 0; x < cols; ++x) {
                            const bool better = candidates[x] > bestRow[x];
                            bestRow[x] = better ? candidates[x] : bestRow[x];
                            indexRow[x] = better ? int32_t(m) : indexRow[x];
                        }
                    }
                }
            }
        },
        tbb::auto_partitioner());
}

}  // namespace lumk
