/*
 * Flattens a face-features model into one byte vector and saves it enciphered. Feature tables come
 * first, then component tables, then five int32 settings, with an int32 count ahead of each
 * variable-length list. No names, tags or ranks are stored, so the order and width of the writes
 * are the format itself.
 */
#include "FaceFeaturesModelFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace train {

namespace {

class Writer {
public:
    // Copies the bytes of v as they lie in memory, so T must be trivially copyable and its width
    // decides the file layout; callers therefore spell T out.
    template <class T>
    void value(T v) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &v, sizeof(T));
    }
    // dims, then the cells as float64 (float tables) or int32 (index tables).
    void table(const lumk::NdArray& a, bool float64) {
        // A 2 by 3 float table takes 2 * 4 + 6 * 8 = 56 bytes, the same table of indexes 2 * 4 + 6
        // * 4 = 32.
        for (int32_t i = 0; i < a.ndims(); ++i) value<int32_t>(a.dim(i));
        for (int32_t i = 0; i < a.total(); ++i) {
            if (float64)
                value<double>(double(a.floats()[i]));
            else
                value<int32_t>(a.ints()[i]);
        }
    }
    // A table the reader takes with `dims` dimensions: an empty array is
    // written with zero sizes.
    void tableOf(const lumk::NdArray& a, int32_t dims, bool float64) {
        if (a.ndims() == dims) return table(a, float64);
        for (int32_t i = 0; i < dims; ++i) value<int32_t>(0);
    }

    std::vector<uint8_t> bytes;
};

}  // namespace

std::vector<uint8_t> plainFaceFeaturesModel(const lumk::FaceFeaturesModel& m) {
    Writer w;
    w.value<int32_t>(int32_t(m.features.size()));
    for (const lumk::FeatureModel& f : m.features) {
        w.tableOf(f.stumps, 2, true);
        w.tableOf(f.haarIndexes, 2, false);
        w.tableOf(f.learnerValues, 1, true);
        w.tableOf(f.mask, 2, false);
    }
    w.value<int32_t>(int32_t(m.components.size()));
    for (const lumk::ComponentModel& c : m.components) {
        w.tableOf(c.shape, 2, true);
        w.tableOf(c.shapeValues, 1, true);
        w.tableOf(c.offsets, 2, false);
        w.value<double>(c.prior);
        w.tableOf(c.deformationWeights, 1, true);
        w.tableOf(c.parents, 1, false);
        w.value<int32_t>(int32_t(c.children.size()));
        for (const lumk::NdArray& list : c.children) w.tableOf(list, 1, false);
        w.tableOf(c.order, 1, false);
    }
    for (int32_t v : {m.featureCount, m.patchSize, m.patchMargin, m.windowSize, m.responseWeight}) w.value<int32_t>(v);
    // A member is not moved implicitly on return; without std::move the whole buffer would be
    // copied.
    return std::move(w.bytes);
}

bool writeFaceFeaturesModelFile(const std::string& path, const lumk::FaceFeaturesModel& model) {
    std::vector<uint8_t> bytes = plainFaceFeaturesModel(model);
    lumk::FaceFeaturesModel::applyKeystream(bytes.data(), bytes.size());
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return false;
    // Buffered bytes may fail to reach the disk until the close, so its result counts; release()
    // keeps the deleter from closing twice.
    return std::fclose(file.release()) == 0;
}

}  // namespace train
