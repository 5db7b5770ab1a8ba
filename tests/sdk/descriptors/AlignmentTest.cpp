// Face alignment and the CNN warper, against OpenCV's own affine estimate
// and warp of the same similarity.

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "ExtractorFixtures.h"
#include "descriptors/CNNWarper.h"
#include "descriptors/FaceAlignment.h"
#include "lumk/Ref.h"
#include "support/LogCapture.h"

using namespace extract_test;
namespace align = lumk::alignment;

namespace {

// Bright dots on black at the rounded positions of the chosen points.
cv::Mat dotImage(const PlacedFace& face, const int* indices, int count, cv::Size size, int radius) {
    // Features are stored relative to the detection's corner, so the corner is added back to get
    // image positions. The indices choose which of the nine points are drawn.
    cv::Mat image(size, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < count; ++i) {
        const auto& p = face.features.getFeature(indices[i]);
        cv::circle(image, cv::Point(face.detection.rect.x + p.x, face.detection.rect.y + p.y), radius,
                   cv::Scalar::all(255), cv::FILLED, cv::LINE_AA);
    }
    return image;
}

// Intensity centroid of the output near an expected position.
cv::Point2d dotCentre(const cv::Mat& aligned, cv::Point2d near, int reach) {
    // Weighting each position by its brightness gives a centre finer than a pixel: two equal
    // pixels at x = 10 and 11 give 10.5. One channel is enough because the dots are white.
    double sum = 0, sx = 0, sy = 0;
    for (int y = int(near.y) - reach; y <= int(near.y) + reach; ++y)
        for (int x = int(near.x) - reach; x <= int(near.x) + reach; ++x) {
            // A window that hangs over the edge is clipped, as at() does not check its range in
            // release builds.
            if (x < 0 || y < 0 || x >= aligned.cols || y >= aligned.rows) continue;
            const double v = aligned.at<cv::Vec3b>(y, x)[1];
            sum += v;
            sx += v * x;
            sy += v * y;
        }
    // A window with no light gives a point far away, so the caller's distance check fails instead
    // of dividing by zero.
    return sum > 0 ? cv::Point2d(sx / sum, sy / sum) : cv::Point2d(-1e6, -1e6);
}

// One way of aligning: a template, the function that uses it and the flag that picks the points.
// With fl set the tests use the 7 points of kFLIndices, otherwise the 9 of kFullIndices. The table
// is a reference and must outlive the entry.
struct Family {
    const char* name;
    const align::TemplateTable& table;
    bool fl;
    bool (*align)(const cv::Mat&, cv::Mat&, const lumk::Detection&, const lumk::IFeatureSet*);
};

// The order matters: the roll test takes entry 0 as the nine-point CNN case and entry 1 as the FL
// one.
const Family kFamilies[] = {
    {"CNN", align::kCNNTemplate, false, align::alignFaceForCNN},
    {"CNN FL", align::kCNNFLTemplate, true, align::alignFaceForCNN},
    {"HOG", align::kHOGTemplate, false, align::alignFaceForHOG},
    {"HOG FL", align::kHOGFLTemplate, true, align::alignFaceForHOG},
};

// The expected output position of template point k when the face is left
// turned by `angle` about the chosen points' centroid.
cv::Point2d turnedTemplate(const Family& f, int k, double angle) {
    const int* indices = f.fl ? align::kFLIndices : align::kFullIndices;
    const cv::Point2d c = centroid(f.table, indices, f.fl ? 7 : 9);
    // The offset from the centroid is turned, then added back. With y pointing down, a positive
    // angle looks clockwise: at 90 degrees an offset of (10, 0) becomes (0, 10), below the
    // centroid.
    const double a = angle * CV_PI / 180.0, dx = f.table[k][0] - c.x, dy = f.table[k][1] - c.y;
    return c + cv::Point2d(std::cos(a) * dx - std::sin(a) * dy, std::sin(a) * dx + std::cos(a) * dy);
}

// Draws dots at a placed face's points, aligns the picture and looks for each dot where the
// template wants it. This runs for each family with three turns and two scales.
TEST(DescriptorsAlignmentTest, ChosenPointsLandOnTheTemplate) {
    for (const Family& f : kFamilies)
        for (double angle : {0.0, 14.0, -23.0})
            for (double scale : {1.6, 0.8}) {
                const PlacedFace face = placeFace(f.table, f.fl, {scale, angle, 330, 290});
                const int* indices = f.fl ? align::kFLIndices : align::kFullIndices;
                const int count = f.fl ? 7 : 9;
                // The radius of 5 shrinks to about 3 in the output at scale 1.6 and grows to about
                // 6 at 0.8, so a centred dot fits the search reach of 7 either way.
                const cv::Mat image = dotImage(face, indices, count, cv::Size(660, 580), 5);
                cv::Mat aligned;
                ASSERT_TRUE(f.align(image, aligned, face.detection, &face.features)) << f.name;
                ASSERT_EQ(aligned.size(), cv::Size(250, 250));
                ASSERT_EQ(aligned.type(), CV_8UC3);
                // Rounded points, the crop grid and the resize's half-pixel
                // convention each move a point by a fraction of a pixel.
                double total = 0;
                for (int i = 0; i < count; ++i) {
                    const cv::Point2d expected(f.table[indices[i]][0], f.table[indices[i]][1]);
                    const cv::Point2d found = dotCentre(aligned, expected, 7);
                    total += cv::norm(found - expected);
                    EXPECT_LT(cv::norm(found - expected), 1.5) << f.name << " angle " << angle << " scale " << scale
                                                               << " point " << indices[i] << " at " << found;
                }
                // The mean is held tighter than a single point, so a small shift shared by all
                // points fails even when each one passes.
                EXPECT_LT(total / count, 1.2) << f.name << " angle " << angle << " scale " << scale;
            }
}

// Mean absolute difference over all channels.
double meanDifference(const cv::Mat& a, const cv::Mat& b) {
    // Both images must have the same size and type, or absdiff throws. The fourth element of the
    // mean is left out, since the images have three channels.
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar mean = cv::mean(difference);
    return (mean[0] + mean[1] + mean[2]) / 3;
}

// Compares the aligned photograph with two OpenCV warps, one from the known transform and one
// fitted to the rounded points, then shifts the face to show that the tolerance can tell a wrong
// position.
TEST(DescriptorsAlignmentTest, MatchesOpenCVWarpOfTheSameSimilarity) {
    const cv::Mat photo = smoothPhoto("baboon.jpg", 3.0);
    for (const Family& f : kFamilies) {
        const PlacedFace face = placeFace(f.table, f.fl, {0.9, 9.0, 262, 276});
        cv::Mat aligned;
        ASSERT_TRUE(f.align(photo, aligned, face.detection, &face.features)) << f.name;

        // The similarity from three exact point pairs, and a host's own fit
        // of the rounded points it hands over.
        cv::Mat exact, fitted;
        // The border mode has to match the aligner's, which repeats edge pixels; a black border
        // would add differences that have nothing to do with the transform.
        cv::warpAffine(photo, exact, face.toTemplate, cv::Size(250, 250), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        std::vector<cv::Point2f> from, to;
        const int* indices = f.fl ? align::kFLIndices : align::kFullIndices;
        for (int i = 0; i < (f.fl ? 7 : 9); ++i) {
            const auto& p = face.features.getFeature(indices[i]);
            // These are whole image coordinates, corner plus relative point, because the fitted
            // transform is applied to the full photograph.
            from.emplace_back(float(face.detection.rect.x + p.x), float(face.detection.rect.y + p.y));
            to.emplace_back(f.table[indices[i]][0], f.table[indices[i]][1]);
        }
        // The partial estimate allows only rotation, one scale and a shift, the same kind of
        // transform as the alignment, so it cannot hide an error in shear.
        cv::warpAffine(photo, fitted, cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::LMEDS),
                       cv::Size(250, 250), cv::INTER_LINEAR, cv::BORDER_REPLICATE);

        // Rounded points, the crop grid and the resize move the face by
        // about a pixel at most; two pixels more are plainly seen.
        constexpr double kTolerance = 3.0;
        EXPECT_LT(meanDifference(aligned, exact), kTolerance) << f.name;
        EXPECT_LT(meanDifference(aligned, fitted), kTolerance) << f.name;
        PlacedFace moved = face;
        // Points are relative to the corner, so this moves the whole face by 2 source pixels,
        // about 2.2 in the output at scale 0.9. The difference must now exceed the same tolerance
        // that passed above.
        moved.detection.rect.x += 2;
        ASSERT_TRUE(f.align(photo, aligned, moved.detection, &moved.features));
        EXPECT_GT(meanDifference(aligned, exact), kTolerance) << f.name;
    }
}

TEST(DescriptorsAlignmentTest, RollAbove45IsIgnoredAndBelowMinus45Kept) {
    // Roll 50 on a nine-point set: no turn at all, so the face stays turned.
    const Family& nine = kFamilies[0];
    // The face is turned by 20 while the detection claims 50. Dots found at the template turned by
    // 20 prove that neither the 50 nor an estimate from the points was applied.
    PlacedFace face = placeFace(nine.table, false, {1.5, 20.0, 330, 290});
    face.detection.roll = 50.f;
    cv::Mat aligned;
    ASSERT_TRUE(align::alignFaceForCNN(dotImage(face, align::kFullIndices, 9, cv::Size(660, 580), 5), aligned,
                                       face.detection, &face.features));
    for (int k : {0, 3, 7, 8}) {
        const cv::Point2d expected = turnedTemplate(nine, k, 20.0);
        EXPECT_LT(cv::norm(dotCentre(aligned, expected, 7) - expected), 1.5) << k;
    }

    // Roll -50 on an FL set is used as it is.
    const Family& fl = kFamilies[1];
    face = placeFace(fl.table, true, {1.5, 50.0, 330, 290});
    // Confirms the sign the case depends on: a face turned by 50 is given roll -50, the angle that
    // brings it upright.
    ASSERT_EQ(face.detection.roll, -50.f);
    ASSERT_TRUE(align::alignFaceForCNN(dotImage(face, align::kFLIndices, 7, cv::Size(660, 580), 5), aligned,
                                       face.detection, &face.features));
    // The points are expected on the unturned template, so the full 50 degrees must have been
    // undone.
    for (int k : {0, 3, 5, 7, 8}) {
        const cv::Point2d expected(fl.table[k][0], fl.table[k][1]);
        EXPECT_LT(cv::norm(dotCentre(aligned, expected, 7) - expected), 1.5) << k;
    }

    // An FL set takes the detection's roll, never an estimate: a wrong roll
    // leaves the face turned by the difference.
    face = placeFace(fl.table, true, {1.5, 10.0, 330, 290});
    // The right roll would be -10. With 0 nothing is undone, so the dots stay turned by 10.
    face.detection.roll = 0.f;
    ASSERT_TRUE(align::alignFaceForCNN(dotImage(face, align::kFLIndices, 7, cv::Size(660, 580), 5), aligned,
                                       face.detection, &face.features));
    for (int k : {0, 3, 7, 8}) {
        const cv::Point2d expected = turnedTemplate(fl, k, 10.0);
        EXPECT_LT(cv::norm(dotCentre(aligned, expected, 7) - expected), 1.5) << k;
    }
}

TEST(DescriptorsAlignmentTest, RollEstimateFollowsTheTurnOfTheReferenceShape) {
    // Coordinates are centred on zero in both directions, so turning them and then adding (120,
    // 110) spins the shape about that point.
    const float shape[9][2] = {{-1.2747f, -0.6842f}, {-0.4546f, -0.6879f}, {0.4166f, -0.6846f},
                               {1.242f, -0.7211f},   {-0.4475f, 0.267f},   {0.0031f, 0.4086f},
                               {0.4893f, 0.2582f},   {-0.721f, 0.9347f},   {0.7468f, 0.9092f}};
    for (double angle : {0.0, 7.0, -19.0, 33.0}) {
        PointSet set;
        const double a = angle * CV_PI / 180.0;
        for (int k = 0; k < 9; ++k) {
            const double x = 70 * shape[k][0], y = 70 * shape[k][1];
            // The factor 70 spreads the shape over enough pixels that rounding to whole numbers
            // costs less than the one degree allowed. At angle 0 the first point is 120 - 89.2 and
            // 110 - 47.9, stored as (31, 62).
            set.points()[size_t(k)] = {int16_t(std::lround(120 + std::cos(a) * x - std::sin(a) * y)),
                                       int16_t(std::lround(110 + std::sin(a) * x + std::cos(a) * y))};
        }
        // The angle that turns the face upright: the opposite of its turn.
        EXPECT_NEAR(align::estimateRollFromFeatures(&set), -angle, 1.0) << angle;
    }
    PointSet same;
    // Equal points have no direction to measure, and the estimate must then be exactly zero rather
    // than NaN.
    same.points().fill({30, 40});
    EXPECT_EQ(align::estimateRollFromFeatures(&same), 0.f);
}

TEST(DescriptorsAlignmentTest, BordersReplicateTheEdgePixels) {
    // A face in the top-left corner: most of the output frame lies outside
    // the photograph, yet every pixel comes from inside it.
    cv::Mat photo = smoothPhoto();
    // Maps 0..255 to 64..192, so no source pixel is darker than 64 and any black filled in from
    // outside the photograph stands out.
    photo.convertTo(photo, CV_8UC3, 0.5, 64);
    for (const Family& f : kFamilies) {
        const PlacedFace face = placeFace(f.table, f.fl, {0.7, 12.0, 20, 30}, 0);
        cv::Mat aligned;
        ASSERT_TRUE(f.align(photo, aligned, face.detection, &face.features)) << f.name;
        double low = 0;
        // The reshape lays the three channels out as one, because minMaxLoc takes single-channel
        // input; the minimum then covers each colour.
        cv::minMaxLoc(aligned.reshape(1), &low);
        // One level below 64 is left for rounding in the resize.
        EXPECT_GE(low, 63) << f.name;
    }
}

TEST(DescriptorsAlignmentTest, DegenerateFacesGiveNoTransform) {
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    struct Case {
        const char* name;
        lumk::Rect rect;
        std::array<lumk::FeaturePoint, 9> points;
    };
    std::array<lumk::FeaturePoint, 9> same;
    same.fill({50, 50});
    // Spread of about a pixel: the scale would blow the image up past any
    // work image.
    std::array<lumk::FeaturePoint, 9> tiny = {
        {{50, 50}, {51, 50}, {50, 51}, {51, 51}, {50, 50}, {51, 51}, {50, 50}, {50, 51}, {51, 50}}};
    // A well-formed face, lent to the far-away case so that its position is the only thing wrong
    // with it.
    const PlacedFace normal = placeFace(align::kCNNFLTemplate, true, {1.0, 0.0, 300, 240});
    const Case cases[] = {
        {"all points equal", lumk::Rect(100, 100, 100, 100), same},
        {"spread of a pixel", lumk::Rect(100, 100, 100, 100), tiny},
        {"face far outside", lumk::Rect(2000000000, 100, 100, 100), {}},
    };
    for (const Case& c : cases) {
        lumk::Detection detection;
        detection.rect = c.rect;
        detection.score = 1.f;
        PointSet features(c.points);
        // This case is listed with empty points and gets its real ones here, known by its corner.
        // The shift by 50 is applied to x and y alike, so the shape and its scale stay as they
        // were.
        if (c.rect.x == 2000000000) {
            for (int k = 0; k < 9; ++k) {
                const auto& p = normal.features.getFeature(k);
                features.points()[size_t(k)] = {int16_t(p.x + 50), int16_t(p.y + 50)};
            }
        }
        // The odd size and single channel differ from anything a successful alignment returns, so
        // a write to the output would show. Both calls share it, and neither may touch it.
        cv::Mat aligned(3, 3, CV_8UC1, cv::Scalar(7));
        EXPECT_FALSE(align::alignFaceForCNN(image, aligned, detection, &features)) << c.name;
        EXPECT_FALSE(align::alignFaceForHOG(image, aligned, detection, &features)) << c.name;
        EXPECT_EQ(aligned.size(), cv::Size(3, 3)) << c.name;
    }
}

// ---------------------------------------------------------------------------

class DescriptorsWarperTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may change the face or photograph
    // without affecting another.
    lumk::Ref<lumk::CNNWarper> warper = lumk::Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    cv::Mat photo = smoothPhoto();
    PlacedFace face = placeFace(align::kCNNTemplate, false, {0.9, -8.0, 262, 276});
};

