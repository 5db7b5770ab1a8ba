#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "landmarks/FaceFeaturesInference.h"

namespace {

using lumk::ComponentModel;
using lumk::ComponentWorkArea;
using lumk::NdArray;

constexpr float kInf = std::numeric_limits<float>::infinity();

NdArray intArray(std::initializer_list<int32_t> dims, const std::vector<int32_t>& values) {
    NdArray a;
    a.allocate(dims);
    std::copy(values.begin(), values.end(), a.ints());
    return a;
}
NdArray floatArray(std::initializer_list<int32_t> dims, const std::vector<float>& values) {
    NdArray a;
    a.allocate(dims);
    std::copy(values.begin(), values.end(), a.floats());
    return a;
}

TEST(LandmarksFaceFeaturesInference, WindowCornersMoveIntoThePatchIntegral) {
    // Window side 2: its integral image has 3 rows; the 6-pixel patch's has 7.
    // Corner (row 1, column 1) is 5 in the window and 9 in the patch; corner
    // (2, 2) is 9 and 17.
    const NdArray haar = intArray({2, 2}, {5, -9, 0, 1});
    const NdArray moved = lumk::moveWindowIndexes(haar, 2, 6);
    ASSERT_EQ(moved.dim(0), 2);
    ASSERT_EQ(moved.dim(1), 2);
    EXPECT_EQ(std::vector<int32_t>(moved.ints(), moved.ints() + 4), (std::vector<int32_t>{9, -17, 0, 1}));
}

// The patch and its integral image ((n + 1) x (n + 1), column-major).
struct Patch {
    int32_t n;
    std::vector<float> pixels;  // (r, q) at r + q * n
    NdArray integral;

