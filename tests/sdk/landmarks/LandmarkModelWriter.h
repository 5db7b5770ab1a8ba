#pragma once

// Writes landmark model files ("flandmark_model.dat" format) for tests and
// benchmarks, into temporary data directories: a text part of counts read by
// formatted scanning, then the little-endian binary part. ModelSpec holds
// every field as it is stored, so tests can break any one of them.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace ovrin_test {

struct SpecEntry {
    int32_t rows = 0;  // values per group
    int32_t cols = 0;  // groups, one per child candidate
    std::vector<int32_t> values;
};

struct SpecNode {
    int32_t entryWidth = 4;
    int32_t candidates = 1;
    int32_t windowRows = 3;
    int32_t windowCols = 3;
    uint8_t depth = 1;
    std::vector<std::array<int32_t, 4>> windows;  // plane, left column, top row (1-based), mirror
    std::array<int32_t, 4> searchRect{};          // xmin, ymin, xmax, ymax
    std::array<int32_t, 4> weightRanges{};        // unary start, end, deformation start, end (1-based)
};

struct ModelSpec {
    int nodeCountChar = 8;
    int32_t baseWidth = 16;
    int32_t baseHeight = 16;
    int32_t marginX = 0;
    int32_t marginY = 0;
    std::optional<int32_t> weightCount;  // default: weights.size()
    int32_t weightUnused = 0;
    std::optional<int32_t> frameRows;  // default: baseHeight
    std::optional<int32_t> frameCols;  // default: baseWidth
    std::vector<double> weights;
    std::vector<SpecNode> nodes = std::vector<SpecNode>(8);
    std::array<int32_t, 3> tableRows{};
    std::array<int32_t, 3> tableCols{};
    std::array<std::vector<SpecEntry>, 3> tables;
};

// Byte offsets where the binary sections start, for truncation tests.
struct ModelLayout {
    size_t binaryStart = 0;
    size_t weightMap = 0;
    std::vector<size_t> nodes;
    size_t searchRects = 0;
    std::array<size_t, 3> tables{};
    size_t end = 0;
};