TEST_F(DescriptorsWarperTest, OutputIsTheCNNAlignmentInRGB) {
    // Has to stop the test on failure, since the warper is dereferenced from the next line on.
    ASSERT_TRUE(warper);
    EXPECT_EQ(warper->getType(), 0x04017064u);
    cv::Mat rgb;
    // The expected image is made by swapping channels first and aligning afterwards, so the
    // warper's output can be compared with it byte for byte.
    cv::cvtColor(photo, rgb, cv::COLOR_BGR2RGB);
    cv::Mat expected;
    ASSERT_TRUE(align::alignFaceForCNN(rgb, expected, face.detection, &face.features));

    for (kyt::Format format : {kyt::Format::R8G8B8, kyt::Format::B8G8R8, kyt::Format::B8G8R8X8}) {
        kyt::Image out;
        ASSERT_EQ(warper->warp(imageOf(photo, format), face.detection, &face.features, out), lumk::Result::Ok);
        ASSERT_EQ(out.getFormat(), kyt::Format::R8G8B8);
        ASSERT_EQ(out.getWidth(), 250);
        ASSERT_EQ(out.getHeight(), 250);
        // The infinity norm is the largest single difference, so zero means that each input format
        // gives exactly the same pixels.
        EXPECT_EQ(cv::norm(matOf(out), expected, cv::NORM_INF), 0.0) << int(format);
    }
    // A gray image becomes three equal channels.
    kyt::Image out;
    ASSERT_EQ(warper->warp(imageOf(photo, kyt::Format::R8), face.detection, &face.features, out), lumk::Result::Ok);
    std::vector<cv::Mat> planes;
    cv::split(matOf(out), planes);
    EXPECT_EQ(cv::norm(planes[0], planes[2], cv::NORM_INF), 0.0);
}

