// Trains the FL landmark model ("flandmark_model.dat") on the teacher's
// points and measures it through the SDK's own model reader and engine.
//   ovrin_train_landmarks FACES.json HELD_OUT_GROUP SEED OUT_DIR CALIBRATION_IMAGES TEST_IMAGES [LAMBDA [EPOCHS]]
// The image lists (comma-separated) hold images without faces: random crops
// of the first calibrate the confidence, those of the second and of the
// held-out photograph away from its faces measure it.
//
// Geometry from the data: the frame is sized so that the outer eye corners
// lie about kFrameEyeDistance pixels apart, the margins so that nearly every
// node of the augmented training faces lies inside with its window, and each
// node's search rectangle spans the positions its label takes over them.
// Deformation features of an edge are the child's offset from the parent
// relative to the mean offset, and its square, in x and y.
//
// Learning: a structured-output SVM over the whole tree (unary LBP weights
// of all nodes and the deformation weights jointly), solved by mini-batch
// stochastic subgradient descent (Pegasos) with margin rescaling: the loss
// of a placement is the sum over nodes of the distance to the label, in
// units of the outer-eye-corner distance. Loss-augmented inference is the
// engine's own dynamic programme with the loss added to the unary scores.
// The regulariser is chosen on held-out training faces.
//
// Confidence: the engine's score is mapped by 1 / (1 + 2^(-(s - 115) / 10));
// all weights are scaled and the root's unary weights shifted (a constant
// per candidate) so that face and non-face crops of the training images
// fall on either side of 115.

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

#include "LandmarkModelFile.h"
#include "TrainData.h"
#include "landmarks/LandmarkEngine.h"