template <class T>
void appendRaw(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

inline std::vector<uint8_t> writeModel(const ModelSpec& s, ModelLayout* layout = nullptr) {
    std::string text;
    char line[64];
    text += char(s.nodeCountChar);
    text += '\n';
    const auto pair = [&](long long a, long long b) {
        std::snprintf(line, sizeof(line), "%lld %lld\n", a, b);
        text += line;
    };
    pair(s.baseWidth, s.baseHeight);
    pair(s.marginX, s.marginY);
    pair(s.weightCount.value_or(int32_t(s.weights.size())), s.weightUnused);
    pair(s.frameRows.value_or(s.baseHeight), s.frameCols.value_or(s.baseWidth));
    for (const SpecNode& n : s.nodes) pair(n.entryWidth, n.candidates);
    for (int t = 0; t < 3; ++t) pair(s.tableRows[size_t(t)], s.tableCols[size_t(t)]);

    std::vector<uint8_t> out(text.begin(), text.end());
    ModelLayout l;
    l.binaryStart = out.size();
    for (double w : s.weights) appendRaw(out, w);
    l.weightMap = out.size();
    for (int column = 0; column < 4; ++column)
        for (const SpecNode& n : s.nodes) appendRaw(out, n.weightRanges[size_t(column)]);
    for (const SpecNode& n : s.nodes) {
        l.nodes.push_back(out.size());
        appendRaw(out, n.windowRows);
        appendRaw(out, n.windowCols);
        appendRaw(out, n.depth);
        for (const auto& w : n.windows)
            for (int32_t v : w) appendRaw(out, v);
    }
    l.searchRects = out.size();
    for (const SpecNode& n : s.nodes)
        for (int32_t v : n.searchRect) appendRaw(out, v);
    for (int t = 0; t < 3; ++t) {
        l.tables[size_t(t)] = out.size();
        for (const SpecEntry& e : s.tables[size_t(t)]) {
            appendRaw(out, e.rows);
            appendRaw(out, e.cols);
            for (int32_t v : e.values) appendRaw(out, v);
        }
    }
    l.end = out.size();
    // The scanner skips white space after the text, so the binary part must
    // not start with a white-space byte.
    if (l.binaryStart < out.size()) {
        const uint8_t first = out[l.binaryStart];
        if (first == ' ' || (first >= '\t' && first <= '\r'))
            throw std::runtime_error("the binary part starts with a white-space byte");
    }
    if (layout) *layout = l;
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (written != bytes.size()) throw std::runtime_error("short write to " + path.string());
}

// LBP positions over a window's pyramid (levels halve while both sides are
// at least 3).
inline int32_t lbpPositions(int32_t rows, int32_t cols, int32_t depth) {
    int32_t e = 0;
    for (int32_t l = 0; l < depth && rows >= 3 && cols >= 3; ++l, rows /= 2, cols /= 2) e += (rows - 2) * (cols - 2);
    return e;
}

// Node i of the tree: parent, and the deformation table and column that
// hold the edge (table 0 columns are the root's children 1, 2, 3, 4, 7).
inline int parentOf(int node) { return node == 5 ? 1 : node == 6 ? 2 : 0; }

// A consistent model: each node searches the given rectangle, with windows
// of windowSide x windowSide centred on each candidate (clamped into the
// frame), all weights 0 and n = deformationLength deformation features of
// value 0. Weight layout: the unary blocks of nodes 0..7, then the
// deformation blocks of nodes 1..7.
struct FixtureOptions {
    int32_t baseWidth = 16;
    int32_t baseHeight = 16;
    int32_t marginX = 0;
    int32_t marginY = 0;
    int32_t windowSide = 3;
    uint8_t depth = 1;
    int32_t deformationLength = 2;
    std::array<std::array<int32_t, 4>, 8> searchRects{};
};

inline ModelSpec makeFixture(const FixtureOptions& o) {
    ModelSpec s;
    s.baseWidth = o.baseWidth;
    s.baseHeight = o.baseHeight;
    s.marginX = o.marginX;
    s.marginY = o.marginY;
    int32_t next = 1;
    for (int i = 0; i < 8; ++i) {
        SpecNode& n = s.nodes[size_t(i)];
        n.windowRows = n.windowCols = o.windowSide;
        n.depth = o.depth;
        n.searchRect = o.searchRects[size_t(i)];
        const auto& r = n.searchRect;
        n.candidates = (r[2] - r[0] + 1) * (r[3] - r[1] + 1);
        for (int32_t j = 0; j < n.candidates; ++j) {
            const int32_t x = r[0] + j / (r[3] - r[1] + 1), y = r[1] + j % (r[3] - r[1] + 1);
            const int32_t left = std::max(0, std::min(x - o.windowSide / 2, o.baseWidth - o.windowSide));
            const int32_t top = std::max(0, std::min(y - o.windowSide / 2, o.baseHeight - o.windowSide));
            n.windows.push_back({1, left + 1, top + 1, 0});
        }
        const int32_t length = 256 * lbpPositions(o.windowSide, o.windowSide, o.depth);
        n.weightRanges[0] = next;
        n.weightRanges[1] = next + length - 1;
        next += length;
    }
    for (int i = 1; i < 8; ++i) {
        SpecNode& n = s.nodes[size_t(i)];
        n.weightRanges[2] = next;
        n.weightRanges[3] = next + o.deformationLength - 1;
        next += o.deformationLength;
    }
    s.weights.assign(size_t(next - 1), 0.0);

    const int32_t n = o.deformationLength;
    const auto entry = [&](int child) {
        SpecEntry e;
        e.rows = n;
        e.cols = s.nodes[size_t(child)].candidates;
        e.values.assign(size_t(e.rows) * size_t(e.cols), 0);
        return e;
    };
    const int rootChildren[5] = {1, 2, 3, 4, 7};
    s.tableRows = {s.nodes[0].candidates, s.nodes[1].candidates, s.nodes[2].candidates};
    s.tableCols = {5, 1, 1};
    for (int k = 0; k < 5; ++k)
        for (int32_t i = 0; i < s.nodes[0].candidates; ++i) s.tables[0].push_back(entry(rootChildren[k]));
    for (int32_t j = 0; j < s.nodes[1].candidates; ++j) s.tables[1].push_back(entry(5));
    for (int32_t j = 0; j < s.nodes[2].candidates; ++j) s.tables[2].push_back(entry(6));
    return s;
}

// One candidate per node at these frame positions (x, y).
inline FixtureOptions singleCandidateOptions(const std::array<std::array<int32_t, 2>, 8>& positions) {
    FixtureOptions o;
    for (int i = 0; i < 8; ++i) {
        const auto& p = positions[size_t(i)];
        o.searchRects[size_t(i)] = {p[0], p[1], p[0], p[1]};
    }
    return o;
}

// The deformation entry of the edge into child for parent candidate i.
inline SpecEntry& edgeEntry(ModelSpec& s, int child, int32_t parentCandidate) {
    if (child == 5) return s.tables[1][size_t(parentCandidate)];
    if (child == 6) return s.tables[2][size_t(parentCandidate)];
    const int column = child == 7 ? 4 : child - 1;
    return s.tables[0][size_t(column) * size_t(s.nodes[0].candidates) + size_t(parentCandidate)];
}

// Deformation weight t of a node (0-based), and the unary weight of LBP
// position p with code b.
inline double& deformationWeight(ModelSpec& s, int node, int t) {
    return s.weights[size_t(s.nodes[size_t(node)].weightRanges[2] - 1 + t)];
}
inline double& unaryWeight(ModelSpec& s, int node, int position, int code) {
    return s.weights[size_t(s.nodes[size_t(node)].weightRanges[0] - 1 + 256 * position + code)];
}

// A model of the size a real one has: a 40 x 40 frame, windows of 12 x 12
// over three pyramid levels, search rectangles of 9 x 9 to 15 x 15
// candidates, four deformation features (dx, dy, dx^2, dy^2) and random
// weights.
inline ModelSpec makeRealisticFixture(uint32_t seed = 7) {
    FixtureOptions o;
    o.baseWidth = o.baseHeight = 40;
    o.marginX = o.marginY = 20;
    o.windowSide = 12;
    o.depth = 3;
    o.deformationLength = 4;
    const std::array<std::array<int32_t, 3>, 8> centres = {{{20, 22, 15},  // x, y, search side
                                                            {15, 14, 11},
                                                            {25, 14, 11},
                                                            {14, 30, 13},
                                                            {26, 30, 13},
                                                            {8, 14, 9},
                                                            {32, 14, 9},
                                                            {20, 23, 11}}};
    for (int i = 0; i < 8; ++i) {
        const auto& c = centres[size_t(i)];
        const int32_t h = c[2] / 2;
        o.searchRects[size_t(i)] = {c[0] - h, c[1] - h, c[0] - h + c[2] - 1, c[1] - h + c[2] - 1};
    }
    ModelSpec s = makeFixture(o);
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 0.05);
    for (double& w : s.weights) w = normal(rng);
    // The first binary byte must not read as white space.
    const auto firstByte = [&] { return uint8_t(*reinterpret_cast<const uint8_t*>(&s.weights[0])); };
    while (firstByte() == ' ' || (firstByte() >= '\t' && firstByte() <= '\r'))
        s.weights[0] = std::nextafter(s.weights[0], 1.0);
    for (int i = 1; i < 8; ++i)
        for (int t = 0; t < 4; ++t) deformationWeight(s, i, t) = t < 2 ? 0.0 : -0.02;
    // Deformation features: offset of the child candidate from the parent's.
    for (int child = 1; child < 8; ++child) {
        const int parent = parentOf(child);
        const auto& pr = s.nodes[size_t(parent)].searchRect;
        const auto& cr = s.nodes[size_t(child)].searchRect;
        const int32_t ph = pr[3] - pr[1] + 1, ch = cr[3] - cr[1] + 1;
        for (int32_t i = 0; i < s.nodes[size_t(parent)].candidates; ++i) {
            SpecEntry& e = edgeEntry(s, child, i);
            const int32_t px = pr[0] + i / ph, py = pr[1] + i % ph;
            for (int32_t j = 0; j < e.cols; ++j) {
                const int32_t dx = cr[0] + j / ch - px, dy = cr[1] + j % ch - py;
                int32_t* g = &e.values[size_t(j) * 4];
                g[0] = dx;
                g[1] = dy;
                g[2] = dx * dx;
                g[3] = dy * dy;
            }
        }
    }
    return s;
}

// Writes the model as "flandmark_model.dat" in dir; returns its path.
inline std::string writeLandmarkModel(const TempDir& dir, const ModelSpec& spec) {
    const std::string file = dir.file("flandmark_model.dat");
    writeFile(file, writeModel(spec));
    return file;
}

}  // namespace ovrin_test
