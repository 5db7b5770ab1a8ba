#pragma once

#include <cstdint>
#include <string>

#include "engine/RefCountedImpl.h"
#include "lumk/RefCounted.h"

namespace lumk {
namespace frec {

// The learnt projection of Fisher vectors to descriptors, read from a
// metric file: float32 id, rows and cols, then rows x cols float32 values
// row by row, little-endian. Shared read-only by the HOG extractors of one
// descriptor factory.
class Metric final : public RefCountedImpl<IRefCounted> {
public:
    // A new metric holding one reference, or null when the file cannot be
    // read (logged).
    static Metric* create(const std::string& path);

    Metric() = default;
    ~Metric() override;

    const float* data() const { return m_data; }
    int32_t rows() const { return m_rows; }
    int32_t cols() const { return m_cols; }
    int32_t id() const { return m_id; }

private:
    bool load(const std::string& path);
    void reset();

    float* m_data = nullptr;
    int32_t m_rows = 0;
    int32_t m_cols = 0;
    int32_t m_id = 0;
};

}  // namespace frec
}  // namespace lumk
