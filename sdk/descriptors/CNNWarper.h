#pragma once

#include "engine/RefCountedImpl.h"
#include "lumk/IWarper.h"

namespace lumk {

// Aligns a face by the CNN templates into a 250x250 Format::R8G8B8 image.
class CNNWarper final : public PublicObjectImpl<ICNNWarper> {
public:
    // Null only when memory runs out.
    static CNNWarper* create();

    Result warp(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                kyt::Image& out) override;
};

}  // namespace lumk
