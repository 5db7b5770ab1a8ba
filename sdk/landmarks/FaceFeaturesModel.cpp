/*
 * Loads the face-features model from disk and refuses one that the inference code could not index.
 * The whole file is read into memory, deciphered in place, parsed front to back by a
 * bounds-checked cursor, and then checked for agreement between its arrays. The order matters:
 * parsing only proves that the bytes suffice, while the consistency pass proves that shapes,
 * corner indexes and tree order fit together. A model object is handed out only after all steps
 * succeed.
 */
#include "landmarks/FaceFeaturesModel.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/DataPath.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"

namespace lumk {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "model values are read as they lie in the file");

namespace {

// Must not be zero: the xorshift steps would then yield zero forever and leave the data unchanged.
constexpr uint32_t kKeystreamSeed = 0x6b707432u;

// Smallest stored records, to bound a count by the bytes that are left
// before anything is sized by it.
constexpr size_t kMinFeatureRecord = 8 + 8 + 4 + 8;
// Dimensions take 4 bytes each, so with empty arrays this is shape 8, shape values 4, offsets 8,
// prior 8, then weights, parents, list count and order at 4 each: 44 bytes.
constexpr size_t kMinComponentRecord = 8 + 4 + 8 + 8 + 4 + 4 + 4 + 4;

// Reads the plain layout front to back; nothing is read past the end.
class Cursor {
public:
    // Borrows the buffer without copying it, so the buffer must outlive the cursor.
    Cursor(const uint8_t* data, size_t length) : m_data(data), m_left(length) {}

    size_t left() const { return m_left; }

    // Copies bytes rather than casting the pointer, since values may lie unaligned in the file. A
    // failed read leaves both the output and the position untouched.
    template <class T>
    bool value(T& out) {
        if (m_left < sizeof(T)) return false;
        std::memcpy(&out, m_data, sizeof(T));
        advance(sizeof(T));
        return true;
    }

    // A count that is not negative and whose records (each at least
    // recordSize bytes) could still follow.
    bool count(int32_t& out, size_t recordSize) {
        // The count itself is consumed first, so m_left covers only what follows. Dividing avoids
        // an overflowing product: with 280 bytes left and 28-byte records, at most 10 pass.
        return value(out) && out >= 0 && size_t(out) <= m_left / recordSize;
    }

    // dims then the cells: float64 values narrowed, or int32 kept bit for bit.
    bool array(int32_t ndims, NdArray& out, bool float64) {
        // Room for two dimensions, so ndims must be 1 or 2. The product of two non-negative 32-bit
        // sizes fits in the 64-bit total.
        int32_t dims[2] = {0, 0};
        int64_t total = 1;
        for (int32_t i = 0; i < ndims; ++i) {
            if (!value(dims[i]) || dims[i] < 0) return false;
            total *= dims[i];
        }
        const size_t cellBytes = float64 ? 8 : 4;
        // Checked before allocating, so a corrupt size fails here instead of requesting a huge
        // array.
        if (uint64_t(total) > m_left / cellBytes) return false;
        out.allocate(ndims, dims);
        if (float64) {
            float* cells = out.floats();
            for (int64_t i = 0; i < total; ++i) {
                double v;
                std::memcpy(&v, m_data + size_t(i) * 8, 8);
                cells[i] = narrowToFloat(v);
            }
        } else if (total > 0) {
            std::memcpy(out.ints(), m_data, size_t(total) * 4);
        }
        advance(size_t(total) * cellBytes);
        return true;
    }

private:
    void advance(size_t bytes) {
        m_data += bytes;
        m_left -= bytes;
    }