// Each case spoils one argument and keeps the others valid, so the message shows which check
// refused it. The result, the log and the output are then checked together.
TEST_F(DescriptorsWarperTest, RefusalsLeaveTheOutputAlone) {
    const kyt::Image image = imageOf(photo);
    lumk::Detection invalid = face.detection;
    invalid.score = 1.5f;
    lumk::Detection nanRoll = face.detection;
    // Comparisons with NaN are false, so a plain test for too small or too large would let this
    // roll through.
    nanRoll.roll = std::nanf("");
    // The points are good and only the type differs: 0x1234 is the 4660 named in the expected
    // message.
    PointSet foreign(face.features.points(), 0x1234);
    std::array<lumk::FeaturePoint, 9> same;
    same.fill({40, 40});
    // The set has the right type, so it passes the earlier checks and is refused only when the
    // alignment finds no scale.
    PointSet collapsed(same);
    struct Case {
        const kyt::Image* image;
        const lumk::Detection* detection;
        const lumk::IFeatureSet* features;
        const char* message;
    };
    const kyt::Image empty;
    const Case cases[] = {
        {&empty, &face.detection, &face.features, "[CNNWarper] Input image is empty or invalid."},
        {&image, &invalid, &face.features, "[CNNWarper] Face detection is invalid."},
        {&image, &nanRoll, &face.features, "[CNNWarper] Face detection is invalid."},
        {&image, &face.detection, nullptr, "[CNNWarper] Feature set is null."},
        {&image, &face.detection, &foreign,
         "[CNNWarper] Feature set type is invalid (4660 provided, 159846 expected)."},
        {&image, &face.detection, &collapsed, "[CNNWarper] The feature points give no usable alignment."},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps earlier messages out, and comparing the whole list
        // also proves that exactly one line was logged.
        ovrin_test::LogCapture log;
        // A successful warp would leave 250 x 250 in R8G8B8, so an unchanged width and format show
        // that the output was not replaced.
        kyt::Image out(3, 2, kyt::Format::R8);
        EXPECT_EQ(warper->warp(*c.image, *c.detection, c.features, out), lumk::Result::InvalidInput) << c.message;
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(out.getWidth(), 3) << c.message;
        EXPECT_EQ(out.getFormat(), kyt::Format::R8) << c.message;
    }
}

}  // namespace
