// Trains the VGG landmark detector's face-features model ("keypoints2.pdat")
// on the teacher's points and measures it through the SDK's own reader,
// classifier and detector.
//   ovrin_train_face_features FACES.json HELD_OUT_GROUP SEED OUT_DIR DATA_DIR CALIBRATION_IMAGES TEST_IMAGES
// OUT_DIR receives the model; DATA_DIR holds the shipped files the figures
// are compared with (the FL model) and that give the pipeline's roll (the
// rotation regressors); the written model does not depend on them. The image
// lists (comma-separated) hold images without faces: random crops of the
// first calibrate the confidence, those of the second and of the held-out
// photograph away from its faces measure it.
//
// Every patch is cut by the SDK's classifier code (crop with margin, roll,
// bilateral filter, equalisation, resampling into the patch and its
// integral image), so training and run time see the same pixels; labels are
// the teacher's points carried through the same geometry, at the grid
// position whose output point is the label.
//
// Per feature a boosted detector (discrete AdaBoost over Haar-like features
// of one to four rectangles inside the window, threshold stumps on
// quantile bins) in two stages: the first on random negatives, with its
// threshold passing 99.5 % of the positives; the second on the negatives
// the first lets through (hard negatives). Positives: the label's grid
// position and its eight neighbours; negatives: mask positions at least
// three cells away. The mask is the range of the labels with a margin.
//
// Shape: one tree over the nine features (the minimum spanning tree of the
// variance of the pairwise offsets, rooted at the nose tip), with per
// component the mean offsets and deformation weights 1 / (2 variance) of
// each node's displacement from its parent; components by the teacher's
// yaw (frontal, turned to either side). Patch geometry, response weight and
// the number of components are chosen on training folds (every fourth
// training face held back), by the mean error of the inference.
//
// Confidence: the classifier's 1 / (0.8^(score - 10) + 1). Stump weights,
// stage thresholds and deformation weights are scaled and the last stage's
// thresholds shifted so that training faces score a median confidence of
// 0.9 and the midpoint between their 10th percentile and the 90th
// percentile of crops without a face lands at 0.5.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "FaceFeaturesModelFile.h"
#include "TrainData.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "landmarks/FaceFeaturesClassifier.h"
#include "landmarks/FaceFeaturesInference.h"
#include "landmarks/FaceFeaturesModel.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"
#include "lumk/Ref.h"

namespace {

using lumk::NdArray;
using lumk::Ref;
using train::Face;
using train::percentile;
using train::randomBoxes;
using train::Sample;
using train::splitList;

// Feature numbers follow the order of ninePoints, and kRoot and kSeven index into that same order.
constexpr int kFeatures = 9;
constexpr int kRoot = 5;  // nose tip
// The seven points the FL detector reports as well (all but the nostrils).
constexpr int kSeven[7] = {0, 1, 2, 3, 5, 7, 8};
// Augmented copies per face; the unaltered face is added to them, which makes 81 samples when
// every cut succeeds.
constexpr int kSamplesPerFace = 80;
constexpr float kRollNoise = 8.f;  // degrees: the roll a detection carries is an estimate
// Height of a learner's column in the index table, and so the largest number of corners a Haar
// feature may have.
constexpr int kSlots = 16;
constexpr int kPool = 2500;
// Bin numbers are stored in a byte and index arrays of this length, so a larger value than 256
// would need another type in boost.
constexpr int kBins = 64;
constexpr int kStage1 = 16, kStage2 = 128;
constexpr int kNegativesPerSample = 20;
constexpr int kMaskMargin = 3;
constexpr float kFrontalYaw = 15.f;
// Solves 1 / (0.8^x + 1) = 0.9: 0.8^x = 1 / 9, so x = ln 9 / -ln 0.8, about 9.85.
const float kConfidence90 = float(std::log(9.0) / -std::log(0.8));  // score - 10 at confidence 0.9

// n is the patch side in cells and window the side of a detector window centred on a cell. The
// window sizes listed in main are odd, so window / 2 cells lie on either side of the centre.
struct Geometry {
    int n = 48, margin = 6, window = 13;
};

// One face cut into the patch, with its labels in 0-based patch (column, row).
struct PatchSample {
    // Stored column after column with n + 1 entries to a column, one more than the patch has
    // cells.
    NdArray integral;
    std::array<cv::Point2f, kFeatures> grid;
    float eye = 0;  // outer eye corners, patch pixels
    float yaw = 0;
    int face = -1;
};

double mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

// The rotated crop's coordinates of an image point, as the classifier cuts it.
cv::Point2f cropPoint(const lumk::NormalisedFace& face, float angle, cv::Point2f p) {
    // The point is first moved to the crop's origin and then turned about the crop centre by
    // -angle. It must be the roll the crop was cut with, or the labels drift away from the pixels.
    const cv::Point2f centre(float(face.cropSize.width) * 0.5f, float(face.cropSize.height) * 0.5f);
    const cv::Mat m = cv::getRotationMatrix2D(centre, -double(angle), 1.0);
    const double x = double(p.x) - face.originX, y = double(p.y) - face.originY;
    return {float(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2)),
            float(m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2))};
}

// Runs the classifier's own cutting steps on a sample and carries its nine points into grid
// coordinates. Returns false when the face cannot be normalised, and out is then not filled.
bool cutPatch(const Sample& s, float roll, const Geometry& g, PatchSample& out) {
    lumk::NormalisedFace face;
    const lumk::Rect rect(s.box.x, s.box.y, s.box.width, s.box.height);
    if (!lumk::FaceFeaturesClassifier::normaliseFace(s.gray, rect, roll, face).isOk()) return false;
    NdArray transform;
    lumk::FaceFeaturesClassifier::buildPatch(face.equalised, face.face, g.n, g.margin, out.integral, transform);
    const float* T = transform.floats();
    const float scale = T[0], ox = T[4], oy = T[5];
    // Output point of grid position X (1-based) is scale X + ox.
    const std::array<cv::Point2f, 9> nine = train::ninePoints(s.points);
    for (int k = 0; k < kFeatures; ++k) {
        const cv::Point2f c = cropPoint(face, roll, nine[size_t(k)]);
        // Inverts c = scale X + o and subtracts 1 to get a 0-based position: with scale 2 and
        // offset 10, a crop coordinate of 30 gives X = 10 and grid position 9.
        out.grid[size_t(k)] = cv::Point2f((c.x - ox) / scale - 1.f, (c.y - oy) / scale - 1.f);
    }
    // Measured between the outer eye corners in the patch, this is the unit the validation errors
    // are divided by.
    out.eye = float(cv::norm(out.grid[0] - out.grid[3]));
    out.yaw = s.yaw;
    out.face = s.face;
    return true;
}