namespace {

using train::Face;
using train::percentile;
using train::randomBoxes;
using train::Sample;
using train::splitList;

// Turns annotated faces into small normalised frames, learns one weight vector for a tree of eight
// nodes from them, and writes and measures the resulting model file. main runs the stages in a
// fixed order: augmented samples give the geometry, toFrame cuts the frames, buildModel lays out a
// model with zero weights, and pegasos fills them in. Weights exist in two spaces: the learner
// works on scaled ones, while the engine and the file use those multiplied by Trainer::scale, with
// setWeights going from one to the other. Every Worker owns a model whose scratch buffers carry
// features from infer to jointFeatures, so these two must run in that order on the same sample.
// Calibration then changes the file's weights once more, and the final figures come from reloading
// that file.
constexpr int kNodes = 8;
constexpr int kDeformation = 4;
// Not constant: main may replace this and the two window ratios from environment variables before
// it derives any size from them.
float kFrameEyeDistance = 18.f;
float kRootWindow = 0.9f, kNodeWindow = 0.67f;  // window sides in outer-eye distances
constexpr int kDepth = 3;
constexpr int kSamplesPerFace = 120;
// Node 0 is the root, and each parent has a lower index than its child. Nodes 5 and 6 hang from 1
// and 2, the others directly from the root.
constexpr int kParent[kNodes] = {-1, 0, 0, 0, 0, 1, 2, 0};
// The seven points the FL detector reports (the centre is no point of its own).
constexpr int kReported[7] = {1, 2, 3, 4, 5, 6, 7};

struct FrameSample {
    std::vector<uint8_t> frame;        // column by column, as the engine keeps it
    std::array<cv::Point2f, kNodes> nodes;  // labels in frame coordinates
    // Divides the pixel distances in the training loss and in placementError, so faces of
    // different size in the frame weigh the same.
    float eyeDistance = 0;             // outer eye corners, frame pixels
    // Index into the list of loaded faces. toFrame leaves it at -1 and main sets it; the
    // validation split needs it to keep samples of one face together.
    int face = -1;
};

struct Geometry {
    int base = 0;
    // Percentage of the box size by which the frame exceeds the box: 21 means the frame covers
    // 1.21 box widths.
    int margin = 0;
    // Side of each node's square window in frame pixels.
    std::array<int, kNodes> window{};
};

// An empty model with the geometry, for building frames.
std::unique_ptr<lumk::LandmarkModel> frameModel(const Geometry& g) {
    auto m = std::make_unique<lumk::LandmarkModel>();
    m->baseWidth = m->baseHeight = g.base;
    m->marginX = m->marginY = g.margin;
    m->nodeCount = kNodes;
    // The frame buffer gets its full size here, one byte per pixel of the square base window.
    m->frame.assign(size_t(g.base) * size_t(g.base), 0);
    return m;
}

// Normalises one sample into the frame of m and moves its labels along. The model serves as a work
// buffer that is overwritten on each call, so the pixels are copied out; on false, out is not
// filled.
bool toFrame(lumk::LandmarkModel& m, const Sample& s, FrameSample& out) {
    // The engine takes inclusive corners, hence the -1: x 10 with width 50 ends at 59.
    const int32_t box[4] = {s.box.x, s.box.y, s.box.x + s.box.width - 1, s.box.y + s.box.height - 1};
    if (lumk::landmarkNormalizedFrame(s.gray, box, &m) != lumk::kLandmarkOk) return false;
    out.frame = m.frame;
    // Read after the normalisation, since this is the image area that the frame covers for this
    // box.
    const double* fb = m.frameBox;
    // Image pixels per frame pixel on each axis. With an area 72 wide and a base of 36, sx is 2,
    // and a label 20 pixels right of the area's left edge lands at frame x 10.
    const float sx = float(fb[2] - fb[0]) / float(m.baseWidth), sy = float(fb[3] - fb[1]) / float(m.baseHeight);
    const std::array<cv::Point2f, 8> p = train::nodePoints(s.points);
    for (int i = 0; i < kNodes; ++i)
        out.nodes[size_t(i)] = cv::Point2f(float((p[size_t(i)].x - fb[0]) / sx), float((p[size_t(i)].y - fb[1]) / sy));
    out.eyeDistance = float(cv::norm(out.nodes[5] - out.nodes[6]));
    return true;
}

struct Trainer {
    train::ModelFile file;
    // Owned here and used for its layout: workers start as copies of it, and it scores the
    // calibration crops itself. Its weights stay in file space without the final scale and shift.
    std::unique_ptr<lumk::LandmarkModel> model;  // read back through the SDK's reader
    std::array<cv::Point2i, kNodes> meanOffset{};  // per child: mean offset from its parent
    std::array<cv::Point2f, kNodes> spread{};      // and its spread (scales the features)
    size_t unaryLength = 0;
    std::vector<double> scale;  // per weight: file weight = scaled weight * scale
};

// Candidate number of the position nearest to p, counted down the columns. For a rectangle x
// 10..14, y 20..29 the height is 10, so (12.4, 23.6) rounds to (12, 24) and gives 2 * 10 + 4 = 24.
// Points outside are clamped to the border, so a label beyond the rectangle still gets a valid
// candidate.
int32_t candidateOf(const train::ModelNode& n, cv::Point2f p) {
    const auto& r = n.searchRect;
    const int x = std::clamp(int(std::lround(p.x)), r[0], r[2]);
    const int y = std::clamp(int(std::lround(p.y)), r[1], r[3]);
    return (x - r[0]) * (r[3] - r[1] + 1) + (y - r[1]);
}

// Inverse of candidateOf for positions inside the rectangle: with x 10..14 and y 20..29, candidate
// 24 gives x = 10 + 24 / 10 = 12 and y = 20 + 24 % 10 = 24. Both must keep the same column order,
// or labels and inferred placements would no longer match.
cv::Point2i positionOf(const train::ModelNode& n, int32_t j) {
    const auto& r = n.searchRect;
    const int h = r[3] - r[1] + 1;
    return {r[0] + j / h, r[1] + j % h};
}

// Fills the four values of one edge in unscaled integers, as the file's tables hold them. With a
// mean offset of (5, -3), a parent at (20, 20) and a child at (27, 16), the result is 2, -1, 4, 1.
// The tables and the learner both call this, so they agree on order and rounding.
void deformationFeatures(const Trainer& t, int child, cv::Point2i parent, cv::Point2i pos, int32_t* out) {
    const int dx = pos.x - parent.x - t.meanOffset[size_t(child)].x;
    const int dy = pos.y - parent.y - t.meanOffset[size_t(child)].y;
    out[0] = dx;
    out[1] = dy;
    out[2] = dx * dx;
    out[3] = dy * dy;
}

// The model's structure, with all weights 0, written and read back.
void buildModel(Trainer& t, const Geometry& g, const std::vector<FrameSample>& samples, const std::string& path) {
    train::ModelFile& f = t.file;
    f.baseWidth = f.baseHeight = g.base;
    f.marginX = f.marginY = g.margin;
    f.deformationLength = kDeformation;
    // Weight ranges are one-based and inclusive at both ends, which is why code that indexes a
    // weight array subtracts 1 from their start.
    int32_t next = 1;
    for (int i = 0; i < kNodes; ++i) {
        train::ModelNode& n = f.nodes[size_t(i)];
        const int side = g.window[size_t(i)], half = side / 2;
        n.windowRows = n.windowCols = side;
        n.depth = kDepth;
        std::vector<float> xs, ys;
        for (const FrameSample& s : samples) {
            xs.push_back(s.nodes[size_t(i)].x);
            ys.push_back(s.nodes[size_t(i)].y);
        }
        // Positions where the whole window lies in the frame.
        const int lo = half, hi = g.base - side + half;
        // The 1st and 99th percentiles keep a few extreme augmentations from widening the search.
        // The clamp keeps windows inside: with base 40 and side 12, centres run from 6 to 34, and
        // the last window covers pixels 28 to 39.
        n.searchRect = {std::clamp(int(std::floor(percentile(xs, 0.01f))), lo, hi),
                        std::clamp(int(std::floor(percentile(ys, 0.01f))), lo, hi),
                        std::clamp(int(std::ceil(percentile(xs, 0.99f))), lo, hi),
                        std::clamp(int(std::ceil(percentile(ys, 0.99f))), lo, hi)};
        n.windows.clear();
        for (int32_t j = 0; j < n.candidates(); ++j) {
            const cv::Point2i p = positionOf(n, j);
            // Window corners are one-based too: the smallest allowed centre, equal to half, gives
            // corner 1. Windows are added in candidate order, so entry j belongs to positionOf(n,
            // j).
            n.windows.push_back({1, p.x - half + 1, p.y - half + 1, 0});
        }
        // The length comes from the engine's own function, so a node's weight range matches the
        // features the engine computes for that window and depth.
        const int32_t length = int32_t(lumk::lbpFeatureDimension(side, side, kDepth));
        n.weightRanges[0] = next;
        n.weightRanges[1] = next + length - 1;
        next += length;
    }
    t.unaryLength = size_t(next - 1);
    for (int i = 1; i < kNodes; ++i) {
        train::ModelNode& n = f.nodes[size_t(i)];
        // Deformation weights follow the unary weights of all nodes, four for each edge. The root
        // has no parent and gets no such range.
        n.weightRanges[2] = next;
        n.weightRanges[3] = next + kDeformation - 1;
        next += kDeformation;
        // Offset statistics of the edge.
        cv::Point2d sum(0, 0), squares(0, 0);
        for (const FrameSample& s : samples) {
            const cv::Point2f d = s.nodes[size_t(i)] - s.nodes[size_t(kParent[i])];
            sum += cv::Point2d(d);
            squares += cv::Point2d(double(d.x) * d.x, double(d.y) * d.y);
        }
        const double count = double(samples.size());
        const cv::Point2d mean = sum / count;
        // Rounded to whole pixels because the deformation tables store integers.
        t.meanOffset[size_t(i)] = cv::Point2i(int(std::lround(mean.x)), int(std::lround(mean.y)));
        // Standard deviation of the offset, with the variance held at 1 or more. An edge that
        // hardly moves would otherwise give a spread near 0 and a huge or infinite scale.
        t.spread[size_t(i)] = cv::Point2f(float(std::sqrt(std::max(1.0, squares.x / count - mean.x * mean.x))),
                                          float(std::sqrt(std::max(1.0, squares.y / count - mean.y * mean.y))));
    }
    f.weights.assign(size_t(next - 1), 0.0);
    t.scale.assign(f.weights.size(), 1.0);
    for (int i = 1; i < kNodes; ++i) {
        const size_t d = size_t(f.nodes[size_t(i)].weightRanges[2] - 1);
        const cv::Point2f s = t.spread[size_t(i)];
        // Dividing by the spread brings the features to comparable sizes, so one regulariser suits
        // them all. With spread 2, an offset of 4 becomes 2 and its square 16 becomes 4. Unary
        // weights keep scale 1, as their features are just present or absent.
        t.scale[d + 0] = 1.0 / s.x;
        t.scale[d + 1] = 1.0 / s.y;
        t.scale[d + 2] = 1.0 / (double(s.x) * s.x);
        t.scale[d + 3] = 1.0 / (double(s.y) * s.y);
    }
    for (int child = 1; child < kNodes; ++child) {
        const train::ModelNode& p = f.nodes[size_t(kParent[child])];
        const train::ModelNode& c = f.nodes[size_t(child)];
        auto& table = f.deformation[size_t(child)];
        // One row per parent candidate, holding four integers for each child candidate. Size grows
        // with the product of both counts: 100 by 200 candidates take 80000 integers, or 320 kB.
        table.assign(size_t(p.candidates()), std::vector<int32_t>(size_t(c.candidates()) * kDeformation));
        for (int32_t i = 0; i < p.candidates(); ++i)
            for (int32_t j = 0; j < c.candidates(); ++j)
                deformationFeatures(t, child, positionOf(p, i), positionOf(c, j),
                                    &table[size_t(i)][size_t(j) * kDeformation]);
    }
    // The file must exist before the reader can load it, and main later overwrites the same path
    // with trained weights. A failed write or a refused file ends the build with an exception.
    if (!train::writeModelFile(path, f)) throw std::runtime_error("cannot write " + path);
    t.model.reset(lumk::landmarkLoadModel(path.c_str()));
    if (!t.model) throw std::runtime_error("the SDK's reader refuses " + path);
}

// Per-thread engine state: a copy of the model read back.
struct Worker {
    // A private copy, because inference writes the frame, features and unary scores into the
    // model; threads sharing one would overwrite each other's results.
    std::unique_ptr<lumk::LandmarkModel> model;
    std::vector<int32_t> choice;
};

// Unary and deformation parts of the joint feature vector of a placement,
// as (weight index, value) pairs in the scaled space.
void jointFeatures(const Trainer& t, const lumk::LandmarkModel& m, const std::array<int32_t, kNodes>& y,
                   std::vector<std::pair<size_t, double>>& out) {
    // Needs the scratch that infer left in m for the same sample. It holds the features of all
    // candidates, so one inference serves both the found placement and the label.
    for (int i = 0; i < kNodes; ++i) {
        const int32_t E = m.scratch.featureCount[i];
        const int32_t* f = m.scratch.features[i].data() + size_t(y[size_t(i)]) * size_t(E);
        const size_t us = size_t(m.unaryStart(i) - 1);
        // A unary feature is an index into the node's weights and counts with value 1, so the pair
        // names the weight that it switches on.
        for (int32_t k = 0; k < E; ++k) out.emplace_back(us + size_t(f[k]), 1.0);
    }
    for (int child = 1; child < kNodes; ++child) {
        int32_t g[kDeformation];
        deformationFeatures(t, child, positionOf(t.file.nodes[size_t(kParent[child])], y[size_t(kParent[child])]),
                            positionOf(t.file.nodes[size_t(child)], y[size_t(child)]), g);
        const size_t d = size_t(m.deformationStart(child) - 1);
        // The scale moves to the feature here and to the weight in setWeights, so the score is the
        // same in both spaces: scaled weight times scaled feature equals file weight times raw
        // feature.
        for (int k = 0; k < kDeformation; ++k) out.emplace_back(d + size_t(k), double(g[k]) * t.scale[d + size_t(k)]);
    }
}

// Loss-augmented (lossWeight > 0) or plain inference over the current
// weights (file space in model->weights).
std::array<int32_t, kNodes> infer(const Trainer& t, lumk::LandmarkModel& m, const FrameSample& s, double lossWeight) {
    m.frame = s.frame;
    for (int i = 0; i < kNodes; ++i) {
        lumk::landmarkNodeFeatures(&m, i);
        const int32_t K = m.nodes[size_t(i)].candidates, E = m.scratch.featureCount[i];
        const double* w = m.weights.data() + (m.unaryStart(i) - 1);
        const int32_t* f = m.scratch.features[i].data();
        auto& unary = m.scratch.unary[i];
        unary.resize(size_t(K));
        // f advances by E per candidate, since the features of all candidates lie one after
        // another in the scratch.
        for (int32_t k = 0; k < K; ++k, f += E) {
            double sum = 0;
            for (int32_t e = 0; e < E; ++e) sum += w[f[e]];
            if (lossWeight > 0) {
                const cv::Point2i p = positionOf(t.file.nodes[size_t(i)], k);
                // Measured from the exact label, not from its rounded candidate. A position 9
                // pixels away with eyes 18 pixels apart adds 0.5 at weight 1. Adding it to the
                // unary scores works because the loss is a sum over nodes.
                sum += lossWeight * cv::norm(cv::Point2f(p) - s.nodes[size_t(i)]) / s.eyeDistance;
            }
            unary[size_t(k)] = sum;
        }
    }
    double landmarks[2 * kNodes], score = 0;
    std::array<int32_t, kNodes> y{};
    // A failed search yields candidate 0 for every node, the top left of each search rectangle, so
    // callers still get valid indices.
    if (lumk::landmarkArgmax(&m, landmarks, &score) != lumk::kLandmarkOk) {
        y.fill(0);
        return y;
    }
    // The search returns coordinates, and candidateOf turns them back into the indices that the
    // learner compares and looks up.
    for (int i = 0; i < kNodes; ++i)
        y[size_t(i)] = candidateOf(t.file.nodes[size_t(i)], cv::Point2f(float(landmarks[2 * i]), float(landmarks[2 * i + 1])));
    return y;
}

// The best placement the model can express for this sample. Rounding and clamping may leave it a
// small distance from the true label, which pegasos takes into account in its loss.
std::array<int32_t, kNodes> labelOf(const Trainer& t, const FrameSample& s) {
    std::array<int32_t, kNodes> y{};
    for (int i = 0; i < kNodes; ++i) y[size_t(i)] = candidateOf(t.file.nodes[size_t(i)], s.nodes[size_t(i)]);
    return y;
}

// Mean error over the seven reported points, in outer-eye distances.
double placementError(const Trainer& t, const std::array<int32_t, kNodes>& y, const FrameSample& s) {
    // The root is left out, as it is not among the reported points; the 7 below is the length of
    // kReported and has to change with it.
    double e = 0;
    for (int i : kReported) e += cv::norm(cv::Point2f(positionOf(t.file.nodes[size_t(i)], y[size_t(i)])) - s.nodes[size_t(i)]);
    return e / 7.0 / s.eyeDistance;
}

// Writes file-space weights into one engine model and leaves t.file alone. Each model that is to
// use new weights needs its own call.
void setWeights(lumk::LandmarkModel& m, const Trainer& t, const std::vector<double>& scaled) {
    for (size_t k = 0; k < scaled.size(); ++k) m.weights[k] = scaled[k] * t.scale[k];
}

// Mini-batch Pegasos; returns the average of the iterates of the last half.
std::vector<double> pegasos(const Trainer& t, std::vector<Worker>& workers, const std::vector<FrameSample>& samples,
                            const std::vector<int>& use, double lambda, int epochs, uint32_t seed) {
    const size_t W = t.file.weights.size();
    std::vector<double> v(W, 0.0), average(W, 0.0);
    // The current weights are a * v. Shrinking all of them then takes one multiplication of a, and
    // an update touches just the entries of v that a sample uses.
    double a = 1.0;
    // Start from a mild spring on every edge, so the first placements stay
    // near the mean shape.
    for (int child = 1; child < kNodes; ++child) {
        const size_t d = size_t(t.file.nodes[size_t(child)].weightRanges[2] - 1);
        // Negative weights on the squared offsets make distance from the mean costly. In scaled
        // units an offset of two spreads along one axis costs 4, whatever the size of the edge.
        v[d + 2] = v[d + 3] = -1.0;
    }
    std::mt19937 rng(seed);
    std::vector<int> order = use;
    // Four samples per worker: with the four workers that main creates, 16 per step.
    const size_t batch = workers.size() * 4;
    size_t step = 0, averaged = 0;
    // Rounded up to count a short last batch: 100 samples in batches of 16 make 7 steps per epoch,
    // or 42 over 6 epochs.
    const size_t steps = size_t(epochs) * ((order.size() + batch - 1) / batch);
    std::vector<std::vector<std::pair<size_t, double>>> updates(batch);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        std::shuffle(order.begin(), order.end(), rng);
        double hinge = 0;
        for (size_t b0 = 0; b0 < order.size(); b0 += batch) {
            const size_t n = std::min(batch, order.size() - b0);
            // The weights as seen by the whole batch. They are put into the workers before the
            // parallel part and stay fixed during it, so sample order within a batch does not
            // affect the inferred placements.
            std::vector<double> current(W);
            for (size_t k = 0; k < W; ++k) current[k] = a * v[k];
            for (Worker& w : workers) setWeights(*w.model, t, current);
            std::vector<double> losses(n, 0.0);
            tbb::parallel_for(size_t(0), workers.size(), [&](size_t wi) {
                lumk::LandmarkModel& m = *workers[wi].model;
                // Worker wi takes samples wi, wi + 4, wi + 8 and so on when there are four. The
                // sets do not overlap, so writing updates[k] and losses[k] needs no lock.
                for (size_t k = wi; k < n; k += workers.size()) {
                    const FrameSample& s = samples[size_t(order[b0 + k])];
                    const std::array<int32_t, kNodes> yHat = infer(t, m, s, 1.0);
                    const std::array<int32_t, kNodes> y = labelOf(t, s);
                    // The lists are reused between batches; without clearing, a sample that needs
                    // no update would apply an old one again.
                    updates[k].clear();
                    if (yHat == y) continue;
                    std::vector<std::pair<size_t, double>> good, bad;
                    jointFeatures(t, m, yHat, bad);  // features of yHat are in scratch now
                    // The label's unary features come from the same scratch.
                    jointFeatures(t, m, y, good);
                    // Score of the label minus score of the placement found, both without the loss
                    // term.
                    double margin = 0;
                    for (const auto& g : good) margin += current[g.first] * g.second;
                    for (const auto& g : bad) margin -= current[g.first] * g.second;
                    // The label's own distance is subtracted, so rounding or clamping is not
                    // charged to the model. If the placement lies 0.9 away and the label candidate
                    // 0.1, the loss is 0.8; with a margin of 0.5 the hinge is 0.3.
                    double loss = 0;
                    for (int i = 0; i < kNodes; ++i) {
                        loss += cv::norm(cv::Point2f(positionOf(t.file.nodes[size_t(i)], yHat[size_t(i)])) -
                                         s.nodes[size_t(i)]) / s.eyeDistance;
                        loss -= cv::norm(cv::Point2f(positionOf(t.file.nodes[size_t(i)], y[size_t(i)])) -
                                         s.nodes[size_t(i)]) / s.eyeDistance;
                    }
                    losses[k] = std::max(0.0, loss - margin);
                    if (loss - margin <= 0) continue;
                    updates[k] = std::move(good);
                    // The update is label features minus found features. Those that both
                    // placements share cancel when added to v.
                    for (const auto& g : bad) updates[k].emplace_back(g.first, -g.second);
                }
            });
            ++step;
            // The 100 damps the first steps and keeps a above zero. Here eta * lambda is 1 / (step
            // + 100), so 1 / 101 at first; without the offset it would be 1, a would become 0 and
            // the gain below would divide by it.
            const double eta = 1.0 / (lambda * double(step + 100));
            a *= 1.0 - eta * lambda;
            // Divided by a because v is multiplied by a whenever it is read, and by n because the
            // last batch may be smaller than the rest.
            const double gain = eta / a / double(n);
            for (size_t k = 0; k < n; ++k) {
                hinge += losses[k];
                for (const auto& u : updates[k]) v[u.first] += gain * u.second;
            }
            // Folds a into v before it gets so small that precision suffers. From 1, a falls to
            // 100 / (100 + step), so this first happens after nearly 100000 steps.
            if (a < 1e-3) {
                for (double& x : v) x *= a;
                a = 1.0;
            }
            // Averaging the later iterates smooths out the noise of single batches. With 42 steps
            // it takes in steps 22 to 42, which are 21 iterates.
            if (step * 2 > steps) {
                for (size_t k = 0; k < W; ++k) average[k] += a * v[k];
                ++averaged;
            }
        }
        // A running figure: each batch was scored with the weights it had at that moment, not with
        // those at the end of the epoch.
        std::printf("    epoch %d: mean hinge %.4f\n", epoch + 1, hinge / double(order.size()));
        std::fflush(stdout);
    }
    // The result is in scaled space and must go through scale before the engine can use it. With
    // no steps taken the divisor stays 1 and the result is all zeros.
    for (double& x : average) x /= double(std::max<size_t>(averaged, 1));
    return average;
}

