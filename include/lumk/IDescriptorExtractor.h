#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/IDescriptor.h"
#include "lumk/IWarper.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

class IFeatureSet;

// Fills a descriptor of its kind, made by the descriptor factory, from one
// detected face and its landmarks. One extractor serves one call at a time.
// On failure the descriptor is left as it was.
class LUMK_INTERFACE IDescriptorExtractor : public IObject {
public:
    virtual Result extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                           IDescriptor* descriptor) = 0;

protected:
    ~IDescriptorExtractor() = default;
};

// 128 float32 values from dense SIFT, a Fisher vector and a learnt metric.
class LUMK_INTERFACE IHOGDescriptorExtractor : public IDescriptorExtractor {
public:
    static constexpr uint32_t kTypeId = TypeId::HOGDescriptorExtractor;

protected:
    ~IHOGDescriptorExtractor() = default;
};

// 1024 bytes from face-part networks over the face aligned by its warper.
class LUMK_INTERFACE ICNNDescriptorExtractor : public IDescriptorExtractor {
public:
    static constexpr uint32_t kTypeId = TypeId::CNNDescriptorExtractor;

    // Null or a CNN warper; anything else is refused (logged) and the
    // current warper kept.
    virtual void setWarper(IWarper* warper) = 0;
    // Borrowed: retain it to keep it.
    virtual IWarper* getWarper() = 0;
    // The same as extract, on a face the warper has already aligned.
    virtual Result extractWarped(const kyt::Image& warped, IDescriptor* descriptor) = 0;

protected:
    ~ICNNDescriptorExtractor() = default;
};

}  // namespace lumk
