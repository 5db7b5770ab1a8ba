#pragma once

#include <cstdint>

#include "lumk/IDescriptor.h"

namespace lumk {

// Result of IDescriptorBatch::add.
enum BatchError : int32_t {
    BE_OK = 0,
    // The descriptor pointer is null.
    BE_INVALID_INPUT = 1,
    // The batch already holds its capacity.
    BE_BATCH_FULL = 2,
    // Another kind, model version or (HOG) vector length than the batch's.
    BE_INCOMPATIBLE = 3,
    BE_OUT_OF_MEMORY = 4,
};

// Copies of descriptors of one kind and model version in one contiguous
// block, for matching a reference against all of them in one call.
class LUMK_INTERFACE IDescriptorBatch : public IDataStorageObject {
public:
    // The owning factory, retained for the caller, or null once it ended.
    virtual IDescriptorFactory* getFactory() = 0;
    virtual BatchError add(IDescriptor* descriptor) = 0;
    virtual int32_t getCapacity() = 0;
    virtual int32_t getCount() = 0;
    virtual uint32_t getModelVersion() = 0;

protected:
    ~IDescriptorBatch() = default;
};

class LUMK_INTERFACE IHOGDescriptorBatch : public IDescriptorBatch {
public:
    static constexpr uint32_t kTypeId = TypeId::HOGDescriptorBatch;

protected:
    ~IHOGDescriptorBatch() = default;
};

class LUMK_INTERFACE ICNNDescriptorBatch : public IDescriptorBatch {
public:
    static constexpr uint32_t kTypeId = TypeId::CNNDescriptorBatch;

protected:
    ~ICNNDescriptorBatch() = default;
};

}  // namespace lumk
