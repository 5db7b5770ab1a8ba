/*
 * Holds 8-bit images in tightly packed rows and runs colour conversion and scaling on them through
 * OpenCV. Creation passes one size check and one malloc; m_owned records that block, while a
 * wrapped caller buffer leaves it null. Copying, converting, cropping and scaling build a separate
 * result first and hand it over once complete. Refused input yields an empty image or false, and
 * OpenCV errors are caught here rather than passed on.
 */
#include "kyt/Image.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kyt {
namespace {

// Depends on the channel count alone: both four-byte formats give CV_8UC4, so channel order has to
// be handled by conversionCode().
int cvTypeOf(Format format) {
    switch (format.getBytePerPixel()) {
        case 1: return CV_8UC1;
        case 3: return CV_8UC3;
        case 4: return CV_8UC4;
        default: return -1;
    }
}

// Sets bytes only on success. The total cannot wrap, as two positive ints times 4 stay below 2^64.
// The row limit keeps getStride() within int: at 4 bytes per pixel a width of 536870911 gives
// 2147483644 and passes, while 536870912 gives 2147483648 and is refused.
bool sizeFits(int width, int height, Format format, size_t& bytes) {
    if (width <= 0 || height <= 0 || !format.isValid()) return false;
    const uint64_t total = uint64_t(width) * uint64_t(height) * uint64_t(format.getBytePerPixel());
    if (uint64_t(width) * format.getBytePerPixel() > uint64_t(INT32_MAX)) return false;
    bytes = size_t(total);
    return true;
}

// The colour conversion code from one format to another, or -1 when the two
// share the channel order (a plain copy or no conversion at all).
int conversionCode(Format from, Format to) {
    using F = Format;
    // Each pair of two different valid formats has a code; the inner defaults catch a format
    // paired with itself or an unknown target.
    switch (from.getType()) {
        case F::B8G8R8X8:
            switch (to.getType()) {
                case F::R8G8B8X8: return cv::COLOR_BGRA2RGBA;
                case F::B8G8R8: return cv::COLOR_BGRA2BGR;
                case F::R8G8B8: return cv::COLOR_BGRA2RGB;
                case F::R8: return cv::COLOR_BGRA2GRAY;
                default: return -1;
            }
        case F::R8G8B8X8:
            switch (to.getType()) {
                case F::B8G8R8X8: return cv::COLOR_RGBA2BGRA;
                case F::B8G8R8: return cv::COLOR_RGBA2BGR;
                case F::R8G8B8: return cv::COLOR_RGBA2RGB;
                case F::R8: return cv::COLOR_RGBA2GRAY;
                default: return -1;
            }
        case F::B8G8R8:
            switch (to.getType()) {
                case F::B8G8R8X8: return cv::COLOR_BGR2BGRA;
                case F::R8G8B8X8: return cv::COLOR_BGR2RGBA;
                case F::R8G8B8: return cv::COLOR_BGR2RGB;
                case F::R8: return cv::COLOR_BGR2GRAY;
                default: return -1;
            }
        case F::R8G8B8:
            switch (to.getType()) {
                case F::B8G8R8X8: return cv::COLOR_RGB2BGRA;
                case F::R8G8B8X8: return cv::COLOR_RGB2RGBA;
                case F::B8G8R8: return cv::COLOR_RGB2BGR;
                case F::R8: return cv::COLOR_RGB2GRAY;
                default: return -1;
            }
        case F::R8:
            switch (to.getType()) {
                case F::B8G8R8X8: return cv::COLOR_GRAY2BGRA;
                case F::R8G8B8X8: return cv::COLOR_GRAY2RGBA;
                case F::B8G8R8: return cv::COLOR_GRAY2BGR;
                case F::R8G8B8: return cv::COLOR_GRAY2RGB;
                default: return -1;
            }
        default: return -1;
    }
}

}  // namespace

Image::Image() = default;

Image::Image(int width, int height, Format format) { create(width, height, format); }

Image::Image(int width, int height, Format format, void* pixels, bool copy) {
    size_t bytes = 0;
    if (!pixels || !sizeFits(width, height, format, bytes)) return;
    if (copy) {
        if (!create(width, height, format)) return;
        std::memcpy(m_pixels, pixels, bytes);
    } else {
        // m_owned stays null, so release() will not free this memory; the caller must keep it
        // alive as long as the image uses it.
        m_pixels = pixels;
        m_width = width;
        m_height = height;
        m_format = format;
    }
}

Image::Image(const Image& other) { set(other); }

// The members start out empty, so the swap leaves the source as an empty image.
Image::Image(Image&& other) noexcept { swap(other); }

Image::~Image() { release(); }

Image& Image::operator=(const Image& other) {
    if (this != &other) set(other);
    return *this;
}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        // Releasing first means the swap hands the source an empty state instead of this image's
        // old pixels.
        release();
        swap(other);
    }
    return *this;
}

void Image::swap(Image& other) noexcept {
    std::swap(m_pixels, other.m_pixels);
    std::swap(m_owned, other.m_owned);
    std::swap(m_height, other.m_height);
    std::swap(m_width, other.m_width);
    std::swap(m_format, other.m_format);
}

void Image::release() {
    // Frees m_owned, not m_pixels, which may belong to the caller; free() accepts null for wrapped
    // and empty images.
    std::free(m_owned);
    m_owned = nullptr;
    m_pixels = nullptr;
    m_width = 0;
    m_height = 0;
    m_format = Format();
}

