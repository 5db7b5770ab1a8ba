#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/RefCountedImpl.h"
#include "lumk/IEstimators.h"

namespace lumk {

// Blur value of a gray region of width x height pixels whose rows lie
// stride bytes apart.
float blurOfRegion(const uint8_t* pixels, int width, int height, ptrdiff_t stride);

class BlurEstimator final : public PublicObjectImpl<IBlurEstimator> {
public:
    // The rectangle is clipped to the image; a colour image is converted
    // to gray first.
    Result estimate(const kyt::Image& image, const Rect& rect, float& blur) override;
};

}  // namespace lumk
