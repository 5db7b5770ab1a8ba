#pragma once

#include <cstdint>

#include "lumk/IDescriptor.h"
#include "lumk/IDescriptorBatch.h"
#include "lumk/IDescriptorMatcher.h"
#include "lumk/RefCounted.h"

namespace lumk {

class IDescriptorExtractor;
class IWarper;

// Creates descriptors, batches, extractors, matchers and the CNN warper.
// Every create operation takes DT_DEFAULT as the default extractor type and
// returns an object holding one reference for the caller, or null.
class LUMK_INTERFACE IDescriptorFactory : public IFactoryObject {
public:
    static constexpr uint32_t kTypeId = TypeId::DescriptorFactory;

    virtual DescriptorType getDefaultExtractorType() = 0;
    // Accepts DT_HOG and DT_CNN only.
    virtual bool setDefaultExtractorType(DescriptorType type) = 0;
    virtual IDescriptor* createDescriptor(DescriptorType type = DT_DEFAULT) = 0;
    virtual IDescriptorBatch* createDescriptorBatch(DescriptorType type, int32_t capacity) = 0;
    virtual IDescriptorExtractor* createExtractor(DescriptorType type, bool attachWarper) = 0;
    virtual IDescriptorMatcher* createMatcher(DescriptorType type = DT_DEFAULT) = 0;
    virtual IWarper* createWarper(DescriptorType type) = 0;

protected:
    ~IDescriptorFactory() = default;
};

}  // namespace lumk