    explicit Patch(int32_t side, uint32_t seed) : n(side), pixels(size_t(side * side)) {
        std::mt19937 rng(seed);
        for (float& p : pixels) p = float(rng() % 16);
        integral.allocate({n + 1, n + 1});
        for (int32_t q = 0; q <= n; ++q)
            for (int32_t r = 0; r <= n; ++r) integral.floats()[r + q * (n + 1)] = float(sum(0, r, 0, q));
    }
    // Rows [r0, r1), columns [q0, q1).
    double sum(int32_t r0, int32_t r1, int32_t q0, int32_t q1) const {
        double s = 0;
        for (int32_t q = q0; q < q1; ++q)
            for (int32_t r = r0; r < r1; ++r) s += pixels[size_t(r + q * n)];
        return s;
    }
};

// Corners of rows [r0, r1) x columns [q0, q1) in the integral image of a
// window of side ws: + bottom-right, - top-right, - bottom-left, + top-left.
std::vector<int32_t> rectangleCorners(int32_t ws, int32_t r0, int32_t r1, int32_t q0, int32_t q1) {
    const auto corner = [&](int32_t r, int32_t q) { return r + q * (ws + 1) + 1; };
    return {corner(r1, q1), -corner(r0, q1), -corner(r1, q0), corner(r0, q0)};
}

struct Learner {
    std::vector<int32_t> slots;  // empty: a stage end
    float threshold;
    float weight;
};

// Builds windowOffsets (S slots, padded with 0) and stumps.
void makeDetector(const std::vector<Learner>& learners, int32_t slots, int32_t ws, int32_t n, NdArray& offsets,
                  NdArray& stumps) {
    const int32_t count = int32_t(learners.size());
    NdArray haar;
    haar.allocate({slots, count});
    haar.fill(int32_t(0));
    stumps.allocate({2, count});
    for (int32_t l = 0; l < count; ++l) {
        const Learner& learner = learners[size_t(l)];
        std::copy(learner.slots.begin(), learner.slots.end(), haar.ints() + l * slots);
        stumps.floats()[2 * l] = learner.threshold;
        stumps.floats()[2 * l + 1] = learner.weight;
    }
    offsets = lumk::moveWindowIndexes(haar, ws, n);
}

TEST(LandmarksFaceFeaturesInference, BoostedResponseFollowsTheRectangleSums) {
    const int32_t n = 8, ws = 3, hw = 1;
    const Patch patch(n, 7);
    // Top row minus bottom row of the window, then the top row alone (a
    // shorter list: the 16 behind its end must be ignored).
    std::vector<int32_t> topMinusBottom = rectangleCorners(ws, 0, 1, 0, 3);
    for (int32_t v : rectangleCorners(ws, 2, 3, 0, 3)) topMinusBottom.push_back(-v);
    std::vector<int32_t> topOnly = rectangleCorners(ws, 0, 1, 0, 3);
    topOnly.push_back(0);
    topOnly.push_back(16);
    const std::vector<Learner> learners = {
        {topMinusBottom, 0.f, 1.5f},
        {topOnly, 20.f, 0.75f},
        {{}, 0.f, -1.f},  // stage 1 end: passes when e >= -1
        {rectangleCorners(ws, 1, 2, 1, 2), 8.f, 2.f},
        {{}, 0.f, 1.f},  // last stage: passes when e >= 1, response e - 1
    };
    NdArray offsets, stumps;
    makeDetector(learners, 8, ws, n, offsets, stumps);
    NdArray mask = intArray({n, n}, std::vector<int32_t>(size_t(n * n), 1));
    mask.ints()[3 + 4 * n] = 0;

    NdArray response;
    response.allocate({n, n});
    lumk::featureResponse(patch.integral, offsets, stumps, mask, n, ws, response);

    int passed = 0, rejected = 0;
    for (int32_t q = 0; q < n; ++q) {
        for (int32_t r = 0; r < n; ++r) {
            SCOPED_TRACE(testing::Message() << "r " << r << " q " << q);
            const float got = response.floats()[r + q * n];
            if (r < hw || r > n - 1 - hw || q < hw || q > n - 1 - hw || (r == 3 && q == 4)) {
                EXPECT_EQ(got, -kInf);
                continue;
            }
            const int32_t top = r - hw, left = q - hw;
            const double a = patch.sum(top, top + 1, left, left + 3);
            const double b = patch.sum(top + 2, top + 3, left, left + 3);
            const double centre = patch.sum(top + 1, top + 2, left + 1, left + 2);
            float e = (a - b >= 0 ? 1.5f : -1.5f) + (a >= 20 ? 0.75f : -0.75f);
            if (e < -1.f) {
                EXPECT_EQ(got, -kInf);
                ++rejected;
                continue;
            }
            e = centre >= 8 ? 2.f : -2.f;
            EXPECT_EQ(got, e < 1.f ? -kInf : e - 1.f);
            passed += e >= 1.f;
        }
    }
    // The fixture exercises both outcomes.
    EXPECT_GT(passed, 0);
    EXPECT_GT(rejected, 0);
}

TEST(LandmarksFaceFeaturesInference, SumsExactlyAtAThresholdPass) {
    // A patch of ones: the top row of a 3 x 3 window sums to exactly 3, the
    // centre to exactly 1. Each learner's sum equals its threshold (it
    // votes +weight), and each stage's running sum equals the stage
    // threshold (it passes); the last stage leaves e - theta = 0.
    const int32_t n = 5, ws = 3;
    NdArray integral;
    integral.allocate({n + 1, n + 1});
    for (int32_t q = 0; q <= n; ++q)
        for (int32_t r = 0; r <= n; ++r) integral.floats()[r + q * (n + 1)] = float(r * q);
    const std::vector<Learner> learners = {
        {rectangleCorners(ws, 0, 1, 0, 3), 3.f, 0.3f},
        {{}, 0.f, 0.3f},  // e = 0.3 exactly at the stage threshold
        {rectangleCorners(ws, 1, 2, 1, 2), 1.f, 0.75f},
        {rectangleCorners(ws, 2, 3, 0, 3), 4.f, 0.25f},  // 3 < 4: votes -0.25
        {{}, 0.f, 0.5f},  // 0.75 - 0.25 = 0.5 exactly at the last threshold
    };
    NdArray offsets, stumps;
    makeDetector(learners, 4, ws, n, offsets, stumps);
    const NdArray mask = intArray({n, n}, std::vector<int32_t>(size_t(n * n), 1));
    NdArray response;
    response.allocate({n, n});
    lumk::featureResponse(integral, offsets, stumps, mask, n, ws, response);
    for (int32_t q = 0; q < n; ++q)
        for (int32_t r = 0; r < n; ++r) {
            const bool inside = r >= 1 && r <= n - 2 && q >= 1 && q <= n - 2;
            EXPECT_EQ(response.floats()[r + q * n], inside ? 0.f : -kInf) << "r " << r << " q " << q;
        }
}

TEST(LandmarksFaceFeaturesInference, FullSlotListsAndOversizedWindows) {
    const int32_t n = 6;
    const Patch patch(n, 3);
    NdArray mask = intArray({n, n}, std::vector<int32_t>(size_t(n * n), 1));
    NdArray response;
    response.allocate({n, n});

    // A list that fills all four slots: the window's whole sum, thresholded.
    NdArray offsets, stumps;
    makeDetector({{rectangleCorners(2, 0, 2, 0, 2), 30.f, 1.f}}, 4, 2, n, offsets, stumps);
    lumk::featureResponse(patch.integral, offsets, stumps, mask, n, 2, response);
    for (int32_t q = 1; q < n - 1; ++q)
        for (int32_t r = 1; r < n - 1; ++r)
            EXPECT_EQ(response.floats()[r + q * n], patch.sum(r - 1, r + 1, q - 1, q + 1) >= 30 ? 1.f : -1.f);

    // 2 x (window / 2) >= n: nothing fits.
    makeDetector({{{1, -1}, 0.f, 1.f}}, 2, 6, n, offsets, stumps);
    lumk::featureResponse(patch.integral, offsets, stumps, mask, n, 6, response);
    for (int32_t i = 0; i < n * n; ++i) EXPECT_EQ(response.floats()[i], -kInf);
    // An odd window as wide as the patch fits once, in the middle.
    makeDetector({{{1, -1}, 0.f, 1.f}}, 2, 5, 5, offsets, stumps);
    NdArray small, smallMask = intArray({5, 5}, std::vector<int32_t>(25, 1));
    small.allocate({5, 5});
    lumk::featureResponse(Patch(5, 1).integral, offsets, stumps, smallMask, 5, 5, small);
    for (int32_t i = 0; i < 25; ++i) EXPECT_EQ(small.floats()[i], i == 2 + 2 * 5 ? 1.f : -kInf);
}

// Brute-force squared distance transform with the same replacement of
// non-finite inputs.
float replaced(float x) { return std::isfinite(x) ? x : (x > 0 ? 1e10f : -1e10f); }

void checkTransform(const std::vector<float>& f, int32_t rows, int32_t cols) {
    std::vector<float> values(f.size());
    std::vector<int32_t> minimisers(f.size());
    lumk::distanceTransform2D(f.data(), rows, cols, values.data(), minimisers.data());
    for (int32_t c = 0; c < cols; ++c) {
        for (int32_t r = 0; r < rows; ++r) {
            double best = INFINITY;
            for (int32_t c2 = 0; c2 < cols; ++c2)
                for (int32_t r2 = 0; r2 < rows; ++r2)
                    best = std::min(best, double(replaced(f[size_t(r2 + c2 * rows)])) + (r - r2) * (r - r2) +
                                              (c - c2) * (c - c2));
            const size_t at = size_t(r + c * rows);
            const double tolerance = 1e-5 * std::max(1.0, std::fabs(best));
            EXPECT_NEAR(values[at], best, tolerance) << "r " << r << " c " << c;
            const int32_t m = minimisers[at] - 1;
            ASSERT_GE(m, 0);
            ASSERT_LT(m, rows * cols);
            const int32_t mr = m % rows, mc = m / rows;
            const double atMinimiser = double(replaced(f[size_t(m)])) + (r - mr) * (r - mr) + (c - mc) * (c - mc);
            EXPECT_NEAR(atMinimiser, best, tolerance) << "r " << r << " c " << c;
        }
    }
}

TEST(LandmarksFaceFeaturesInference, DistanceTransformMatchesBruteForce) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-20.f, 40.f);
    const int32_t shapes[][2] = {{1, 1}, {1, 7}, {5, 1}, {6, 9}, {9, 4}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape[0] << " x " << shape[1]);
        std::vector<float> f(size_t(shape[0] * shape[1]));
        for (float& x : f) x = value(rng);
        checkTransform(f, shape[0], shape[1]);
        // Non-finite cells count as +-1e10.
        f[0] = kInf;
        if (f.size() > 2) f[2] = -kInf;
        if (f.size() > 3) f[3] = std::nanf("");
        checkTransform(f, shape[0], shape[1]);
    }
}

