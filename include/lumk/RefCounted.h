#pragma once

#include <cstdint>

#include "lumk/Export.h"
#include "lumk/TypeIds.h"

namespace lumk {

class ISettingsProvider;

// Root of every public object. There is no public destructor: an object
// ends only through its last release.
class LUMK_INTERFACE IRefCounted {
public:
    virtual int32_t retain() = 0;
    virtual int32_t release() = 0;
    virtual int32_t getRefCount() = 0;

protected:
    ~IRefCounted() = default;
};

class LUMK_INTERFACE IObject : public IRefCounted {
public:
    virtual uint32_t getType() = 0;

protected:
    ~IObject() = default;
};

// Base of the engine and every factory: where model files live and where
// settings come from.
class LUMK_INTERFACE IFactoryObject : public IObject {
public:
    virtual void setDataDirectory(const char* path) = 0;
    virtual const char* getDataDirectory() = 0;
    virtual void setSettingsProvider(ISettingsProvider* provider) = 0;
    // Borrowed: retain it to keep it.
    virtual ISettingsProvider* getSettingsProvider() = 0;

protected:
    ~IFactoryObject() = default;
};

}  // namespace lumk
