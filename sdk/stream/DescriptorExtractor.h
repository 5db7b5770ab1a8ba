/*
 * Takes IDescriptorExtractor from the public header if the include path has it and otherwise
 * declares it here.
 */
#pragma once

// The descriptor extractor interface the extraction thread calls.
#if __has_include("lumk/IDescriptorExtractor.h")
#include "lumk/IDescriptorExtractor.h"
#else
#include "kyt/Image.h"
#include "lumk/IDescriptor.h"
#include "lumk/IFeatureSet.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

class LUMK_INTERFACE IDescriptorExtractor : public IObject {
public:
    virtual Result extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                           IDescriptor* descriptor) = 0;

protected:
    // Protected, so that holders of an interface pointer cannot delete the object through it.
    ~IDescriptorExtractor() = default;
};

}  // namespace lumk
#endif
