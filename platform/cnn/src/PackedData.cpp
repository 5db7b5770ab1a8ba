/*
 * Manages the life of a host tensor: a float vector and the dimensions that describe it.
 * Initialisation empties the tensor, validates the element count, allocates, and records the
 * dimensions last, so a failed call leaves an empty tensor rather than dimensions without storage.
 * Moves keep the same pairing on both sides.
 */
#include "cnn/PackedData.h"

#include <exception>

#include "CheckedMath.h"
#include "kyt/Log.h"

namespace cnn {

PackedData::PackedData(PackedData&& other) noexcept : dims(other.dims), m_storage(std::move(other.m_storage)) {
    // Vector moves do not carry dims along, so the source is reset by hand; otherwise it would
    // claim elements it no longer holds.
    other.dims = PackedDataDimensions();
    other.m_storage.clear();
}

PackedData& PackedData::operator=(PackedData&& other) noexcept {
    if (this != &other) {
        dims = other.dims;
        m_storage = std::move(other.m_storage);
        other.dims = PackedDataDimensions();
        other.m_storage.clear();
    }
    return *this;
}

bool PackedData::initWithGeom(bool onDevice, const PackedDataDimensions& dimensions, bool fill, float value) {
    // Read before clearing: the argument may be this tensor's own dims.
    const PackedDataDimensions wanted = dimensions;
    clear();
    if (onDevice) {
        kyt::log::error("[PackedData] Device storage is not available; only host tensors exist.");
        return false;
    }
    int64_t total = 0;
    if (!detail::elementCount({wanted.rows, wanted.cols, wanted.channels, wanted.images}, detail::kMaxTensorElements,
                              total)) {
        kyt::log::error("[PackedData] Invalid dimensions %lld x %lld x %lld x %lld (rows x cols x channels x images).",
                        (long long)wanted.rows, (long long)wanted.cols, (long long)wanted.channels,
                        (long long)wanted.images);
        return false;
    }
    try {
        // Without fill the elements are still zeroed, so value matters only when fill is true.
        m_storage.assign(size_t(total), fill ? value : 0.0f);
    } catch (const std::exception&) {  // bad_alloc, length_error
        m_storage = std::vector<float>();
        kyt::log::error("[PackedData] Out of memory for %lld elements.", (long long)total);
        return false;
    }
    dims = wanted;
    return true;
}

void PackedData::clear() {
    // Assigning a fresh vector gives the memory back, whereas clear() on the vector would keep its
    // capacity.
    m_storage = std::vector<float>();
    dims = PackedDataDimensions();
}

float& PackedData::outside(int row, int col, int channel, int image) {
    kyt::log::error("[PackedData] Element (%d, %d, %d, %d) lies outside the dimensions %lld x %lld x %lld x %lld.", row,
                    col, channel, image, (long long)dims.rows, (long long)dims.cols, (long long)dims.channels,
                    (long long)dims.images);
    // Reset on each call, so a value written through an earlier stray reference is not read back.
    m_scratch = 0.0f;
    return m_scratch;
}

}  // namespace cnn
