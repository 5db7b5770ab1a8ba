/*
 * Loads a projection matrix from a binary file into a reference-counted object. Creation and
 * loading succeed or fail together, so a caller gets either a filled metric or null. The header is
 * checked against the real file length before memory is taken, and the members are set only once
 * all the data has been read.
 */
#include "descriptors/FaceRecMetric.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/ObjectBlock.h"
#include "kyt/Log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "metric files are read in the host's byte order");

namespace lumk {
namespace frec {

namespace {

// Header fields are float32 truncated to int32; a value that has no int32
// is no size.
bool truncatedInt(float value, int32_t& out) {
    // Casting a float outside the int32 range is undefined, so the range is tested first.
    // INT32_MAX has no exact float, hence the exclusive bound at 2^31; -2^31 itself is refused
    // too. 128.9 becomes 128.
    if (!std::isfinite(value) || value <= -2147483648.f || value >= 2147483648.f) return false;
    out = int32_t(value);
    return true;
}

// Closes the file on each return path of load(); a failed fopen leaves null, which is skipped.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file) std::fclose(file);
    }
};

}  // namespace

Metric* Metric::create(const std::string& path) {
    Metric* metric = createObjectNoThrow<Metric>();
    if (!metric) return nullptr;
    if (!metric->load(path)) {
        metric->release();
        return nullptr;
    }
    return metric;
}

Metric::~Metric() { reset(); }

// Returns to the empty state. Zeroing the pointer keeps a later reset() or the destructor from
// freeing it twice.
void Metric::reset() {
    std::free(m_data);
    m_data = nullptr;
    m_rows = m_cols = m_id = 0;
}

bool Metric::load(const std::string& path) {
    reset();
    FileCloser closer{std::fopen(path.c_str(), "rb")};
    if (!closer.file) {
        kyt::log::error("[Metric] Failed to open file \"%s\" for input.", path.c_str());
        return false;
    }
    kyt::log::debug("[Metric] Opened file \"%s\" for input.", path.c_str());

    float header[3];
    int32_t id = 0, rows = 0, cols = 0;
    if (std::fread(header, sizeof(float), 3, closer.file) != 3) {
        kyt::log::error("[Metric] Failed to read the header of \"%s\".", path.c_str());
        return false;
    }
    // Evaluation stops at the first bad field, so later ones keep their initial 0 in the log lines
    // below.
    const bool headerOk = truncatedInt(header[0], id) && truncatedInt(header[1], rows) && truncatedInt(header[2], cols);
    kyt::log::debug("[Metric] ID:   %d.", id);
    kyt::log::debug("[Metric] Rows: %d.", rows);
    kyt::log::debug("[Metric] Cols: %d.", cols);
    // Negative extents would multiply to a positive size as well.
    if (!headerOk || rows <= 0 || cols <= 0) {
        kyt::log::error("[Metric] Invalid metric data size.");
        return false;
    }

    // Widening before multiplying matters: even two extents of 2^31 - 1 give a product just under
    // 2^64, so it cannot wrap. 128 rows of 1000 columns need 512000 bytes.
    const uint64_t bytes = uint64_t(rows) * uint64_t(cols) * sizeof(float);
    // A header may promise more than the file holds; that must not cost an
    // allocation of its size.
    const long start = std::ftell(closer.file);
    if (start < 0 || std::fseek(closer.file, 0, SEEK_END) != 0) {
        kyt::log::error("[Metric] Failed to read %llu bytes of metric data.", static_cast<unsigned long long>(bytes));
        return false;
    }
    const long end = std::ftell(closer.file);
    // Data beyond the promised size is tolerated and ignored. The seek back to start is required,
    // as measuring left the position at the end.
    if (end < start || uint64_t(end - start) < bytes || std::fseek(closer.file, start, SEEK_SET) != 0) {
        kyt::log::error("[Metric] Failed to read %llu bytes of metric data.", static_cast<unsigned long long>(bytes));
        return false;
    }

    // The comparison matters where size_t is 32 bits, since the cast would otherwise cut the size
    // and malloc too little.
    float* data = bytes <= SIZE_MAX ? static_cast<float*>(std::malloc(size_t(bytes))) : nullptr;
    if (!data) {
        kyt::log::error("[Metric] Failed to allocate %llu bytes for metric data.",
                        static_cast<unsigned long long>(bytes));
        return false;
    }
    kyt::log::debug("[Metric] Allocated %llu bytes for metric data.", static_cast<unsigned long long>(bytes));
    if (std::fread(data, 1, size_t(bytes), closer.file) != size_t(bytes)) {
        std::free(data);
        kyt::log::error("[Metric] Failed to read %llu bytes of metric data.", static_cast<unsigned long long>(bytes));
        return false;
    }
    kyt::log::debug("[Metric] Read %llu bytes of metric data.", static_cast<unsigned long long>(bytes));
    // Ownership of the block passes to the object here, and reset() frees it.
    m_data = data;
    m_rows = rows;
    m_cols = cols;
    m_id = id;
    return true;
}

}  // namespace frec
}  // namespace lumk
