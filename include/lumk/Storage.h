#pragma once

#include <cstddef>
#include <cstdint>

#include "lumk/RefCounted.h"

namespace lumk {

// The host's byte stream. The SDK never implements it.
class LUMK_INTERFACE IArchive {
public:
    virtual bool write(const void* data, size_t size) = 0;
    virtual bool read(void* data, size_t size) = 0;

protected:
    ~IArchive() = default;
};

// Running byte total of getSize calls.
struct Sizer {
    uint64_t size = 0;
    void append(uint64_t bytes) { size += bytes; }
};

// Storage flags: the stored form carries no leading type tag.
enum StorageFlags : uint32_t {
    SF_NO_TYPE_TAG = 1u,
};

class LUMK_INTERFACE ISerializableObject : public IObject {
public:
    virtual void getSize(Sizer& sizer, uint32_t flags = 0) = 0;
    virtual bool load(IArchive* archive, uint32_t flags = 0) = 0;
    virtual bool save(IArchive* archive, uint32_t flags = 0) = 0;

protected:
    ~ISerializableObject() = default;
};

class LUMK_INTERFACE IDataStorageObject : public ISerializableObject {
public:
    virtual void clear() = 0;

protected:
    ~IDataStorageObject() = default;
};

}  // namespace lumk
