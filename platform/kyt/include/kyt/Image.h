#pragma once

#include <cstdint>

#include "kyt/Export.h"
#include "kyt/Format.h"

namespace kyt {

// An image of contiguous pixel rows: stride = width x bytes per pixel.
// Either owns its pixels or wraps the caller's memory. Copies always own
// their pixels, so they outlive the source.
class KYT_API Image {
public:
    Image();
    Image(int width, int height, Format format);
    // Wraps caller memory when copy is false, otherwise copies it.
    Image(int width, int height, Format format, void* pixels, bool copy);
    Image(const Image& other);
    Image(Image&& other) noexcept;
    ~Image();

    Image& operator=(const Image& other);
    Image& operator=(Image&& other) noexcept;

    // Allocates own pixels of that size and format (contents undefined).
    bool create(int width, int height, Format format);
    // This image then shows a copy of the other's pixels.
    bool set(const Image& other);
    // Converts the whole image into dst with own pixels (x, y, w, h unused).
    bool convert(Image& dst, int x, int y, int w, int h, Format format) const;
    // The region clipped to the image, same format, own pixels.
    Image extract(int x, int y, int w, int h) const;
    // Scaled by factor (bilinear), same format, own pixels.
    Image rescale(float factor) const;

    const void* getScanLine(int row) const;
    void* getScanLine(int row);

    void* getData() { return m_pixels; }
    const void* getData() const { return m_pixels; }
    int getWidth() const { return m_width; }
    int getHeight() const { return m_height; }
    Format getFormat() const { return m_format; }
    int getStride() const { return m_width * m_format.getBytePerPixel(); }
    int64_t getDataSize() const { return int64_t(getStride()) * m_height; }
    bool ownsPixels() const { return m_owned != nullptr; }

    // Pixels present, positive size and a known format.
    bool isValid() const { return m_pixels != nullptr && m_height > 0 && m_width > 0 && m_format.isValid(); }

protected:
    void release();

private:
    void swap(Image& other) noexcept;

    void* m_pixels = nullptr;
    void* m_owned = nullptr;  // the allocation this image owns, if any
    int32_t m_height = 0;
    int32_t m_width = 0;
    Format m_format;
};

}  // namespace kyt
