/*
 * Packs descriptors of one kind into a single aligned block so that a matcher can run over them in
 * one sweep. The first descriptor added to an empty batch fixes the model version, and for HOG the
 * length, which later ones must share. The block is sized for the full capacity at once, so
 * entries never move while the batch fills. Saving writes a tag, a header and the used entries;
 * loading checks the header against the batch's own capacity before it touches any entry, and
 * changes count and version only once everything has been read.
 */
#include "descriptors/DescriptorBatches.h"

#include <cstring>

#include "descriptors/Descriptors.h"
#include "descriptors/Distances.h"
#include "engine/StorageProtocol.h"
#include "kyt/Log.h"

namespace lumk {

using namespace descriptors;

namespace {
// Capacity, count and the two 16-bit fields (HOG) or version, capacity and
// count (CNN) follow the tag.
constexpr uint64_t kBatchHeaderPayload = 12;

// A stored count is usable when it lies in [0, stored capacity] and the
// stored capacity does not exceed the batch's own; both compared unsigned so
// that negative values are refused.
bool storedCountsFit(int32_t storedCapacity, int32_t storedCount, int32_t capacity) {
    // A batch of capacity 10 takes a stream with capacity 8 and count 3, but refuses one with
    // capacity 12 and count 3, although the three entries would fit. A count of -1 turns into
    // 4294967295 and fails the second test.
    return uint32_t(storedCapacity) <= uint32_t(capacity) && uint32_t(storedCount) <= uint32_t(storedCapacity);
}
// The entries follow the header as one block; an empty batch writes none.
bool writeEntries(IArchive& archive, const void* entries, uint64_t bytes) {
    return bytes == 0 || archive.write(entries, size_t(bytes));
}
}  // namespace

HOGDescriptorBatch::HOGDescriptorBatch(DescriptorFactory* owner, int32_t capacity)
    : DescriptorFactoryObject<IHOGDescriptorBatch>(owner), m_capacity(capacity) {}

HOGDescriptorBatch::~HOGDescriptorBatch() { freeAligned(m_storage); }

void HOGDescriptorBatch::getSize(Sizer& sizer, uint32_t flags) {
    // Counts every slot up to the capacity, while save writes only the used ones, so a partly
    // filled batch saves to less than this. With capacity 10 and length 128 the entries come to 10
    // * 128 * 4 = 5120 bytes; before a length is set they come to 0.
    sizer.append(storage::tagSize(flags) + kBatchHeaderPayload + uint64_t(m_capacity) * m_length * sizeof(float));
}

bool HOGDescriptorBatch::reserve(uint16_t length) {
    // Room for all entries at once: capacity 100 and length 128 need 12800 floats. A later length
    // of 64 needs 6400 and keeps that block. Length 0 needs nothing and succeeds without a block.
    const uint64_t needed = uint64_t(m_capacity) * length;
    if (needed <= m_storageValues) return true;
    float* storage = static_cast<float*>(allocateAligned(needed * sizeof(float)));
    if (!storage) return false;
    // Only called while no entry is held, so nothing needs to move.
    freeAligned(m_storage);
    m_storage = storage;
    m_storageValues = needed;
    return true;
}

BatchError HOGDescriptorBatch::add(IDescriptor* descriptor) {
    if (!descriptor) return BE_INVALID_INPUT;
    if (descriptor->getType() != IHOGDescriptor::kTypeId) return BE_INCOMPATIBLE;
    if (m_count >= m_capacity) return BE_BATCH_FULL;
    const auto* hog = static_cast<const HOGDescriptor*>(descriptor);
    if (m_count == 0) {
        // Set before reserve, which may still fail; m_count then stays 0 and the next add sets
        // both again.
        m_version = hog->version();
        m_length = hog->length();
    } else if (hog->version() != m_version || hog->length() != m_length) {
        return BE_INCOMPATIBLE;
    }
    if (!reserve(m_length)) {
        kyt::log::error("[HOGDescriptorBatch] Failed to allocate memory for %d descriptors.", m_capacity);
        return BE_OUT_OF_MEMORY;
    }
    // With length 0 there may be no block at all, so the copy is skipped and only the count grows.
    if (m_length > 0) std::memcpy(m_storage + uint64_t(m_count) * m_length, hog->values(), m_length * sizeof(float));
    ++m_count;
    return BE_OK;
}

bool HOGDescriptorBatch::save(IArchive* archive, uint32_t flags) {
    if (!archive || !storage::writeTag(*archive, getType(), flags)) return false;
    // This order is the stream format and load must list the same fields: 4 + 4 + 2 + 2 bytes make
    // up kBatchHeaderPayload.
    const bool header = storage::writeAll(*archive, {{&m_capacity, sizeof(m_capacity)},
                                                     {&m_count, sizeof(m_count)},
                                                     {&m_length, sizeof(m_length)},
                                                     {&m_version, sizeof(m_version)}});
    return writeEntries(*archive, m_storage, uint64_t(m_count) * m_length * sizeof(float)) && header;
}

bool HOGDescriptorBatch::load(IArchive* archive, uint32_t flags) {
    int32_t storedCapacity = 0;
    int32_t count = 0;
    uint16_t length = 0;
    uint16_t version = 0;
    if (!storage::loadTagged(archive, getType(), flags,
                             {{&storedCapacity, sizeof(storedCapacity)},
                              {&count, sizeof(count)},
                              {&length, sizeof(length)},
                              {&version, sizeof(version)}}))
        return false;
    // The length comes from the stream and sizes the allocation below, so it is bounded before
    // use. A refusal here leaves the batch unchanged.
    if (!storedCountsFit(storedCapacity, count, m_capacity) || length > kHOGMaxLength) return false;

    const uint64_t values = uint64_t(count) * length;
    if (values > 0) {
        // An empty batch takes the entries in place; one that holds entries
        // keeps them until the whole stream has arrived.
        const uint64_t needed = uint64_t(m_capacity) * length;
        const bool inPlace = m_count == 0 && needed <= m_storageValues;
        float* target = inPlace ? m_storage : static_cast<float*>(allocateAligned(needed * sizeof(float)));
        if (!target) return false;
        // A read that breaks off in place may leave partial data in the block, but m_count is
        // still 0 and no entry counts as held.
        if (!archive->read(target, size_t(values * sizeof(float)))) {
            if (!inPlace) freeAligned(target);
            return false;
        }
        if (!inPlace) {
            freeAligned(m_storage);
            m_storage = target;
            m_storageValues = needed;
        }
    }
    // Reached with no entries to read as well, so loading an empty stream drops whatever the batch
    // held.
    m_count = count;
    m_length = length;
    m_version = version;
    return true;
}

// The block and its recorded size stay, so refilling the batch needs no allocation unless a longer
// length arrives.
void HOGDescriptorBatch::clear() {
    m_count = 0;
    m_length = 0;
    m_version = 0;
}

CNNDescriptorBatch::CNNDescriptorBatch(DescriptorFactory* owner, int32_t capacity)
    : DescriptorFactoryObject<ICNNDescriptorBatch>(owner), m_capacity(capacity) {}

CNNDescriptorBatch::~CNNDescriptorBatch() { freeAligned(m_storage); }

void CNNDescriptorBatch::getSize(Sizer& sizer, uint32_t flags) {
    sizer.append(storage::tagSize(flags) + kBatchHeaderPayload + uint64_t(m_capacity) * kCNNLength);
}

uint8_t* CNNDescriptorBatch::allocateBlock() const {
    // The entries, then one squared norm per entry for the L2 kernel.
    return static_cast<uint8_t*>(allocateAligned(uint64_t(m_capacity) * (kCNNLength + sizeof(uint32_t))));
}

// The norms begin after the full capacity and not after the used entries, so their place is fixed
// while the batch fills. With capacity 100 they start at byte 102400.
uint32_t* CNNDescriptorBatch::normsOf(uint8_t* block) const {
    return reinterpret_cast<uint32_t*>(block + uint64_t(m_capacity) * kCNNLength);
}

// Entries have a fixed size, so one allocation serves the batch for good, also after clear.
bool CNNDescriptorBatch::reserve() {
    if (!m_storage) m_storage = allocateBlock();
    return m_storage != nullptr;
}

BatchError CNNDescriptorBatch::add(IDescriptor* descriptor) {
    if (!descriptor) return BE_INVALID_INPUT;
    if (descriptor->getType() != ICNNDescriptor::kTypeId) return BE_INCOMPATIBLE;
    const auto* cnn = static_cast<const CNNDescriptor*>(descriptor);
    // The version is compared before the capacity, so a full batch answers a foreign version with
    // BE_INCOMPATIBLE, not BE_BATCH_FULL.
    if (m_count == 0)
        m_version = cnn->version();
    else if (cnn->version() != m_version)
        return BE_INCOMPATIBLE;
    if (m_count >= m_capacity) return BE_BATCH_FULL;
    if (!reserve()) {
        kyt::log::error("[CNNDescriptorBatch] Failed to allocate memory for %d descriptors.", m_capacity);
        return BE_OUT_OF_MEMORY;
    }
    std::memcpy(m_storage + uint64_t(m_count) * kCNNLength, cnn->values(), kCNNLength);
    // The largest possible norm is 1024 * 255 * 255 = 66585600, which fits 32 bits. It must be
    // written with every entry, since the L2 batch kernel reads it in place of computing it.
    normsOf(m_storage)[m_count] = squaredNormU8(cnn->values(), kCNNLength);
    ++m_count;
    return BE_OK;
}

bool CNNDescriptorBatch::save(IArchive* archive, uint32_t flags) {
    if (!archive || !storage::writeTag(*archive, getType(), flags)) return false;
    const bool header = storage::writeAll(
        *archive, {{&m_version, sizeof(m_version)}, {&m_capacity, sizeof(m_capacity)}, {&m_count, sizeof(m_count)}});
    return writeEntries(*archive, m_storage, uint64_t(m_count) * kCNNLength) && header;
}

bool CNNDescriptorBatch::load(IArchive* archive, uint32_t flags) {
    uint32_t version = 0;
    int32_t storedCapacity = 0;
    int32_t count = 0;
    if (!storage::loadTagged(
            archive, getType(), flags,
            {{&version, sizeof(version)}, {&storedCapacity, sizeof(storedCapacity)}, {&count, sizeof(count)}}))
        return false;
    if (!storedCountsFit(storedCapacity, count, m_capacity)) return false;

    if (count > 0) {
        const bool inPlace = m_count == 0;
        if (inPlace && !reserve()) return false;
        uint8_t* target = inPlace ? m_storage : allocateBlock();
        if (!target) return false;
        if (!archive->read(target, size_t(count) * kCNNLength)) {
            if (!inPlace) freeAligned(target);
            return false;
        }
        // The stream carries entries only, so the norms are computed anew before the block is put
        // to use.
        uint32_t* norms = normsOf(target);
        for (int32_t e = 0; e < count; ++e) norms[e] = squaredNormU8(target + uint64_t(e) * kCNNLength, kCNNLength);
        if (!inPlace) {
            freeAligned(m_storage);
            m_storage = target;
        }
    }
    m_count = count;
    // An empty stored batch does not carry its version over.
    m_version = count > 0 ? version : 0;
    return true;
}

void CNNDescriptorBatch::clear() {
    m_count = 0;
    m_version = 0;
}

}  // namespace lumk