// Samples of the given faces: each face as it is and augmented copies, each
// from its own seeded generator so that the set does not depend on threads.
std::vector<PatchSample> makeSamples(const std::vector<Face>& faces, const std::vector<int>& which, train::ImageCache& cache,
                                     const Geometry& g, uint32_t seed, int perFace) {
    const train::AugmentOptions options;
    std::vector<const cv::Mat*> grays;
    // The images are fetched before the parallel loop because the cache inserts on a miss without
    // a lock; the pointers stay valid while it grows.
    for (int fi : which) grays.push_back(&cache.gray(faces[size_t(fi)]));
    // One slot for each pair of face and copy lets the threads write without sharing, and the
    // samples come out in the same order whatever the scheduling.
    std::vector<std::vector<PatchSample>> perItem(which.size() * size_t(perFace + 1));
    tbb::parallel_for(size_t(0), perItem.size(), [&](size_t item) {
        const size_t i = item / size_t(perFace + 1);
        const int k = int(item % size_t(perFace + 1));
        const Face& f = faces[size_t(which[i])];
        // Seeded by the face's index in the full list, not its place in which, so with the same
        // seed a face yields the same copies in a fold and in the final training. Neighbouring
        // faces are 7919 apart, far more than the number of copies.
        std::mt19937 rng(seed + 7919u * uint32_t(which[i]) + uint32_t(k));
        const float base = train::rollOfPoints(f.points);
        const Sample s = k == 0 ? train::original(f, *grays[i], base) : train::augment(f, *grays[i], base, options, rng);
        // The patch is cut with a roll that is wrong by up to 8 degrees, and cutPatch maps the
        // labels with that same roll. The labels stay exact while the detectors learn to bear a
        // tilted face.
        const float roll = s.roll + std::uniform_real_distribution<float>(-kRollNoise, kRollNoise)(rng);
        PatchSample p;
        Sample labelled = s;
        labelled.face = which[i];
        if (cutPatch(labelled, roll, g, p)) perItem[item].push_back(std::move(p));
    });
    // Flattens in slot order; a sample whose patch could not be cut simply leaves no entry.
    std::vector<PatchSample> out;
    for (auto& v : perItem)
        for (auto& p : v) out.push_back(std::move(p));
    return out;
}

// --- Haar-like features ------------------------------------------------

// Signed 1-based corner indexes into one window's integral image, a corner
// repeated for a weight above 1.
using Corners = std::vector<int32_t>;

// Adds up the four signed corners of each rectangle on the window's integral grid, so corners
// shared by neighbours merge or cancel. For a plus and a minus rectangle side by side, the two
// corners on the shared edge get weights +2 and -2 and are listed twice, which gives 8 entries in
// total.
Corners haarCorners(int window, const std::vector<std::array<int, 5>>& rects) {
    // rect: row0, col0, row1, col1 (exclusive), sign
    std::vector<int> coef(size_t((window + 1) * (window + 1)), 0);
    const auto at = [&](int r, int c) -> int& { return coef[size_t(r + c * (window + 1))]; };
    for (const auto& q : rects) {
        at(q[2], q[3]) += q[4];
        at(q[0], q[3]) -= q[4];
        at(q[2], q[1]) -= q[4];
        at(q[0], q[1]) += q[4];
    }
    Corners out;
    // Indexes start at 1 so that the sign can carry the weight's sign even for the first corner;
    // grid position (2, 2) in a window of 4 is 2 + 2 * 5 = 12 and is stored as 13 or -13.
    for (size_t i = 0; i < coef.size(); ++i)
        for (int k = 0; k < std::abs(coef[i]); ++k) out.push_back(coef[i] > 0 ? int32_t(i + 1) : -int32_t(i + 1));
    return out;
}

// A random Haar-like feature: one rectangle, two or three side by side
// (either direction), or four in a checkerboard.
Corners randomHaar(int window, std::mt19937& rng) {
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (;;) {
        const int type = pick(0, 5);
        const int cellsX = type == 0 ? 1 : type == 1 ? 2 : type == 2 ? 1 : type == 3 ? 3 : type == 4 ? 1 : 2;
        const int cellsY = type == 0 ? 1 : type == 1 ? 1 : type == 2 ? 2 : type == 3 ? 1 : type == 4 ? 3 : 2;
        // The cell size is drawn first and the origin afterwards from what is left, so the whole
        // pattern fits in the window. A window of 13 with three cells across allows cells up to 4
        // wide.
        const int cw = pick(1, window / cellsX), ch = pick(1, window / cellsY);
        const int c0 = pick(0, window - cw * cellsX), r0 = pick(0, window - ch * cellsY);
        std::vector<std::array<int, 5>> rects;
        for (int i = 0; i < cellsX; ++i)
            for (int j = 0; j < cellsY; ++j) {
                // Neighbouring cells alternate in sign, which makes the two-cell and four-cell
                // patterns insensitive to a constant brightness.
                const int sign = type == 0 ? 1 : ((i + j) % 2 == 0 ? 1 : -1);
                rects.push_back({r0 + j * ch, c0 + i * cw, r0 + (j + 1) * ch, c0 + (i + 1) * cw, sign});
            }
        Corners c = haarCorners(window, rects);
        // featureModel copies the corners into a column of kSlots entries without a check, so the
        // limit is kept here. The checkerboard just fits: four outer corners once, four edge
        // midpoints twice and the centre four times make 16.
        if (!c.empty() && c.size() <= size_t(kSlots)) return c;
    }
}

// The moved corners of one Haar feature, as the classifier moves them.
Corners movedCorners(const Corners& c, const Geometry& g) {
    // Presents the feature as a table with a single column, so that the shared SDK routine
    // converts its indexes from the window's integral grid to the patch's.
    NdArray a;
    a.allocate({int32_t(c.size()), 1});
    std::copy(c.begin(), c.end(), a.ints());
    const NdArray moved = lumk::moveWindowIndexes(a, g.window, g.n);
    return Corners(moved.ints(), moved.ints() + moved.total());
}

// The value the classifier computes for a learner at patch (row, col).
float haarValue(const NdArray& integral, const Corners& moved, const Geometry& g, int row, int col) {
    // Points at the window's top left corner in the patch integral. Row and column must be at
    // least half a window from the patch edge, since nothing is checked here; featureMask keeps
    // its cells within that range.
    const int hw = g.window / 2;
    const float* window = integral.floats() + (size_t(row - hw) + size_t(col - hw) * size_t(g.n + 1));
    float sum = 0.f;
    for (int32_t v : moved) {
        if (v > 0)
            sum += window[v - 1];
        else
            sum -= window[-v - 1];
    }
    return sum;
}

struct Example {
    int sample, row, col;
    bool positive;
};

// A stump that votes for the feature when its corner sum reaches the threshold; weight is the size
// of that vote.
struct Learner {
    Corners corners;  // window corners, sign flipped for the reversed polarity
    float threshold = 0, weight = 0;
};