// Runs inference without the loss term and averages placementError over the samples in use. It
// overwrites the weights of all workers, so it must not run while they are training.
double meanError(const Trainer& t, std::vector<Worker>& workers, const std::vector<FrameSample>& samples,
                 const std::vector<int>& use, const std::vector<double>& scaled) {
    for (Worker& w : workers) setWeights(*w.model, t, scaled);
    std::vector<double> errors(use.size());
    tbb::parallel_for(size_t(0), workers.size(), [&](size_t wi) {
        for (size_t k = wi; k < use.size(); k += workers.size()) {
            const FrameSample& s = samples[size_t(use[k])];
            errors[k] = placementError(t, infer(t, *workers[wi].model, s, 0.0), s);
        }
    });
    // An empty selection gives 0 instead of a division by zero.
    return std::accumulate(errors.begin(), errors.end(), 0.0) / double(std::max<size_t>(use.size(), 1));
}

}  // namespace


namespace {

struct Detected {
    // In the coordinates of the image passed to detect, not of the normalised frame, so they
    // compare directly with a sample's points.
    std::array<cv::Point2d, kNodes> nodes;
    double score = 0;
    bool ok = false;
};

// Runs the engine's full path from image and box to landmarks. It changes the model's buffers, so
// two threads must not use the same model at once.
Detected detect(lumk::LandmarkModel& m, const cv::Mat& gray, const cv::Rect& box) {
    const int32_t b[4] = {box.x, box.y, box.x + box.width - 1, box.y + box.height - 1};
    double lm[2 * kNodes] = {}, score = 0;
    Detected d;
    d.ok = lumk::landmarkDetect(gray, b, &m, lm, &score) == lumk::kLandmarkOk;
    for (int i = 0; i < kNodes; ++i) d.nodes[size_t(i)] = cv::Point2d(lm[2 * i], lm[2 * i + 1]);
    d.score = score;
    return d;
}

struct ErrorStats {
    // One entry of each per measured sample, pushed together; print relies on equal lengths for
    // its comparison.
    std::vector<double> model, baseline;
    // Sums, not means: print divides them by the number of samples.
    std::array<double, kNodes> perNode{};
    // Prints nothing for an empty set, which also avoids dividing by zero. The percentage is the
    // gain over the mean shape: 0.06 against 0.08 shows as 25% below.
    void print(const char* label) const {
        if (model.empty()) return;
        const double m = std::accumulate(model.begin(), model.end(), 0.0) / double(model.size());
        const double b = std::accumulate(baseline.begin(), baseline.end(), 0.0) / double(baseline.size());
        std::printf("  %-34s n=%-5zu model %.4f  mean shape %.4f  (%.0f%% below)  per point:", label, model.size(), m,
                    b, 100.0 * (1.0 - m / b));
        for (int i : kReported) std::printf(" %.3f", perNode[size_t(i)] / double(model.size()));
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: %s FACES.json HELD_OUT_GROUP SEED OUT_DIR CALIBRATION_IMAGES TEST_IMAGES\n"
                     "  (image lists: comma-separated paths of images without faces)\n",
                     argv[0]);
        return 2;
    }
    // The limit matches the four workers created below, and lasts as long as this object lives.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    const std::vector<Face> faces = train::loadFaces(argv[1]);
    const std::string heldOut = argv[2];
    const uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string outDir = argv[4];
    const std::vector<std::string> calibrationImages = splitList(argv[5]), testImages = splitList(argv[6]);
    // Zero, a negative value or text that is not a number starts the search for a regulariser.
    // Pass 0 to set the epochs and still have the search.
    const double lambdaArg = argc > 7 ? std::atof(argv[7]) : 0.0;
    const int epochs = argc > 8 ? std::atoi(argv[8]) : 6;

