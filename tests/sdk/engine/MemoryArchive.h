#pragma once

// A host byte stream for storage tests: writes append to a buffer, reads
// consume it from the front. It can be told to fail at its n-th call
// (reads and writes counted together, from 1) and records the size of
// every call, so tests can assert the exact calls a save or load makes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumk/Storage.h"

namespace ovrin_test {

class MemoryArchive final : public lumk::IArchive {
public:
    MemoryArchive() = default;
    explicit MemoryArchive(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    // 0: never fail.
    void failAtCall(int n) { m_failAt = n; }

    bool write(const void* data, size_t size) override {
        m_sizes.push_back(size);
        if (++m_calls == m_failAt) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return true;
    }

    bool read(void* data, size_t size) override {
        m_sizes.push_back(size);
        if (++m_calls == m_failAt) return false;
        if (m_bytes.size() - m_readPos < size) return false;
        std::memcpy(data, m_bytes.data() + m_readPos, size);
        m_readPos += size;
        return true;
    }

    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    const std::vector<size_t>& callSizes() const { return m_sizes; }
    int calls() const { return m_calls; }

private:
    std::vector<uint8_t> m_bytes;
    std::vector<size_t> m_sizes;
    size_t m_readPos = 0;
    int m_calls = 0;
    int m_failAt = 0;
};

}  // namespace ovrin_test
