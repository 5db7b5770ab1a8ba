#pragma once

#include <cstdint>

#include "lumk/RefCounted.h"
#include "lumk/Storage.h"

namespace lumk {

class IDescriptorFactory;

// Kinds of descriptors, batches, extractors, matchers and warpers. The value
// is also the variant byte of their type ids.
enum DescriptorType : int32_t {
    DT_HOG = 0,
    DT_CNN = 1,
    DT_FACTORY = 2,
    DT_COUNT = 3,
    // The factory's default extractor type.
    DT_DEFAULT = -1,
};

// The identity vector of one face. The values are reachable only through
// the stored form.
class LUMK_INTERFACE IDescriptor : public IDataStorageObject {
public:
    // The owning factory, retained for the caller, or null once it ended.
    virtual IDescriptorFactory* getFactory() = 0;
    virtual uint32_t getModelVersion() = 0;

protected:
    ~IDescriptor() = default;
};

// Up to 256 float32 values, 128 of them filled by the extractor.
class LUMK_INTERFACE IHOGDescriptor : public IDescriptor {
public:
    static constexpr uint32_t kTypeId = TypeId::HOGDescriptor;

protected:
    ~IHOGDescriptor() = default;
};

// 1024 bytes.
class LUMK_INTERFACE ICNNDescriptor : public IDescriptor {
public:
    static constexpr uint32_t kTypeId = TypeId::CNNDescriptor;

protected:
    ~ICNNDescriptor() = default;
};

}  // namespace lumk