    train::ImageCache cache;
    std::mt19937 rng(seed);
    const train::AugmentOptions options;
    std::vector<int> trainFaces, testFaces;
    for (size_t i = 0; i < faces.size(); ++i) {
        // Faces without points cannot serve as labels and go into neither set.
        if (faces[i].points.empty()) continue;
        (faces[i].group == heldOut ? testFaces : trainFaces).push_back(int(i));
    }
    std::printf("faces: %zu training, %zu held out (%s)\n", trainFaces.size(), testFaces.size(), heldOut.c_str());

    // Training samples, kept as image patches until the geometry is known.
    std::vector<Sample> raw;
    for (int fi : trainFaces) {
        const Face& f = faces[size_t(fi)];
        const cv::Mat& gray = cache.gray(f);
        Sample o = train::original(f, gray, 0.f);
        // The original face is cut out like the others, to keep memory low.
        const cv::Rect around = (f.box + cv::Size(f.box.width * 2, f.box.height * 2)) - cv::Point(f.box.width, f.box.height);
        cv::Mat patch;
        // The padding of two box sizes keeps the crop inside the patch when the face is near the
        // image edge, as the crop reaches one box size beyond the box on each side. For a box at
        // (100, 80) of 40 by 40, the crop starts at (60, 40), measures 120 by 120 and is found at
        // (140, 120) in the patch.
        cv::copyMakeBorder(gray, patch, f.box.height * 2, f.box.height * 2, f.box.width * 2, f.box.width * 2,
                           cv::BORDER_REPLICATE);
        // clone gives the sample its own pixels; a plain view would keep the whole padded image in
        // memory.
        o.gray = patch(around + cv::Point(f.box.width * 2, f.box.height * 2)).clone();
        // Box and points move by the same amount as the crop, so the labels keep their place on
        // the face.
        o.box -= around.tl();
        for (cv::Point2f& p : o.points) p -= cv::Point2f(around.tl());
        o.face = fi;
        raw.push_back(o);
        for (int k = 0; k < kSamplesPerFace; ++k) {
            raw.push_back(train::augment(f, gray, 0.f, options, rng));
            // The index goes with the sample through toFrame and later decides which side of the
            // validation split it falls on.
            raw.back().face = fi;
        }
    }