// The new block is obtained before the old one is released, so both exist for a moment. On a
// refused size or failed malloc the image ends up empty, not unchanged.
bool Image::create(int width, int height, Format format) {
    size_t bytes = 0;
    if (!sizeFits(width, height, format, bytes)) {
        release();
        return false;
    }
    void* memory = std::malloc(bytes);
    if (!memory) {
        release();
        return false;
    }
    release();
    m_owned = memory;
    m_pixels = memory;
    m_width = width;
    m_height = height;
    m_format = format;
    return true;
}

// Copying an image without pixels empties this one and counts as success. If the allocation fails,
// the result is false and this image keeps what it had.
bool Image::set(const Image& other) {
    if (&other == this) return true;
    if (!other.isValid()) {
        release();
        return !other.m_pixels;
    }
    // The copy is finished before release(), because other may wrap memory that this image owns.
    Image copy;
    if (!copy.create(other.m_width, other.m_height, other.m_format)) return false;
    std::memcpy(copy.m_pixels, other.m_pixels, size_t(other.getDataSize()));
    release();
    swap(copy);
    return true;
}

bool Image::convert(Image& dst, int, int, int, int, Format format) const {
    if (!isValid() || !format.isValid()) return false;
    try {
        // Working in a local image lets dst be this very image, and leaves dst untouched when the
        // conversion fails.
        Image result(m_width, m_height, format);
        if (!result.isValid()) return false;
        if (format == m_format) {
            std::memcpy(result.m_pixels, m_pixels, size_t(getDataSize()));
        } else {
            // Both Mat headers point at existing pixels without copying, so OpenCV writes straight
            // into result.
            const cv::Mat src(m_height, m_width, cvTypeOf(m_format), m_pixels);
            cv::Mat out(m_height, m_width, cvTypeOf(format), result.m_pixels);
            const int code = conversionCode(m_format, format);
            if (code < 0) {
                src.copyTo(out);  // same channel layout
            } else {
                cv::cvtColor(src, out, code);
            }
            // OpenCV allocates a new buffer when size or type does not match its output; the
            // pixels would then not be in result.
            if (out.data != result.m_pixels) return false;
        }
        dst = std::move(result);
        return true;
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

Image Image::extract(int x, int y, int w, int h) const {
    if (!isValid()) return Image();
    const int64_t x0 = std::max<int64_t>(x, 0);
    const int64_t y0 = std::max<int64_t>(y, 0);
    // Summed in 64 bits, since x + w could overflow int. With a width of 100, x = -10 and w = 30
    // give x0 = 0 and x1 = 20, so 20 columns remain.
    const int64_t x1 = std::min<int64_t>(int64_t(x) + w, m_width);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + h, m_height);
    // Catches regions wholly outside the image as well as zero or negative sizes.
    if (x1 <= x0 || y1 <= y0) return Image();
    Image result(int(x1 - x0), int(y1 - y0), m_format);
    if (!result.isValid()) return Image();
    const int bpp = m_format.getBytePerPixel();
    const size_t rowBytes = size_t(result.m_width) * bpp;
    for (int64_t row = y0; row < y1; ++row) {
        const auto* src = static_cast<const uint8_t*>(getScanLine(int(row))) + x0 * bpp;
        std::memcpy(result.getScanLine(int(row - y0)), src, rowBytes);
    }
    return result;
}

Image Image::rescale(float factor) const {
    // Written as !(factor > 0) so that NaN is refused too.
    if (!isValid() || !(factor > 0.f) || !std::isfinite(factor)) return Image();
    // Rounds to the nearest pixel with halves going up: 5 pixels at 0.5 give 2.5 + 0.5, so 3. A
    // side of 4 at 0.1 gives 0 and is refused below.
    const double w = std::floor(double(m_width) * factor + 0.5);
    const double h = std::floor(double(m_height) * factor + 0.5);
    // Compared as doubles before the casts to int, which would be undefined for values out of
    // range. The quarter limit leaves room for 4 bytes per pixel.
    if (w < 1 || h < 1 || w > INT32_MAX / 4 || h > INT32_MAX / 4) return Image();
    try {
        Image result(int(w), int(h), m_format);
        if (!result.isValid()) return Image();
        const cv::Mat src(m_height, m_width, cvTypeOf(m_format), m_pixels);
        cv::Mat out(result.m_height, result.m_width, cvTypeOf(m_format), result.m_pixels);
        // The target size is given explicitly, so OpenCV derives the scale of each axis from it
        // and the zeros are ignored.
        cv::resize(src, out, out.size(), 0, 0, cv::INTER_LINEAR);
        return result;
    } catch (const cv::Exception&) {
        return Image();
    } catch (const std::bad_alloc&) {
        return Image();
    }
}

// Gives null for a row outside the image. The offset is computed in 64 bits because images over 2
// GB are possible even though a single row fits in int.
const void* Image::getScanLine(int row) const {
    if (!m_pixels || row < 0 || row >= m_height) return nullptr;
    return static_cast<const uint8_t*>(m_pixels) + int64_t(row) * getStride();
}

void* Image::getScanLine(int row) {
    return const_cast<void*>(static_cast<const Image*>(this)->getScanLine(row));
}

}  // namespace kyt
