/*
 * Thin forwards to kyt::Image for cropping, rescaling and viewing pixels; each returns its image
 * by value.
 */
#include "detection/ImageHelpers.h"

namespace lumk {

kyt::Image cropImage(const kyt::Image& image, const Rect& rect) {
    return image.extract(rect.x, rect.y, rect.width, rect.height);
}

kyt::Image cropImage(const kyt::Image& image, int32_t x, int32_t y, int32_t width, int32_t height) {
    return image.extract(x, y, width, height);
}

kyt::Image cropImage(const kyt::Image& image, int32_t width, int32_t height) {
    return image.extract(0, 0, width, height);
}

kyt::Image rescaleImage(const kyt::Image& image, double factor) { return image.rescale(float(factor)); }

kyt::Image viewImage(const kyt::Image& image) {
    // The closing false makes the new image borrow the pixels instead of copying them. The
    // const_cast drops const, so a write through the view would change the source.
    return kyt::Image(image.getWidth(), image.getHeight(), image.getFormat(), const_cast<void*>(image.getData()),
                      false);
}

}  // namespace lumk
