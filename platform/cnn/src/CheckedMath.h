#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace cnn {
namespace detail {

// OpenCV indexes blobs with int, so no tensor or weight blob may exceed it.
constexpr int64_t kMaxBlobElements = std::numeric_limits<int32_t>::max();
// A host tensor only has to fit in memory.
constexpr int64_t kMaxTensorElements = std::numeric_limits<int64_t>::max() / int64_t(sizeof(float));

// Product of positive factors, false when one is below 1 or the product
// passes `limit`.
inline bool elementCount(std::initializer_list<int64_t> factors, int64_t limit, int64_t& out) {
    int64_t product = 1;
    for (int64_t f : factors) {
        if (f < 1) return false;
        if (__builtin_mul_overflow(product, f, &product) || product > limit) return false;
    }
    out = product;
    return true;
}

}  // namespace detail
}  // namespace cnn
