#pragma once

// Input checks shared by the warper and the extractors. Each logs its
// refusal with the caller's class tag.

#include "kyt/Image.h"
#include "lumk/IDescriptor.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Result.h"

namespace lumk {
namespace descriptors {

// The image itself when it has the format, else a whole-image conversion
// into storage; null (logged) when the conversion fails.
const kyt::Image* imageInFormat(const char* tag, const kyt::Image& image, kyt::Format format, const char* formatName,
                                kyt::Image& storage);

// A feature set is present and is a feature set.
Result checkFeatureSet(const char* tag, const IFeatureSet* features);

// The descriptor behind the pointer when it is one of this library's of
// type D, else null (logged).
template <class D>
D* checkedDescriptor(const char* tag, IDescriptor* descriptor);

}  // namespace descriptors
}  // namespace lumk
