#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "kyt/Log.h"
#include "landmarks/LandmarkEngine.h"

namespace lumk {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "model values are read as they lie in the file");

namespace {

// Bounds on sizes the file states, so that a damaged file can neither make
// the engine index outside its arrays nor make it allocate absurd amounts or
// spend seconds per detection. A landmark model normalises the face to a few
// tens of pixels (40 x 40 is usual), so base window sides of at most 512
// (an area of at most 512 x 512) leave ample room. A candidate is a frame
// position, so no node has more candidates than the frame has pixels; the
// feature indices of all nodes together stay within 2^24 (64 MB), against
// some 10^5 for a model of the usual size.
constexpr int32_t kMaxFrameSide = 512;
constexpr int64_t kMaxFeatureIndices = int64_t(1) << 24;

// Children of the root in the column order of table 0.
constexpr int kRootChildren[kLandmarkRootChildren] = {1, 2, 3, 4, 7};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Binary reads that never ask for more than the file still holds.
class BinaryReader {
public:
    BinaryReader(FILE* file, int64_t remaining) : m_file(file), m_remaining(remaining) {}

    bool read(void* data, size_t bytes) {
        if (int64_t(bytes) > m_remaining) return false;
        const size_t got = bytes ? std::fread(data, 1, bytes, m_file) : 0;
        m_remaining -= int64_t(got);
        return got == bytes;
    }
    template <class T>
    bool read(T& value) {
        return read(&value, sizeof(T));
    }
    template <class T>
    bool readArray(std::vector<T>& values, int64_t count) {
        if (count < 0 || count > m_remaining / int64_t(sizeof(T))) return false;
        values.resize(size_t(count));
        return read(values.data(), size_t(count) * sizeof(T));
    }

private:
    FILE* m_file;
    int64_t m_remaining;
};

bool scanPair(FILE* f, int32_t& a, int32_t& b) {
    int x = 0, y = 0;
    if (std::fscanf(f, " %d %d ", &x, &y) != 2) return false;
    a = x;
    b = y;
    return true;
}

// Text part: sizes and counts. Anything that breaks the fixed tree or gives a
// negative count is malformed.
bool readHeader(FILE* f, LandmarkModel& m) {
    char nodeCount = 0;
    if (std::fscanf(f, " %c ", &nodeCount) != 1) return false;
    m.nodeCount = uint8_t(nodeCount);
    if (m.nodeCount != kLandmarkNodeCount) return false;
    if (!scanPair(f, m.baseWidth, m.baseHeight)) return false;
    if (!scanPair(f, m.marginX, m.marginY)) return false;
    if (!scanPair(f, m.weightCount, m.weightUnused)) return false;
    if (!scanPair(f, m.frameRows, m.frameCols)) return false;
    m.nodes.resize(m.nodeCount);
    for (LandmarkNode& node : m.nodes)
        if (!scanPair(f, node.entryWidth, node.candidates)) return false;
    for (int t = 0; t < 3; ++t)
        if (!scanPair(f, m.tableRows[t], m.tableCols[t])) return false;

    if (m.baseWidth < 1 || m.baseHeight < 1 || m.baseWidth > kMaxFrameSide || m.baseHeight > kMaxFrameSide)
        return false;
    if (m.frameRows != m.baseHeight || m.frameCols != m.baseWidth) return false;
    if (m.weightCount < 0) return false;
    for (const LandmarkNode& node : m.nodes)
        if (node.entryWidth != kLandmarkWindowEntryWidth || node.candidates < 1 ||
            node.candidates > int64_t(m.baseWidth) * m.baseHeight)
            return false;
    for (int t = 0; t < 3; ++t)
        if (m.tableRows[t] < 0 || m.tableCols[t] < 0) return false;
    // Table 0 is indexed k * rows + i for root candidate i and child column k;
    // tables 1 and 2 hold one entry per candidate of node 1 and node 2.
    if (m.tableRows[0] != m.nodes[0].candidates || m.tableCols[0] != kLandmarkRootChildren) return false;
    if (int64_t(m.tableRows[1]) * m.tableCols[1] != m.nodes[1].candidates) return false;
    if (int64_t(m.tableRows[2]) * m.tableCols[2] != m.nodes[2].candidates) return false;
    return true;
}

bool inWeights(const LandmarkModel& m, int32_t start, int32_t end) {
    return start >= 1 && end >= start && end <= m.weightCount;
}

bool readNode(BinaryReader& in, const LandmarkModel& m, LandmarkNode& node) {
    int32_t rows = 0, cols = 0;
    if (!in.read(rows) || !in.read(cols) || !in.read(node.depth)) return false;
    node.windowRows = rows & 0xFFFF;
    node.windowCols = cols & 0xFFFF;
    if (!in.readArray(node.windows, int64_t(node.candidates) * kLandmarkWindowEntryWidth)) return false;

    if (node.depth < 1 || node.windowRows < 1 || node.windowCols < 1) return false;
    for (int32_t k = 0; k < node.candidates; ++k) {
        const int32_t* e = &node.windows[size_t(k) * kLandmarkWindowEntryWidth];
        const int64_t left = int64_t(e[1]) - 1, top = int64_t(e[2]) - 1;
        if (e[0] != 1) return false;
        if (left < 0 || top < 0 || left + node.windowCols > m.baseWidth || top + node.windowRows > m.baseHeight)
            return false;
    }
    return true;
}

}  // namespace

