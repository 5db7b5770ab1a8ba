#pragma once

// Writes face-features model files ("keypoints2.pdat" format) for tests:
// the plain little-endian layout, then enciphered. Every table keeps the
// dims and values it is written with, so tests can break any one of them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "landmarks/FaceFeaturesModel.h"
#include "lumk/IFeatureSet.h"
#include "sdk/landmarks/LandmarkModelWriter.h"

namespace ovrin_test {

struct FloatTable {  // stored as float64
    std::vector<int32_t> dims;
    std::vector<double> values;
};
struct IntTable {
    std::vector<int32_t> dims;
    std::vector<int32_t> values;
};

struct FFFeatureSpec {
    FloatTable stumps{{2, 0}, {}};
    IntTable haarIndexes{{1, 0}, {}};
    FloatTable learnerValues{{0}, {}};
    IntTable mask{{0, 0}, {}};
};

struct FFComponentSpec {
    FloatTable shape{{0, 0}, {}};
    FloatTable shapeValues{{0}, {}};
    IntTable offsets{{2, 0}, {}};
    double prior = 1.0;
    FloatTable deformationWeights{{0}, {}};
    IntTable parents{{0}, {}};
    std::vector<IntTable> children;
    std::optional<int32_t> childrenCount;  // default: children.size()
    IntTable order{{0}, {}};
};

struct FFModelSpec {
    std::vector<FFFeatureSpec> features;
    std::optional<int32_t> featureRecords;  // default: features.size()
    std::vector<FFComponentSpec> components;
    std::optional<int32_t> componentRecords;  // default: components.size()
    int32_t featureCount = 9;
    int32_t patchSize = 0;
    int32_t patchMargin = 0;
    int32_t windowSize = 0;
    int32_t responseWeight = 1;
    std::vector<uint8_t> trailing;
};

// Offsets of the fields in the plain layout, in file order, for truncation
// tests; `end` is where the five scalars end.
struct FFLayout {
    std::vector<size_t> fields;
    size_t end = 0;
};

inline std::vector<uint8_t> plainFaceFeaturesModel(const FFModelSpec& s, FFLayout* layout = nullptr) {
    std::vector<uint8_t> out;
    const auto mark = [&] {
        if (layout) layout->fields.push_back(out.size());
    };
    const auto i32 = [&](int32_t v) { appendRaw(out, v); };
    // dims, then the values as they are typed (float64 or int32)
    const auto table = [&](const auto& t) {
        mark();
        for (int32_t d : t.dims) i32(d);
        for (const auto v : t.values) appendRaw(out, v);
    };
    mark();
    i32(s.featureRecords.value_or(int32_t(s.features.size())));
    for (const FFFeatureSpec& f : s.features) {
        table(f.stumps);
        table(f.haarIndexes);
        table(f.learnerValues);
        table(f.mask);
    }
    mark();
    i32(s.componentRecords.value_or(int32_t(s.components.size())));
    for (const FFComponentSpec& c : s.components) {
        table(c.shape);
        table(c.shapeValues);
        table(c.offsets);
        mark();
        appendRaw(out, c.prior);
        table(c.deformationWeights);
        table(c.parents);
        mark();
        i32(c.childrenCount.value_or(int32_t(c.children.size())));
        for (const IntTable& list : c.children) table(list);
        table(c.order);
    }
    for (int32_t v : {s.featureCount, s.patchSize, s.patchMargin, s.windowSize, s.responseWeight}) {
        mark();
        i32(v);
    }
    if (layout) layout->end = out.size();
    out.insert(out.end(), s.trailing.begin(), s.trailing.end());
    return out;
}

inline std::vector<uint8_t> encipher(std::vector<uint8_t> bytes) {
    lumk::FaceFeaturesModel::applyKeystream(bytes.data(), bytes.size());
    return bytes;
}

inline std::string writeFaceFeaturesFile(const TempDir& dir, const std::vector<uint8_t>& plain) {
    const std::filesystem::path file = dir.fsPath() / lumk::FaceFeaturesModel::kFileName;
    writeFile(file, encipher(plain));
    return file.string();
}
inline std::string writeFaceFeaturesModel(const TempDir& dir, const FFModelSpec& spec) {
    return writeFaceFeaturesFile(dir, plainFaceFeaturesModel(spec));
}

// A detector whose response is `weight` at every cell of its mask: one
// learner summing a corner minus itself (0) against threshold 0.
inline FFFeatureSpec constantFeature(int32_t n, const std::vector<std::array<int32_t, 2>>& cells, double weight) {
    FFFeatureSpec f;
    f.stumps = {{2, 1}, {0.0, weight}};
    f.haarIndexes = {{2, 1}, {1, -1}};
    f.learnerValues = {{1}, {0.5}};
    f.mask = {{n, n}, std::vector<int32_t>(size_t(n) * size_t(n), 0)};
    for (const auto& rc : cells) f.mask.values[size_t(rc[0]) + size_t(rc[1]) * size_t(n)] = 1;
    return f;
}

// Every cell of an n x n mask.
inline std::vector<std::array<int32_t, 2>> allCells(int32_t n) {
    std::vector<std::array<int32_t, 2>> cells;
    for (int32_t q = 0; q < n; ++q)
        for (int32_t r = 0; r < n; ++r) cells.push_back({r, q});
    return cells;
}

// A star: every node hangs from `root` with offset (dx, dy) = offsets[k].
inline FFComponentSpec starComponent(int32_t root, const std::array<std::array<int32_t, 2>, 9>& offsets,
                                     double weight, double prior) {
    FFComponentSpec c;
    c.shape = {{2, 2}, {0.25, 0.5, 0.75, 1.0}};
    c.shapeValues = {{1}, {3.0}};
    c.offsets = {{2, 9}, {}};
    c.parents = {{9}, {}};
    c.deformationWeights = {{9}, std::vector<double>(9, weight)};
    c.prior = prior;
    c.order = {{9}, {root + 1}};
    IntTable rootChildren{{0}, {}};
    for (int32_t k = 0; k < 9; ++k) {
        c.offsets.values.push_back(k == root ? 0 : offsets[size_t(k)][0]);
        c.offsets.values.push_back(k == root ? 0 : offsets[size_t(k)][1]);
        c.parents.values.push_back(k == root ? 0 : root + 1);
        if (k != root) {
            c.order.values.push_back(k + 1);
            rootChildren.values.push_back(k + 1);
        }
    }
    rootChildren.dims = {int32_t(rootChildren.values.size())};
    for (int32_t k = 0; k < 9; ++k) c.children.push_back(k == root ? rootChildren : IntTable{{0}, {}});
    return c;
}

// Nine features that respond only at their own cell (weight each), and one
// star component around feature 5 whose offsets match those cells: the best
// placement is the cells themselves, with score 9 x weight x responseWeight
// + ln prior.
inline FFModelSpec forcedModel(int32_t n, int32_t margin, const std::array<std::array<int32_t, 2>, 9>& cells,
                               double weight, double prior = 1.0) {
    FFModelSpec s;
    s.patchSize = n;
    s.patchMargin = margin;
    s.windowSize = 2;
    s.responseWeight = 1;
    std::array<std::array<int32_t, 2>, 9> offsets{};
    for (size_t k = 0; k < 9; ++k) {
        s.features.push_back(constantFeature(n, {cells[k]}, weight));
        // cells are (row, column); offsets (dx, dy)
        offsets[k] = {cells[k][1] - cells[5][1], cells[k][0] - cells[5][0]};
    }
    s.components.push_back(starComponent(5, offsets, 1.0, prior));
    return s;
}

// Feature cells (row, column) of the forced fixtures: inside a 12 x 12
// patch for a 3 x 3 window.
inline const std::array<std::array<int32_t, 2>, 9> kForcedCells = {
    {{4, 2}, {4, 4}, {4, 7}, {4, 9}, {6, 4}, {7, 5}, {6, 7}, {9, 3}, {9, 8}}};

// Where a cell lands, relative to a square 40 x 40 face at roll 0, with the
// 12 x 12 fixture patch (margin 2): patch scale 5, crop origin 11, crop to
// face shift -20; so column q gives x = 5 (q + 1) + 11 - 20.
inline lumk::FeaturePoint forcedPoint(int32_t row, int32_t col) {
    return lumk::FeaturePoint{int16_t(5 * col - 4), int16_t(5 * row - 4)};
}

// Random Haar learners (stage ends every fourth), full masks and three star
// components with random offsets: a model whose results depend on every
// pixel of the patch.
inline FFModelSpec randomModel(uint32_t seed) {
    std::mt19937 rng(seed);
    FFModelSpec s;
    s.patchSize = 40;
    s.patchMargin = 6;
    s.windowSize = 9;
    s.responseWeight = 3;
    const int32_t corners = (s.windowSize + 1) * (s.windowSize + 1);
    for (int32_t k = 0; k < 9; ++k) {
        FFFeatureSpec f;
        const int32_t learners = 12, slots = 6;
        f.stumps = {{2, learners}, {}};
        f.haarIndexes = {{slots, learners}, {}};
        for (int32_t l = 0; l < learners; ++l) {
            const bool stageEnd = l % 4 == 3;
            f.stumps.values.push_back(double(int32_t(rng() % 200) - 100) / 100.0);
            f.stumps.values.push_back(stageEnd ? -2.0 : 0.1 + double(rng() % 100) / 100.0);
            for (int32_t v = 0; v < slots; ++v) {
                const int32_t index = int32_t(rng() % uint32_t(corners)) + 1;
                f.haarIndexes.values.push_back(stageEnd ? 0 : (rng() % 2 ? index : -index));
            }
        }
        f.mask = {{40, 40}, std::vector<int32_t>(1600, 1)};
        s.features.push_back(f);
    }
    for (int32_t c = 0; c < 3; ++c) {
        std::array<std::array<int32_t, 2>, 9> offsets{};
        for (auto& o : offsets) o = {int32_t(rng() % 21) - 10, int32_t(rng() % 21) - 10};
        s.components.push_back(starComponent(int32_t(rng() % 9), offsets, 0.05 + 0.01 * c, 0.5 + 0.25 * c));
    }
    return s;
}

}  // namespace ovrin_test