TEST(LandmarksFaceFeaturesInference, NaNCostsCountAsMinusInfinityInTheColumnPass) {
    // NaN is the lowest cost there is: it draws every position of its
    // column to itself, and its row then to that column. Read as +1e10 it
    // would be passed over (values 3, 4, 5, 6 down the first column).
    const float nan = std::nanf("");
    const std::vector<float> f = {3.f, nan, 5.f, 7.f,  // column 0
                                  8.f, 9.f, 8.f, 9.f};  // column 1
    std::vector<float> values(8);
    std::vector<int32_t> minimisers(8);
    lumk::distanceTransform2D(f.data(), 4, 2, values.data(), minimisers.data());
    for (size_t i = 0; i < 8; ++i) {
        // -1e10 plus a squared distance of at most 10 rounds back to -1e10.
        EXPECT_EQ(values[i], -1e10f) << i;
        EXPECT_EQ(minimisers[i], 2) << i;  // 1-based cell of the NaN
    }
}

TEST(LandmarksFaceFeaturesInference, EnvelopeNeverRunsBelowItsFirstParabola) {
    // The boundary between these two comes out at -1e10, on the envelope's
    // left end: the second parabola must simply take the first place.
    const float f[2] = {1e10f, -1e10f};
    float values[2];
    int32_t minimisers[2], v[2];
    float z[3];
    lumk::distanceTransform1D(f, 2, values, minimisers, v, z);
    EXPECT_EQ(minimisers[0], 1);
    EXPECT_EQ(minimisers[1], 1);
    EXPECT_EQ(values[0], -1e10f + 1.f);
    EXPECT_EQ(values[1], -1e10f);
    checkTransform({kInf, -kInf, kInf, 3.f}, 4, 1);
    checkTransform({kInf, -kInf, -kInf, kInf, 5.f, kInf}, 2, 3);
}