// Discrete AdaBoost: `rounds` stumps over the pool on the examples.
std::vector<Learner> boost(const std::vector<PatchSample>& samples, const std::vector<Example>& examples,
                           const std::vector<Corners>& pool, const std::vector<Corners>& moved, const Geometry& g,
                           int rounds) {
    // Bins every feature value once, then in each round picks the stump with the least weighted
    // error and raises the weight of the examples it gets wrong. The examples must contain both
    // positives and negatives, because the starting weights divide by either count. pool and moved
    // describe the same features at the same positions.
    const size_t N = examples.size(), P = pool.size();
    std::vector<uint8_t> bins(P * N);
    std::vector<std::vector<float>> edges(P);
    std::vector<float> values(N);
    for (size_t h = 0; h < P; ++h) {
        for (size_t i = 0; i < N; ++i) {
            const Example& e = examples[i];
            values[i] = haarValue(samples[size_t(e.sample)].integral, moved[h], g, e.row, e.col);
        }
        std::vector<float> probe;
        // The quantiles come from an evenly spaced subset, which keeps the sorting cheap: 10000
        // examples give a step of 2 and 5000 probes.
        for (size_t i = 0; i < N; i += std::max<size_t>(1, N / 4000)) probe.push_back(values[i]);
        std::sort(probe.begin(), probe.end());
        std::vector<float>& edge = edges[h];
        for (int b = 1; b < kBins; ++b) edge.push_back(probe[size_t(b) * (probe.size() - 1) / kBins]);
        // A feature with many equal values produces repeated edges; dropping them leaves fewer
        // bins but at least one edge, so bestT below has a valid target.
        edge.erase(std::unique(edge.begin(), edge.end()), edge.end());
        uint8_t* row = bins.data() + h * N;
        // The bin is the number of edges not above the value, so bin > t means value >= edge t.
        // With edges 1 and 3, a value of 2 falls in bin 1 and a value of 3 in bin 2.
        for (size_t i = 0; i < N; ++i)
            row[i] = uint8_t(std::upper_bound(edge.begin(), edge.end(), values[i]) - edge.begin());
    }
    std::vector<double> w(N);
    size_t positives = 0;
    for (const Example& e : examples) positives += e.positive;
    // Positives and negatives start with half of the total weight each, however unequal their
    // numbers; otherwise the more frequent kind would dominate the first rounds.
    for (size_t i = 0; i < N; ++i)
        w[i] = examples[i].positive ? 0.5 / double(positives) : 0.5 / double(N - positives);

    std::vector<Learner> learners;
    for (int round = 0; round < rounds; ++round) {
        // Errors are fractions of the total weight and so at most about 1; starting at 2 makes the
        // first candidate win.
        double bestError = 2.0;
        size_t bestH = 0;
        int bestT = 0;
        bool bestReversed = false;
        double total = 0;
        // The weights are not normalised after a round, so the errors are divided by their current
        // sum instead.
        for (double x : w) total += x;
        for (size_t h = 0; h < P; ++h) {
            double pos[kBins] = {}, neg[kBins] = {};
            const uint8_t* row = bins.data() + h * N;
            // One pass sorts the weights into histograms; the running sums below then rate each
            // threshold without going through the examples again.
            for (size_t i = 0; i < N; ++i) (examples[i].positive ? pos : neg)[row[i]] += w[i];
            // Threshold t: predicted a positive iff bin > t (value >= edge t).
            double posBelow = 0, negBelow = 0, negAll = 0;
            for (int b = 0; b < kBins; ++b) negAll += neg[b];
            for (int t = 0; t < int(edges[h].size()); ++t) {
                posBelow += pos[t];
                negBelow += neg[t];
                // Wrong are the positives at or below the threshold's bin, which are missed, and
                // the negatives above it, which are accepted.
                const double error = (posBelow + (negAll - negBelow)) / total;
                if (error < bestError) bestError = error, bestH = h, bestT = t, bestReversed = false;
                // Reversing the vote turns right into wrong, so its error is the complement: a
                // stump that errs on 0.8 of the weight is worth one that errs on 0.2.
                if (1.0 - error < bestError) bestError = 1.0 - error, bestH = h, bestT = t, bestReversed = true;
            }
        }
        // A stump without errors would get an infinite weight; the clamp limits alpha to about
        // 6.9.
        bestError = std::clamp(bestError, 1e-6, 1.0 - 1e-6);
        // An error of 0.2 gives 0.5 ln 4 = 0.69, and an error of one half gives 0, a vote that
        // counts for nothing.
        const double alpha = 0.5 * std::log((1.0 - bestError) / bestError);
        Learner l;
        const float edge = edges[bestH][size_t(bestT)];
        l.weight = float(alpha);
        // A learner has one direction of comparison, so the reversed vote is expressed by negating
        // the corner signs and the threshold.
        if (!bestReversed) {
            l.corners = pool[bestH];
            l.threshold = edge;
        } else {
            // value < edge  <=>  -value >= -(largest float below edge)
            for (int32_t v : pool[bestH]) l.corners.push_back(-v);
            l.threshold = -std::nextafter(edge, -INFINITY);
        }
        const uint8_t* row = bins.data() + bestH * N;
        for (size_t i = 0; i < N; ++i) {
            // Must agree with the stump as stored, since the next round builds on which examples
            // this one got wrong; it uses the bins, so no feature value is computed again.
            const bool predicted = (row[i] > bestT) != bestReversed;
            w[i] *= std::exp(predicted == examples[i].positive ? -alpha : alpha);
        }
        learners.push_back(l);
    }
    return learners;
}

// A feature model of stages (each ends in a stage-end learner carrying its
// threshold) over the mask; a last stage without an end gives the plain sum.
lumk::FeatureModel featureModel(const std::vector<std::vector<Learner>>& stages, const std::vector<float>& thresholds,
                                const NdArray& mask) {
    size_t columns = 0;
    // A stage with a threshold takes one more column for its end: 16 and 128 learners with two
    // thresholds make 146 columns.
    for (size_t s = 0; s < stages.size(); ++s) columns += stages[s].size() + (s < thresholds.size() ? 1 : 0);
    lumk::FeatureModel f;
    f.stumps.allocate({2, int32_t(columns)});
    f.haarIndexes.allocate({kSlots, int32_t(columns)});
    // Learners with fewer corners than kSlots, and the stage ends, keep zeros in the unused slots;
    // 0 cannot be a corner because indexes start at 1.
    f.haarIndexes.fill(int32_t(0));
    size_t l = 0;
    for (size_t s = 0; s < stages.size(); ++s) {
        for (const Learner& learner : stages[s]) {
            f.stumps.floats()[2 * l] = learner.threshold;
            f.stumps.floats()[2 * l + 1] = learner.weight;
            std::copy(learner.corners.begin(), learner.corners.end(), f.haarIndexes.ints() + l * kSlots);
            ++l;
        }
        // The stage-end column has no corners and carries the stage's threshold where a learner
        // has its weight.
        if (s < thresholds.size()) {
            f.stumps.floats()[2 * l] = 0.f;
            f.stumps.floats()[2 * l + 1] = thresholds[s];
            ++l;
        }
    }
    f.learnerValues.allocate({int32_t(columns)});
    // A copy of the second row of stumps, taken after that table is complete so that the two
    // agree.
    for (size_t k = 0; k < columns; ++k) f.learnerValues.floats()[k] = f.stumps.floats()[2 * k + 1];
    f.mask = mask;
    return f;
}

// The SDK's response map of a feature on one patch.
NdArray responseOf(const lumk::FeatureModel& f, const NdArray& integral, const Geometry& g) {
    NdArray response;
    response.allocate({g.n, g.n});
    // The model holds window indexes, independent of the patch size; they are converted to this
    // patch's stride on each call.
    const NdArray moved = lumk::moveWindowIndexes(f.haarIndexes, g.window, g.n);
    lumk::featureResponse(integral, moved, f.stumps, f.mask, g.n, g.window, response);
    return response;
}

// The cell nearest to the label. It can fall outside the patch when the point does, so users must
// check it before indexing.
cv::Point labelCell(const PatchSample& s, int k) {
    return {int(std::lround(s.grid[size_t(k)].x)), int(std::lround(s.grid[size_t(k)].y))};
}

NdArray featureMask(const std::vector<PatchSample>& samples, int k, const Geometry& g) {
    std::vector<float> xs, ys;
    for (const PatchSample& s : samples) {
        xs.push_back(s.grid[size_t(k)].x);
        ys.push_back(s.grid[size_t(k)].y);
    }
    // Only centres whose whole window lies in the patch are allowed: with n = 48 and a window of
    // 13, cells 6 to 41. The clamps below also keep at least one cell in the mask.
    const int hw = g.window / 2, lo = hw, hi = g.n - 1 - hw;
    // Cutting half a per cent at either end keeps a few stray labels from widening the search
    // area.
    const int x0 = std::clamp(int(std::floor(percentile(xs, 0.005f))) - kMaskMargin, lo, hi);
    const int x1 = std::clamp(int(std::ceil(percentile(xs, 0.995f))) + kMaskMargin, lo, hi);
    const int y0 = std::clamp(int(std::floor(percentile(ys, 0.005f))) - kMaskMargin, lo, hi);
    const int y1 = std::clamp(int(std::ceil(percentile(ys, 0.995f))) + kMaskMargin, lo, hi);
    NdArray mask;
    mask.allocate({g.n, g.n});
    mask.fill(int32_t(0));
    for (int c = x0; c <= x1; ++c)
        for (int r = y0; r <= y1; ++r) mask.ints()[size_t(r) + size_t(c) * size_t(g.n)] = 1;
    return mask;
}

