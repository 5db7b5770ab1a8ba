#pragma once

// The stored form shared by feature sets, descriptors and batches: an
// optional leading type tag (the object's type id as a little-endian
// uint32, left out with SF_NO_TYPE_TAG), then the payload fields.
//
// Loads go through temporaries: read everything with readTag/readAll into
// locals, check it, and only then assign it to the object, so a failed load
// leaves the object as it was.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lumk/Storage.h"

namespace lumk {
namespace storage {

// One payload field to write.
struct Field {
    const void* data;
    size_t size;
};

// One payload field to read into.
struct Slot {
    void* data;
    size_t size;
};

inline bool hasTypeTag(uint32_t flags) { return (flags & SF_NO_TYPE_TAG) == 0; }

// Bytes the tag takes in the stored form: 4, or 0 with SF_NO_TYPE_TAG.
inline uint64_t tagSize(uint32_t flags) { return hasTypeTag(flags) ? 4u : 0u; }

inline void encodeUint32(uint32_t value, uint8_t bytes[4]) {
    bytes[0] = uint8_t(value);
    bytes[1] = uint8_t(value >> 8);
    bytes[2] = uint8_t(value >> 16);
    bytes[3] = uint8_t(value >> 24);
}

inline uint32_t decodeUint32(const uint8_t bytes[4]) {
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

// A little-endian uint32 as one write call.
inline bool writeUint32(IArchive& archive, uint32_t value) {
    uint8_t bytes[4];
    encodeUint32(value, bytes);
    return archive.write(bytes, sizeof(bytes));
}

// A little-endian uint32 as one read call; value is untouched on failure.
inline bool readUint32(IArchive& archive, uint32_t& value) {
    uint8_t bytes[4];
    if (!archive.read(bytes, sizeof(bytes))) return false;
    value = decodeUint32(bytes);
    return true;
}

// Writes the tag unless SF_NO_TYPE_TAG; true when nothing had to be written.
inline bool writeTag(IArchive& archive, uint32_t typeId, uint32_t flags) {
    return !hasTypeTag(flags) || writeUint32(archive, typeId);
}

// Reads and checks the tag unless SF_NO_TYPE_TAG: false when the read fails
// or the stored id is not typeId.
inline bool readTag(IArchive& archive, uint32_t typeId, uint32_t flags) {
    if (!hasTypeTag(flags)) return true;
    uint32_t stored = 0;
    return readUint32(archive, stored) && stored == typeId;
}

// Every field is written, one call each, even after a failure, so the host
// sees the whole form's calls; true only when all succeeded.
inline bool writeAll(IArchive& archive, std::initializer_list<Field> fields) {
    bool ok = true;
    for (const Field& f : fields) ok = archive.write(f.data, f.size) && ok;
    return ok;
}

// Every slot is read, one call each, even after a failure; true only when
// all succeeded. Read into temporaries and commit only on success.
inline bool readAll(IArchive& archive, std::initializer_list<Slot> slots) {
    bool ok = true;
    for (const Slot& s : slots) ok = archive.read(s.data, s.size) && ok;
    return ok;
}

// save's whole protocol for a fixed payload: false for a null archive, false
// at once when the tag cannot be written, then every field attempted.
inline bool saveTagged(IArchive* archive, uint32_t typeId, uint32_t flags, std::initializer_list<Field> fields) {
    if (!archive || !writeTag(*archive, typeId, flags)) return false;
    return writeAll(*archive, fields);
}

// load's whole protocol for a fixed payload, into the caller's temporaries:
// false for a null archive, false at once on a missing or wrong tag, then
// every slot attempted.
inline bool loadTagged(IArchive* archive, uint32_t typeId, uint32_t flags, std::initializer_list<Slot> slots) {
    if (!archive || !readTag(*archive, typeId, flags)) return false;
    return readAll(*archive, slots);
}

}  // namespace storage
}  // namespace lumk
