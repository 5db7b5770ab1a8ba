#pragma once

#include "kyt/Image.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Types.h"

namespace lumk {

class FeatureSet;

// The argument checks of every landmark detector, in this order: the image,
// the detection, the set, its type id and that this library made it (points
// are written through the set's own layout). Each failure is logged as an
// error under the detector's tag and gives null; the caller then answers
// InvalidInput.
FeatureSet* checkDetectArguments(const char* tag, const kyt::Image& image, const Detection& detection,
                                 IFeatureSet* features);

}  // namespace lumk
