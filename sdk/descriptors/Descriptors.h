#pragma once

#include <cstdint>

#include "descriptors/DescriptorCommon.h"
#include "descriptors/DescriptorFactory.h"
#include "lumk/IDescriptor.h"

namespace lumk {

// Up to 256 float32 values; extractors, batches and matchers reach the
// fields directly.
class HOGDescriptor final : public DescriptorFactoryObject<IHOGDescriptor> {
public:
    explicit HOGDescriptor(DescriptorFactory* owner);

    void getSize(Sizer& sizer, uint32_t flags) override;
    bool load(IArchive* archive, uint32_t flags) override;
    bool save(IArchive* archive, uint32_t flags) override;
    void clear() override;
    uint32_t getModelVersion() override { return m_version; }

    float* values() { return m_values; }
    const float* values() const { return m_values; }
    uint16_t length() const { return m_length; }
    uint16_t version() const { return m_version; }
    // Lengths above the value array are refused.
    bool setLength(uint16_t length);
    void setVersion(uint16_t version) { m_version = version; }

    // The factory's pool of released descriptors runs through these.
    HOGDescriptor* poolPrevious;
    HOGDescriptor* poolNext;

private:
    float m_values[descriptors::kHOGMaxLength];
    uint16_t m_length = 0;
    uint16_t m_version = 0;
};

// 1024 bytes from the CNN part networks.
class CNNDescriptor final : public DescriptorFactoryObject<ICNNDescriptor> {
public:
    explicit CNNDescriptor(DescriptorFactory* owner);

    void getSize(Sizer& sizer, uint32_t flags) override;
    bool load(IArchive* archive, uint32_t flags) override;
    bool save(IArchive* archive, uint32_t flags) override;
    void clear() override;
    uint32_t getModelVersion() override { return m_version; }

    uint8_t* values() { return m_values; }
    const uint8_t* values() const { return m_values; }
    uint32_t version() const { return m_version; }
    void setVersion(uint32_t version) { m_version = version; }

private:
    uint8_t m_values[descriptors::kCNNLength];
    uint32_t m_version = 0;
};

}  // namespace lumk
