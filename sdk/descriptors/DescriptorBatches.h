#pragma once

#include <cstdint>

#include "descriptors/DescriptorCommon.h"
#include "descriptors/DescriptorFactory.h"
#include "lumk/IDescriptorBatch.h"

namespace lumk {

// Entries of one length back to back in one 32-byte-aligned block.
class HOGDescriptorBatch final : public DescriptorFactoryObject<IHOGDescriptorBatch> {
public:
    HOGDescriptorBatch(DescriptorFactory* owner, int32_t capacity);
    ~HOGDescriptorBatch() override;

    void getSize(Sizer& sizer, uint32_t flags) override;
    bool load(IArchive* archive, uint32_t flags) override;
    bool save(IArchive* archive, uint32_t flags) override;
    void clear() override;
    BatchError add(IDescriptor* descriptor) override;
    int32_t getCapacity() override { return m_capacity; }
    int32_t getCount() override { return m_count; }
    uint32_t getModelVersion() override { return m_version; }

    int32_t count() const { return m_count; }
    uint16_t length() const { return m_length; }
    uint16_t version() const { return m_version; }
    // Entry i starts at i * length(); null while nothing is stored.
    const float* entries() const { return m_storage; }

private:
    // Storage for capacity entries of the given length; false when it cannot
    // be had. The block grows when a later length needs more room.
    bool reserve(uint16_t length);

    int32_t m_capacity;
    int32_t m_count = 0;
    uint16_t m_length = 0;
    uint16_t m_version = 0;
    float* m_storage = nullptr;
    uint64_t m_storageValues = 0;
};

// Entries of 1024 bytes back to back in one 32-byte-aligned block.
class CNNDescriptorBatch final : public DescriptorFactoryObject<ICNNDescriptorBatch> {
public:
    CNNDescriptorBatch(DescriptorFactory* owner, int32_t capacity);
    ~CNNDescriptorBatch() override;

    void getSize(Sizer& sizer, uint32_t flags) override;
    bool load(IArchive* archive, uint32_t flags) override;
    bool save(IArchive* archive, uint32_t flags) override;
    void clear() override;
    BatchError add(IDescriptor* descriptor) override;
    int32_t getCapacity() override { return m_capacity; }
    int32_t getCount() override { return m_count; }
    uint32_t getModelVersion() override { return m_version; }

    int32_t count() const { return m_count; }
    uint32_t version() const { return m_version; }
    // Entry i starts at i * 1024; null while nothing is stored.
    const uint8_t* entries() const { return m_storage; }
    // The squared norm of each entry, kept beside the entries.
    const uint32_t* norms() const { return m_storage ? normsOf(m_storage) : nullptr; }

private:
    uint8_t* allocateBlock() const;
    uint32_t* normsOf(uint8_t* block) const;
    bool reserve();

    int32_t m_capacity;
    int32_t m_count = 0;
    uint8_t* m_storage = nullptr;
    uint32_t m_version = 0;
};

}  // namespace lumk
