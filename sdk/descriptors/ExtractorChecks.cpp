/*
 * Guards that run before any descriptor work: they bring an image to the wanted pixel format, and
 * refuse null or wrongly typed feature sets and descriptors. Refusals are logged here, so a caller
 * only has to pass the null or InvalidInput on.
 */
#include "descriptors/ExtractorChecks.h"

#include "descriptors/Descriptors.h"
#include "kyt/Log.h"

namespace lumk {
namespace descriptors {

const kyt::Image* imageInFormat(const char* tag, const kyt::Image& image, kyt::Format format, const char* formatName,
                                kyt::Image& storage) {
    // A matching image is returned by address without a copy and storage stays untouched.
    // Otherwise the result points at storage, so both objects must outlive the returned pointer.
    if (image.getFormat() == format) return &image;
    if (!image.convert(storage, 0, 0, image.getWidth(), image.getHeight(), format) || !storage.isValid()) {
        kyt::log::error("[%s] Failed to convert the image to Format::%s.", tag, formatName);
        return nullptr;
    }
    return &storage;
}

Result checkFeatureSet(const char* tag, const IFeatureSet* features) {
    if (!features) {
        kyt::log::error("[%s] Feature set is null.", tag);
        return Result::InvalidInput;
    }
    const uint32_t type = const_cast<IFeatureSet*>(features)->getType();
    if (type != IFeatureSet::kTypeId) {
        kyt::log::error("[%s] Feature set type is invalid (%d provided, %d expected).", tag, int(type),
                        int(IFeatureSet::kTypeId));
        return Result::InvalidInput;
    }
    return Result::Ok;
}

template <class D>
D* checkedDescriptor(const char* tag, IDescriptor* descriptor) {
    if (!descriptor) {
        kyt::log::error("[%s] Descriptor is null.", tag);
        return nullptr;
    }
    // A host object that merely reports the type id is not one of ours.
    const uint32_t type = descriptor->getType();
    // The cast runs only after the ids match, and both must succeed.
    D* ours = type == D::kTypeId ? dynamic_cast<D*>(descriptor) : nullptr;
    if (!ours)
        kyt::log::error("[%s] Descriptor type is invalid (%d provided, %d expected).", tag, int(type), int(D::kTypeId));
    return ours;
}

// The template body is visible only in this file, so a further descriptor type needs its own
// instantiation here or its callers will not link.
template HOGDescriptor* checkedDescriptor<HOGDescriptor>(const char*, IDescriptor*);
template CNNDescriptor* checkedDescriptor<CNNDescriptor>(const char*, IDescriptor*);

}  // namespace descriptors
}  // namespace lumk
