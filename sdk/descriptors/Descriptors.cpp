/*
 * Stores, restores and resets the two descriptor kinds, float HOG and byte CNN. Saving writes a
 * tag and then the raw fields in a fixed order, which loading has to repeat exactly, and getSize
 * reports the matching byte count. Loading fills local buffers first and touches the members only
 * once the whole read has succeeded.
 */
#include "descriptors/Descriptors.h"

#include <cstring>

#include "engine/StorageProtocol.h"

namespace lumk {

using namespace descriptors;

namespace {
// Both stored forms hold 1028 bytes after the tag.
constexpr uint64_t kDescriptorPayload = 1028;
}  // namespace

// Both pool links start out pointing at the object itself, a ring of one node, so neither is null.
HOGDescriptor::HOGDescriptor(DescriptorFactory* owner)
    : DescriptorFactoryObject<IHOGDescriptor>(owner), poolPrevious(this), poolNext(this) {
    std::memset(m_values, 0, sizeof(m_values));
}

void HOGDescriptor::getSize(Sizer& sizer, uint32_t flags) {
    sizer.append(storage::tagSize(flags) + kDescriptorPayload);
}

bool HOGDescriptor::save(IArchive* archive, uint32_t flags) {
    return storage::saveTagged(
        archive, getType(), flags,
        {{m_values, sizeof(m_values)}, {&m_length, sizeof(m_length)}, {&m_version, sizeof(m_version)}});
}

bool HOGDescriptor::load(IArchive* archive, uint32_t flags) {
    // Read aside so that a short or hostile stream leaves the descriptor as
    // it was.
    float values[kHOGMaxLength];
    uint16_t length = 0;
    uint16_t version = 0;
    if (!storage::loadTagged(archive, getType(), flags,
                             {{values, sizeof(values)}, {&length, sizeof(length)}, {&version, sizeof(version)}}))
        return false;
    // Checked before any member changes: a stored length of 257 is refused and the old contents
    // stay.
    if (length > kHOGMaxLength) return false;
    std::memcpy(m_values, values, sizeof(m_values));
    m_length = length;
    m_version = version;
    return true;
}

void HOGDescriptor::clear() {
    std::memset(m_values, 0, sizeof(m_values));
    m_length = 0;
    m_version = 0;
}

// Only the count changes; values beyond a shorter length stay in the array, and save still writes
// them.
bool HOGDescriptor::setLength(uint16_t length) {
    if (length > kHOGMaxLength) return false;
    m_length = length;
    return true;
}

CNNDescriptor::CNNDescriptor(DescriptorFactory* owner) : DescriptorFactoryObject<ICNNDescriptor>(owner) {
    std::memset(m_values, 0, sizeof(m_values));
}

void CNNDescriptor::getSize(Sizer& sizer, uint32_t flags) {
    sizer.append(storage::tagSize(flags) + kDescriptorPayload);
}

bool CNNDescriptor::save(IArchive* archive, uint32_t flags) {
    // The version goes before the values here, the reverse of the HOG layout, so the two field
    // lists are not interchangeable.
    return storage::saveTagged(archive, getType(), flags,
                               {{&m_version, sizeof(m_version)}, {m_values, sizeof(m_values)}});
}

bool CNNDescriptor::load(IArchive* archive, uint32_t flags) {
    uint32_t version = 0;
    uint8_t values[kCNNLength];
    if (!storage::loadTagged(archive, getType(), flags, {{&version, sizeof(version)}, {values, sizeof(values)}}))
        return false;
    m_version = version;
    std::memcpy(m_values, values, sizeof(m_values));
    return true;
}

void CNNDescriptor::clear() {
    std::memset(m_values, 0, sizeof(m_values));
    m_version = 0;
}

}  // namespace lumk
