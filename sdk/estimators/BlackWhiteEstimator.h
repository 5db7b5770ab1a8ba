#pragma once

#include "engine/RefCountedImpl.h"
#include "lumk/IEstimators.h"

namespace lumk {

// Gray when the mean per-pixel deviation of the three colour bytes is
// below 2.3; a Format::R8 image is always gray.
class BlackWhiteEstimator final : public PublicObjectImpl<IBlackWhiteEstimator> {
public:
    Result estimate(const kyt::Image& image, const Rect& rect, bool& gray) override;
};

}  // namespace lumk