struct TrainedFeature {
    std::vector<Learner> stage1, stage2;
    float threshold1 = 0, threshold2 = 0;
    NdArray mask;
    // Built anew from the current learners and thresholds on each call, so changes made to them
    // for the confidence scale reach the next model.
    lumk::FeatureModel model() const { return featureModel({stage1, stage2}, {threshold1, threshold2}, mask); }
};

// Draws a pool of Haar features, trains stage 1 on random far cells and stage 2 on far cells that
// stage 1 accepts, and sets both thresholds from the positives' own sums. The progress text is
// returned in report because several features are trained at once.
TrainedFeature trainFeature(const std::vector<PatchSample>& samples, int k, const Geometry& g, uint32_t seed,
                            std::string& report) {
    TrainedFeature t;
    t.mask = featureMask(samples, k, g);
    // The generator is local and seeded by feature and patch size, so the result does not depend
    // on which thread trains which feature.
    std::mt19937 rng(seed + 104729u * uint32_t(k + 1) + uint32_t(g.n));
    std::vector<Corners> pool, moved;
    for (int i = 0; i < kPool; ++i) {
        pool.push_back(randomHaar(g.window, rng));
        moved.push_back(movedCorners(pool.back(), g));
    }
    const int* mk = t.mask.ints();
    std::vector<std::pair<int, int>> maskCells;
    for (int c = 0; c < g.n; ++c)
        for (int r = 0; r < g.n; ++r)
            if (mk[r + c * g.n]) maskCells.emplace_back(r, c);
    const auto far = [&](const PatchSample& s, int r, int c) {
        const cv::Point l = labelCell(s, k);
        // The distance is the larger of the row and column differences. Positives reach one cell
        // from the label and negatives begin at three, so cells two away, which are ambiguous, are
        // in neither set.
        return std::max(std::abs(r - l.y), std::abs(c - l.x)) >= 3;
    };
    std::vector<Example> positives;
    for (size_t i = 0; i < samples.size(); ++i) {
        const cv::Point l = labelCell(samples[i], k);
        for (int dc = -1; dc <= 1; ++dc)
            for (int dr = -1; dr <= 1; ++dr) {
                const int r = l.y + dr, c = l.x + dc;
                // Positives outside the mask are dropped. The classifier does not look there, and
                // a window centred there could reach beyond the patch.
                if (r >= 0 && c >= 0 && r < g.n && c < g.n && mk[r + c * g.n]) positives.push_back({int(i), r, c, true});
            }
    }
    std::vector<Example> examples = positives;
    for (size_t i = 0; i < samples.size(); ++i)
        for (int j = 0, tries = 0; j < kNegativesPerSample && tries < 200; ++tries) {
            // Cells are drawn with replacement, and the limit of 200 tries ends the search when
            // the mask is small and hardly any cell is far from the label.
            const auto& cell = maskCells[std::uniform_int_distribution<size_t>(0, maskCells.size() - 1)(rng)];
            if (!far(samples[i], cell.first, cell.second)) continue;
            examples.push_back({int(i), cell.first, cell.second, false});
            ++j;
        }
    t.stage1 = boost(samples, examples, pool, moved, g, kStage1);

    // Stage 1's sums everywhere (no stage end: the plain sum), its threshold
    // passing 99.5 % of the positives, and the negatives it lets through.
    const lumk::FeatureModel first = featureModel({t.stage1}, {}, t.mask);
    // Computed once per sample and used three times: for the threshold, for finding the hard
    // negatives and for choosing the positives that set the second threshold.
    std::vector<NdArray> sums(samples.size());
    tbb::parallel_for(size_t(0), samples.size(), [&](size_t i) { sums[i] = responseOf(first, samples[i].integral, g); });
    std::vector<float> positiveSums;
    for (const Example& e : positives) positiveSums.push_back(sums[size_t(e.sample)].floats()[e.row + e.col * g.n]);
    std::sort(positiveSums.begin(), positiveSums.end());
    // The sums are sorted upwards, so with 1000 positives this takes index 5 and at most five of
    // them fall below it.
    t.threshold1 = positiveSums[size_t(0.005 * double(positiveSums.size()))];
    // Stage 2 starts from the full set of positives, including the few that stage 1 rejects; only
    // the negatives are replaced.
    examples = positives;
    size_t candidates = 0, cells = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        std::vector<std::pair<int, int>> hard;
        for (const auto& cell : maskCells) {
            if (!far(samples[i], cell.first, cell.second)) continue;
            ++cells;
            // The comparison includes equality, so a cell that just reaches the threshold counts
            // as passed, the same rule as for the positives further down.
            if (sums[i].floats()[cell.first + cell.second * g.n] >= t.threshold1) hard.push_back(cell);
        }
        candidates += hard.size();
        // Shuffled before the cut to 20, because the cells are listed column by column and the
        // first ones would all come from the left of the mask.
        std::shuffle(hard.begin(), hard.end(), rng);
        for (size_t j = 0; j < hard.size() && j < size_t(kNegativesPerSample); ++j)
            examples.push_back({int(i), hard[j].first, hard[j].second, false});
    }
    t.stage2 = boost(samples, examples, pool, moved, g, kStage2);
    // The last stage's threshold passes 99 % of the positives that stage 1
    // passes: a position below it is no candidate for the feature.
    const lumk::FeatureModel second = featureModel({t.stage2}, {}, t.mask);
    std::vector<NdArray> sums2(samples.size());
    tbb::parallel_for(size_t(0), samples.size(), [&](size_t i) { sums2[i] = responseOf(second, samples[i].integral, g); });
    std::vector<float> positiveSums2;
    for (const Example& e : positives) {
        const size_t at = size_t(e.row + e.col * g.n);
        // A position that stage 1 rejects does not reach the second stage at run time, so its sum
        // must not pull this threshold down.
        if (sums[size_t(e.sample)].floats()[at] >= t.threshold1) positiveSums2.push_back(sums2[size_t(e.sample)].floats()[at]);
    }
    std::sort(positiveSums2.begin(), positiveSums2.end());
    // Index 0.01 of the sorted sums: with 1000 remaining positives it is number 10, which leaves
    // at most ten below.
    t.threshold2 = positiveSums2[size_t(0.01 * double(positiveSums2.size()))];
    char line[256];
    std::snprintf(line, sizeof line,
                  "    feature %d: mask %zu cells, %zu positives; stage 1 (%d learners) passes %.1f%% of far cells\n", k,
                  maskCells.size(), positives.size(), kStage1, 100.0 * double(candidates) / double(std::max<size_t>(cells, 1)));
    report = line;
    return t;
}

// --- Shape -----------------------------------------------------------------

struct Tree {
    // The root keeps -1; the other nodes hold the index of their parent.
    std::array<int, kFeatures> parent{};
    std::vector<int> order;  // root first, parents before children
};

Tree spanningTree(const std::vector<PatchSample>& samples) {
    double var[kFeatures][kFeatures] = {};
    for (int a = 0; a < kFeatures; ++a)
        for (int b = 0; b < kFeatures; ++b) {
            cv::Point2d sum(0, 0), sq(0, 0);
            for (const PatchSample& s : samples) {
                const cv::Point2f d = s.grid[size_t(b)] - s.grid[size_t(a)];
                sum += cv::Point2d(d);
                sq += cv::Point2d(double(d.x) * d.x, double(d.y) * d.y);
            }
            const double n = double(samples.size());
            // Mean square minus squared mean, for x and y together. A small value means the two
            // points keep nearly the same offset from face to face, which makes a reliable edge.
            var[a][b] = sq.x / n - (sum.x / n) * (sum.x / n) + sq.y / n - (sum.y / n) * (sum.y / n);
        }
    Tree t;
    t.parent.fill(-1);
    std::array<bool, kFeatures> in{};
    in[kRoot] = true;
    t.order.push_back(kRoot);
    // Prim's algorithm: the cheapest edge from the nodes already in the tree to one outside is
    // added each time. A node joins after its parent, which gives the order that the inference
    // needs.
    for (int added = 1; added < kFeatures; ++added) {
        int bestA = -1, bestB = -1;
        for (int a = 0; a < kFeatures; ++a)
            for (int b = 0; b < kFeatures; ++b)
                if (in[size_t(a)] && !in[size_t(b)] && (bestA < 0 || var[a][b] < var[bestA][bestB])) bestA = a, bestB = b;
        t.parent[size_t(bestB)] = bestA;
        in[size_t(bestB)] = true;
        t.order.push_back(bestB);
    }
    return t;
}

