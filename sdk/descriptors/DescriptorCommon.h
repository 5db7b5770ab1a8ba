#pragma once

// Small pieces shared by the descriptor classes: type names for the logs,
// 32-byte-aligned blocks, the stored-form field helpers and bounded paths.

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumk/IDescriptor.h"
#include "lumk/Storage.h"

namespace lumk {
namespace descriptors {

constexpr size_t kHOGMaxLength = 256;
constexpr size_t kCNNLength = 1024;
constexpr size_t kStorageAlignment = 32;
// Paths of model and mapping files are composed in buffers of this size.
constexpr size_t kPathBufferSize = 1024;

// The name every log message prints for a type.
const char* descriptorTypeName(int32_t type);

// Null when the block cannot be had; a size of 0 gives null as well.
void* allocateAligned(uint64_t bytes);
void freeAligned(void* block);

// Adds the stored size of an object: the 4-byte tag unless flags bit 0, then
// the payload.
void addStoredSize(Sizer& sizer, uint32_t flags, uint64_t payload);

// The leading type tag. Both give false on a failed transfer; reading also
// gives false on a tag other than expected. Nothing is moved when flags bit 0
// is set.
bool writeTypeTag(IArchive* archive, uint32_t type, uint32_t flags);
bool readTypeTag(IArchive* archive, uint32_t expected, uint32_t flags);

// Issues every field transfer even after one failed, and remembers whether
// all of them succeeded. A transfer of 0 bytes is not issued.
class FieldWriter {
public:
    explicit FieldWriter(IArchive* archive) : m_archive(archive) {}
    FieldWriter& put(const void* data, uint64_t size);
    template <class T>
    FieldWriter& field(const T& value) {
        return put(&value, sizeof(T));
    }
    bool ok() const { return m_ok; }

private:
    IArchive* m_archive;
    bool m_ok = true;
};

class FieldReader {
public:
    explicit FieldReader(IArchive* archive) : m_archive(archive) {}
    FieldReader& get(void* data, uint64_t size);
    template <class T>
    FieldReader& field(T& value) {
        return get(&value, sizeof(T));
    }
    bool ok() const { return m_ok; }

private:
    IArchive* m_archive;
    bool m_ok = true;
};

// printf into a buffer of kPathBufferSize characters. False when the text
// does not fit; out then holds the cut text and must be treated as a file
// that does not exist.
bool formatBoundedPath(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace descriptors
}  // namespace lumk