// A tree over nine nodes with its own cost volume, solved naively: each
// message by a search over all child positions.
struct Tree {
    int32_t n = 0;
    ComponentModel component;
    NdArray costs;  // n x n x 9
    std::vector<int32_t> order, parents, dx, dy;
    std::vector<std::vector<int32_t>> children;
    std::vector<float> weights;

    Tree(int32_t side, uint32_t seed, float prior) : n(side) {
        std::mt19937 rng(seed);
        order = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        std::shuffle(order.begin(), order.end(), rng);
        parents.assign(9, -1);
        children.assign(9, {});
        dx.assign(9, 0);
        dy.assign(9, 0);
        weights.assign(9, 1.f);
        std::uniform_real_distribution<float> w(0.5f, 2.f), cost(-3.f, 3.f);
        for (size_t idx = 1; idx < 9; ++idx) {
            const int32_t c = order[idx], p = order[rng() % idx];
            parents[size_t(c)] = p;
            children[size_t(p)].push_back(c);
            dx[size_t(c)] = int32_t(rng() % 5) - 2;
            dy[size_t(c)] = int32_t(rng() % 5) - 2;
            weights[size_t(c)] = w(rng);
        }
        costs.allocate({n, n, 9});
        for (int32_t i = 0; i < costs.total(); ++i) costs.floats()[i] = cost(rng);

        std::vector<int32_t> offsets, parentList, orderList;
        for (int32_t k = 0; k < 9; ++k) {
            offsets.push_back(dx[size_t(k)]);
            offsets.push_back(dy[size_t(k)]);
            parentList.push_back(parents[size_t(k)] + 1);
            orderList.push_back(order[size_t(k)] + 1);
            std::vector<int32_t> list;
            for (int32_t j : children[size_t(k)]) list.push_back(j + 1);
            component.children.push_back(intArray({int32_t(list.size())}, list));
        }
        component.offsets = intArray({2, 9}, offsets);
        component.parents = intArray({9}, parentList);
        component.order = intArray({9}, orderList);
        component.deformationWeights = floatArray({9}, weights);
        component.prior = prior;
    }

    float cost(int32_t r, int32_t q, int32_t c) const { return costs.floats()[r + q * n + c * n * n]; }

    // Score and (X, Y) per node, 1-based.
    void solve(double& score, std::vector<std::array<int32_t, 2>>& positions) const {
        const size_t plane = size_t(n * n);
        std::vector<std::vector<double>> message(9, std::vector<double>(plane, 0));
        std::vector<std::vector<int32_t>> argmin(9, std::vector<int32_t>(plane, 0));
        const auto own = [&](int32_t c, int32_t a, int32_t b) {
            double u = cost(a, b, c);
            for (int32_t j : children[size_t(c)]) u += message[size_t(j)][size_t(a + b * n)];
            return u;
        };
        for (int32_t idx = 8; idx >= 1; --idx) {
            const int32_t c = order[size_t(idx)];
            for (int32_t q = 0; q < n; ++q)
                for (int32_t r = 0; r < n; ++r) {
                    double best = INFINITY;
                    int32_t at = 0;
                    for (int32_t b = 0; b < n; ++b)
                        for (int32_t a = 0; a < n; ++a) {
                            const double da = a - dy[size_t(c)] - r, db = b - dx[size_t(c)] - q;
                            const double v = own(c, a, b) + weights[size_t(c)] * (da * da + db * db);
                            if (v < best) best = v, at = a + b * n;
                        }
                    message[size_t(c)][size_t(r + q * n)] = best;
                    argmin[size_t(c)][size_t(r + q * n)] = at;
                }
        }
        const int32_t root = order[0];
        double best = INFINITY;
        int32_t at = 0;
        for (int32_t b = 0; b < n; ++b)
            for (int32_t a = 0; a < n; ++a)
                if (own(root, a, b) < best) best = own(root, a, b), at = a + b * n;
        score = -best + std::log(double(float(component.prior)));
        std::vector<int32_t> cellOf(9, 0);
        cellOf[size_t(root)] = at;
        for (size_t idx = 1; idx < 9; ++idx) {
            const int32_t c = order[idx];
            cellOf[size_t(c)] = argmin[size_t(c)][size_t(cellOf[size_t(parents[size_t(c)])])];
        }
        positions.clear();
        for (int32_t k = 0; k < 9; ++k) positions.push_back({cellOf[size_t(k)] / n + 1, cellOf[size_t(k)] % n + 1});
    }
};

