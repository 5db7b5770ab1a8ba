#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace lumk {

// N-dimensional table of 32-bit cells in column-major order (dimension 0
// runs fastest). Cells hold float32 values, or int32 values for index
// tables; one array is only ever used as one of the two.
class NdArray {
public:
    NdArray() = default;
    NdArray(const NdArray& other) { copy(other); }
    NdArray(NdArray&& other) noexcept { swap(other); }
    NdArray& operator=(const NdArray& other) {
        if (this != &other) copy(other);
        return *this;
    }
    NdArray& operator=(NdArray&& other) noexcept {
        if (this != &other) {
            destroy();
            swap(other);
        }
        return *this;
    }
    ~NdArray() { destroy(); }

    // Replaces the storage with ndims dimensions of the given sizes; the
    // cells are not initialised. ndims 0 leaves the array empty. Throws
    // std::length_error when a size is negative or the cell count does not
    // fit in int32, std::bad_alloc when memory runs out; the array is then
    // empty.
    void allocate(int32_t ndims, const int32_t* dims);
    void allocate(std::initializer_list<int32_t> dims) { allocate(int32_t(dims.size()), dims.begin()); }
    // Deep copy; an empty source leaves this empty.
    void copy(const NdArray& from);
    void destroy();

    template <class T>
    void fill(T value) {
        T* cells = data<T>();
        for (int32_t i = 0; i < m_total; ++i) cells[i] = value;
    }

    bool empty() const { return m_ndims == 0; }
    int32_t ndims() const { return m_ndims; }
    int32_t total() const { return m_total; }
    // Size of dimension i; 1 for dimensions past ndims, as for a trailing
    // singleton.
    int32_t dim(int32_t i) const { return i < m_ndims ? m_dims[size_t(i)] : 1; }
    int32_t stride(int32_t i) const { return m_strides[size_t(i)]; }

    // T is float or int32_t.
    template <class T>
    T* data() {
        return static_cast<T*>(m_cells);
    }
    template <class T>
    const T* data() const {
        return static_cast<const T*>(m_cells);
    }
    float* floats() { return data<float>(); }
    const float* floats() const { return data<float>(); }
    int32_t* ints() { return data<int32_t>(); }
    const int32_t* ints() const { return data<int32_t>(); }

    // Cell of element (i0, i1) or (i0, i1, i2); no bounds checks.
    size_t cell(int32_t i0, int32_t i1) const { return size_t(i0) + size_t(i1) * size_t(m_strides[1]); }
    size_t cell(int32_t i0, int32_t i1, int32_t i2) const {
        return size_t(i0) + size_t(i1) * size_t(m_strides[1]) + size_t(i2) * size_t(m_strides[2]);
    }

private:
    void swap(NdArray& other) noexcept;

    int32_t m_ndims = 0;
    int32_t m_total = 0;
    std::vector<int32_t> m_dims;
    std::vector<int32_t> m_strides;
    void* m_cells = nullptr;  // malloc'd, total x 4 bytes
};

}  // namespace lumk
