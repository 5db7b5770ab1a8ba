#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cnn/Export.h"

namespace cnn {

// Extent of a tensor, in this order.
struct PackedDataDimensions {
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t channels = 0;
    int64_t images = 0;
};

// A float32 tensor. Element (row r, col c, channel ch, image i) lies at
// index r + rows * (c + cols * (ch + channels * i)) of the storage: rows
// fastest, then columns, then channel planes, then images.
class CNN_API PackedData {
public:
    PackedData() = default;
    ~PackedData() = default;
    PackedData(const PackedData&) = delete;
    PackedData& operator=(const PackedData&) = delete;
    PackedData(PackedData&& other) noexcept;
    PackedData& operator=(PackedData&& other) noexcept;

    // Gives the tensor storage for rows x cols x channels x images floats,
    // all zero, or all `value` when `fill` is set. Every dimension must be
    // at least 1. There is no device storage in this runtime: `onDevice`
    // must be false. On failure the tensor is left empty and false returned.
    bool initWithGeom(bool onDevice, const PackedDataDimensions& dimensions, bool fill, float value);

    // Drops the storage; the tensor is empty again.
    void clear();

    // Element access. An index outside the dimensions is logged and
    // answered with a scratch element that is not part of the storage, so
    // a faulty caller never writes outside the tensor.
    float& at(int row, int col, int channel, int image) {
        if (!inside(row, col, channel, image)) return outside(row, col, channel, image);
        const int64_t index = offset(row, col, channel, image);
        if (uint64_t(index) >= m_storage.size()) return outside(row, col, channel, image);
        return m_storage[size_t(index)];
    }
    const float& at(int row, int col, int channel, int image) const {
        return const_cast<PackedData*>(this)->at(row, col, channel, image);  // writes only m_scratch
    }

    // The whole contiguous storage in the order above; null when empty.
    float* getMutableMemory() { return m_storage.empty() ? nullptr : m_storage.data(); }
    const float* getMemory() const { return m_storage.empty() ? nullptr : m_storage.data(); }

    const PackedDataDimensions& getDimensions() const { return dims; }
    int64_t count() const { return int64_t(m_storage.size()); }
    bool empty() const { return m_storage.empty(); }

    // Read straight from the tensor by callers; change it only through
    // initWithGeom.
    PackedDataDimensions dims;

private:
    bool inside(int row, int col, int channel, int image) const {
        return row >= 0 && row < dims.rows && col >= 0 && col < dims.cols && channel >= 0 &&
               channel < dims.channels && image >= 0 && image < dims.images;
    }
    int64_t offset(int64_t row, int64_t col, int64_t channel, int64_t image) const {
        return row + dims.rows * (col + dims.cols * (channel + dims.channels * image));
    }
    float& outside(int row, int col, int channel, int image);

    std::vector<float> m_storage;
    mutable float m_scratch = 0.0f;  // also answers const out-of-range reads
};

}  // namespace cnn