// Component of a sample by the teacher's yaw (0 frontal, 1 and 2 turned).
int componentOf(float yaw, int components) {
    // A single component takes all samples. With three, a yaw of exactly 15 degrees in either
    // direction still counts as frontal.
    if (components == 1) return 0;
    return yaw < -kFrontalYaw ? 1 : yaw > kFrontalYaw ? 2 : 0;
}

// Fits the shape statistics of each yaw group on the same tree. A group without samples ends with
// zero offsets, prior 0 and weight 1, because the divisions by its size sit inside loops that do
// not run.
std::vector<lumk::ComponentModel> fitComponents(const std::vector<PatchSample>& samples, const Tree& tree,
                                                int components) {
    std::vector<lumk::ComponentModel> out;
    for (int k = 0; k < components; ++k) {
        std::vector<const PatchSample*> mine;
        for (const PatchSample& s : samples)
            if (componentOf(s.yaw, components) == k) mine.push_back(&s);
        lumk::ComponentModel c;
        c.offsets.allocate({2, kFeatures});
        c.deformationWeights.allocate({kFeatures});
        c.parents.allocate({kFeatures});
        c.order.allocate({kFeatures});
        c.shape.allocate({2, kFeatures});
        c.shapeValues.allocate({kFeatures});
        c.children.assign(kFeatures, NdArray());
        for (int node = 0; node < kFeatures; ++node) {
            const int p = tree.parent[size_t(node)];
            // Node numbers in the model start at 1, so the root's parent of -1 becomes 0; children
            // and order below are shifted in the same way.
            c.parents.ints()[node] = p + 1;
            std::vector<int32_t> kids;
            for (int j : tree.order)
                if (tree.parent[size_t(j)] == node) kids.push_back(j + 1);
            c.children[size_t(node)].allocate({int32_t(kids.size())});
            std::copy(kids.begin(), kids.end(), c.children[size_t(node)].ints());
            cv::Point2d mean(0, 0), at(0, 0);
            for (const PatchSample* s : mine) {
                at += cv::Point2d(s->grid[size_t(node)]) / double(mine.size());
                if (p >= 0) mean += cv::Point2d(s->grid[size_t(node)] - s->grid[size_t(p)]) / double(mine.size());
            }
            // The mean shape (patch pixels) and the spread of each node's position.
            c.shape.floats()[2 * node] = float(at.x);
            c.shape.floats()[2 * node + 1] = float(at.y);
            // The model stores offsets as whole cells. The spread below is therefore taken about
            // the rounded offset, so the rounding error counts as part of the deformation.
            const int dx = int(std::lround(mean.x)), dy = int(std::lround(mean.y));
            c.offsets.ints()[2 * node] = p >= 0 ? dx : 0;
            c.offsets.ints()[2 * node + 1] = p >= 0 ? dy : 0;
            double spread = 0;
            for (const PatchSample* s : mine) {
                const cv::Point2f d = p >= 0 ? s->grid[size_t(node)] - s->grid[size_t(p)] : cv::Point2f(0, 0);
                // Halving the sum of both squared deviations gives the mean variance per axis, the
                // quantity the weight is derived from.
                spread += (std::pow(double(d.x) - dx, 2) + std::pow(double(d.y) - dy, 2)) / 2.0 / double(mine.size());
            }
            c.shapeValues.floats()[node] = float(spread);
            // The floor of 0.5 limits the weight to 1, so a very stable pair, or the root with its
            // spread of 0, cannot get an unbounded penalty. A spread of 2 gives 0.25.
            c.deformationWeights.floats()[node] = float(1.0 / (2.0 * std::max(spread, 0.5)));
        }
        for (int i = 0; i < kFeatures; ++i) c.order.ints()[i] = tree.order[size_t(i)] + 1;
        // The group's share of the samples; with 30 of 120 samples it is 0.25.
        c.prior = double(mine.size()) / double(samples.size());
        out.push_back(std::move(c));
    }
    return out;
}

// Mean error of the seven points (outer-eye distances) of the tree inference
// on precomputed response maps.
struct Inference {
    // Kept apart from the shape because the responses are costly and do not depend on it: one set
    // serves all response weights and component counts tried on a geometry.
    std::vector<std::array<NdArray, kFeatures>> responses;  // per sample
};

// Runs the SDK's tree inference on each sample, keeps the component with the highest score and
// measures its points against the labels. Samples are handled in parallel, and each writes only
// its own entries.
double inferenceError(const std::vector<PatchSample>& samples, const Inference& in,
                      const std::vector<lumk::ComponentModel>& components, int rw, const Geometry& g,
                      std::array<double, kFeatures>* perPoint = nullptr) {
    std::vector<double> errors(samples.size());
    std::vector<std::array<double, kFeatures>> points(samples.size());
    tbb::parallel_for(size_t(0), samples.size(), [&](size_t i) {
        NdArray cost;
        cost.allocate({g.n, g.n, kFeatures});
        const size_t plane = size_t(g.n) * size_t(g.n);
        // The inference works on costs, so the responses are negated. A higher rw makes the
        // detectors count for more against the deformation penalties.
        for (int f = 0; f < kFeatures; ++f)
            for (size_t a = 0; a < plane; ++a)
                cost.floats()[size_t(f) * plane + a] = -float(rw) * in.responses[i][size_t(f)].floats()[a];
        std::vector<lumk::ComponentWorkArea> work(components.size());
        size_t best = 0;
        for (size_t k = 0; k < components.size(); ++k) {
            lumk::inferComponent(components[k], cost, g.n, kFeatures, work[k]);
            if (work[k].score > work[best].score) best = k;
        }
        for (int p = 0; p < kFeatures; ++p) {
            // The inference returns positions counted from 1, while the labels in grid count from
            // 0.
            const cv::Point2f at(float(work[best].positions.ints()[2 * p] - 1), float(work[best].positions.ints()[2 * p + 1] - 1));
            points[i][size_t(p)] = cv::norm(at - samples[i].grid[size_t(p)]) / samples[i].eye;
        }
        errors[i] = 0;
        // Only the points shared with the FL detector enter the error that selects the model; the
        // nostrils show up in the figures per point alone.
        for (int p : kSeven) errors[i] += points[i][size_t(p)] / 7.0;
    });
    if (perPoint) {
        perPoint->fill(0.0);
        for (const auto& p : points)
            for (int k = 0; k < kFeatures; ++k) (*perPoint)[size_t(k)] += p[size_t(k)] / double(points.size());
    }
    return mean(errors);
}

Inference responsesOf(const std::vector<PatchSample>& samples, const std::vector<TrainedFeature>& features,
                      const Geometry& g) {
    Inference in;
    in.responses.resize(samples.size());
    std::vector<lumk::FeatureModel> models;
    for (const TrainedFeature& f : features) models.push_back(f.model());
    tbb::parallel_for(size_t(0), samples.size(), [&](size_t i) {
        for (int f = 0; f < kFeatures; ++f) in.responses[i][size_t(f)] = responseOf(models[size_t(f)], samples[i].integral, g);
    });
    return in;
}