std::vector<std::array<int32_t, 2>> positionsOf(const ComponentWorkArea& work) {
    std::vector<std::array<int32_t, 2>> out;
    for (int32_t k = 0; k < 9; ++k) out.push_back({work.positions.ints()[2 * k], work.positions.ints()[2 * k + 1]});
    return out;
}

TEST(LandmarksFaceFeaturesInference, TreeInferenceMatchesANaiveSearch) {
    ComponentWorkArea work;  // reused across trees of two sizes
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const Tree tree(seed % 2 ? 7 : 6, seed, 0.25f * float(seed));
        lumk::inferComponent(tree.component, tree.costs, tree.n, 9, work);
        double score = 0;
        std::vector<std::array<int32_t, 2>> positions;
        tree.solve(score, positions);
        EXPECT_NEAR(work.score, score, 1e-4 * std::max(1.0, std::fabs(score)));
        EXPECT_EQ(positionsOf(work), positions);
        EXPECT_EQ(work.sizedPatch, tree.n);
    }
}

TEST(LandmarksFaceFeaturesInference, RootTiesGoToTheFirstCellInColumnOrder) {
    Tree tree(6, 9, 1.f);
    // Offsets 0 and equal costs for every other node: the root's own cost
    // decides, with two equal minima at (row 3, column 1) and (row 1, column 4).
    const int32_t n = 6, root = tree.order[0];
    for (int32_t k = 0; k < 9; ++k) {
        tree.component.offsets.ints()[2 * k] = 0;
        tree.component.offsets.ints()[2 * k + 1] = 0;
        for (int32_t i = 0; i < n * n; ++i) tree.costs.floats()[i + k * n * n] = k == root ? 5.f : 0.f;
    }
    tree.costs.floats()[1 + 4 * n + root * n * n] = -2.f;
    tree.costs.floats()[3 + 1 * n + root * n * n] = -2.f;
    ComponentWorkArea work;
    lumk::inferComponent(tree.component, tree.costs, n, 9, work);
    EXPECT_EQ(work.positions.ints()[2 * root], 2);      // X: column 1
    EXPECT_EQ(work.positions.ints()[2 * root + 1], 4);  // Y: row 3
    EXPECT_FLOAT_EQ(work.score, 2.f);
}

TEST(LandmarksFaceFeaturesInference, InfiniteCostsKeepEveryNodeOnThePatch) {
    // No detector fired anywhere: every cost is +infinity, the transforms
    // see a flat 1e10 and may pick minimisers whose child position lies off
    // the patch. Every node must still land on it, the root on the first cell.
    Tree tree(6, 5, 1.f);
    const int32_t n = 6;
    for (int32_t k = 0; k < 9; ++k) {
        tree.component.offsets.ints()[2 * k] = k % 2 ? -3 : 4;
        tree.component.offsets.ints()[2 * k + 1] = k % 3 ? 2 : -5;
    }
    tree.costs.fill(kInf);
    ComponentWorkArea work;
    lumk::inferComponent(tree.component, tree.costs, n, 9, work);
    EXPECT_EQ(work.score, -kInf);
    const int32_t* pos = work.positions.ints();
    EXPECT_EQ(pos[2 * tree.order[0]], 1);
    EXPECT_EQ(pos[2 * tree.order[0] + 1], 1);
    for (int32_t i = 0; i < 18; ++i) {
        EXPECT_GE(pos[i], 1) << i;
        EXPECT_LE(pos[i], n) << i;
    }
}

}  // namespace