    const uint8_t* m_data;
    size_t m_left;
};

// The reading order is the file layout, and the first failure stops the chain. Stumps and learner
// values are stored as float64, indexes and mask as int32.
bool parseFeature(Cursor& in, FeatureModel& f) {
    return in.array(2, f.stumps, true) && in.array(2, f.haarIndexes, false) && in.array(1, f.learnerValues, true) &&
           in.array(2, f.mask, false);
}

bool parseComponent(Cursor& in, ComponentModel& c) {
    if (!in.array(2, c.shape, true) || !in.array(1, c.shapeValues, true) || !in.array(2, c.offsets, false) ||
        !in.value(c.prior) || !in.array(1, c.deformationWeights, true) || !in.array(1, c.parents, false))
        return false;
    int32_t lists = 0;
    // Every children list starts with a 4-byte length, which bounds how many lists can follow.
    if (!in.count(lists, 4)) return false;
    c.children.resize(size_t(lists));
    for (NdArray& list : c.children)
        if (!in.array(1, list, false)) return false;
    return in.array(1, c.order, false);
}

bool hasShape(const NdArray& a, int32_t d0, int32_t d1) { return a.ndims() == 2 && a.dim(0) == d0 && a.dim(1) == d1; }
bool hasLength(const NdArray& a, int32_t m) { return a.ndims() == 1 && a.dim(0) == m; }

// Returns null when the feature fits, otherwise a fixed text for the log. These checks are what
// lets featureResponse read the stumps, corners and mask without testing bounds itself.
const char* featureInconsistency(const FeatureModel& f, int32_t n, int32_t windowSize) {
    const int32_t learners = f.stumps.dim(1);
    if (f.stumps.dim(0) != 2) return "stumps must have two rows";
    if (f.haarIndexes.dim(1) != learners) return "stumps and Haar indexes differ in learner count";
    // featureResponse reads the first corner of every learner, so one slot is the least it needs.
    if (learners > 0 && f.haarIndexes.dim(0) < 1) return "Haar index lists are empty";
    if (!hasShape(f.mask, n, n)) return "mask is not patch-sized";
    // A corner must lie in the integral image of one window.
    const int64_t corners = int64_t(windowSize + 1) * (windowSize + 1);
    // For windowSize 2 the integral image has 3 x 3 = 9 corners, so values from -9 to 9 pass, with
    // 0 as the empty slot.
    const int32_t* v = f.haarIndexes.ints();
    for (int32_t i = 0; i < f.haarIndexes.total(); ++i)
        if (v[i] != 0 && std::llabs(int64_t(v[i])) > corners) return "Haar index outside the window";
    return nullptr;
}

// Lets inferComponent use offsets, parents, children and order as indexes without checks of its
// own. Node numbers in the file are 1-based, and a parent below 1 marks the root.
const char* componentInconsistency(const ComponentModel& c, int32_t nodes) {
    if (!hasShape(c.offsets, 2, nodes)) return "offsets are not 2 x feature count";
    if (!hasLength(c.deformationWeights, nodes)) return "deformation weights do not match the feature count";
    if (!hasLength(c.parents, nodes)) return "parents do not match the feature count";
    if (!hasLength(c.order, nodes)) return "node order does not match the feature count";
    // Extra lists pass, because inference looks up only the lists of nodes named in the order.
    if (c.children.size() < size_t(nodes)) return "fewer children lists than features";
    for (int32_t k = 0; k < nodes; ++k) {
        const NdArray& list = c.children[size_t(k)];
        for (int32_t i = 0; i < list.total(); ++i)
            if (list.ints()[i] < 1 || list.ints()[i] > nodes) return "child index out of range";
    }
    // The order must visit every node once, the root first and each parent
    // before its children: inference and backtracking rely on it.
    const int32_t* order = c.order.ints();
    const int32_t* parents = c.parents.ints();
    // rank[node] is the node's place in the order, or -1 while unseen. As the order has exactly
    // nodes entries, having no repeats and none out of range makes it a permutation; {1, 3, 2}
    // gives ranks {0, 2, 1}.
    std::vector<int32_t> rank(size_t(nodes), -1);
    for (int32_t idx = 0; idx < nodes; ++idx) {
        const int32_t node = order[idx];
        if (node < 1 || node > nodes || rank[size_t(node - 1)] >= 0) return "node order is not a permutation";
        rank[size_t(node - 1)] = idx;
    }
    for (int32_t idx = 0; idx < nodes; ++idx) {
        const int32_t node = order[idx] - 1;
        const int32_t parent = parents[node];
        if (idx == 0) {
            if (parent >= 1) return "node order does not start at the root";
            continue;
        }
        if (parent < 1) return "more than one root";
        if (parent > nodes) return "parent index out of range";
        // Also rules out cycles and nodes that are their own parent. With order {1, 3, 2}, node 3
        // may not have parent 2, whose rank 2 is not below 1.
        if (rank[size_t(parent - 1)] >= idx) return "a node comes before its parent";
    }
    return nullptr;
}

}  // namespace

// NaN and infinities pass through the plain conversion; a finite 1e39 becomes INFINITY.
float narrowToFloat(double value) {
    // Out-of-range values become infinities rather than undefined conversions.
    if (std::isfinite(value) && std::fabs(value) > double(FLT_MAX)) return value > 0 ? INFINITY : -INFINITY;
    return float(value);
}

