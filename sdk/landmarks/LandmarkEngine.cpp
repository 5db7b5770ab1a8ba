/*
 * Finds the eight landmark positions in two stages that hand data over through the model.
 * landmarkNormalizedFrame fills model->frame and frameBox from the image, then landmarkDetectBase
 * scores the candidates of each node on that frame and lets landmarkArgmax choose the joint
 * placement, which landmarkDetect scales back to image coordinates. The intermediate arrays live
 * in model->scratch and are overwritten by the next detection, so one model can serve only one
 * detection at a time. The loops index the model's arrays directly, so its sizes, windows, weight
 * ranges and tables must agree with each other before a call.
 */
#include "landmarks/LandmarkEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <opencv2/imgproc.hpp>

#include "kyt/Log.h"
#include "landmarks/FaceWorkArea.h"

namespace lumk {

namespace {

// Largest crop the frame may be cut from: OpenCV sizes are int.
constexpr int64_t kMaxCropPixels = INT32_MAX;

// Children of the root in the column order of table 0.
constexpr int kRootChildren[kLandmarkRootChildren] = {1, 2, 3, 4, 7};

bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The map holds 1-based inclusive ends, so a start of 11 and an end of 14 give four weights
// beginning at element 10 of the weight array.
const double* deformationWeights(const LandmarkModel& m, int node, int32_t& count) {
    count = m.deformationEnd(node) - m.deformationStart(node) + 1;
    return m.weights.data() + (m.deformationStart(node) - 1);
}

// Frame position of a candidate: y runs fastest over the search rectangle.
void candidatePosition(const LandmarkModel& m, int node, int32_t candidate, double* xy) {
    // The rectangle is inclusive, hence the + 1 in the height. For the rectangle 10, 20, 12, 24
    // the height is 5, so candidate 7 lies at x = 10 + 1 and y = 20 + 2.
    const int32_t* r = &m.searchRects[size_t(node) * 4];
    const int32_t height = r[3] - r[1] + 1;
    xy[0] = double(r[0] + candidate / height);
    xy[1] = double(r[1] + candidate % height);
}

}  // namespace

int landmarkDetect(const cv::Mat& gray, const int32_t box[4], LandmarkModel* model, double* landmarks, double* score,
                   const int32_t* margins) {
    if (!box || !model || !landmarks || !score) return kLandmarkFrameFailed;
    // Must precede the frame stage, which reads the margins from the model. They stay replaced
    // even when this call fails later.
    if (margins) {
        model->marginX = margins[0];
        model->marginY = margins[1];
    }
    // The status is passed on unchanged, so a caller can tell a box that is out of range from a
    // frame that could not be built.
    const int frame = landmarkNormalizedFrame(gray, box, model);
    if (frame != kLandmarkOk) return frame;
    if (landmarkDetectBase(model, landmarks, score) != kLandmarkOk) return kLandmarkScoringFailed;

    // frameBox holds the unrounded edges of the grown box, not those of the pixel crop. With edges
    // 100 and 300 and a base width of 40 the scale is 5, and frame x 10 becomes 150.
    const double* fb = model->frameBox;
    model->scale[0] = float(fb[2] - fb[0]) / float(model->baseWidth);
    model->scale[1] = float(fb[3] - fb[1]) / float(model->baseHeight);
    for (int i = 0; i < model->nodeCount; ++i) {
        landmarks[2 * i] = fb[0] + double(model->scale[0]) * landmarks[2 * i];
        landmarks[2 * i + 1] = fb[1] + double(model->scale[1]) * landmarks[2 * i + 1];
    }
    return kLandmarkOk;
}

bool landmarkCrop(const cv::Mat& gray, int32_t left, int32_t top, int32_t right, int32_t bottom, cv::Mat& crop) {
    if (gray.empty() || gray.rows < 1 || gray.cols < 1 || gray.depth() != CV_8U || gray.channels() != 1) return false;
    // Widened before subtracting, because the width of a rectangle with extreme 32-bit corners
    // does not fit int32_t.
    const int64_t width = int64_t(right) - left + 1, height = int64_t(bottom) - top + 1;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return false;
    crop.create(int(height), int(width), CV_8UC1);

    // The same pixels as cutting the rectangle out of the image extended by
    // replicated borders, without building the extended image.
    const int64_t last = gray.cols - 1;
    // Splits each row into replicated left pixels, copied pixels and replicated right pixels,
    // which together make up width. With 100 columns, left = -3 and right = 4, before is 3, inside
    // is 5 and after is 0. A rectangle that misses the image sideways has inside = 0 and takes the
    // separate branch below.
    const int64_t inLeft = std::clamp<int64_t>(left, 0, last), inRight = std::clamp<int64_t>(right, 0, last);
    const int64_t before = std::clamp<int64_t>(inLeft - left, 0, width);
    const int64_t inside = left <= last && right >= 0 ? inRight - inLeft + 1 : 0;
    const int64_t after = width - before - inside;
    for (int r = 0; r < crop.rows; ++r) {
        // Clamping the source row repeats the first row above the image and the last row below it.
        const int64_t sy = std::clamp<int64_t>(int64_t(top) + r, 0, gray.rows - 1);
        const uint8_t* src = gray.ptr<uint8_t>(int(sy));
        uint8_t* dst = crop.ptr<uint8_t>(r);
        if (inside > 0) {
            std::memset(dst, src[0], size_t(before));
            std::memcpy(dst + before, src + inLeft, size_t(inside));
            std::memset(dst + before + inside, src[last], size_t(after));
        } else {
            // Wholly left or right of the image: the nearest border column.
            std::memset(dst, right < 0 ? src[0] : src[last], size_t(width));
        }
    }
    return true;
}

// Grows the box around its centre, rounds it to a pixel rectangle, crops that and resizes it to
// the base window. m.frame must already hold baseWidth x baseHeight bytes, since it is written by
// index and not resized here.
int landmarkNormalizedFrame(const cv::Mat& gray, const int32_t box[4], LandmarkModel* model) {
    if (!box || !model || gray.empty() || gray.depth() != CV_8U || gray.channels() != 1) return kLandmarkFrameFailed;
    LandmarkModel& m = *model;
    const int64_t left = box[0], top = box[1], right = box[2], bottom = box[3];
    const int64_t w = right - left + 1, h = bottom - top + 1;

    // Grow by the margins and bring to the base window's aspect.
    const float cx = float(left + right) * 0.5f;
    const float cy = float(top + bottom) * 0.5f;
    // Margins are percentages of the box size for both sides together: a box 100 wide with marginX
    // 20 grows to 120, ten pixels on each side.
    float grownW = float(int64_t(m.marginX) * w) / 100.f + float(w);
    float grownH = float(int64_t(m.marginY) * h) / 100.f + float(h);
    const double aspect = double(m.baseWidth) / double(m.baseHeight);
    // The larger side is kept and the other is derived from it, so with a square base window 120 x
    // 100 becomes 120 x 120.
    if (grownW > grownH)
        grownH = float(grownW / aspect);
    else
        grownW = float(grownH * aspect);

    const double x0 = double(cx) - double(grownW) / 2, y0 = double(cy) - double(grownH) / 2;
    const double x1 = double(cx) + double(grownW) / 2, y1 = double(cy) + double(grownH) / 2;
    const double limit = 2147483648.0;
    // Comes before the conversions to int64_t below, which are undefined for values out of range.
    // The negated comparison also rejects NaN.
    for (double v : {x0, y0, x1, y1})
        if (!(std::fabs(v) <= limit)) return kLandmarkBoxOutOfRange;

    // Border replication, in whole pixels.
    const int64_t width = gray.cols, height = gray.rows;
    // The padding is only arithmetic; landmarkCrop does the replication. It shifts the coordinates
    // above zero so that trunc rounds down for negative ones too: x0 = -10.5 gives padLeft = 11,
    // the shifted 0.5 truncates to 0, and cropLeft becomes -11. Truncating -10.5 directly would
    // give -10 and lose a column.
    const int64_t padLeft = std::max<int64_t>(0, 1 - int64_t(std::ceil(x0)));
    const int64_t padTop = std::max<int64_t>(0, 1 - int64_t(std::ceil(y0)));
    const int64_t padRight = std::max<int64_t>(0, int64_t(std::ceil(x1)) - width + 1);
    const int64_t padBottom = std::max<int64_t>(0, int64_t(std::ceil(y1)) - height + 1);
    if (!(x0 + double(padLeft) > 0 && y0 + double(padTop) > 0 &&
          x1 + double(padLeft) < double(width + padLeft + padRight) &&
          y1 + double(padTop) < double(height + padTop + padBottom)))
        return kLandmarkFrameFailed;
    const int64_t cropLeft = int64_t(std::trunc(x0 + double(padLeft))) - padLeft;
    const int64_t cropTop = int64_t(std::trunc(y0 + double(padTop))) - padTop;
    const int64_t cropRight = int64_t(std::trunc(x1 + double(padLeft))) - padLeft;
    const int64_t cropBottom = int64_t(std::trunc(y1 + double(padTop))) - padTop;
    const int64_t cropW = cropRight - cropLeft + 1, cropH = cropBottom - cropTop + 1;
    if (cropW < 1 || cropH < 1) return kLandmarkFrameFailed;
    // Dividing the limit avoids the product cropW * cropH, which could overflow 64 bits; cropH is
    // at least 1 after the check above. The corners must pass fitsInt32 before they are narrowed
    // for landmarkCrop.
    if (!fitsInt32(cropLeft) || !fitsInt32(cropTop) || !fitsInt32(cropRight) || !fitsInt32(cropBottom) ||
        cropW > kMaxCropPixels / cropH || !faceWorkAreaFits(cropW, cropH, width, height))
        return kLandmarkBoxOutOfRange;

    try {
        LandmarkScratch& s = m.scratch;
        if (!landmarkCrop(gray, int32_t(cropLeft), int32_t(cropTop), int32_t(cropRight), int32_t(cropBottom), s.crop))
            return kLandmarkFrameFailed;
        cv::resize(s.crop, s.resized, cv::Size(m.baseWidth, m.baseHeight), 0, 0, cv::INTER_CUBIC);
        const size_t bh = size_t(m.baseHeight);
        // Transposes OpenCV's row order into the column order that landmarkNodeFeatures reads.
        for (int y = 0; y < m.baseHeight; ++y) {
            const uint8_t* row = s.resized.ptr<uint8_t>(y);
            for (int x = 0; x < m.baseWidth; ++x) m.frame[size_t(x) * bh + size_t(y)] = row[x];
        }
        if (s.crop.total() > size_t(m.baseWidth) * bh * 64) s.crop.release();  // keep no huge buffer
    } catch (const cv::Exception&) {
        return kLandmarkFrameFailed;
    } catch (const std::bad_alloc&) {
        return kLandmarkFrameFailed;
    }
    // Set only after the frame is complete, so an earlier failure return leaves the previous box
    // in place.
    m.frameBox[0] = x0;
    m.frameBox[1] = y0;
    m.frameBox[2] = x1;
    m.frameBox[3] = y1;
    return kLandmarkOk;
}

// Counts the interior cells, those with eight neighbours, on each pyramid level. A 10 x 10 window
// with depth 3 has 64 on the first level and 9 on the 5 x 5 level; the 2 x 2 level is too small,
// so the result is 256 x 73 = 18688.
int64_t lbpFeatureDimension(int32_t rows, int32_t cols, int32_t depth) {
    int64_t positions = 0;
    int64_t r = rows, c = cols;
    for (int32_t level = 0; level < depth && std::min(r, c) >= 3; ++level) {
        positions += (r - 2) * (c - 2);
        r /= 2;
        c /= 2;
    }
    return 256 * positions;
}

// count is tested only between levels, so it has to be the total of whole levels, as
// lbpFeatureDimension / 256 gives for the same window. A count ending inside a level would let the
// writes run past out.
void lbpPyramidFeatures(uint32_t* win, int32_t rows, int32_t cols, int32_t count, int32_t* out) {
    int32_t p = 0;
    int32_t R = rows, C = cols;
    while (p < count && R >= 3 && C >= 3) {
        for (int32_t x = 1; x < C - 1; ++x) {
            const uint32_t* left = win + size_t(x - 1) * R;
            const uint32_t* mid = win + size_t(x) * R;
            const uint32_t* right = win + size_t(x + 1) * R;
            for (int32_t y = 1; y < R - 1; ++y) {
                const uint32_t c = mid[y];
                // One bit per neighbour that is strictly darker than the centre; an equal
                // neighbour leaves its bit clear, so a flat patch has code 0. If only the left and
                // right neighbours are darker, the code is 8 + 16 = 24.
                int32_t code = 0;
                code |= left[y - 1] < c ? 1 : 0;
                code |= mid[y - 1] < c ? 2 : 0;
                code |= right[y - 1] < c ? 4 : 0;
                code |= left[y] < c ? 8 : 0;
                code |= right[y] < c ? 16 : 0;
                code |= left[y + 1] < c ? 32 : 0;
                code |= mid[y + 1] < c ? 64 : 0;
                code |= right[y + 1] < c ? 128 : 0;
                // Each position owns a block of 256 weights and the code selects one of them:
                // position 2 with code 24 gives index 536. The visiting order therefore fixes
                // which weights apply and cannot change without the model.
                out[p] = 256 * p + code;
                ++p;
            }
        }
        if (p >= count) break;
        // Next level: plain 2 x 2 sums, an odd last row or column dropped.
        // Written in place: every write lands at or before the cells still to be read.
        const int32_t nextR = R / 2, nextC = C / 2;
        // The sums are not divided by four, because the codes depend only on which cell is
        // smaller, and dividing would lose precision.
        for (int32_t x = 0; x < nextC; ++x) {
            const uint32_t* a = win + size_t(2 * x) * R;
            const uint32_t* b = win + size_t(2 * x + 1) * R;
            uint32_t* dst = win + size_t(x) * nextR;
            for (int32_t y = 0; y < nextR; ++y) dst[y] = a[2 * y] + a[2 * y + 1] + b[2 * y] + b[2 * y + 1];
        }
        // The new level is packed with nextR cells per column, so R may change only after the loop
        // has read the old level with the old stride.
        R = nextR;
        C = nextC;
    }
}

// Leaves K rows of E indices in scratch.features[node] and E in featureCount[node], where
// landmarkDetectBase picks them up.
int landmarkNodeFeatures(LandmarkModel* model, int node) {
    LandmarkModel& m = *model;
    LandmarkScratch& s = m.scratch;
    const LandmarkNode& n = m.nodes[size_t(node)];
    const int32_t R = n.windowRows, C = n.windowCols, K = n.candidates;
    const int32_t E = int32_t(lbpFeatureDimension(R, C, n.depth) / 256);
    try {
        s.features[node].resize(size_t(K) * size_t(E));
    } catch (const std::bad_alloc&) {
        kyt::log::error("[landmarkNodeFeatures] Not enough memory for LBP features.");
        return kLandmarkScoringFailed;
    }
    try {
        s.window.resize(size_t(R) * size_t(C));
    } catch (const std::bad_alloc&) {
        kyt::log::error("[landmarkNodeFeatures] Not enough memory for cropped_window.");
        return kLandmarkScoringFailed;
    }
    const size_t bh = size_t(m.baseHeight);
    uint32_t* win = s.window.data();
    // The window is copied afresh for each candidate because lbpPyramidFeatures overwrites it with
    // the coarser levels.
    for (int32_t k = 0; k < K; ++k) {
        const int32_t* e = &n.windows[size_t(k) * kLandmarkWindowEntryWidth];
        const size_t col0 = size_t(e[1] - 1), row0 = size_t(e[2] - 1);
        const bool mirror = e[3] != 0;
        // A mirrored candidate takes its columns from right to left: with C = 3 and col0 = 4 it
        // reads columns 6, 5, 4. The rows keep their order.
        for (int32_t x = 0; x < C; ++x) {
            const size_t sx = col0 + size_t(mirror ? C - 1 - x : x);
            const uint8_t* src = m.frame.data() + sx * bh + row0;
            uint32_t* dst = win + size_t(x) * R;
            for (int32_t y = 0; y < R; ++y) dst[y] = src[y];
        }
        lbpPyramidFeatures(win, R, C, E, s.features[node].data() + size_t(k) * size_t(E));
    }
    s.featureCount[node] = E;
    return kLandmarkOk;
}

int landmarkDetectBase(LandmarkModel* model, double* landmarks, double* score) {
    if (!model || !landmarks || !score) return kLandmarkScoringFailed;
    LandmarkModel& m = *model;
    LandmarkScratch& s = m.scratch;
    try {
        for (int i = 0; i < m.nodeCount; ++i) {
            if (landmarkNodeFeatures(model, i) != kLandmarkOk) return kLandmarkScoringFailed;
            const int32_t K = m.nodes[size_t(i)].candidates, E = s.featureCount[i];
            // Moves the 1-based start to an offset, so that the feature indices, which count from
            // 0, can be added directly.
            const double* w = m.weights.data() + (m.unaryStart(i) - 1);
            const int32_t* f = s.features[i].data();
            s.unary[i].resize(size_t(K));
            // The score is the sum of the E selected weights, which equals a dot product with a
            // vector holding a single 1 in each block of 256. f moves on by E per candidate,
            // matching the row layout of the features.
            for (int32_t k = 0; k < K; ++k, f += E) {
                double sum = 0;
                for (int32_t t = 0; t < E; ++t) sum += w[f[t]];
                s.unary[i][size_t(k)] = sum;
            }
        }
    } catch (const std::bad_alloc&) {
        kyt::log::error("[landmarkDetectBase] Not enough memory for LBP features.");
        return kLandmarkScoringFailed;
    }
    return landmarkArgmax(model, landmarks, score);
}

// Maximises child score plus weighted deformation over the child's candidates. A score of 1 with
// features -4, -2 and weights 0.5, 0.25 gives 1 - 2.5 = -1.5. childScores needs entry.cols values,
// and weightCount must not exceed entry.rows.
LandmarkChoice landmarkBestChild(const double* childScores, const double* weights, int32_t weightCount,
                                 const DeformationEntry& entry) {
    LandmarkChoice best{kLandmarkLowestScore, -1};
    const int32_t* group = entry.values.data();
    for (int32_t j = 0; j < entry.cols; ++j, group += entry.rows) {
        double deformation = 0;
        for (int32_t t = 0; t < weightCount; ++t) deformation += double(group[t]) * weights[t];
        const double value = childScores[j] + deformation;
        // The strict comparison keeps the first of equal candidates, and a NaN value is never
        // chosen.
        if (value > best.value) {
            best.value = value;
            best.index = j;
        }
    }
    return best;
}

// Works from the leaves to the root and then reads the choices back down. The unary scores of all
// eight nodes must be in scratch first.
int landmarkArgmax(LandmarkModel* model, double* landmarks, double* score) {
    LandmarkModel& m = *model;
    LandmarkScratch& s = m.scratch;

    // The two second-level leaves, once per candidate of their parents.
    const int parents[2] = {1, 2}, leaves[2] = {5, 6};
    for (int l = 0; l < 2; ++l) {
        const int parent = parents[l], leaf = leaves[l];
        const int32_t K = m.nodes[size_t(parent)].candidates;
        int32_t n = 0;
        const double* w = deformationWeights(m, leaf, n);
        s.leafScore[l].resize(size_t(K));
        s.leafChoice[l].resize(size_t(K));
        for (int32_t j = 0; j < K; ++j) {
            const LandmarkChoice c = landmarkBestChild(s.unary[leaf].data(), w, n, m.tables[1 + l][size_t(j)]);
            // Adding the parent's own unary score makes this the best score of its whole subtree,
            // so the root step can treat nodes 1 and 2 like leaves. The chosen leaf is stored per
            // parent candidate because the parent's final position is not known yet.
            s.leafScore[l][size_t(j)] = s.unary[parent][size_t(j)] + c.value;
            s.leafChoice[l][size_t(j)] = c.index;
        }
    }

    // The slots follow kRootChildren, which also orders the weights and table 0; changing one
    // order alone would pair scores with the wrong deformation.
    const double* childScores[kLandmarkRootChildren] = {s.leafScore[0].data(), s.leafScore[1].data(),
                                                        s.unary[3].data(), s.unary[4].data(), s.unary[7].data()};
    int32_t counts[kLandmarkRootChildren];
    const double* childWeights[kLandmarkRootChildren];
    for (int k = 0; k < kLandmarkRootChildren; ++k) childWeights[k] = deformationWeights(m, kRootChildren[k], counts[k]);

    const int32_t K0 = m.nodes[0].candidates;
    double best = kLandmarkLowestScore;
    int32_t choice[kLandmarkNodeCount];
    std::fill(choice, choice + kLandmarkNodeCount, -1);
    for (int32_t i = 0; i < K0; ++i) {
        LandmarkChoice c[kLandmarkRootChildren];
        for (int k = 0; k < kLandmarkRootChildren; ++k)
            c[k] = landmarkBestChild(childScores[k], childWeights[k], counts[k],
                                     m.tables[0][size_t(k) * size_t(K0) + size_t(i)]);
        // Floating-point sums depend on their order, so regrouping these terms could change the
        // last bits of the score and the winner of a near tie.
        const double total = ((((c[1].value + c[0].value) + c[2].value) + c[3].value) + c[4].value) + s.unary[0][size_t(i)];
        if (total > best) {
            best = total;
            choice[0] = i;
            for (int k = 0; k < kLandmarkRootChildren; ++k) choice[kRootChildren[k]] = c[k].index;
        }
    }
    // An unset choice (every value -inf or NaN) must never become an index.
    for (int k = 0; k < 3; ++k)
        if (choice[k] < 0) return kLandmarkScoringFailed;
    // The root's winning candidate has fixed nodes 1 and 2, so their leaves are looked up:
    // choice[1] = 12 takes entry 12 of leafChoice[0]. The check above keeps -1 from being used as
    // an index here.
    choice[5] = s.leafChoice[0][size_t(choice[1])];
    choice[6] = s.leafChoice[1][size_t(choice[2])];
    for (int i = 0; i < kLandmarkNodeCount; ++i)
        if (choice[i] < 0) return kLandmarkScoringFailed;

    // Output is written only once every choice is valid, so a failure leaves landmarks and score
    // untouched.
    for (int i = 0; i < kLandmarkNodeCount; ++i) candidatePosition(m, i, choice[i], landmarks + 2 * i);
    *score = best;
    return kLandmarkOk;
}

}  // namespace lumk
