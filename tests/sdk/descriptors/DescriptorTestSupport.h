#pragma once

// Fixtures of the descriptor tests: a builder for stored forms written by
// hand, a scratch data directory and helpers that fill descriptors with
// known contents. The byte stream is the storage tests' MemoryArchive.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "descriptors/DescriptorFactory.h"
#include "descriptors/Descriptors.h"
#include "lumk/Ref.h"
#include "lumk/Storage.h"
#include "sdk/engine/MemoryArchive.h"
#include "support/TempDir.h"

namespace desc_test {

// Little-endian fields, appended in order.
class Bytes {
public:
    Bytes& u8(uint8_t v) { return raw(&v, 1); }
    Bytes& u16(uint16_t v) { return le(v, 2); }
    Bytes& u32(uint32_t v) { return le(v, 4); }
    Bytes& i32(int32_t v) { return le(uint32_t(v), 4); }
    Bytes& f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return le(bits, 4);
    }
    Bytes& zeros(size_t n) {
        m_bytes.insert(m_bytes.end(), n, 0);
        return *this;
    }
    Bytes& raw(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + n);
        return *this;
    }
    const std::vector<uint8_t>& get() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    Bytes& le(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) m_bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

// A fresh directory under the temporary folder, removed with its files.
using ScratchDirectory = ovrin_test::TempDir;

// Settings files in the XML format of the settings provider.
std::string settingsXml(const std::string& sections);
std::string floatParam(const char* name, float x);
std::string float2Param(const char* name, float x, float y);
std::string intParam(const char* name, int x);
std::string stringParam(const char* name, const char* text);
std::string section(const char* name, const std::string& params);

template <class T>
lumk::Ref<T> adopt(T* object) {
    return lumk::Ref<T>::adopt(object);
}

lumk::Ref<lumk::DescriptorFactory> makeFactory();

// Descriptors with given contents, made by the factory.
lumk::Ref<lumk::IDescriptor> makeHOG(lumk::DescriptorFactory* factory, const std::vector<float>& values,
                                     uint16_t version);
lumk::Ref<lumk::IDescriptor> makeCNN(lumk::DescriptorFactory* factory, const std::vector<uint8_t>& values,
                                     uint32_t version);

std::vector<float> randomFloats(std::mt19937& rng, size_t n, float low = -1.f, float high = 1.f);
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n);

inline lumk::HOGDescriptor* hog(lumk::IDescriptor* d) { return static_cast<lumk::HOGDescriptor*>(d); }
inline lumk::CNNDescriptor* cnn(lumk::IDescriptor* d) { return static_cast<lumk::CNNDescriptor*>(d); }

}  // namespace desc_test