std::vector<TrainedFeature> trainFeatures(const std::vector<PatchSample>& samples, const Geometry& g, uint32_t seed) {
    std::vector<TrainedFeature> features(kFeatures);
    std::vector<std::string> reports(kFeatures);
    // The features are independent, so they are trained in parallel; their reports are collected
    // and printed afterwards in feature order.
    tbb::parallel_for(0, kFeatures, [&](int k) { features[size_t(k)] = trainFeature(samples, k, g, seed, reports[size_t(k)]); });
    for (const std::string& r : reports) std::printf("%s", r.c_str());
    std::fflush(stdout);
    return features;
}

// --- The written model through the SDK ---------------------------------------

struct Choice {
    Geometry g;
    int rw = 1, components = 1;
};

// Packs the trained parts and the chosen settings into the SDK's model object. The components are
// taken by value, so the caller's copy can still be scaled and used again.
Ref<lumk::FaceFeaturesModel> assemble(const std::vector<TrainedFeature>& features,
                                      std::vector<lumk::ComponentModel> components, const Choice& c) {
    auto m = Ref<lumk::FaceFeaturesModel>::adopt(lumk::createObject<lumk::FaceFeaturesModel>());
    for (const TrainedFeature& f : features) m->features.push_back(f.model());
    m->components = std::move(components);
    m->featureCount = kFeatures;
    m->patchSize = c.g.n;
    m->patchMargin = c.g.margin;
    m->windowSize = c.g.window;
    m->responseWeight = c.rw;
    return m;
}

struct Run {
    std::array<cv::Point2f, kFeatures> points{};
    float score = 0, confidence = 0;
    // Stays false when the classifier refuses the face; the other fields then hold no result.
    bool ok = false;
};

// The classifier as the VGG detector runs it, with the best component's
// score.
Run classify(lumk::FaceFeaturesClassifier& classifier, lumk::FeatureSet& set, const cv::Mat& gray, const cv::Rect& box,
             float roll) {
    Run run;
    const kyt::Image image(gray.cols, gray.rows, kyt::Format::R8, const_cast<uint8_t*>(gray.data), false);
    IplImage* header = lumk::imageToIplImage(image);
    const lumk::Result r = classifier.extractFeatures(&set, header, lumk::Rect(box.x, box.y, box.width, box.height), roll);
    // Released before the result is checked, so the early return does not leak the header.
    lumk::releaseIplImageHeader(&header);
    if (!r.isOk()) return run;
    run.ok = true;
    run.score = -INFINITY;
    const size_t components = classifier.getModel()->components.size();
    // The set reports only the confidence, so the raw score needed for calibration is read from
    // the work areas that the extraction has just filled.
    for (size_t k = 0; k < components; ++k) run.score = std::max(run.score, classifier.componentWork(int32_t(k)).score);
    for (int k = 0; k < kFeatures; ++k) {
        const lumk::FeaturePoint p = set.getFeature(k);
        // Features are reported relative to the box; adding its corner puts them in the
        // coordinates of the labels.
        run.points[size_t(k)] = cv::Point2f(float(box.x + p.x), float(box.y + p.y));
    }
    run.confidence = set.getConfidence();
    return run;
}

// Flips pixels, box, points and angles together. It is used to test whether the model treats both
// sides of a face alike.
Sample mirrored(const Sample& s) {
    Sample m = s;
    m.gray = cv::Mat();  // not the source's pixels
    cv::flip(s.gray, m.gray, 1);
    // The old right edge becomes the new left one: in an image 200 wide, a box at 30 with width 50
    // moves to 200 - 30 - 50 = 120.
    m.box.x = s.gray.cols - s.box.x - s.box.width;
    const auto& index = train::mirroredIndex();
    // A point names a pixel, so column 0 goes to cols - 1, whereas the box above is counted by its
    // edges. The index table then gives each point its name on the other side.
    for (size_t q = 0; q < s.points.size(); ++q)
        m.points[size_t(index[q])] = cv::Point2f(float(s.gray.cols - 1) - s.points[q].x, s.points[q].y);
    m.mirrored = !s.mirrored;
    m.roll = -s.roll;
    m.yaw = -s.yaw;
    return m;
}

