#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

namespace lumk {

class IFeatureSet;

// Maps a detected face onto a fixed frame by its landmarks. Holds no state:
// one warper may serve several threads at once.
class LUMK_INTERFACE IWarper : public IObject {
public:
    // On success out holds a new image; on failure out is not touched.
    virtual Result warp(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                        kyt::Image& out) = 0;

protected:
    ~IWarper() = default;
};

// The aligned face of the CNN extractor and the network estimators: a
// 250x250 Format::R8G8B8 image.
class LUMK_INTERFACE ICNNWarper : public IWarper {
public:
    static constexpr uint32_t kTypeId = TypeId::CNNWarper;
    static constexpr int32_t kSize = 250;

protected:
    ~ICNNWarper() = default;
};

}  // namespace lumk