    // Geometry from the data.
    std::vector<float> eyeRatio, extent;
    for (const Sample& s : raw) {
        const std::array<cv::Point2f, 8> p = train::nodePoints(s.points);
        if (s.rotation == 0.f && !s.mirrored) eyeRatio.push_back(float(cv::norm(p[5] - p[6])) / float(s.box.width));
        for (const cv::Point2f& q : p) {
            // Distance from the box centre in box widths or heights: a node a tenth of the way
            // across the box gives 0.4.
            extent.push_back(std::fabs((q.x - float(s.box.x)) / float(s.box.width) - 0.5f));
            extent.push_back(std::fabs((q.y - float(s.box.y)) / float(s.box.height) - 0.5f));
        }
    }
    // The median eye distance sets the scale, while the high percentile of the extent sets how
    // much area around the box is needed.
    const float r = percentile(eyeRatio, 0.5f), e = percentile(extent, 0.995f);
    Geometry g;
    // Read before the window sizes are computed; moved further down, the overrides would no longer
    // reach the windows.
    if (const char* v = std::getenv("FL_EYE")) kFrameEyeDistance = float(std::atof(v));
    if (const char* v = std::getenv("FL_ROOT_WINDOW")) kRootWindow = float(std::atof(v));
    if (const char* v = std::getenv("FL_NODE_WINDOW")) kNodeWindow = float(std::atof(v));
    // With the default ratios this gives 16 pixels for the root (16.2 rounded) and 12 for the
    // others (12.06 rounded).
    const int rootWindow = int(std::lround(kFrameEyeDistance * kRootWindow)),
              nodeWindow = int(std::lround(kFrameEyeDistance * kNodeWindow));
    g.window = {rootWindow, nodeWindow, nodeWindow, nodeWindow, nodeWindow, nodeWindow, nodeWindow, nodeWindow};
    // Twice the extent, plus one node window expressed in box widths. With e 0.403, r 0.6, a
    // window of 12 and eyes 18 pixels apart this is 0.806 + 0.4 = 1.206, so the margin becomes 21.
    const float grown = 2.f * e + float(nodeWindow) * r / kFrameEyeDistance;  // (1 + margin) in box widths
    // Never negative, so the frame covers at least the box.
    g.margin = std::max(0, int(std::ceil((grown - 1.f) * 100.f)));
    // The box is as wide in the frame as the eye distance demands, and the margin is added to
    // that: 18 / 0.6 = 30 pixels, times 1.21 gives 36.3, so the base is 36.
    g.base = int(std::lround(kFrameEyeDistance * (1.f + float(g.margin) / 100.f) / r));
    std::printf("geometry: outer eye distance %.3f of the box; 99.5%% of nodes within %.3f of its centre ->\n"
                "  margins %d%%, base window %dx%d, windows %d (root) and %d, pyramid depth %d\n",
                double(r), double(e), g.margin, g.base, g.base, rootWindow, nodeWindow, kDepth);

