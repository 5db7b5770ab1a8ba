/*
 * Checks gradient histogram levels, the pyramids built from them and the correlation of filters
 * with them. Noise images go through computeHOGLevel or HOGPyramid::build, and the levels are
 * compared with a slow double reference within a tolerance, or with each other bit for bit. Random
 * levels and filters go through convolveLevel, whose score maps must equal an Eigen product
 * exactly. Refused input is checked through the captured log and the state of the output object.
 * The choice between wide and four-float correlation is a global switch, so tests that turn the
 * wide path off turn it on again.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "detection/HOGPyramid.h"
#include "kyt/Log.h"
#include "sdk/detection/DPMFixtures.h"
#include "support/LogCapture.h"

using lumk::HOGLevel;
using lumk::HOGPyramid;

namespace {

// ---- a plain reference implementation of one level, in double -------------

struct NaiveLevel {
    int rows = 0, cols = 0;
    std::vector<double> f;  // rows x cols x 32
    // Cells are stored row by row with 32 values each: with 10 columns, cell (2, 3) feature 5 is
    // at (2 * 10 + 3) * 32 + 5 = 741. Nothing is range-checked.
    double& at(int y, int x, int k) { return f[(size_t(y) * cols + x) * 32 + k]; }
};

// Works in three passes: every pixel votes into the 18 direction bins of its four nearest cells,
// then each cell's energy is summed, then the bins are normalised. In the result, values 0 to 17
// are the signed directions, 18 to 26 the unsigned ones, 27 to 30 one sum per neighbouring block,
// and 31 marks padding. Both paddings must be at least 1, or votes and energy reads at the border
// would leave the arrays.
NaiveLevel naiveHOG(const cv::Mat& image, int padx, int pady, int c) {
    const int H = image.rows, W = image.cols, bpp = image.channels();
    // Four-byte pixels still count as three channels, while the step between pixels stays bpp, so
    // the fourth byte is skipped.
    const int channels = bpp == 1 ? 1 : 3;
    NaiveLevel out;
    // The cell count is rounded to nearest, not cut off: 29 rows with 4-pixel cells and a padding
    // of 1 give (29 + 2) / 4 + 2 = 9.
    out.rows = (H + c / 2) / c + 2 * pady;
    out.cols = (W + c / 2) / c + 2 * padx;
    out.f.assign(size_t(out.rows) * out.cols * 32, 0.0);
    const auto value = [&](int r, int col, int ch) { return int(image.ptr<uint8_t>(r)[col * bpp + ch]); };
    for (int i = 0; i < H; ++i) {
        for (int j = 0; j < W; ++j) {
            // Starting from 0 with a strict comparison has two effects: a flat pixel keeps best at
            // 0 and votes for nothing, and among channels of equal magnitude the earliest one
            // stays.
            int best = 0, dx = 0, dy = 0;
            for (int ch = 0; ch < channels; ++ch) {
                // Neighbours are clamped to the image, so at a border the difference spans one
                // pixel instead of two.
                const int gx = value(i, std::min(j + 1, W - 1), ch) - value(i, std::max(j - 1, 0), ch);
                const int gy = value(std::min(i + 1, H - 1), j, ch) - value(std::max(i - 1, 0), j, ch);
                if (gx * gx + gy * gy > best) {
                    best = gx * gx + gy * gy;
                    dx = gx;
                    dy = gy;
                }
            }
            if (best == 0) continue;
            const double m = std::sqrt(double(best));
            // Converts radians to bins, 18 / (2 pi) per radian, and adds 18 so that negative
            // angles become positive. For dx 0 and dy -10 this is -4.5 + 18 = 13.5; for dy 10 it
            // is 22.5, which the next line brings back to 4.5.
            double t = std::atan2(double(dy), double(dx)) * 2.864788975654116 + 18.0;
            if (t >= 18.0) t -= 18.0;
            // Bin 17 is next to bin 0, since the directions form a circle.
            const int b0 = int(t), b1 = (b0 + 1) % 18;
            // The nearer bin gets the larger part and the two parts add up to m / 255. At t =
            // 2.25, bin 2 gets 0.75 of it and bin 3 gets 0.25.
            const double w0 = (1 - (t - b0)) * m / 255, w1 = (t - b0) * m / 255;
            // Gives the pixel centre in units of cells, with whole numbers at cell centres. Pixel
            // 0 with c = 4 and a padding of 1 lands at 0.625, so 0.375 of its vote goes to padding
            // row 0 and 0.625 to row 1.
            const double u = (i + 0.5) / c + pady - 0.5, v = (j + 0.5) / c + padx - 0.5;
            const int y0 = int(std::floor(u)), x0 = int(std::floor(v));
            const double fy = u - y0, fx = v - x0;
            const double share[2][2] = {{(1 - fy) * (1 - fx), (1 - fy) * fx}, {fy * (1 - fx), fy * fx}};
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) {
                    out.at(y0 + a, x0 + b, b0) += w0 * share[a][b];
                    out.at(y0 + a, x0 + b, b1) += w1 * share[a][b];
                }
        }
    }
    std::vector<double> energy(size_t(out.rows) * out.cols, 0.0);
    // Opposite directions, k and k + 9, are added before squaring, so the energy does not depend
    // on the sign of the contrast. Padding cells are included, because votes have spilled into
    // them and their neighbours' blocks read them.
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            for (int k = 0; k < 9; ++k) energy[size_t(y) * out.cols + x] += std::pow(out.at(y, x, k) + out.at(y, x, k + 9), 2);
    const auto E = [&](int y, int x) { return energy[size_t(y) * out.cols + x]; };
    // A separate copy takes the normalised values. Writing them into `out` would destroy bins 0 to
    // 17 before the unsigned and block sums further down have read them.
    NaiveLevel result = out;
    for (int y = 0; y < out.rows; ++y) {
        for (int x = 0; x < out.cols; ++x) {
            // Padding cells lose their spilled votes and keep only the marker in value 31.
            // Skipping them also keeps the reads of y - 1, y + 1, x - 1 and x + 1 below inside the
            // grid.
            if (y < pady || y >= out.rows - pady || x < padx || x >= out.cols - padx) {
                for (int k = 0; k < 31; ++k) result.at(y, x, k) = 0;
                result.at(y, x, 31) = 1;
                continue;
            }
            // This is 2^-23, about 1.2e-7. It keeps the inverse square root finite where all four
            // cells of a block are flat.
            const double eps = std::ldexp(1.0, -23);
            // One factor for each 2x2 block of cells containing this one, in the order upper left,
            // upper right, lower left, lower right. Values 27 to 30 follow the same order.
            const double n[4] = {1 / std::sqrt(E(y - 1, x - 1) + E(y - 1, x) + E(y, x - 1) + E(y, x) + eps),
                                 1 / std::sqrt(E(y - 1, x) + E(y - 1, x + 1) + E(y, x) + E(y, x + 1) + eps),
                                 1 / std::sqrt(E(y, x - 1) + E(y, x) + E(y + 1, x - 1) + E(y + 1, x) + eps),
                                 1 / std::sqrt(E(y, x) + E(y, x + 1) + E(y + 1, x) + E(y + 1, x + 1) + eps)};
            // Clipping is applied to each block's product before summing, so a signed or unsigned
            // feature cannot exceed 0.5 * 4 * 0.2 = 0.4.
            const auto clip = [](double v) { return std::min(v, 0.2); };
            for (int k = 0; k < 18; ++k) {
                double s = 0;
                for (double nb : n) s += clip(out.at(y, x, k) * nb);
                result.at(y, x, k) = 0.5 * s;
            }
            for (int k = 0; k < 9; ++k) {
                // The two opposite bins are added first and clipped together, so this value can be
                // smaller than the sum of the two signed features.
                const double g = out.at(y, x, k) + out.at(y, x, k + 9);
                double s = 0;
                for (double nb : n) s += clip(g * nb);
                result.at(y, x, 18 + k) = 0.5 * s;
            }
            for (int b = 0; b < 4; ++b) {
                // Here the roles are swapped: one block, summed over all 18 directions. With every
                // term at the limit of 0.2 it reaches 0.2357 * 3.6, about 0.85.
                double s = 0;
                for (int k = 0; k < 18; ++k) s += clip(out.at(y, x, k) * n[b]);
                result.at(y, x, 27 + b) = 0.2357 * s;
            }
            result.at(y, x, 31) = 0;
        }
    }
    return result;
}

// Only the label depends on `rgb`; the bytes stay as they are. One-channel images ignore the flag,
// and any count other than 1 or 3 is taken as four bytes per pixel.
kyt::Format formatOf(int type, bool rgb) {
    switch (CV_MAT_CN(type)) {
        case 1: return kyt::Format::R8;
        case 3: return rgb ? kyt::Format::R8G8B8 : kyt::Format::B8G8R8;
        default: return rgb ? kyt::Format::R8G8B8X8 : kyt::Format::B8G8R8X8;
    }
}

HOGLevel levelOf(const cv::Mat& image, kyt::Format format, int padx, int pady, int cell) {
    HOGLevel level;
    lumk::computeHOGLevel(ovrin_test::wrapAs(image, format), level, padx, pady, cell);
    return level;
}

// The shapes are compared first, so that memcmp reads rows of equal length. It compares bits,
// which makes it stricter than ==: 0 and -0 count as different.
bool sameLevel(const HOGLevel& a, const HOGLevel& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (int y = 0; y < a.rows(); ++y)
        if (std::memcmp(a.row(y), b.row(y), sizeof(float) * 32 * size_t(a.cols())) != 0) return false;
    return true;
}

// ---- gradient table ----------------------------------------------------------

TEST(DetectionHOG, GradientTableSplitsTheMagnitudeBetweenTwoBins) {
    const double r2 = std::sqrt(2.0);
    // Expected weights are the fraction for the bin times the magnitude over 255. For (255, -255)
    // the angle is -45 degrees, so t = 18 - 2.25 = 15.75, and with a magnitude of 255 * r2 bin 15
    // gets 0.25 * r2 and bin 16 gets 0.75 * r2.
    const struct {
        int dx, dy, b0, b1;
        double w0, w1;
    } cases[] = {
        {10, 0, 0, 1, 10 / 255.0, 0},               // angle 0
        {-10, 0, 9, 10, 10 / 255.0, 0},             // t = 9 exactly
        {0, 10, 4, 5, 5 / 255.0, 5 / 255.0},        // t = 4.5
        {1, 1, 2, 3, 0.75 * r2 / 255, 0.25 * r2 / 255},  // t = 2.25
        {0, -10, 13, 14, 5 / 255.0, 5 / 255.0},     // t = 13.5
        {0, 0, 0, 1, 0, 0},                         // flat: votes nothing
        {255, -255, 15, 16, 0.25 * r2, 0.75 * r2},  // t = 15.75
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        const lumk::DPMGradientEntry e = lumk::dpmGradientEntry(c.dx, c.dy);
        EXPECT_EQ(e.b0, c.b0);
        EXPECT_EQ(e.b1, c.b1);
        EXPECT_NEAR(e.w0, c.w0, 1e-6);
        EXPECT_NEAR(e.w1, c.w1, 1e-6);
    }
    // Just below the positive dx axis the last bin wraps to bin 0.
    const lumk::DPMGradientEntry last = lumk::dpmGradientEntry(255, -1);
    // The angle of (255, -1) is about -0.0039 radians, so t is about 17.99 and the second bin
    // would be 18 without the wrap.
    EXPECT_EQ(last.b0, 17);
    EXPECT_EQ(last.b1, 0);
}

// ---- one level -------------------------------------------------------------

TEST(DetectionHOG, LevelMatchesTheNaiveReference) {
    // The sizes are mostly not multiples of the cell, so the rounding of the cell count and partly
    // covered border cells are exercised. The 8x8 image with 8-pixel cells has a single cell
    // inside its padding.
    const struct {
        int width, height, type;
        bool rgb;
        int padx, pady, cell;
    } cases[] = {
        {37, 29, CV_8UC1, false, 1, 1, 4}, {40, 33, CV_8UC3, false, 2, 3, 8}, {19, 23, CV_8UC4, false, 1, 2, 4},
        {8, 8, CV_8UC3, true, 3, 1, 8},    {13, 9, CV_8UC1, false, 1, 1, 1},  {5, 7, CV_8UC1, false, 2, 2, 2},
        {26, 17, CV_8UC4, true, 2, 1, 3},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " cell " << c.cell);
        const cv::Mat image = ovrin_test::noiseImage(c.width, c.height, c.type, seed++);
        const HOGLevel level = levelOf(image, formatOf(c.type, c.rgb), c.padx, c.pady, c.cell);
        NaiveLevel expected = naiveHOG(image, c.padx, c.pady, c.cell);
        ASSERT_EQ(level.rows(), expected.rows);
        ASSERT_EQ(level.cols(), expected.cols);
        int mismatches = 0;
        for (int y = 0; y < level.rows(); ++y)
            for (int x = 0; x < level.cols(); ++x)
                for (int k = 0; k < 32; ++k) {
                    const double want = expected.at(y, x, k);
                    // The tolerance is absolute plus relative, so 5e-5 for an expected value of
                    // 0.4 and still 1e-5 where zero is expected. The counter rises only on a
                    // mismatch, and after five the rest of the case is not printed.
                    if (std::fabs(level.cell(y, x)[k] - want) > 1e-5 + 1e-4 * std::fabs(want) && mismatches++ < 5)
                        ADD_FAILURE() << "cell " << y << "," << x << " feature " << k << ": " << level.cell(y, x)[k]
                                      << " vs " << want;
                }
    }
}

TEST(DetectionHOG, UniformImageHasOnlyTheTruncationFeature) {
    const cv::Mat image(30, 41, CV_8UC3, cv::Scalar(90, 120, 200));
    const HOGLevel level = levelOf(image, kyt::Format::B8G8R8, 2, 3, 4);
    // That is 8 cells plus 3 of padding on either side, 14 rows; the columns come to 10 + 4 = 14
    // as well.
    ASSERT_EQ(level.rows(), (30 + 2) / 4 + 6);
    ASSERT_EQ(level.cols(), (41 + 2) / 4 + 4);
    for (int y = 0; y < level.rows(); ++y)
        for (int x = 0; x < level.cols(); ++x) {
            const bool padding = y < 3 || y >= level.rows() - 3 || x < 2 || x >= level.cols() - 2;
            // Exact zeros can be demanded because a flat image casts no votes at all, so there is
            // nothing to round.
            for (int k = 0; k < 31; ++k) ASSERT_EQ(level.cell(y, x)[k], 0.f);
            ASSERT_EQ(level.cell(y, x)[31], padding ? 1.f : 0.f);
        }
}

TEST(DetectionHOG, FourByteFormatsIgnoreTheFourthByte) {
    const cv::Mat colour = ovrin_test::noiseImage(29, 22, CV_8UC3, 7);
    cv::Mat padded;
    cv::cvtColor(colour, padded, cv::COLOR_BGR2BGRA);
    const cv::Mat alpha = ovrin_test::noiseImage(29, 22, CV_8UC1, 8);
    // The conversion fills the fourth channel with one constant, which has no gradient and would
    // go unnoticed even if it were read. Noise in its place would change the level.
    cv::insertChannel(alpha, padded, 3);
    for (const bool rgb : {false, true}) {
        const HOGLevel three = levelOf(colour, rgb ? kyt::Format::R8G8B8 : kyt::Format::B8G8R8, 1, 1, 4);
        const HOGLevel four = levelOf(padded, rgb ? kyt::Format::R8G8B8X8 : kyt::Format::B8G8R8X8, 1, 1, 4);
        EXPECT_TRUE(sameLevel(three, four));
    }
}

TEST(DetectionHOG, EarlierChannelDecidesATie) {
    // Channel 0 rises along x, channel 1 along y with the same slope: inside
    // the image both have the squared magnitude 64 and channel 0 wins, so
    // no vertical gradient (bins 4 and 5) reaches the centre cells.
    cv::Mat image(32, 32, CV_8UC3);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(4 * x), uint8_t(4 * y), 0);
    // The level has 8 + 2 cells a side, and cell (4, 4) collects votes from pixels 10 to 17 only.
    // That keeps it clear of the border, where the clamped differences are halved and the two
    // channels no longer tie.
    const HOGLevel level = levelOf(image, kyt::Format::B8G8R8, 1, 1, 4);
    const float* centre = level.cell(4, 4);
    // A purely horizontal gradient has t = 0, so its full weight goes to bin 0.
    EXPECT_GT(centre[0], 0.f);
    EXPECT_EQ(centre[4], 0.f);
    EXPECT_EQ(centre[5], 0.f);
    // With the two channels swapped the vertical gradient wins instead.
    cv::Mat reordered(32, 32, CV_8UC3);
    // Pairs of source and destination channel: 0 to 1, 1 to 0, and 2 stays. The vertical ramp is
    // now in the earlier channel and wins the tie.
    const int fromTo[] = {0, 1, 1, 0, 2, 2};
    cv::mixChannels(&image, 1, &reordered, 1, fromTo, 3);
    const HOGLevel other = levelOf(reordered, kyt::Format::B8G8R8, 1, 1, 4);
    EXPECT_EQ(other.cell(4, 4)[0], 0.f);
    EXPECT_GT(other.cell(4, 4)[4], 0.f);
}

TEST(DetectionHOG, RefusedLevelsAreEmptiedWithALog) {
    const cv::Mat image = ovrin_test::noiseImage(12, 12, CV_8UC1, 3);
    const cv::Mat thin = ovrin_test::noiseImage(3, 12, CV_8UC1, 4);
    const struct {
        const char* what;
        kyt::Image image;
        int padx, pady, cell;
    } cases[] = {
        {"narrower than a cell", ovrin_test::wrapAs(thin, kyt::Format::R8), 1, 1, 4},
        {"lower than a cell", ovrin_test::wrapAs(image, kyt::Format::R8), 1, 1, 13},
        {"no padx", ovrin_test::wrapAs(image, kyt::Format::R8), 0, 1, 4},
        {"no pady", ovrin_test::wrapAs(image, kyt::Format::R8), 1, -2, 4},
        {"no cell", ovrin_test::wrapAs(image, kyt::Format::R8), 1, 1, 0},
        {"invalid image", kyt::Image(), 1, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The level starts out filled, so finding it empty afterwards shows that the refusal
        // cleared it.
        HOGLevel level = ovrin_test::randomLevel(2, 2, 1);
        ovrin_test::LogCapture log;
        lumk::computeHOGLevel(c.image, level, c.padx, c.pady, c.cell);
        EXPECT_TRUE(level.empty());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].text, "Attempting to compute an empty pyramid level.");
        EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
    }
}

TEST(DetectionHOG, HugePaddingIsRefusedBeforeAnythingIsAllocated) {
    const cv::Mat image = ovrin_test::noiseImage(12, 12, CV_8UC1, 3);
    HOGLevel level;
    // Twice this padding is 2^31, which a 32-bit int cannot hold, so the size must not be worked
    // out in int.
    EXPECT_THROW(lumk::computeHOGLevel(ovrin_test::wrapAs(image, kyt::Format::R8), level, 1 << 30, 1 << 30, 4),
                 std::bad_alloc);
    // Here each side fits an int, 200003 cells, but their product is about 4e10 cells of 32
    // floats, so the total has to be checked as well.
    EXPECT_THROW(lumk::computeHOGLevel(ovrin_test::wrapAs(image, kyt::Format::R8), level, 100000, 100000, 4),
                 std::bad_alloc);
}

// ---- the pyramid -------------------------------------------------------------

TEST(DetectionHOG, PyramidLevelCountFollowsTheShorterSide) {
    // The counts follow ceil(interval * log2(shorter side / 40)) + 1, and a pyramid is refused
    // unless that exceeds the interval. At interval 5, a side of 70 gives ceil(4.04) + 1 = 6
    // levels, while 69 gives ceil(3.93) + 1 = 5 and is too small.
    const struct {
        int width, height, interval, levels;  // levels 0: too small
    } cases[] = {
        {1000, 69, 5, 0}, {1000, 70, 5, 6}, {91, 91, 5, 7}, {41, 41, 1, 2}, {40, 40, 1, 0},
        {57, 57, 2, 3},   {56, 56, 2, 0},   {64, 80, 3, 4}, {63, 80, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " interval " << c.interval);
        const cv::Mat image = ovrin_test::noiseImage(c.width, c.height, CV_8UC1, 5);
        HOGPyramid pyramid;
        ovrin_test::LogCapture log;
        const bool built = HOGPyramid::build(pyramid, ovrin_test::wrapAs(image, kyt::Format::R8), 1, 2, c.interval);
        EXPECT_EQ(built, c.levels > 0);
        EXPECT_EQ(int(pyramid.levels().size()), c.levels);
        if (c.levels == 0) {
            EXPECT_TRUE(log.contains("The image is too small to create a pyramid."));
            EXPECT_TRUE(pyramid.empty());
        } else {
            // A successful build logs nothing.
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(pyramid.padx(), 1);
            EXPECT_EQ(pyramid.pady(), 2);
            EXPECT_EQ(pyramid.interval(), c.interval);
        }
    }
}

TEST(DetectionHOG, PyramidLevelsAreTheLevelsOfTheScaledImages) {
    const cv::Mat image = ovrin_test::noiseImage(158, 163, CV_8UC3, 11);
    const int interval = 5;
    HOGPyramid pyramid;
    ASSERT_TRUE(HOGPyramid::build(pyramid, ovrin_test::wrapAs(image, kyt::Format::B8G8R8), 2, 3, interval));
    ASSERT_EQ(pyramid.levels().size(), 11u);  // ceil(5 x log2(158 / 40)) = 10
    // Sizes are rounded to nearest: at factor 2^(-1/5), about 0.8706, 158 becomes 137.55 and so
    // 138.
    const auto resized = [](const cv::Mat& src, float factor) {
        cv::Mat out;
        cv::resize(src, out, cv::Size(int(std::floor(src.cols * double(factor) + 0.5)),
                                      int(std::floor(src.rows * double(factor) + 0.5))),
                   0, 0, cv::INTER_LINEAR);
        return out;
    };
    for (int i = 0; i < interval; ++i) {
        cv::Mat scaled = i == 0 ? image : resized(image, float(std::pow(2.0, -i / double(interval))));
        // Levels an interval apart come from the same scaled image. For i = 0, level 0 is the full
        // image in 4-pixel cells, level 5 the same image in 8-pixel cells, and level 10 the halved
        // image, again in 8-pixel cells.
        for (int level = i, cell = 4; level < 11; level += interval, cell = 8) {
            // Halves the image already scaled for this i instead of scaling the original again;
            // the rounding and interpolation would otherwise differ and the bitwise comparison
            // fail.
            if (level >= 2 * interval) scaled = resized(scaled, 0.5f);
            SCOPED_TRACE(level);
            EXPECT_TRUE(sameLevel(pyramid.levels()[size_t(level)], levelOf(scaled, kyt::Format::B8G8R8, 2, 3, cell)));
        }
    }
}

TEST(DetectionHOG, PyramidDoesNotDependOnTheThreadCount) {
    const cv::Mat image = ovrin_test::noiseImage(120, 97, CV_8UC3, 12);
    HOGPyramid parallel, serial;
    ASSERT_TRUE(HOGPyramid::build(parallel, ovrin_test::wrapAs(image, kyt::Format::R8G8B8), 3, 3, 4));
    {
        // The limit to one thread lasts as long as this object, so the inner scope lifts it again
        // before the comparison.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        ASSERT_TRUE(HOGPyramid::build(serial, ovrin_test::wrapAs(image, kyt::Format::R8G8B8), 3, 3, 4));
    }
    ASSERT_EQ(parallel.levels().size(), serial.levels().size());
    for (size_t l = 0; l < serial.levels().size(); ++l) EXPECT_TRUE(sameLevel(parallel.levels()[l], serial.levels()[l]));
}

TEST(DetectionHOG, RefusedPyramidsAreLeftUntouched) {
    const cv::Mat image = ovrin_test::noiseImage(100, 100, CV_8UC1, 2);
    const kyt::Image good = ovrin_test::wrapAs(image, kyt::Format::R8);
    const cv::Mat tiny = ovrin_test::noiseImage(60, 69, CV_8UC1, 2);
    // Each case is caught by a different limit. With interval 100000 a side of 100 would need
    // about 132,000 levels; with 2000000000 the count, about 2.6e9, no longer fits a 32-bit int. A
    // padx of 1 << 20 makes the finest level 27 rows of 2097177 cells, about 1.8e9 floats.
    const struct {
        const char* what;
        kyt::Image image;
        int padx, pady, interval;
        const char* message;
    } cases[] = {
        {"invalid image", kyt::Image(), 1, 1, 5, "Image is invalid."},
        {"no padx", good, 0, 1, 5, "Attempting to create an empty pyramid."},
        {"no pady", good, 1, 0, 5, "Attempting to create an empty pyramid."},
        {"no interval", good, 1, 1, 0, "Attempting to create an empty pyramid."},
        {"too small", ovrin_test::wrapAs(tiny, kyt::Format::R8), 1, 1, 5, "The image is too small to create a pyramid."},
        {"large interval", good, 1, 1, 100000, "The pyramid would need more than 1024 levels."},
        {"absurd interval", good, 1, 1, 2000000000, "The pyramid would need more than 1024 levels."},
        {"level beyond the size limit", good, 1 << 20, 1, 5,
         "The pyramid of a 100x100 image would exceed the size limit of a level (268435456 floats)."},
    };
    const cv::Mat small = ovrin_test::noiseImage(91, 91, CV_8UC1, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HOGPyramid pyramid;
        // Starts from a valid pyramid of seven levels and padding 2, so the checks at the end can
        // tell that a refused build changed nothing. This differs from computeHOGLevel, which
        // empties its output.
        ASSERT_TRUE(HOGPyramid::build(pyramid, ovrin_test::wrapAs(small, kyt::Format::R8), 2, 2, 5));
        ovrin_test::LogCapture log;
        EXPECT_FALSE(HOGPyramid::build(pyramid, c.image, c.padx, c.pady, c.interval));
        // Comparing the whole list also shows that only one message is logged per refusal.
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(pyramid.levels().size(), 7u);
        EXPECT_EQ(pyramid.padx(), 2);
    }
}

// The finest level computed is the largest: 4-pixel cells of the image with
// part levels, 8-pixel cells without. Each pair sits on either side of
// exactly 2^28 floats (1024 rows of 8192 cells).
TEST(DetectionHOG, PyramidSizeLimitIsThatOfItsFinestLevel) {
    // For 65520x8176 without part levels, the columns are (65520 + 4) / 8 + 2 = 8192 and the rows
    // (8176 + 4) / 8 + 2 = 1024, which times 32 is exactly 2^28. Eight more pixels in either
    // direction add a column or a row and exceed it. With part levels, 12000x12000 and padding 6
    // has 3012 cells a side, about 2.9e8 floats.
    const struct {
        int width, height, pad;
        bool partLevels, fits;
    } cases[] = {
        {65520, 8176, 1, false, true},  {65528, 8176, 1, false, false}, {65520, 8184, 1, false, false},
        {32760, 4088, 1, true, true},   {32764, 4088, 1, true, false},  {65520, 8176, 1, true, false},
        {12000, 12000, 6, false, true}, {12000, 12000, 6, true, false}, {100, 100, 1 << 30, false, false},
        {100, 100, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pad " << c.pad << " parts " << c.partLevels);
        EXPECT_EQ(HOGPyramid::fits(c.width, c.height, c.pad, c.pad, c.partLevels), c.fits);
    }
}

TEST(DetectionHOG, PyramidWithoutPartLevelsLeavesThemEmpty) {
    const cv::Mat image = ovrin_test::noiseImage(130, 101, CV_8UC1, 14);
    HOGPyramid all, roots;
    ASSERT_TRUE(HOGPyramid::build(all, ovrin_test::wrapAs(image, kyt::Format::R8), 2, 3, 4));
    ASSERT_TRUE(HOGPyramid::build(roots, ovrin_test::wrapAs(image, kyt::Format::R8), 2, 3, 4, false));
    ASSERT_EQ(roots.levels().size(), all.levels().size());
    for (size_t l = 0; l < all.levels().size(); ++l) {
        SCOPED_TRACE(l);
        // The first `interval` levels, 4 here, are the part levels. They stay in the list as empty
        // entries, so an index means the same scale in both pyramids.
        if (l < 4)
            EXPECT_TRUE(roots.levels()[l].empty());
        else
            EXPECT_TRUE(sameLevel(roots.levels()[l], all.levels()[l]));
    }
}

// ---- correlation -------------------------------------------------------------

TEST(DetectionHOG, CorrelationMatchesTheNaiveLoop) {
    const struct {
        int rows, cols, filterRows, filterCols;
    } cases[] = {{7, 9, 2, 3}, {5, 5, 5, 5}, {4, 6, 1, 1}, {3, 3, 4, 1}, {3, 3, 1, 4}, {12, 3, 3, 3}};
    uint32_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " * " << c.filterRows << "x" << c.filterCols);
        const HOGLevel level = ovrin_test::randomLevel(c.rows, c.cols, seed++);
        const HOGLevel filter = ovrin_test::randomLevel(c.filterRows, c.filterCols, seed++);
        lumk::ScoreMap response = lumk::ScoreMap();
        response.resize(2, 2, 7.f);  // replaced, not added to
        lumk::convolveLevel(level, filter, response);
        const lumk::ScoreMap expected = ovrin_test::naiveCorrelation(level, filter);
        ASSERT_EQ(response.rows, expected.rows);
        ASSERT_EQ(response.cols, expected.cols);
        EXPECT_EQ(response.empty(), c.filterRows > c.rows || c.filterCols > c.cols);
        // A small tolerance is allowed because this loop may add the terms in another order; the
        // exact order is tested separately below.
        for (int y = 0; y < expected.rows; ++y)
            for (int x = 0; x < expected.cols; ++x) EXPECT_NEAR(response.at(y, x), expected.at(y, x), 1e-4);
    }
}

// The order the sums were formed in when the correlation was a dense
// matrix-vector product (Eigen, row-major, four-float packets): responses
// must keep it bit for bit, whatever blocking or threads compute them.
lumk::ScoreMap packetProductCorrelation(const HOGLevel& level, const HOGLevel& filter) {
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Window = Eigen::Map<const RowMajor, Eigen::Unaligned, Eigen::OuterStride<>>;
    lumk::ScoreMap response;
    // One value for each position where the filter lies wholly inside the level. Callers must pass
    // a filter that fits, since these sizes would otherwise drop to zero or below.
    const int rows = level.rows() - filter.rows() + 1, cols = level.cols() - filter.cols() + 1;
    const Eigen::Index length = Eigen::Index(filter.cols()) * 32;
    // The map has to start at zero, because each filter row adds its product to the same output
    // row.
    response.resize(rows, cols, 0.f);
    for (int y = 0; y < rows; ++y) {
        Eigen::Map<Eigen::VectorXf> out(response.row(y), cols);
        // Row x of the window is the stretch of the level's row y + j that starts at cell x,
        // flattened to `length` floats. The stride of 32 makes neighbouring rows overlap by all
        // but one cell, so one matrix-vector product gives the share of filter row j at every x
        // without copying.
        for (int j = 0; j < filter.rows(); ++j)
            out.noalias() += Window(level.row(y + j), cols, length, Eigen::OuterStride<>(32)) *
                             Eigen::Map<const Eigen::VectorXf>(filter.row(j), length);
    }
    return response;
}

TEST(DetectionHOG, CorrelationKeepsTheSummationOrderOfThePacketProduct) {
    // A 10x10 filter on a 23x41 level has 14x32 positions. The last column varies how many filters
    // go into one call, from 1 to 7, so that different groupings are covered.
    const struct {
        int rows, cols, filterRows, filterCols, filters;
    } cases[] = {{23, 41, 10, 10, 5}, {17, 30, 10, 10, 1}, {9, 19, 3, 4, 2}, {12, 12, 2, 5, 3},
                 {14, 15, 4, 4, 4},   {11, 13, 3, 3, 6},   {20, 9, 1, 1, 5},
                 // One position wide: summed as an inner product.
                 {6, 8, 6, 8, 7},     {5, 3, 2, 3, 2},     {4, 1, 1, 1, 1}};
    uint32_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << " * " << c.filters << " of " << c.filterRows
                                        << "x" << c.filterCols);
        const HOGLevel level = ovrin_test::randomLevel(c.rows, c.cols, seed++);
        std::vector<HOGLevel> filters;
        for (int m = 0; m < c.filters; ++m) filters.push_back(ovrin_test::randomLevel(c.filterRows, c.filterCols, seed++));
        std::vector<lumk::ScoreMap> together(filters.size());
        // convolveLevel takes arrays of pointers. Both vectors they point into are already at full
        // size here, so the addresses stay valid.
        std::vector<const HOGLevel*> filterList;
        std::vector<lumk::ScoreMap*> responseList;
        for (size_t m = 0; m < filters.size(); ++m) {
            filterList.push_back(&filters[m]);
            responseList.push_back(&together[m]);
        }
        lumk::convolveLevel(level, filterList.data(), responseList.data(), filters.size());
        for (size_t m = 0; m < filters.size(); ++m) {
            const lumk::ScoreMap expected = packetProductCorrelation(level, filters[m]);
            lumk::ScoreMap alone;
            lumk::convolveLevel(level, filters[m], alone);
            // The shape is checked on its own because equal data alone would not tell a 2x6 map
            // from a 3x4 one.
            EXPECT_EQ(alone.rows, expected.rows);
            EXPECT_EQ(alone.cols, expected.cols);
            EXPECT_EQ(alone.data, expected.data) << "filter " << m << " alone";
            EXPECT_EQ(together[m].data, expected.data) << "filter " << m << " with the others";
            {
                // Limits the correlation to one thread for this scope only; splitting the work
                // must not change a single bit.
                tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
                lumk::convolveLevel(level, filters[m], alone);
                EXPECT_EQ(alone.data, expected.data) << "filter " << m << " on one thread";
            }
            // The four-float path, which machines without AVX take.
            lumk::useAvxCorrelation(false);
            // Both maps are computed afresh on this path, and the switch is put back before the
            // checks, so later calls take the wide path again.
            lumk::convolveLevel(level, filters[m], alone);
            lumk::convolveLevel(level, filterList.data(), responseList.data(), filters.size());
            lumk::useAvxCorrelation(true);
            EXPECT_EQ(alone.data, expected.data) << "filter " << m << " alone, four floats at a time";
            EXPECT_EQ(together[m].data, expected.data) << "filter " << m << " with the others, four floats at a time";
        }
    }
}

// Filters without truncation weight leave the blank padding cells out;
// with one they read them. Either way every value is the packet product's.
TEST(DetectionHOG, CorrelationOverPaddingKeepsTheSummationOrder) {
    // A computed level is used instead of a random one because it has real padding cells, zero
    // except for value 31. It measures 17 rows by 23 columns, with 3 rows and 4 columns blank on
    // each side.
    const cv::Mat image = ovrin_test::noiseImage(61, 45, CV_8UC1, 70);
    HOGLevel level;
    lumk::computeHOGLevel(ovrin_test::wrapAs(image, kyt::Format::R8), level, 4, 3, 4);
    ASSERT_FALSE(level.empty());
    uint32_t seed = 71;
    // On a padding cell only the filter's value 31 can contribute. If that weight is 0 the cell
    // adds nothing and may be left out; if not, it has to be read.
    for (const bool truncation : {false, true}) {
        // Filters of 3 and 1 rows have positions lying wholly in the padding, while a 5x6 filter
        // covers at least one inner cell wherever it is placed.
        for (const auto& size : {std::pair<int, int>{5, 6}, {3, 3}, {1, 9}}) {
            SCOPED_TRACE(testing::Message() << size.first << "x" << size.second << " truncation " << truncation);
            std::vector<HOGLevel> filters;
            for (int m = 0; m < 6; ++m) {
                HOGLevel filter = ovrin_test::randomLevel(size.first, size.second, seed++);
                for (int y = 0; y < filter.rows(); ++y)
                    for (int x = 0; x < filter.cols(); ++x)
                        if (!truncation) filter.cell(y, x)[31] = 0.f;
                filters.push_back(filter);
            }
            std::vector<lumk::ScoreMap> responses(filters.size());
            std::vector<const HOGLevel*> filterList;
            std::vector<lumk::ScoreMap*> responseList;
            for (size_t m = 0; m < filters.size(); ++m) {
                filterList.push_back(&filters[m]);
                responseList.push_back(&responses[m]);
            }
            // Runs the same filters on both paths, each run replacing the responses of the last.
            // The switch is restored after the loop.
            for (const bool wide : {true, false}) {
                lumk::useAvxCorrelation(wide);
                lumk::convolveLevel(level, filterList.data(), responseList.data(), filters.size());
                for (size_t m = 0; m < filters.size(); ++m)
                    EXPECT_EQ(responses[m].data, packetProductCorrelation(level, filters[m]).data) << "filter " << m;
            }
            lumk::useAvxCorrelation(true);
        }
    }
}

TEST(DetectionHOG, FiltersOfDifferentSizesAreCorrelatedOneByOne) {
    const HOGLevel level = ovrin_test::randomLevel(9, 11, 60);
    const HOGLevel small = ovrin_test::randomLevel(2, 3, 61), large = ovrin_test::randomLevel(4, 4, 62),
                   wide = ovrin_test::randomLevel(2, 12, 63);
    const HOGLevel* filters[] = {&small, &large, &wide};
    lumk::ScoreMap a, b, c;
    // Filled beforehand, so an empty map at the end shows that old contents are dropped when a
    // filter does not fit: it is 12 cells wide and the level only 11.
    c.resize(1, 1, 3.f);
    lumk::ScoreMap* responses[] = {&a, &b, &c};
    // One call with three sizes has to give what separate calls would, each response sized for its
    // own filter.
    lumk::convolveLevel(level, filters, responses, 3);
    EXPECT_EQ(a.data, packetProductCorrelation(level, small).data);
    EXPECT_EQ(b.data, packetProductCorrelation(level, large).data);
    EXPECT_TRUE(c.empty());  // wider than the level
}

TEST(DetectionHOG, PyramidConvolveGivesOneResponsePerLevel) {
    std::vector<HOGLevel> levels;
    levels.push_back(ovrin_test::randomLevel(6, 5, 1));
    levels.push_back(HOGLevel());
    levels.push_back(ovrin_test::randomLevel(2, 2, 2));
    // Built directly from given levels, with an empty one in the middle, as a pyramid without part
    // levels also contains.
    const HOGPyramid pyramid(1, 1, 1, std::move(levels));
    const HOGLevel filter = ovrin_test::randomLevel(3, 2, 3);
    std::vector<lumk::ScoreMap> responses;
    pyramid.convolve(filter, responses);
    // There is one response per level, also where nothing could be computed, so an index still
    // identifies the level. The 6x5 level gives 6 - 3 + 1 = 4 rows and 5 - 2 + 1 = 4 columns; the
    // last level, with 2 rows, is too low for a filter of 3.
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].rows, 4);
    EXPECT_EQ(responses[0].cols, 4);
    EXPECT_NEAR(responses[0].at(3, 2), ovrin_test::naiveCorrelation(pyramid.levels()[0], filter).at(3, 2), 1e-4);
    EXPECT_TRUE(responses[1].empty());
    EXPECT_TRUE(responses[2].empty());
}

}  // namespace