// XORs the data in place with a xorshift32 stream, so applying it twice restores the input. The
// stream restarts from the seed on each call, so a buffer must be passed whole, not in pieces.
void FaceFeaturesModel::applyKeystream(uint8_t* data, size_t length) {
    uint32_t state = kKeystreamSeed;
    for (size_t i = 0; i < length; ++i) {
        if (i % 4 == 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
        }
        // A new 32-bit word serves four bytes, lowest byte first: byte 5 takes the second word
        // shifted right by 8.
        data[i] ^= uint8_t(state >> (8 * (i % 4)));
    }
}

// The scalar sizes come last in the layout, so records are read before the feature count and patch
// size are known, and comparing them is left to inconsistency(). On failure the object stays
// partly filled.
bool FaceFeaturesModel::parse(const uint8_t* data, size_t length) {
    Cursor in(data, length);
    int32_t count = 0;
    if (!in.count(count, kMinFeatureRecord)) return false;
    features.assign(size_t(count), FeatureModel());
    for (FeatureModel& f : features)
        if (!parseFeature(in, f)) return false;
    if (!in.count(count, kMinComponentRecord)) return false;
    components.assign(size_t(count), ComponentModel());
    for (ComponentModel& c : components)
        if (!parseComponent(in, c)) return false;
    return in.value(featureCount) && in.value(patchSize) && in.value(patchMargin) && in.value(windowSize) &&
           in.value(responseWeight);
}

// Checks the scalars first, since the per-record checks use them as expected shapes and node
// counts.
const char* FaceFeaturesModel::inconsistency() const {
    if (featureCount != kFeatureCount) return "feature count is not 9";
    if (features.size() != size_t(featureCount)) return "feature records do not match the feature count";
    if (components.empty() || components.size() > kMaxComponents) return "component count is not 1 to 3";
    if (patchSize < 1 || patchSize > kMaxPatchSize) return "patch size out of range";
    // The patch scale divides by this.
    if (int64_t(patchSize / 2) - patchMargin < 1) return "patch margin leaves no patch";
    // Bounded before featureInconsistency runs, because windowSize + 1 is computed there in 32
    // bits.
    if (windowSize < 0 || windowSize > kMaxWindowSize) return "window size out of range";
    for (const FeatureModel& f : features)
        if (const char* why = featureInconsistency(f, patchSize, windowSize)) return why;
    for (const ComponentModel& c : components)
        if (const char* why = componentInconsistency(c, featureCount)) return why;
    return nullptr;
}

bool FaceFeaturesModel::load(const char* path, ModelDecipher decipher) {
    // Every failure ends in this one error line with the path; the specific reason, where there is
    // one, is logged at debug level just before.
    const auto failed = [&] {
        kyt::log::error("[FaceFeaturesModel] Failed to load model from \"%s\"", path);
        return false;
    };
    // Ties fclose to the pointer, so each early return closes the file.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return failed();
    const long length = std::ftell(file.get());
    // Covers both an empty file and the -1 that ftell returns on error, before the length becomes
    // an unsigned size.
    if (length <= 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return failed();
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    file.reset();
    if (got != buffer.size()) return failed();

    // Works on the buffer itself, as parse reads the same bytes right after; its length cannot
    // change.
    if (!decipher(buffer.data(), buffer.size())) {
        kyt::log::debug("[FaceFeaturesModel] Model could not be deciphered.");
        return failed();
    }
    if (!parse(buffer.data(), buffer.size())) {
        kyt::log::debug("[FaceFeaturesModel] Model is truncated or holds a negative size.");
        return failed();
    }
    if (const char* why = inconsistency()) {
        kyt::log::debug("[FaceFeaturesModel] Model is inconsistent: %s.", why);
        return failed();
    }
    kyt::log::info("[FaceFeaturesModel] Loaded model from \"%s\"", path);
    return true;
}

// Returns null, already logged, when the path is too long or loading fails, and throws
// std::bad_alloc when no object can be created.
FaceFeaturesModel* FaceFeaturesModel::create(const char* dataDirectory, ModelDecipher decipher) {
    std::string path;
    if (!formatBoundedPath(path, kModelPathCapacity, "%s/%s", dataDirectory ? dataDirectory : "", kFileName)) {
        // Reported in full rather than cut short.
        kyt::log::error("[FaceFeaturesModel] Failed to load model from \"%s\"", path.c_str());
        return nullptr;
    }
    auto model = Ref<FaceFeaturesModel>::adopt(createObject<FaceFeaturesModel>());
    if (!model) throw std::bad_alloc();
    // On failure the Ref goes out of scope with the half-filled model, so callers never see one.
    if (!model->load(path.c_str(), decipher)) return nullptr;
    // Gives up the Ref's hold so the model outlives this function; the caller takes over that
    // reference.
    return model.detach();
}

}  // namespace lumk