    std::unique_ptr<lumk::LandmarkModel> fm = frameModel(g);
    std::vector<FrameSample> samples;
    for (const Sample& s : raw) {
        FrameSample fs;
        // Samples that the engine cannot normalise are dropped, so there may be fewer frames than
        // raw samples; later code counts frames.
        if (!toFrame(*fm, s, fs)) continue;
        fs.face = s.face;
        samples.push_back(std::move(fs));
    }
    raw.clear();
    // Frees the image patches before training, since clear alone keeps the vector's own storage.
    raw.shrink_to_fit();

    Trainer t;
    const std::string path = outDir + "/flandmark_model.dat";
    buildModel(t, g, samples, path);
    size_t tableBytes = 0;
    for (int i = 0; i < kNodes; ++i) {
        const auto& rct = t.file.nodes[size_t(i)].searchRect;
        std::printf("  node %d: search x %d..%d, y %d..%d (%d candidates)", i, rct[0], rct[2], rct[1], rct[3],
                    t.file.nodes[size_t(i)].candidates());
        if (i > 0) {
            std::printf(", offset from parent (%d, %d) spread (%.1f, %.1f)", t.meanOffset[size_t(i)].x,
                        t.meanOffset[size_t(i)].y, double(t.spread[size_t(i)].x), double(t.spread[size_t(i)].y));
            tableBytes += t.file.deformation[size_t(i)].size() * t.file.deformation[size_t(i)][0].size() * 4;
        }
        std::printf("\n");
    }
    std::printf("  %zu weights, deformation tables %.1f MB, %zu frames\n", t.file.weights.size(), double(tableBytes) / 1e6,
                samples.size());