struct Errors {
    // One entry per measured face, except that fl can be shorter because failed FL detections are
    // left out; its mean is then over fewer faces.
    std::vector<double> vgg, fl, baseline;
    // Sums over the faces, turned into means by print.
    std::array<double, kFeatures> perPoint{};
    void print(const char* label) const {
        if (vgg.empty()) return;
        const double v = mean(vgg), b = mean(baseline);
        std::printf("  %-36s n=%-4zu VGG %.4f  FL %.4f  mean shape %.4f (VGG %.0f%% below)  per point:", label, vgg.size(), v,
                    mean(fl), b, 100.0 * (1.0 - v / b));
        for (int k = 0; k < kFeatures; ++k) std::printf(" %.3f", perPoint[size_t(k)] / double(vgg.size()));
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: %s FACES.json HELD_OUT_GROUP SEED OUT_DIR DATA_DIR CALIBRATION_IMAGES TEST_IMAGES\n"
                     "  (image lists: comma-separated paths of images without faces)\n",
                     argv[0]);
        return 2;
    }
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    const std::vector<Face> faces = train::loadFaces(argv[1]);
    const std::string heldOut = argv[2];
    const uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string outDir = argv[4], dataDir = argv[5];
    const std::vector<std::string> calibrationImages = splitList(argv[6]), testImages = splitList(argv[7]);

    train::ImageCache cache;
    std::vector<int> trainFaces, testFaces;
    for (size_t i = 0; i < faces.size(); ++i) {
        // Faces without teacher points have no labels and serve neither for training nor for the
        // figures.
        if (faces[i].points.empty()) continue;
        (faces[i].group == heldOut ? testFaces : trainFaces).push_back(int(i));
    }
    std::printf("faces: %zu training, %zu held out (%s)\n", trainFaces.size(), testFaces.size(), heldOut.c_str());
    for (int fi : trainFaces) cache.gray(faces[size_t(fi)]);  // read once, before the parallel loops

    // Folds: every fourth training face held back.
    std::vector<int> fitFaces, validationFaces;
    // Positions 3, 7, 11 and so on are held back, so with fewer than four training faces the
    // validation set is empty.
    for (size_t k = 0; k < trainFaces.size(); ++k) (k % 4 == 3 ? validationFaces : fitFaces).push_back(trainFaces[k]);

    std::vector<Geometry> geometries = {{40, 5, 11}, {48, 6, 13}, {56, 7, 15}};
    if (const char* fixed = std::getenv("FF_GEOMETRY")) {  // "n,margin,window": no search
        Geometry g;
        // Fields that cannot be parsed keep the defaults of Geometry.
        std::sscanf(fixed, "%d,%d,%d", &g.n, &g.margin, &g.window);
        geometries = {g};
    }
    const std::vector<int> weights = {1, 2, 3, 4, 6, 8, 12};
    Choice best;
    double bestError = 1e300;
    for (const Geometry& g : geometries) {
        const std::vector<PatchSample> fit = makeSamples(faces, fitFaces, cache, g, seed, kSamplesPerFace);
        // Another seed and only 20 copies per face: these samples rank the settings and do not
        // train anything.
        const std::vector<PatchSample> validation = makeSamples(faces, validationFaces, cache, g, seed + 1, 20);
        std::printf("patch %d, margin %d, window %d: %zu fitting and %zu validation samples\n", g.n, g.margin, g.window,
                    fit.size(), validation.size());
        const std::vector<TrainedFeature> features = trainFeatures(fit, g, seed);
        const Inference in = responsesOf(validation, features, g);
        // The tree comes from the fitting samples alone, so the validation faces do not influence
        // the shape they are used to judge.
        const Tree tree = spanningTree(fit);
        {
            std::printf("  each detector's own best cell, error per point:");
            for (int f = 0; f < kFeatures; ++f) {
                double e = 0;
                for (size_t i = 0; i < validation.size(); ++i) {
                    const float* r = in.responses[i][size_t(f)].floats();
                    // The map is stored by columns, so the quotient is the column and the
                    // remainder the row: cell 100 with n = 48 is column 2, row 4. This shows how
                    // good a detector is without the help of the shape.
                    const int a = int(std::max_element(r, r + g.n * g.n) - r);
                    e += cv::norm(cv::Point2f(float(a / g.n), float(a % g.n)) - validation[i].grid[size_t(f)]) / validation[i].eye;
                }
                std::printf(" %.3f", e / double(validation.size()));
            }
            std::printf("\n");
        }
        for (int components : {1, 3}) {
            const std::vector<lumk::ComponentModel> comps = fitComponents(fit, tree, components);
            std::printf("  %d component(s), validation error per response weight:", components);
            std::array<double, kFeatures> perPoint{};  // at weight 2
            for (int rw : weights) {
                const double e = inferenceError(validation, in, comps, rw, g, rw == 2 ? &perPoint : nullptr);
                std::printf(" %d: %.4f", rw, e);
                // Geometry, component count and weight are compared in one search. A tie keeps the
                // earlier candidate, which has the smaller patch, then the fewer components and
                // then the lower weight.
                if (e < bestError) bestError = e, best = {g, rw, components};
            }
            std::printf("\n    per point at weight 2:");
            for (double e : perPoint) std::printf(" %.3f", e);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    const Geometry g = best.g;
    std::printf("chosen: patch %d, margin %d, window %d, response weight %d, %d component(s) (validation error %.4f)\n",
                g.n, g.margin, g.window, best.rw, best.components, bestError);

    // The model from all training faces.
    const std::vector<PatchSample> all = makeSamples(faces, trainFaces, cache, g, seed, kSamplesPerFace);
    std::printf("training on all %zu samples:\n", all.size());
    std::vector<TrainedFeature> features = trainFeatures(all, g, seed);
    const Tree tree = spanningTree(all);
    std::printf("  tree (child <- parent):");
    for (int k = 0; k < kFeatures; ++k)
        if (tree.parent[size_t(k)] >= 0) std::printf(" %d<-%d", k, tree.parent[size_t(k)]);
    std::printf("\n");
    std::vector<lumk::ComponentModel> components = fitComponents(all, tree, best.components);
    for (size_t k = 0; k < components.size(); ++k)
        std::printf("  component %zu: share %.3f\n", k, components[k].prior);

    // Confidence: raw scores of training faces and of crops without a face,
    // through the classifier on the unscaled model.
    const train::AugmentOptions options;
    std::mt19937 rng(seed + 5);
    std::vector<float> faceScores, noFaceScores;
    {
        // Scores are taken before any scaling, since the scale and shift are computed from them.
        const Ref<lumk::FaceFeaturesModel> model = assemble(features, components, best);
        auto classifier = Ref<lumk::FaceFeaturesClassifier>::adopt(lumk::createObject<lumk::FaceFeaturesClassifier>());
        auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        auto set = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
        if (!classifier->setModel(model.get())) return 1;
        for (int fi : trainFaces) {
            const Face& f = faces[size_t(fi)];
            const float base = train::rollOfPoints(f.points);
            for (int k = 0; k < 6; ++k) {
                const Sample s = k == 0 ? train::original(f, cache.gray(f), base)
                                        : train::augment(f, cache.gray(f), base, options, rng);
                // The same roll noise as in training, so that the calibrated scores reflect an
                // estimated roll rather than the exact one.
                const float roll = s.roll + std::uniform_real_distribution<float>(-kRollNoise, kRollNoise)(rng);
                const Run r = classify(*classifier, static_cast<lumk::FeatureSet&>(*set), s.gray, s.box, roll);
                if (r.ok) faceScores.push_back(r.score);
            }
        }
        for (const std::string& image : calibrationImages) {
            Face f;
            // The frame keeps its default of -1, so the cache reads the path as a still image.
            f.image = image;
            const cv::Mat& gray = cache.gray(f);
            for (const cv::Rect& b : randomBoxes(gray, {}, 30, rng)) {
                const Run r = classify(*classifier, static_cast<lumk::FeatureSet&>(*set), gray, b, 0.f);
                // A crop can score minus infinity; the floor keeps the percentile, and with it the
                // midpoint, finite.
                if (r.ok) noFaceScores.push_back(std::max(r.score, -1e6f));
            }
        }
    }
    const float faceMedian = percentile(faceScores, 0.5f);
    const float midpoint = 0.5f * (percentile(faceScores, 0.1f) + percentile(noFaceScores, 0.9f));
    // Two conditions fix the line: the midpoint must score 10 (confidence 0.5) and the median
    // about 19.85 (confidence 0.9). With a median of 30 and a midpoint of 10 the scale is 9.85 /
    // 20 = 0.49 and the shift 10 - 4.9 = 5.1. If the median is not above the midpoint, the scores
    // are only shifted.
    float scale = faceMedian > midpoint ? kConfidence90 / (faceMedian - midpoint) : 1.f;
    const float shift = 10.f - scale * midpoint;  // added to every score
    for (TrainedFeature& f : features) {
        for (Learner& l : f.stage1) l.weight *= scale;
        for (Learner& l : f.stage2) l.weight *= scale;
        // Stage 1's weights and its threshold grow by the same positive factor, so it passes the
        // same cells as before.
        f.threshold1 *= scale;
        // The score adds nine responses, each multiplied by the response weight, so the shift is
        // divided among them: a shift of 9 at weight 2 lowers each threshold by 0.5.
        f.threshold2 = f.threshold2 * scale - shift / float(kFeatures * best.rw);
    }
    // The penalties must grow with the responses; otherwise the balance between them would change
    // and the inference would choose other positions.
    for (lumk::ComponentModel& c : components)
        for (int k = 0; k < kFeatures; ++k) c.deformationWeights.floats()[k] *= scale;
    std::printf("confidence: raw scores of training faces median %.3f, 10%% %.3f; no-face 90%% %.3f -> scale %.4g, shift %.4g\n",
                double(faceMedian), double(percentile(faceScores, 0.1f)), double(percentile(noFaceScores, 0.9f)),
                double(scale), double(shift));

    const Ref<lumk::FaceFeaturesModel> final = assemble(features, components, best);
    // Checked before writing, so an inconsistent model does not replace a file from an earlier
    // run.
    if (const char* why = final->inconsistency()) {
        std::fprintf(stderr, "the model is inconsistent: %s\n", why);
        return 1;
    }
    const std::string path = outDir + "/" + lumk::FaceFeaturesModel::kFileName;
    if (!train::writeFaceFeaturesModelFile(path, *final)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    // Figures through the SDK's reader and classifier on the file just written.
    const auto loaded = Ref<lumk::FaceFeaturesModel>::adopt(lumk::FaceFeaturesModel::create(outDir.c_str()));
    auto classifier = Ref<lumk::FaceFeaturesClassifier>::adopt(lumk::createObject<lumk::FaceFeaturesClassifier>());
    if (!loaded || !classifier->setModel(loaded.get())) {
        std::fprintf(stderr, "the SDK's reader refuses %s\n", path.c_str());
        return 1;
    }
    auto factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    factory->setDataDirectory(dataDir.c_str());
    auto set = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    auto fl = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(lumk::FT_FL));
    auto estimator = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(dataDir.c_str()));
    lumk::FeatureSet& features9 = static_cast<lumk::FeatureSet&>(*set);

    // Mean training shape relative to the box, mirrored and unmirrored.
    std::array<cv::Point2d, kFeatures> meanShape{};
    int shapes = 0;
    for (int fi : trainFaces) {
        const Face& f = faces[size_t(fi)];
        Sample o = train::original(f, cache.gray(f), 0.f);
        // Counting each face also in its mirrored form makes the mean shape symmetric.
        for (int m = 0; m < 2; ++m) {
            const Sample s = m ? mirrored(o) : o;
            const std::array<cv::Point2f, 9> p = train::ninePoints(s.points);
            for (int k = 0; k < kFeatures; ++k)
                meanShape[size_t(k)] += cv::Point2d((p[size_t(k)].x - s.box.x) / s.box.width, (p[size_t(k)].y - s.box.y) / s.box.height);
            ++shapes;
        }
    }
    for (cv::Point2d& p : meanShape) p /= double(shapes);

    // The pipeline's roll: the SDK's rotation estimator on the box.
    const auto rollOf = [&](const cv::Mat& gray, const cv::Rect& box) {
        // Without an estimator the roll stays 0, and the measurement goes on as if the faces were
        // upright.
        float roll = 0.f;
        const kyt::Image image(gray.cols, gray.rows, kyt::Format::R8, const_cast<uint8_t*>(gray.data), false);
        if (estimator) estimator->estimate(image, lumk::Rect(box.x, box.y, box.width, box.height), nullptr, nullptr, &roll);
        return roll;
    };
    std::mt19937 testRng(seed + 3);
    const auto evaluate = [&](const std::vector<int>& which, const std::string& kind, int augmented, bool mirror,
                              Errors& st, std::vector<float>* confidences) {
        std::mt19937 local(seed + 3);  // the same samples with and without the mirror
        for (int fi : which) {
            const Face& f = faces[size_t(fi)];
            if (!kind.empty() && f.kind != kind) continue;
            const cv::Mat& gray = cache.gray(f);
            // With augmented = 0 the loop runs once on the unaltered face; otherwise it draws that
            // many random copies.
            for (int rep = 0; rep < std::max(1, augmented); ++rep) {
                Sample s = augmented ? train::augment(f, gray, 0.f, options, local) : train::original(f, gray, 0.f);
                if (mirror) s = mirrored(s);
                const float roll = rollOf(s.gray, s.box);
                const Run r = classify(*classifier, features9, s.gray, s.box, roll);
                // A face the classifier refuses is left out of all the error lists, so the
                // compared means come from the same faces, apart from failures of the FL detector.
                if (!r.ok) continue;
                if (confidences) confidences->push_back(r.confidence);
                const std::array<cv::Point2f, 9> truth = train::ninePoints(s.points);
                const double eye = cv::norm(truth[0] - truth[3]);
                double ev = 0, eb = 0, ef = 0;
                for (int k = 0; k < kFeatures; ++k)
                    st.perPoint[size_t(k)] += cv::norm(r.points[size_t(k)] - truth[size_t(k)]) / eye;
                // The FL detector gets the same box and roll as the classifier, so the two errors
                // differ by the method and not by the input.
                lumk::Detection d;
                d.rect = lumk::Rect(s.box.x, s.box.y, s.box.width, s.box.height);
                d.score = 1.f;
                d.roll = roll;
                const kyt::Image image(s.gray.cols, s.gray.rows, kyt::Format::R8, s.gray.data, false);
                auto flSet = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
                const bool flOk = fl && fl->detect(image, d, flSet.get()).isOk();
                for (int k : kSeven) {
                    ev += cv::norm(r.points[size_t(k)] - truth[size_t(k)]) / eye / 7.0;
                    const cv::Point2d b(s.box.x + meanShape[size_t(k)].x * s.box.width, s.box.y + meanShape[size_t(k)].y * s.box.height);
                    eb += cv::norm(b - cv::Point2d(truth[size_t(k)])) / eye / 7.0;
                    if (flOk) {
                        const lumk::FeaturePoint p = flSet->getFeature(k);
                        ef += cv::norm(cv::Point2f(float(s.box.x + p.x), float(s.box.y + p.y)) - truth[size_t(k)]) / eye / 7.0;
                    }
                }
                st.vgg.push_back(ev);
                st.baseline.push_back(eb);
                if (flOk) st.fl.push_back(ef);
            }
        }
    };
    std::printf("measured through the SDK's reader and classifier, roll from the SDK's rotation estimator\n"
                "(error: mean over the seven points shared with the FL detector / outer eye distance; per point: all nine):\n");
    Errors heldOriginal, heldMirrored, heldAugmented, heldAugmentedMirrored, trainOriginal, trainAugmented, drawnOriginal;
    std::vector<float> heldConfidence, trainConfidence, drawnConfidence;
    // Confidences are collected from the unaltered faces only; the mirrored and augmented runs add
    // to the errors alone.
    evaluate(testFaces, "", 0, false, heldOriginal, &heldConfidence);
    evaluate(testFaces, "", 0, true, heldMirrored, nullptr);
    evaluate(testFaces, "", 25, false, heldAugmented, nullptr);
    evaluate(testFaces, "", 25, true, heldAugmentedMirrored, nullptr);
    evaluate(trainFaces, "photo", 0, false, trainOriginal, &trainConfidence);
    evaluate(trainFaces, "photo", 25, false, trainAugmented, nullptr);
    evaluate(trainFaces, "drawn", 0, false, drawnOriginal, &drawnConfidence);
    heldOriginal.print(("held-out " + heldOut + " faces").c_str());
    heldMirrored.print(("held-out " + heldOut + " faces mirrored").c_str());
    heldAugmented.print(("held-out " + heldOut + " augmented").c_str());
    heldAugmentedMirrored.print(("held-out " + heldOut + " augmented mirrored").c_str());
    trainOriginal.print("training photo faces");
    trainAugmented.print("training photo faces augmented");
    drawnOriginal.print("training drawn faces");

    // Confidence on crops without a face: the held-out photograph away from
    // its faces (boxes of its faces' sizes) and other images.
    std::vector<float> heldNoFace, otherNoFace;
    {
        std::vector<cv::Rect> avoid;
        std::vector<int> sides;
        for (int fi : testFaces) {
            avoid.push_back(faces[size_t(fi)].box);
            sides.push_back(faces[size_t(fi)].box.width);
        }
        if (!testFaces.empty()) {
            const cv::Mat& gray = cache.gray(faces[size_t(testFaces[0])]);
            for (const cv::Rect& b : randomBoxes(gray, avoid, 100, testRng, sides)) {
                // The crops get their roll from the same estimator as the faces, so both kinds of
                // confidence come from the same pipeline.
                const Run r = classify(*classifier, features9, gray, b, rollOf(gray, b));
                if (r.ok) heldNoFace.push_back(r.confidence);
            }
        }
        for (const std::string& image : testImages) {
            Face f;
            f.image = image;
            const cv::Mat& gray = cache.gray(f);
            for (const cv::Rect& b : randomBoxes(gray, {}, 30, testRng)) {
                const Run r = classify(*classifier, features9, gray, b, rollOf(gray, b));
                if (r.ok) otherNoFace.push_back(r.confidence);
            }
        }
    }
    const auto summary = [](const std::string& label, const std::vector<float>& c) {
        // A group without any measured crop or face prints no line, since percentile would report
        // 0 for it.
        if (c.empty()) return;
        std::printf("  confidence %-34s n=%-4zu 10%% %.3f  median %.3f  90%% %.3f\n", label.c_str(), c.size(),
                    double(percentile(c, 0.1f)), double(percentile(c, 0.5f)), double(percentile(c, 0.9f)));
    };
    summary("held-out " + heldOut + " faces", heldConfidence);
    summary("held-out " + heldOut + " no-face crops", heldNoFace);
    summary("other images' no-face crops", otherNoFace);
    summary("training photo faces", trainConfidence);
    summary("training drawn faces", drawnConfidence);
    return 0;
}
