/*
 * Checks image construction, pixel ownership, cropping, scaling and format conversion, using small
 * images with computable pixel values and a real photo. OpenCV provides the reference results:
 * view() lays a matrix over an image's pixels without copying, and sameBytes() demands exact
 * equality. Several tests wrap or copy outside memory and then change or release the source, to
 * show which images own their pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kyt/Image.h"

namespace {

using kyt::Format;
using kyt::Image;

// The tests that load this photo stop with a failed assertion when the file is not there.
const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

// Depends on the byte count alone, so BGR and RGB share a type and a comparison of types cannot
// tell them apart; the bytes must.
int cvTypeOf(Format f) { return CV_MAKETYPE(CV_8U, f.getBytePerPixel()); }

// A matrix over the image's pixels.
cv::Mat view(const Image& image) {
    // No row step is passed, so the pixels must be packed without padding between rows. The matrix
    // does not own them, so the image must outlive it. The cast is needed because cv::Mat takes a
    // non-const pointer; the tests just read through it.
    return cv::Mat(image.getHeight(), image.getWidth(), cvTypeOf(image.getFormat()), const_cast<void*>(image.getData()));
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    // Size and type come first because comparing unlike matrices would throw. reshape(1) spreads
    // the channels out, as countNonZero() accepts a single channel only.
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

// Gray image whose pixel (x, y) is 16 y + x.
Image pattern(int width, int height) {
    Image image(width, height, Format::R8);
    // Values are unique up to 16 x 16 pixels, so a shifted crop shows up; pixel (3, 2) is 35.
    // Larger images wrap at 256.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) static_cast<uint8_t*>(image.getScanLine(y))[x] = uint8_t(16 * y + x);
    return image;
}

TEST(Format, CodesAndBytesPerPixel) {
    struct Case {
        int code;
        bool valid;
        int bytes;
    };
    // Covers each valid code and the values just outside the range on both sides, which must
    // report zero bytes.
    for (const Case c : {Case{0, false, 0}, Case{1, true, 4}, Case{2, true, 4}, Case{3, true, 3}, Case{4, true, 3},
                         Case{5, true, 1}, Case{6, false, 0}, Case{-1, false, 0}}) {
        EXPECT_EQ(Format(c.code).isValid(), c.valid) << c.code;
        EXPECT_EQ(Format(c.code).getBytePerPixel(), c.bytes) << c.code;
    }
    EXPECT_EQ(Format(Format::R8G8B8).code(), 4);
}

TEST(Image, ConstructionAndValidity) {
    const Image empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.getData(), nullptr);
    EXPECT_EQ(empty.getWidth(), 0);

    const Image own(5, 3, Format::B8G8R8);
    EXPECT_TRUE(own.isValid());
    EXPECT_TRUE(own.ownsPixels());
    // 5 pixels of 3 bytes make a stride of 15, so row 2 starts at byte 30.
    EXPECT_EQ(own.getStride(), 15);
    EXPECT_EQ(static_cast<const uint8_t*>(own.getScanLine(2)), static_cast<const uint8_t*>(own.getData()) + 30);
    // Valid rows are 0 to 2; one step beyond either end must give null, not a pointer outside the
    // pixels.
    EXPECT_EQ(own.getScanLine(3), nullptr);
    EXPECT_EQ(own.getScanLine(-1), nullptr);

    std::vector<uint8_t> memory(5 * 3 * 4, 7);
    // An unknown format must be refused by all three routes: allocating, wrapping memory and
    // create().
    for (int code : {0, 6, 100}) {
        EXPECT_FALSE(Image(5, 3, Format(code)).isValid()) << code;
        EXPECT_FALSE(Image(5, 3, Format(code), memory.data(), false).isValid()) << code;
        Image image;
        EXPECT_FALSE(image.create(5, 3, Format(code))) << code;
        EXPECT_FALSE(image.isValid()) << code;
    }
    EXPECT_FALSE(Image(0, 3, Format::R8).isValid());
    EXPECT_FALSE(Image(3, -1, Format::R8).isValid());
    EXPECT_FALSE(Image(3, 3, Format::R8, nullptr, false).isValid());

    // The last argument decides ownership: false keeps the caller's pointer, true copies the
    // pixels.
    const Image wrap(5, 3, Format::B8G8R8X8, memory.data(), false);
    EXPECT_EQ(wrap.getData(), memory.data());
    EXPECT_FALSE(wrap.ownsPixels());
    const Image copied(5, 3, Format::B8G8R8X8, memory.data(), true);
    EXPECT_NE(copied.getData(), memory.data());
    EXPECT_EQ(std::memcmp(copied.getData(), memory.data(), memory.size()), 0);
}

TEST(Image, CopyOwnsItsPixelsAndOutlivesTheSource) {
    std::vector<uint8_t> memory(4 * 2 * 3);
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i);
    // Kept apart because memory itself is overwritten below.
    const std::vector<uint8_t> original = memory;
    auto* source = new Image(4, 2, Format::R8G8B8, memory.data(), false);
    Image copy(*source);
    Image assigned;
    assigned = *source;
    delete source;
    // A copy still sharing this memory would now read 0xEE instead of the original bytes 0 to 23.
    std::fill(memory.begin(), memory.end(), 0xEE);  // the source's owner reuses its memory

    for (const Image* image : {&copy, &assigned}) {
        ASSERT_TRUE(image->isValid());
        EXPECT_TRUE(image->ownsPixels());
        EXPECT_EQ(image->getFormat(), Format::R8G8B8);
        EXPECT_EQ(std::memcmp(image->getData(), original.data(), original.size()), 0);
    }

    // A copy of an owning image is independent of it too.
    Image second(copy);
    // Byte 0 was 0 in the source, so finding 99 in the second image would mean the two share
    // pixels.
    static_cast<uint8_t*>(copy.getData())[0] = 99;
    EXPECT_EQ(static_cast<const uint8_t*>(second.getData())[0], 0);
    Image& self = second;
    // Self-assignment must not release the pixels before reading them; byte 1 still has to be 1.
    second = self;
    EXPECT_EQ(static_cast<const uint8_t*>(second.getData())[1], 1);
}

TEST(Image, MoveTakesThePixelsOver) {
    Image source(6, 4, Format::R8);
    const void* pixels = source.getData();
    Image moved(std::move(source));
    // The same pointer proves that the pixels were handed over, not copied.
    EXPECT_EQ(moved.getData(), pixels);
    EXPECT_FALSE(source.isValid());
    EXPECT_EQ(source.getData(), nullptr);

    // The target already holds an image of another size and format, so the move must replace its
    // pixels and its description together.
    Image target(2, 2, Format::B8G8R8);
    target = std::move(moved);
    EXPECT_EQ(target.getData(), pixels);
    EXPECT_EQ(target.getWidth(), 6);
    EXPECT_EQ(target.getFormat(), Format::R8);
    EXPECT_FALSE(moved.isValid());
}

TEST(Image, CreateAndSet) {
    Image image(2, 2, Format::R8);
    ASSERT_TRUE(image.create(250, 250, Format::R8G8B8));
    EXPECT_EQ(image.getDataSize(), 250 * 250 * 3);
    // Writes the whole reported size, 187500 bytes, so a buffer left at the old 4 bytes would be
    // overrun.
    std::memset(image.getData(), 0x5A, size_t(image.getDataSize()));

    Image shown;
    {
        // The source is destroyed at the end of this block, so the checks after it pass only if
        // set() made a copy.
        const Image source = pattern(7, 5);
        ASSERT_TRUE(shown.set(source));
        EXPECT_NE(shown.getData(), source.getData());
    }
    ASSERT_TRUE(shown.isValid());
    EXPECT_TRUE(sameBytes(view(shown), view(pattern(7, 5))));

    shown.set(Image());  // an empty source empties the target
    EXPECT_FALSE(shown.isValid());
}

TEST(Image, ExtractClipsToTheImage) {
    const Image image = pattern(10, 8);
    struct Case {
        int x, y, w, h;
        int ex, ey, ew, eh;  // the expected region, ew 0 for none
    };
    // Regions are cut to the 10 x 8 image: x -2 with width 5 covers -2 to 2 and leaves 3 columns
    // from 0. Regions that miss the image or have no positive size give an empty image. In the
    // INT32_MAX row, x + w does not fit in 32 bits, so the clipping has to cope with that.
    const Case cases[] = {
        {2, 1, 3, 4, 2, 1, 3, 4},      {-2, -1, 5, 4, 0, 0, 3, 3},   {7, 6, 10, 10, 7, 6, 3, 2},
        {0, 0, 10, 8, 0, 0, 10, 8},    {-5, -5, 30, 30, 0, 0, 10, 8}, {20, 20, 2, 2, 0, 0, 0, 0},
        {-5, -5, 3, 3, 0, 0, 0, 0},    {3, 3, 0, 2, 0, 0, 0, 0},     {3, 3, -2, 2, 0, 0, 0, 0},
        {10, 0, 1, 1, 0, 0, 0, 0},     {INT32_MAX, 0, INT32_MAX, 1, 0, 0, 0, 0},
        {-3, 0, INT32_MAX, 1, 0, 0, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
        const Image region = image.extract(c.x, c.y, c.w, c.h);
        if (c.ew == 0) {
            EXPECT_FALSE(region.isValid());
            continue;
        }
        ASSERT_TRUE(region.isValid());
        EXPECT_EQ(region.getFormat(), Format::R8);
        EXPECT_TRUE(sameBytes(view(region), view(image)(cv::Rect(c.ex, c.ey, c.ew, c.eh))));
    }
    EXPECT_FALSE(Image().extract(0, 0, 2, 2).isValid());
}

TEST(Image, ExtractKeepsTheFormatOfColourImages) {
    const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const Image image(photo.cols, photo.rows, Format::B8G8R8, photo.data, false);
    // Asks for 80 columns with 50 left, so the width is cut while the 40 rows stay.
    const Image region = image.extract(photo.cols - 50, 10, 80, 40);
    ASSERT_TRUE(region.isValid());
    EXPECT_EQ(region.getFormat(), Format::B8G8R8);
    EXPECT_TRUE(sameBytes(view(region), photo(cv::Rect(photo.cols - 50, 10, 50, 40))));
}

TEST(Image, RescaleSizesAndPixels) {
    const Image image = pattern(101, 51);
    struct Case {
        float factor;
        int w, h;  // 0 for no image
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sizes round to nearest with halves up: 101 * 0.5 = 50.5 gives 51, and 51 * 0.01 = 0.51 gives
    // 1. At 0.004 the width is 0.404, which rounds to 0 and yields no image, as do zero, negative,
    // NaN and infinite factors.
    for (const Case c : {Case{0.5f, 51, 26}, Case{2.f, 202, 102}, Case{0.3f, 30, 15}, Case{1.f, 101, 51},
                         Case{0.01f, 1, 1}, Case{0.004f, 0, 0}, Case{0.f, 0, 0}, Case{-1.f, 0, 0}, Case{nan, 0, 0},
                         Case{std::numeric_limits<float>::infinity(), 0, 0}}) {
        SCOPED_TRACE(c.factor);
        const Image scaled = image.rescale(c.factor);
        if (c.w == 0) {
            EXPECT_FALSE(scaled.isValid());
            continue;
        }
        ASSERT_TRUE(scaled.isValid());
        EXPECT_EQ(scaled.getWidth(), c.w);
        EXPECT_EQ(scaled.getHeight(), c.h);
        EXPECT_EQ(scaled.getFormat(), Format::R8);
    }

    const cv::Mat photo = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    const Image colour(photo.cols, photo.rows, Format::B8G8R8, photo.data, false);
    const Image half = colour.rescale(0.5f);
    cv::Mat expected;
    // The reference takes its size from the result, so the pixel comparison alone would not notice
    // a wrong size; the width is checked separately below.
    cv::resize(photo, expected, cv::Size(half.getWidth(), half.getHeight()), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(half.getWidth(), int(std::floor(photo.cols * 0.5 + 0.5)));
    EXPECT_TRUE(sameBytes(view(half), expected));
}

// Every conversion between the five formats of a real photo: colour layouts
// are exact reorderings of the BGR original, so each result must equal
// OpenCV's conversion of that original (gray from the gray image).
TEST(Image, ConvertMatchesOpenCv) {
    const cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);

    // Two codes per layout, because a gray source has lost its colour and must be compared with a
    // conversion of the gray image.
    struct Layout {
        Format format;
        int fromBgr;  // code from the BGR original, -1 for none
        int fromGray;
    };
    const Layout layouts[] = {
        {Format::B8G8R8X8, cv::COLOR_BGR2BGRA, cv::COLOR_GRAY2BGRA},
        {Format::R8G8B8X8, cv::COLOR_BGR2RGBA, cv::COLOR_GRAY2RGBA},
        {Format::B8G8R8, -1, cv::COLOR_GRAY2BGR},
        {Format::R8G8B8, cv::COLOR_BGR2RGB, cv::COLOR_GRAY2RGB},
        {Format::R8, cv::COLOR_BGR2GRAY, -1},
    };
    auto fromBgr = [&](const Layout& l) {
        cv::Mat out;
        // OpenCV has no code for an unchanged layout, so -1 stands for a plain copy.
        if (l.fromBgr < 0) return bgr.clone();
        cv::cvtColor(bgr, out, l.fromBgr);
        return out;
    };
    auto fromGray = [&](const Layout& l) {
        cv::Mat out;
        if (l.fromGray < 0) return gray.clone();
        cv::cvtColor(gray, out, l.fromGray);
        return out;
    };

    for (const Layout& from : layouts) {
        // Must stay alive through the inner loop, since source wraps its memory without copying.
        cv::Mat sourceMat = fromBgr(from);
        const Image source(sourceMat.cols, sourceMat.rows, from.format, sourceMat.data, false);
        // Includes each format converted to itself, 25 pairs in total.
        for (const Layout& to : layouts) {
            SCOPED_TRACE(testing::Message() << from.format.code() << " -> " << to.format.code());
            Image result;
            // The rectangle is not used: always the whole image.
            ASSERT_TRUE(source.convert(result, 10, 10, 5, 5, to.format));
            EXPECT_TRUE(result.ownsPixels());
            EXPECT_EQ(result.getFormat(), to.format);
            EXPECT_EQ(result.getWidth(), bgr.cols);
            EXPECT_EQ(result.getHeight(), bgr.rows);
            const cv::Mat expected = from.format == Format::R8 ? fromGray(to) : fromBgr(to);
            EXPECT_TRUE(sameBytes(view(result), expected));
        }
    }
}

TEST(Image, ConvertRefusesInvalidInput) {
    const Image source = pattern(4, 4);
    Image kept = pattern(3, 3);
    // A refused conversion must leave the target as it was, so the pixel pointer is compared after
    // each attempt.
    const void* keptPixels = kept.getData();
    for (int code : {0, 6}) {
        EXPECT_FALSE(source.convert(kept, 0, 0, 4, 4, Format(code))) << code;
        EXPECT_EQ(kept.getData(), keptPixels);
    }
    EXPECT_FALSE(Image().convert(kept, 0, 0, 1, 1, Format::R8));
    EXPECT_EQ(kept.getData(), keptPixels);

    // Converting into itself works: the result replaces the source.
    Image self = pattern(4, 4);
    // The result needs 48 bytes where the source has 16, so the gray pixels must stay readable
    // until the conversion is done.
    ASSERT_TRUE(self.convert(self, 0, 0, 4, 4, Format::B8G8R8));
    EXPECT_EQ(self.getFormat(), Format::B8G8R8);
    // Byte 1 of pixel (2, 1): gray 16 * 1 + 2 = 18 is repeated in each colour byte.
    EXPECT_EQ(static_cast<const uint8_t*>(self.getScanLine(1))[3 * 2 + 1], 16 + 2);
}

}  // namespace