    std::vector<Worker> workers(4);
    // Copied after buildModel, so the workers have the final layout. Their weights are still 0
    // until pegasos or meanError sets them.
    for (Worker& w : workers) w.model = std::make_unique<lumk::LandmarkModel>(*t.model);

    // The regulariser, on held-out training faces (every fourth face).
    std::vector<int> fit, validation, all(samples.size());
    std::iota(all.begin(), all.end(), 0);
    for (size_t k = 0; k < samples.size(); ++k) {
        // Splits by face and not by frame, because augmented versions of one face on both sides
        // would make the validation error look too good. Positions 3, 7, 11 and so on are for
        // validation. With fewer than four training faces that set is empty, every error is 0 and
        // the first regulariser stays.
        const auto pos = std::find(trainFaces.begin(), trainFaces.end(), samples[k].face) - trainFaces.begin();
        (pos % 4 == 3 ? validation : fit).push_back(int(k));
    }
    double lambda = lambdaArg;
    if (lambda <= 0) {
        double best = 1e300;
        for (double l : {1.0, 0.3, 0.1, 0.03}) {
            std::printf("  regulariser %g on %zu frames:\n", l, fit.size());
            // Half the epochs, but no fewer than 2, keep the search short. The same seed gives
            // each candidate the same sample order, so differences come from the regulariser.
            const std::vector<double> w = pegasos(t, workers, samples, fit, l, std::max(2, epochs / 2), seed + 7);
            const double err = meanError(t, workers, samples, validation, w);
            std::printf("  regulariser %g: validation error %.4f (training %.4f)\n", l, err,
                        meanError(t, workers, samples, fit, w));
            // The strict comparison keeps the earlier, stronger regulariser when errors are equal.
            if (err < best) {
                best = err;
                lambda = l;
            }
        }
    }
    std::printf("training on all %zu frames with regulariser %g:\n", samples.size(), lambda);
    std::vector<double> scaled = pegasos(t, workers, samples, all, lambda, epochs, seed + 11);
    std::printf("  training frames error %.4f\n", meanError(t, workers, samples, all, scaled));
    // The file's own weights get the file-space values here. The workers and t.model hold separate
    // copies that this does not touch.
    for (size_t k = 0; k < scaled.size(); ++k) t.file.weights[k] = scaled[k] * t.scale[k];

