/*
 * Checks the conversions between kyt::Image and OpenCV's cv::Mat and IplImage, above all who owns
 * the pixel bytes afterwards. Converting without a copy yields a second description of the same
 * memory, so the tests compare data pointers, and the source buffer has to outlive the view;
 * converting with a copy yields separate pixels. Input that cannot be described comes back as an
 * empty matrix, an invalid image or a null header.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/ImageInterop.h"

namespace {

using kyt::Format;
using kyt::Image;

std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    // Counts 1, 2, 3 and so on, wrapping to 0 after 255; the buffers made here are shorter than
    // that, so their bytes are nonzero and distinct.
    std::iota(v.begin(), v.end(), uint8_t(1));
    return v;
}

TEST(ImageInterop, MatTypeOfEveryFormat) {
    EXPECT_EQ(lumk::matTypeOf(Format::Unknown), -1);
    EXPECT_EQ(lumk::matTypeOf(Format::B8G8R8X8), CV_8UC4);
    EXPECT_EQ(lumk::matTypeOf(Format::R8G8B8X8), CV_8UC4);
    EXPECT_EQ(lumk::matTypeOf(Format::B8G8R8), CV_8UC3);
    EXPECT_EQ(lumk::matTypeOf(Format::R8G8B8), CV_8UC3);
    EXPECT_EQ(lumk::matTypeOf(Format::R8), CV_8UC1);
    EXPECT_EQ(lumk::matTypeOf(Format(6)), -1);
    EXPECT_EQ(lumk::matTypeOf(Format(-1)), -1);
}

TEST(ImageInterop, ImageToMatSharesOrClonesTheBytes) {
    std::vector<uint8_t> pixels = ramp(3 * 2 * 4);
    Image image(3, 2, Format::R8G8B8X8, pixels.data(), false);
    ASSERT_TRUE(image.isValid());

    cv::Mat view = lumk::imageToMat(image, false);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.cols, 3);
    EXPECT_EQ(view.type(), CV_8UC4);
    EXPECT_EQ(view.data, pixels.data());
    EXPECT_EQ(view.step[0], 12u);
    // Row 1, column 2, channel 3 lies at byte 1 * 12 + 2 * 4 + 3 = 23, the last of the 24, which
    // is why pixels.back() shows the write.
    view.at<cv::Vec4b>(1, 2)[3] = 200;  // writes reach the image
    EXPECT_EQ(pixels.back(), 200);

    cv::Mat copy = lumk::imageToMat(image, true);
    EXPECT_NE(copy.data, pixels.data());
    // countNonZero accepts single-channel input only, so both matrices are reshaped to one channel
    // before the comparison.
    EXPECT_EQ(cv::countNonZero(copy.reshape(1) != view.reshape(1)), 0);

    struct Case {
        Format format;
        int type;
    };
    for (const Case c : {Case{Format::B8G8R8, CV_8UC3}, Case{Format::R8G8B8, CV_8UC3}, Case{Format::R8, CV_8UC1}}) {
        const Image other(3, 2, c.format, pixels.data(), false);
        EXPECT_EQ(lumk::imageToMat(other, false).type(), c.type);
    }
}

TEST(ImageInterop, ImageToMatOfInvalidImagesIsEmpty) {
    std::vector<uint8_t> pixels = ramp(64);
    EXPECT_TRUE(lumk::imageToMat(Image(), false).empty());
    EXPECT_TRUE(lumk::imageToMat(Image(), true).empty());
    EXPECT_TRUE(lumk::imageToMat(Image(4, 4, Format::Unknown, pixels.data(), false), false).empty());
    EXPECT_TRUE(lumk::imageToMat(Image(4, 4, Format(6), pixels.data(), false), false).empty());
    EXPECT_TRUE(lumk::imageToMat(Image(0, 4, Format::R8, pixels.data(), false), false).empty());
    EXPECT_TRUE(lumk::imageToMat(Image(4, 4, Format::R8, nullptr, false), true).empty());
}

TEST(ImageInterop, MatToImageRefusesOtherTypesAndEmptyMatrices) {
    EXPECT_FALSE(lumk::matToImage(cv::Mat(), false).isValid());
    EXPECT_FALSE(lumk::matToImage(cv::Mat(), true).isValid());
    EXPECT_FALSE(lumk::matToImage(cv::Mat(0, 5, CV_8UC1), true).isValid());
    // CV_8SC1 has the same size per pixel as CV_8UC1, so the check has to look at the full type
    // and not just at the element size.
    for (int type : {CV_32FC1, CV_8UC2, CV_16UC3, CV_8SC1, CV_64FC4}) {
        const cv::Mat m(4, 4, type, cv::Scalar::all(1));
        EXPECT_FALSE(lumk::matToImage(m, false).isValid()) << type;
        EXPECT_FALSE(lumk::matToImage(m, true).isValid()) << type;
        EXPECT_EQ(lumk::matToImage(m, false).getData(), nullptr) << type;
    }
}

TEST(ImageInterop, MatToImageWrapsContinuousMatrices) {
    struct Case {
        int type;
        Format format;
    };
    for (const Case c : {Case{CV_8UC1, Format::R8}, Case{CV_8UC3, Format::B8G8R8}, Case{CV_8UC4, Format::B8G8R8X8}}) {
        cv::Mat m(5, 7, c.type, cv::Scalar::all(9));
        const Image image = lumk::matToImage(m, false);
        ASSERT_TRUE(image.isValid()) << c.type;
        EXPECT_EQ(image.getData(), m.data);
        EXPECT_EQ(image.getWidth(), 7);
        EXPECT_EQ(image.getHeight(), 5);
        EXPECT_EQ(image.getFormat(), c.format);
        EXPECT_FALSE(image.ownsPixels());
    }
}

TEST(ImageInterop, RgbImageComesBackAsBgrOverTheSameBytes) {
    std::vector<uint8_t> pixels = ramp(4 * 3 * 3);
    const Image rgb(4, 3, Format::R8G8B8, pixels.data(), false);
    const Image back = lumk::matToImage(lumk::imageToMat(rgb, false), false);
    // A cv::Mat does not record its channel order, so three channels are reported as BGR on the
    // way back; the bytes are not swapped, and a caller with RGB data has to remember that.
    EXPECT_EQ(back.getFormat(), Format::B8G8R8);
    EXPECT_EQ(back.getData(), pixels.data());
}

TEST(ImageInterop, CopyOfARegionPacksItsRows) {
    cv::Mat parent(6, 8, CV_8UC3);
    // Each pixel stores its own row and column, so a byte in the copy tells where it came from.
    for (int y = 0; y < parent.rows; ++y)
        for (int x = 0; x < parent.cols; ++x) parent.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(y), uint8_t(x), 7);
    const cv::Mat roi = parent(cv::Rect(2, 1, 3, 4));
    ASSERT_FALSE(roi.isContinuous());

    const Image image = lumk::matToImage(roi, true);
    ASSERT_TRUE(image.isValid());
    EXPECT_TRUE(image.ownsPixels());
    EXPECT_EQ(image.getWidth(), 3);
    EXPECT_EQ(image.getHeight(), 4);
    // 3 pixels of 3 bytes, without the padding of the parent, whose rows are 8 * 3 = 24 bytes
    // apart.
    EXPECT_EQ(image.getStride(), 9);
    const auto* bytes = static_cast<const uint8_t*>(image.getData());
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 3; ++x) {
            // The region starts at row 1, column 2 of the parent. For y = 1, x = 2 the offset is
            // (1 * 3 + 2) * 3 = 15, and the bytes there are 2, 4 and 7.
            EXPECT_EQ(bytes[(y * 3 + x) * 3 + 0], y + 1);
            EXPECT_EQ(bytes[(y * 3 + x) * 3 + 1], x + 2);
            EXPECT_EQ(bytes[(y * 3 + x) * 3 + 2], 7);
        }

    // Without a copy the image could not describe the parent's row padding.
    EXPECT_FALSE(lumk::matToImage(roi, false).isValid());
    // A single-row region is continuous and may be wrapped.
    const cv::Mat row = parent(cv::Rect(2, 1, 3, 1));
    EXPECT_EQ(lumk::matToImage(row, false).getData(), row.data);
}

TEST(ImageInterop, MatricesOfMoreThanTwoDimensionsAreRefused) {
    const int sizes[] = {2, 3, 4};
    // Eight-bit, single-channel and continuous, so the number of dimensions is the only reason
    // left to refuse it.
    const cv::Mat cube(3, sizes, CV_8UC1, cv::Scalar(1));
    EXPECT_FALSE(lumk::matToImage(cube, false).isValid());
    EXPECT_FALSE(lumk::matToImage(cube, true).isValid());
}

TEST(ImageInterop, IplHeaderSharesThePixels) {
    std::vector<uint8_t> pixels = ramp(5 * 3 * 3);
    const Image image(5, 3, Format::R8G8B8, pixels.data(), false);
    IplImage* header = lumk::imageToIplImage(image);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->width, 5);
    EXPECT_EQ(header->height, 3);
    EXPECT_EQ(header->depth, IPL_DEPTH_8U);
    EXPECT_EQ(header->nChannels, 3);
    EXPECT_EQ(header->widthStep, 15);
    EXPECT_EQ(header->imageSize, 45);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(header->imageData), pixels.data());
    // Takes the address of the pointer so that it can set it to null; only the header goes, as the
    // checks below show.
    lumk::releaseIplImageHeader(&header);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(pixels[0], 1);  // the pixels stay with the image
    EXPECT_TRUE(image.isValid());

    const Image gray(4, 2, Format::R8, pixels.data(), false);
    header = lumk::imageToIplImage(gray);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->nChannels, 1);
    EXPECT_EQ(header->widthStep, 4);
    lumk::releaseIplImageHeader(&header);

    EXPECT_EQ(lumk::imageToIplImage(Image()), nullptr);
    lumk::releaseIplImageHeader(&header);  // already null
    lumk::releaseIplImageHeader(nullptr);
}

}  // namespace
