/*
 * Allocates, copies, frees and swaps the cell block of NdArray. allocate and copy both start from
 * destroy, and copy builds on allocate, so old contents are gone before new ones are made.
 */
#include "landmarks/NdArray.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace lumk {

void NdArray::allocate(int32_t ndims, const int32_t* dims) {
    destroy();
    if (ndims <= 0) return;
    int64_t total = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        if (dims[i] < 0) throw std::length_error("negative array dimension");
        total *= dims[i];
        // Checked after each factor, so the 64-bit product cannot overflow. A later zero does not
        // help: {65536, 65536, 0} throws at the second size.
        if (total > INT32_MAX) throw std::length_error("array too large");
    }
    std::vector<int32_t> sizes(dims, dims + ndims);
    std::vector<int32_t> strides(size_t(ndims), 1);
    // Sizes {4, 3, 2} give strides 1, 4, 12.
    for (int32_t i = 1; i < ndims; ++i) strides[size_t(i)] = strides[size_t(i - 1)] * sizes[size_t(i - 1)];
    void* cells = nullptr;
    if (total > 0) {
        cells = std::malloc(size_t(total) * 4);
        if (!cells) throw std::bad_alloc();
    }
    // Set only after the last step that can throw, which keeps a failed array empty.
    m_ndims = ndims;
    m_total = int32_t(total);
    m_dims = std::move(sizes);
    m_strides = std::move(strides);
    m_cells = cells;
}

void NdArray::copy(const NdArray& from) {
    destroy();
    if (from.empty()) return;
    allocate(from.m_ndims, from.m_dims.data());
    if (m_total > 0) std::memcpy(m_cells, from.m_cells, size_t(m_total) * 4);
}

void NdArray::destroy() {
    std::free(m_cells);
    m_cells = nullptr;
    m_ndims = 0;
    m_total = 0;
    m_dims.clear();
    m_strides.clear();
}

void NdArray::swap(NdArray& other) noexcept {
    std::swap(m_ndims, other.m_ndims);
    std::swap(m_total, other.m_total);
    m_dims.swap(other.m_dims);
    m_strides.swap(other.m_strides);
    std::swap(m_cells, other.m_cells);
}

}  // namespace lumk