    // Confidence: scores on training faces and on crops without a face.
    setWeights(*t.model, t, scaled);
    std::vector<float> faceScores, noFaceScores;
    for (int fi : trainFaces) {
        const Face& f = faces[size_t(fi)];
        const cv::Mat& gray = cache.gray(f);
        // Each training face gives 11 scores: one from its own image and ten from fresh
        // augmentations.
        faceScores.push_back(float(detect(*t.model, gray, f.box).score));
        for (int k = 0; k < 10; ++k) {
            const Sample s = train::augment(f, gray, 0.f, options, rng);
            faceScores.push_back(float(detect(*t.model, s.gray, s.box).score));
        }
    }
    for (const std::string& image : calibrationImages) {
        Face f;
        f.image = image;
        const cv::Mat& gray = cache.gray(f);
        for (const cv::Rect& b : randomBoxes(gray, {}, 30, rng)) noFaceScores.push_back(float(detect(*t.model, gray, b).score));
    }
    const float faceMedian = percentile(faceScores, 0.5f);
    // Halfway between the low end of the face scores and the high end of the others, so stray
    // values on either side have little influence. This raw score ends up at 115, a confidence of
    // 0.5.
    const float threshold = 0.5f * (percentile(faceScores, 0.1f) + percentile(noFaceScores, 0.9f));
    // Chosen so that the median face gets confidence 0.9, which lies 10 * log2(9), about 31.7,
    // above 115. With median 5 and threshold 3, k is 15.85 and the shift 67.45; the median then
    // scores 146.7.
    double k = 10.0 * std::log2(9.0) / std::max(1e-6, double(faceMedian - threshold));
    // If the median is not above the threshold, the weights keep their scale. A positive k
    // matters, since a negative one would reverse the ranking of placements.
    if (!(faceMedian > threshold)) k = 1.0;
    const double shift = 115.0 - k * double(threshold);
    // One positive factor on all weights changes the scores but not which placement wins. It must
    // come before the shift, which was worked out for scaled scores and would otherwise be
    // multiplied too.
    for (double& w : t.file.weights) w *= k;
    const size_t root = size_t(t.file.nodes[0].weightRanges[0] - 1);
    // Raises the total score by shift once, given that each root candidate has exactly one feature
    // among these 256 weights. As all candidates then gain the same amount, the chosen placement
    // stays the same.
    for (size_t c = 0; c < 256; ++c) t.file.weights[root + c] += shift;
    std::printf("confidence: raw scores faces median %.3f, no-face 90th percentile %.3f -> scale %.4g, shift %.4g\n",
                double(faceMedian), double(percentile(noFaceScores, 0.9f)), k, shift);
    if (!train::writeModelFile(path, t.file)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    // Figures through the SDK's reader and engine, on the file just written.
    std::unique_ptr<lumk::LandmarkModel> model(lumk::landmarkLoadModel(path.c_str()));
    if (!model) {
        std::fprintf(stderr, "the SDK's reader refuses %s\n", path.c_str());
        return 1;
    }
    // Mean training shape relative to the box (with mirrors, so symmetric).
    std::array<cv::Point2d, kNodes> meanShape{};
    int shapes = 0;
    for (int fi : trainFaces) {
        const Face& f = faces[size_t(fi)];
        for (int mirror = 0; mirror < 2; ++mirror) {
            std::vector<cv::Point2f> p = f.points;
            if (mirror) {
                for (size_t q = 0; q < p.size(); ++q) {
                    // Reflects about the box's vertical centre line: with x 100 and width 40, a
                    // point at 110 moves to 130. The index map swaps left and right names as well.
                    // It reads from f.points because p is being overwritten.
                    p[size_t(train::mirroredIndex()[q])] =
                        cv::Point2f(float(2 * f.box.x + f.box.width) - f.points[q].x, f.points[q].y);
                }
            }
            const std::array<cv::Point2f, 8> n = train::nodePoints(p);
            for (int i = 0; i < kNodes; ++i)
                meanShape[size_t(i)] += cv::Point2d((n[size_t(i)].x - f.box.x) / f.box.width,
                                                    (n[size_t(i)].y - f.box.y) / f.box.height);
            ++shapes;
        }
    }
    for (cv::Point2d& p : meanShape) p /= double(shapes);

    // A generator of its own, so the test augmentations do not depend on how many numbers training
    // and calibration drew.
    std::mt19937 testRng(seed + 3);
    // Measures one set of faces, once each or with 25 augmentations, and adds to st and scores. An
    // empty kind accepts all faces. The augmented calls share testRng, so changing their order
    // changes the samples that later ones see.
    const auto evaluate = [&](const std::vector<int>& which, const std::string& kind, bool augmented, ErrorStats& st,
                              std::vector<float>& scores) {
        for (int fi : which) {
            const Face& f = faces[size_t(fi)];
            if (!kind.empty() && f.kind != kind) continue;
            const cv::Mat& gray = cache.gray(f);
            for (int rep = 0; rep < (augmented ? 25 : 1); ++rep) {
                const Sample s = augmented ? train::augment(f, gray, 0.f, options, testRng) : train::original(f, gray, 0.f);
                const Detected d = detect(*model, s.gray, s.box);
                // Failed detections are left out of the errors, the baseline and the scores alike,
                // so the reported n counts successes.
                if (!d.ok) continue;
                scores.push_back(float(d.score));
                const std::array<cv::Point2f, 8> truth = train::nodePoints(s.points);
                const double eye = cv::norm(truth[5] - truth[6]);
                double em = 0, eb = 0;
                for (int i : kReported) {
                    // The baseline puts the mean training shape into the box without looking at
                    // the image; a useful model has to beat it.
                    const cv::Point2d b(s.box.x + meanShape[size_t(i)].x * s.box.width,
                                        s.box.y + meanShape[size_t(i)].y * s.box.height);
                    const double ei = cv::norm(d.nodes[size_t(i)] - cv::Point2d(truth[size_t(i)])) / eye;
                    st.perNode[size_t(i)] += ei;
                    em += ei;
                    eb += cv::norm(b - cv::Point2d(truth[size_t(i)])) / eye;
                }
                st.model.push_back(em / 7.0);
                st.baseline.push_back(eb / 7.0);
            }
        }
    };
    // Maps 115 to 0.5, and each 10 points double the odds: 125 gives 1 / (1 + 0.5), about 0.667.
    const auto confidence = [](float s) { return 1.0 / (1.0 + std::pow(2.0, (double(s) - 115.0) * -0.1)); };
    const auto summary = [&](const char* label, const std::vector<float>& scores) {
        if (scores.empty()) return;
        std::vector<float> c;
        for (float s : scores) c.push_back(float(confidence(s)));
        std::printf("  confidence %-28s n=%-5zu 10%% %.3f  median %.3f  90%% %.3f\n", label, c.size(),
                    double(percentile(c, 0.1f)), double(percentile(c, 0.5f)), double(percentile(c, 0.9f)));
    };
    std::printf("measured through the SDK's reader and engine (error: mean over the seven points / outer eye distance):\n");
    std::vector<float> testScores, trainScores, drawnScores, sink;
    ErrorStats heldOriginal, heldAugmented, trainOriginal, trainAugmented, drawnOriginal;
    // Scores of the original images are kept for the confidence table, while those of augmented
    // ones go to sink and are not reported.
    evaluate(testFaces, "", false, heldOriginal, testScores);
    evaluate(testFaces, "", true, heldAugmented, sink);
    evaluate(trainFaces, "photo", false, trainOriginal, trainScores);
    evaluate(trainFaces, "photo", true, trainAugmented, sink);
    evaluate(trainFaces, "drawn", false, drawnOriginal, drawnScores);
    heldOriginal.print(("held-out " + heldOut + " faces").c_str());
    heldAugmented.print(("held-out " + heldOut + " augmented").c_str());
    trainOriginal.print("training photo faces");
    trainAugmented.print("training photo faces augmented");
    drawnOriginal.print("training drawn faces");

    std::vector<float> heldNoFace, otherNoFace;
    {
        std::vector<cv::Rect> avoid;
        // All held-out boxes are avoided, though the crops come from the image of the first
        // held-out face; this fits a group whose faces share one photograph.
        for (int fi : testFaces) avoid.push_back(faces[size_t(fi)].box);
        if (!testFaces.empty()) {
            const Face& f = faces[size_t(testFaces[0])];
            const cv::Mat& gray = cache.gray(f);
            for (const cv::Rect& b : randomBoxes(gray, avoid, 100, testRng))
                heldNoFace.push_back(float(detect(*model, gray, b).score));
        }
        // These images are expected to hold no faces, so no area is avoided and every crop counts
        // as a non-face.
        for (const std::string& image : testImages) {
            Face f;
            f.image = image;
            const cv::Mat& gray = cache.gray(f);
            for (const cv::Rect& b : randomBoxes(gray, {}, 30, testRng))
                otherNoFace.push_back(float(detect(*model, gray, b).score));
        }
    }
    summary(("held-out " + heldOut + " faces").c_str(), testScores);
    summary(("held-out " + heldOut + " no-face crops").c_str(), heldNoFace);
    summary("other images' no-face crops", otherNoFace);
    summary("training photo faces", trainScores);
    summary("training drawn faces", drawnScores);
    return 0;
}