LandmarkModel* landmarkLoadModel(const char* path) {
    if (!path) return nullptr;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        kyt::log::error("[landmarkLoadModel] Error opening file %s", path);
        return nullptr;
    }
    FILE* f = file.get();
    try {
        std::unique_ptr<LandmarkModel> m(new LandmarkModel());
        if (!readHeader(f, *m)) return nullptr;

        const long position = std::ftell(f);
        if (position < 0 || std::fseek(f, 0, SEEK_END) != 0) return nullptr;
        const long size = std::ftell(f);
        if (size < position || std::fseek(f, position, SEEK_SET) != 0) return nullptr;
        BinaryReader in(f, int64_t(size) - position);

        const auto fail = [&]() -> LandmarkModel* {
            kyt::log::error("[landmarkLoadModel] Error reading file %s", path);
            return nullptr;
        };
        const int M = m->nodeCount;

        if (!in.readArray(m->weights, m->weightCount)) return fail();
        if (!in.readArray(m->weightMap, int64_t(4) * M)) return fail();
        for (int i = 0; i < M; ++i) {
            if (!readNode(in, *m, m->nodes[size_t(i)])) return fail();
        }
        if (!in.readArray(m->searchRects, int64_t(M) * 4)) return fail();

        // Deformation weights: one common length n for every node below the root.
        const int32_t n = m->deformationEnd(1) - m->deformationStart(1) + 1;
        int64_t featureIndices = 0;
        for (int i = 0; i < M; ++i) {
            const LandmarkNode& node = m->nodes[size_t(i)];
            if (!inWeights(*m, m->unaryStart(i), m->unaryEnd(i))) return fail();
            const int64_t features = lbpFeatureDimension(node.windowRows, node.windowCols, node.depth);
            if (int64_t(m->unaryEnd(i)) - m->unaryStart(i) + 1 < features) return fail();
            featureIndices += features / 256 * node.candidates;
            if (featureIndices > kMaxFeatureIndices) return fail();
            if (i > 0 && (!inWeights(*m, m->deformationStart(i), m->deformationEnd(i)) ||
                          m->deformationEnd(i) - m->deformationStart(i) + 1 != n))
                return fail();
            const int32_t* r = &m->searchRects[size_t(i) * 4];
            if (r[2] < r[0] || r[3] < r[1]) return fail();
            if ((int64_t(r[2]) - r[0] + 1) * (int64_t(r[3]) - r[1] + 1) != node.candidates) return fail();
        }

        for (int t = 0; t < 3; ++t) {
            const int64_t entries = int64_t(m->tableRows[t]) * m->tableCols[t];
            m->tables[t].resize(size_t(entries));
            for (int64_t e = 0; e < entries; ++e) {
                DeformationEntry& entry = m->tables[t][size_t(e)];
                if (!in.read(entry.rows) || !in.read(entry.cols)) return fail();
                if (entry.rows < 0 || entry.cols < 0) return fail();
                if (!in.readArray(entry.values, int64_t(entry.rows) * entry.cols)) return fail();
                const int child = t == 0 ? kRootChildren[e / m->tableRows[0]] : (t == 1 ? 5 : 6);
                if (entry.rows != n || entry.cols != m->nodes[size_t(child)].candidates) return fail();
            }
        }

        m->frame.assign(size_t(m->baseWidth) * size_t(m->baseHeight), 0);
        return m.release();
    } catch (const std::bad_alloc&) {
        kyt::log::error("[landmarkLoadModel] Not enough memory for the landmark model.");
        return nullptr;
    }
}

void landmarkFreeModel(LandmarkModel* model) { delete model; }

}  // namespace lumk
