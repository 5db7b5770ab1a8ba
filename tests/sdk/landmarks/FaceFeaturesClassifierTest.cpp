#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core/core_c.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "engine/ObjectBlock.h"
#include "landmarks/FaceFeaturesClassifier.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"
#include "sdk/landmarks/DetectorTestSupport.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"
#include "support/LogCapture.h"

namespace {

using namespace ovrin_test;
using lumk::FaceFeaturesClassifier;
using lumk::FaceFeaturesModel;
using lumk::FeaturePoint;
using lumk::FeatureSet;
using lumk::NdArray;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;

using Classifier = FaceFeaturesClassifier;

const char* kPhoto = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

cv::Mat photo() {
    static const cv::Mat image = cv::imread(kPhoto, cv::IMREAD_COLOR);
    return image;
}


struct Bench {
    TempDir dir;
    Ref<lumk::FeatureFactory> factory = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    Ref<Classifier> classifier = Ref<Classifier>::adopt(lumk::createObject<Classifier>());
    Ref<lumk::IFeatureSet> features = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());

    explicit Bench(const FFModelSpec* spec = nullptr) {
        if (spec) attach(*spec);
    }
    void attach(const FFModelSpec& spec) {
        writeFaceFeaturesModel(dir, spec);
        auto model = Ref<FaceFeaturesModel>::adopt(FaceFeaturesModel::create(dir.str().c_str()));
        ASSERT_TRUE(model);
        ASSERT_TRUE(classifier->setModel(model.get()));
        EXPECT_EQ(model->getRefCount(), 2);
    }
    FeatureSet* set() const { return FeatureSet::fromInterface(features.get()); }

    Result extract(const cv::Mat& image, const Rect& rect, float angle) {
        IplImage header = cvIplImage(image);
        return classifier->extractFeatures(set(), &header, rect, angle);
    }
    std::vector<FeaturePoint> points() const { return pointsOf(features.get()); }
};

TEST(LandmarksFaceFeaturesClassifier, RectanglesAreMadeSquareish) {
    struct Case {
        Rect in, out;
    };
    const Case cases[] = {
        {{5, 7, 100, 100}, {5, 7, 100, 100}},
        {{5, 7, 100, 121}, {5, 18, 100, 111}},  // c = 10.5: top +11, height -10
        {{5, 7, 120, 100}, {5, -3, 120, 110}},  // c = -10: top -10, height +10
        {{0, 0, 100, 101}, {0, 1, 100, 101}},   // c = 0.5
        {{0, 0, 101, 100}, {0, 0, 101, 101}},   // c = -0.5
    };
    for (const Case& c : cases) EXPECT_EQ(Classifier::reshapeRect(c.in), c.out);
}

// The same preparation built another way: a white border around the image
// instead of a clipped copy, then OpenCV's own warp, conversion, filter and
// equalisation. The crop never takes the image's last column and row: the
// white begins there.
cv::Mat expectedFace(const cv::Mat& image, const Rect& rect, float angle) {
    const Rect s = Classifier::reshapeRect(rect);
    const int pad = 400;
    cv::Mat cut = image.clone();
    cut.col(cut.cols - 1).setTo(cv::Scalar::all(255));
    cut.row(cut.rows - 1).setTo(cv::Scalar::all(255));
    cv::Mat padded;
    cv::copyMakeBorder(cut, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    cv::Mat canvas =
        padded(cv::Rect(s.x - s.width / 2 + pad, s.y - s.height / 2 + pad, 2 * s.width, 2 * s.height)).clone();
    // The margin is half a side on each end (rounded down): an odd side
    // leaves the canvas's last column or row white.
    const int usedCols = s.width + 2 * (s.width / 2), usedRows = s.height + 2 * (s.height / 2);
    canvas.colRange(usedCols, canvas.cols).setTo(cv::Scalar::all(255));
    canvas.rowRange(usedRows, canvas.rows).setTo(cv::Scalar::all(255));
    cv::Mat rotated, gray, smoothed, equalised;
    const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(float(s.width), float(s.height)), -angle, 1.0);
    cv::warpAffine(canvas, rotated, m, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    if (rotated.channels() == 1)
        gray = rotated;
    else
        cv::cvtColor(rotated, gray, cv::COLOR_BGR2GRAY);
    cv::bilateralFilter(gray, smoothed, 1, 25.0, 25.0, cv::BORDER_REFLECT_101);
    cv::equalizeHist(smoothed, equalised);
    return equalised;
}

TEST(LandmarksFaceFeaturesClassifier, NormalisedFaceMatchesOpenCV) {
    const cv::Mat bgr = photo();
    ASSERT_FALSE(bgr.empty());
    cv::Mat gray, bgrx;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(bgr, bgrx, cv::COLOR_BGR2BGRA);
    // The fourth byte must not count.
    cv::randu(bgrx.reshape(1, int(bgrx.total())).col(3), 0, 256);

    struct Case {
        Rect rect;
        float angle;
    };
    const Case cases[] = {
        {{223, 89, 42, 47}, 0.f},
        {{223, 89, 42, 47}, 12.5f},
        {{200, 60, 51, 40}, -170.f},
        {{bgr.cols - 30, bgr.rows - 25, 30, 25}, 30.f},  // reaching the right and bottom edges
        {{-10, -12, 30, 40}, 90.f},                      // starting off the top-left corner
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x << "," << c.rect.y << " angle " << c.angle);
        const Rect s = Classifier::reshapeRect(c.rect);
        for (const cv::Mat* image : std::initializer_list<const cv::Mat*>{&gray, &bgr, &bgrx}) {
            log.clear();
            lumk::NormalisedFace face;
            ASSERT_TRUE(Classifier::normaliseFace(*image, c.rect, c.angle, face).isOk());
            const cv::Mat expected = expectedFace(image->channels() == 4 ? bgr : *image, c.rect, c.angle);
            ASSERT_EQ(face.equalised.size(), expected.size());
            EXPECT_EQ(cv::norm(face.equalised, expected, cv::NORM_INF), 0.0) << image->channels() << " channels";
            EXPECT_EQ(face.cropSize, cv::Size(2 * s.width, 2 * s.height));
            EXPECT_EQ(face.originX, s.x - s.width / 2);
            EXPECT_EQ(face.originY, s.y - s.height / 2);
            EXPECT_EQ(face.face, Rect(s.width / 2, s.height / 2, s.width, s.height));
            const bool warned = log.contains(
                "[FaceFeaturesClassifier] Image format is not Format::R8, conversion will occur (performance warning).");
            EXPECT_EQ(warned, image->channels() > 1);
        }
    }
}

TEST(LandmarksFaceFeaturesClassifier, CropLeavesTheImagesLastColumnAndRowWhite) {
    // A black image: whatever the crop copies stays 0 through the filter
    // and the equalisation, the white fill stays 255.
    const cv::Mat black(50, 60, CV_8UC1, cv::Scalar(0));
    struct Case {
        const char* name;
        Rect rect;
        bool lastColumn, lastRow;  // reached by the crop
    };
    const Case cases[] = {
        {"reaching past the right and bottom edges", {40, 30, 20, 20}, true, true},
        {"ending at the right edge", {36, 10, 16, 16}, true, false},  // 36 + 16 + 8 = 60 = W
        {"ending one column short of the right edge", {35, 10, 16, 16}, false, false},
        {"inside", {20, 15, 16, 16}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumk::NormalisedFace face;
        ASSERT_TRUE(Classifier::normaliseFace(black, c.rect, 0.f, face).isOk());
        const cv::Mat& e = face.equalised;
        const int x0 = face.originX, y0 = face.originY;
        // Each canvas pixel is black exactly where it shows an image pixel
        // other than the last column's or the last row's.
        int black = 0;
        for (int r = 0; r < e.rows; ++r) {
            for (int q = 0; q < e.cols; ++q) {
                const int ix = x0 + q, iy = y0 + r;
                const int lastX = x0 + 2 * face.face.width - 1 - (face.face.width % 2);
                const int lastY = y0 + 2 * face.face.height - 1 - (face.face.height % 2);
                const bool image = ix >= 0 && ix < 60 - 1 && iy >= 0 && iy < 50 - 1 && ix <= lastX && iy <= lastY;
                ASSERT_EQ(int(e.at<uint8_t>(r, q)), image ? 0 : 255) << "crop (" << q << ", " << r << ")";
                black += image;
            }
        }
        EXPECT_GT(black, 0);
        // Where the crop reaches the last column (row), that column (row)
        // shows white next to black.
        if (c.lastColumn) {
            const int q = 59 - x0;
            ASSERT_LT(q, e.cols);
            EXPECT_EQ(e.at<uint8_t>(face.face.y, q), 255);
            EXPECT_EQ(e.at<uint8_t>(face.face.y, q - 1), 0);
        }
        if (c.lastRow) {
            const int r = 49 - y0;
            ASSERT_LT(r, e.rows);
            EXPECT_EQ(e.at<uint8_t>(r, face.face.x), 255);
            EXPECT_EQ(e.at<uint8_t>(r - 1, face.face.x), 0);
        }
    }
}

TEST(LandmarksFaceFeaturesClassifier, ShrinksBlocksOfThreeIntoTwo) {
    NdArray a;
    a.allocate({5, 4});
    // (r, c) = 10 r + c
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t r = 0; r < 5; ++r) a.floats()[r + c * 5] = float(10 * r + c);
    const NdArray s = Classifier::shrinkBy1_5(a);
    ASSERT_EQ(s.dim(0), 3);  // trunc(5 / 1.5)
    ASSERT_EQ(s.dim(1), 2);  // trunc(4 / 1.5)
    const auto at = [&](int32_t r, int32_t c) { return s.floats()[r + c * 3]; };
    EXPECT_EQ(at(0, 0), 0.f);
    EXPECT_EQ(at(0, 1), 1.5f);                     // (1 + 2) / 2
    EXPECT_EQ(at(1, 0), 15.f);                     // (10 + 20) / 2
    EXPECT_EQ(at(1, 1), (11.f + 12 + 21 + 22) / 4);
    EXPECT_EQ(at(2, 0), 0.f);  // the odd last row stays 0
    EXPECT_EQ(at(2, 1), 0.f);
}

TEST(LandmarksFaceFeaturesClassifier, BilinearSamplesByHand) {
    NdArray a;
    a.allocate({2, 3});
    const float rows[2][3] = {{1, 2, 4}, {8, 16, 32}};
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t r = 0; r < 2; ++r) a.floats()[r + c * 2] = rows[r][c];
    EXPECT_EQ(Classifier::sampleLinear(a, 1.5f, 1.25f), 4.125f);  // top 1.5, bottom 12
    EXPECT_EQ(Classifier::sampleLinear(a, 2.5f, 2.f), 24.f);      // last row: along it only
    EXPECT_EQ(Classifier::sampleLinear(a, 3.f, 1.5f), 18.f);      // last column: down it only
    EXPECT_EQ(Classifier::sampleLinear(a, 3.f, 2.f), 32.f);
    EXPECT_EQ(Classifier::sampleLinear(a, 1.f, 1.f), 1.f);
    for (const auto& xy : {std::array<float, 2>{0.99f, 1.f}, {3.01f, 1.f}, {1.f, 2.01f}, {1.f, 0.5f}, {NAN, 1.f}})
        EXPECT_EQ(Classifier::sampleLinear(a, xy[0], xy[1]), 0.f) << xy[0] << ", " << xy[1];
}

TEST(LandmarksFaceFeaturesClassifier, PyramidLevelOfAScale) {
    const std::pair<float, int32_t> cases[] = {{0.3f, 0}, {1.f, 0}, {1.49f, 0}, {1.5f, 1},
                                               {2.24f, 1}, {2.26f, 2}, {3.4f, 3}, {1000.f, 17}};
    for (const auto& c : cases) EXPECT_EQ(Classifier::pyramidLevel(c.first), c.second) << c.first;
}

TEST(LandmarksFaceFeaturesClassifier, PatchSamplesTheCropLikeOpenCVRemap) {
    cv::Mat crop(60, 60, CV_8U);
    cv::randu(crop, 0, 256);
    cv::GaussianBlur(crop, crop, cv::Size(5, 5), 1.5);  // smooth, so that remap's fixed-point weights barely matter
    const Rect face(10, 12, 30, 30);
    const int32_t n = 40, margin = 4;
    NdArray integral, transform, patch;
    Classifier::buildPatch(crop, face, n, margin, integral, transform, &patch);

    // half 15, centre (26, 28), scale 15 / 16, origin centre - 40 x scale / 2.
    const float s = 0.9375f, ox = 7.25f, oy = 9.25f;
    const float* T = transform.floats();
    EXPECT_EQ(std::vector<float>(T, T + 6), (std::vector<float>{s, 0.f, 0.f, s, ox, oy}));

    cv::Mat mapX(n, n, CV_32F), mapY(n, n, CV_32F), unit;
    crop.convertTo(unit, CV_32F, 1.0 / 255.0);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t q = 0; q < n; ++q) {
            mapX.at<float>(r, q) = float(q + 1) * s + ox - 1.f;  // 0-based
            mapY.at<float>(r, q) = float(r + 1) * s + oy - 1.f;
        }
    cv::Mat expected;
    cv::remap(unit, expected, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    for (int32_t q = 0; q < n; ++q)
        for (int32_t r = 0; r < n; ++r)
            ASSERT_NEAR(patch.floats()[r + q * n], expected.at<float>(r, q), 4e-3) << r << ", " << q;

    // The integral image against double sums.
    ASSERT_EQ(integral.dim(0), n + 1);
    for (int32_t q = 0; q <= n; q += 7)
        for (int32_t r = 0; r <= n; r += 3) {
            double sum = 0;
            for (int32_t b = 0; b < q; ++b)
                for (int32_t a = 0; a < r; ++a) sum += patch.floats()[a + b * n];
            EXPECT_NEAR(integral.floats()[r + q * (n + 1)], sum, 1e-3) << r << ", " << q;
        }
}

TEST(LandmarksFaceFeaturesClassifier, PointsMapBackByTheRoll) {
    const cv::Size crop(100, 80);  // centre (50, 40)
    const auto map = [&](int16_t x, int16_t y, float angle) {
        return Classifier::mapPointBack(FeaturePoint{x, y}, -20, -10, angle, crop);
    };
    EXPECT_EQ(map(60, 45, 0.f), (FeaturePoint{40, 35}));
    // A quarter turn: (10, 5) from the centre becomes (-5, 10).
    EXPECT_EQ(map(60, 45, 90.f), (FeaturePoint{25, 40}));
    EXPECT_EQ(map(60, 45, -90.f), (FeaturePoint{35, 20}));
    EXPECT_EQ(map(60, 45, 180.f), (FeaturePoint{20, 25}));
    // Never negative, never past int16.
    EXPECT_EQ(map(5, 3, 0.f), (FeaturePoint{0, 0}));
    EXPECT_EQ(map(32767, 32767, 0.f), (FeaturePoint{32747, 32757}));
    EXPECT_EQ(Classifier::mapPointBack(FeaturePoint{32767, -32768}, 20000, 0, 0.f, crop), (FeaturePoint{32767, 0}));
}

TEST(LandmarksFaceFeaturesClassifier, ConfidenceOfScore) {
    EXPECT_EQ(Classifier::confidenceOfScore(10.f), 0.5f);
    EXPECT_FLOAT_EQ(Classifier::confidenceOfScore(11.f), 1.f / 1.8f);
    EXPECT_FLOAT_EQ(Classifier::confidenceOfScore(7.f), 1.f / (1.f / (0.8f * 0.8f * 0.8f) + 1.f));
    EXPECT_EQ(Classifier::confidenceOfScore(-INFINITY), 0.f);
}

TEST(LandmarksFaceFeaturesClassifier, ForcedCellsGiveTheirPointsAndScore) {
    FFModelSpec spec = forcedModel(12, 2, kForcedCells, 1.0);
    spec.features[0].stumps.values[1] = 2.0;  // score 8 x 1 + 2 = 10
    Bench bench(&spec);
    cv::Mat gray;
    cv::cvtColor(photo(), gray, cv::COLOR_BGR2GRAY);
    LogCapture log;
    ASSERT_EQ(bench.extract(gray, Rect(200, 80, 40, 40), 0.f), Result::Ok);
    EXPECT_EQ(bench.classifier->componentWork(0).score, 10.f);
    EXPECT_EQ(bench.set()->getStoredConfidence(), 32768);
    EXPECT_TRUE(log.contains("[FaceFeaturesClassifier] FF confidence: 0.500008."));
    for (int32_t k = 0; k < 9; ++k)
        EXPECT_EQ(bench.features->getFeature(k), forcedPoint(kForcedCells[size_t(k)][0], kForcedCells[size_t(k)][1])) << k;

    // Rolled by 90 degrees: the same layout turned about the face centre
    // (20, 20): (x, y) -> (y, 40 - x), held at 0.
    ASSERT_EQ(bench.extract(gray, Rect(200, 80, 40, 40), 90.f), Result::Ok);
    for (int32_t k = 0; k < 9; ++k) {
        const FeaturePoint p = forcedPoint(kForcedCells[size_t(k)][0], kForcedCells[size_t(k)][1]);
        EXPECT_EQ(bench.features->getFeature(k), (FeaturePoint{p.y, int16_t(std::max(0, 40 - p.x))})) << k;
    }
    // The weights narrow prior and costs the same way at every call.
    EXPECT_EQ(bench.set()->getStoredConfidence(), 32768);
}

// Features that respond everywhere their window fits; the components differ
// in their offsets, so the chosen one shows in the points.
FFModelSpec mixtureSpec(const std::vector<std::pair<int32_t, double>>& shiftsAndPriors) {
    FFModelSpec s;
    s.patchSize = 12;
    s.patchMargin = 2;
    s.windowSize = 2;
    for (int32_t k = 0; k < 9; ++k) s.features.push_back(constantFeature(12, allCells(12), 1.0));
    for (const auto& [shift, prior] : shiftsAndPriors) {
        std::array<std::array<int32_t, 2>, 9> offsets{};
        for (int32_t k = 0; k < 9; ++k) offsets[size_t(k)] = {(k % 3 - 1) * shift, (k / 3 - 1) * shift};
        s.components.push_back(starComponent(4, offsets, 1.0, prior));
    }
    return s;
}

// Root at the first cell in column order (rows and columns 1..10 fit the
// window) from which every offset stays inside.
std::vector<FeaturePoint> mixturePoints(int32_t shift) {
    const int32_t root = 1 + shift;  // row and column
    std::vector<FeaturePoint> out;
    for (int32_t k = 0; k < 9; ++k) out.push_back(forcedPoint(root + (k / 3 - 1) * shift, root + (k % 3 - 1) * shift));
    return out;
}

TEST(LandmarksFaceFeaturesClassifier, MixtureTakesTheBestComponentAndTheFirstOfEquals) {
    cv::Mat gray;
    cv::cvtColor(photo(), gray, cv::COLOR_BGR2GRAY);
    struct Case {
        std::vector<std::pair<int32_t, double>> components;
        int32_t chosenShift;
    };
    const Case cases[] = {
        {{{1, 1.0}}, 1},
        {{{1, 1.0}, {2, 1.0}}, 1},            // equal scores: the first
        {{{2, 1.0}, {1, 1.0}}, 2},
        {{{1, 1.0}, {2, 2.0}}, 2},            // a better prior
        {{{1, 1.0}, {3, 3.0}, {2, 2.0}}, 3},  // the middle of three
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosenShift);
        const FFModelSpec spec = mixtureSpec(c.components);
        Bench bench(&spec);
        ASSERT_EQ(bench.extract(gray, Rect(200, 80, 40, 40), 0.f), Result::Ok);
        EXPECT_EQ(bench.points(), mixturePoints(c.chosenShift));
        // Nine responses of 1 and no deformation: 9 + ln(prior).
        double best = -INFINITY;
        for (const auto& comp : c.components) best = std::max(best, 9.0 + std::log(comp.second));
        EXPECT_EQ(bench.set()->getStoredConfidence(),
                  FeatureSet::quantizeConfidence(Classifier::confidenceOfScore(float(best))));
    }
}

// Random Haar learners over the real face: nothing hand-checked, but the
// results must not depend on how many threads TBB uses.
TEST(LandmarksFaceFeaturesClassifier, ResultsDoNotDependOnTheThreadCount) {
    const FFModelSpec spec = randomModel(17);
    const cv::Mat image = photo();
    const Rect face(223, 89, 42, 47);
    const auto run = [&](int threads, std::vector<FeaturePoint>& points, uint16_t& confidence, NdArray& costs) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
        Bench bench(&spec);
        ASSERT_EQ(bench.extract(image, face, -7.5f), Result::Ok);
        points = bench.points();
        confidence = bench.set()->getStoredConfidence();
        costs = bench.classifier->costVolume();
        // A second call on the same classifier gives the same.
        ASSERT_EQ(bench.extract(image, face, -7.5f), Result::Ok);
        EXPECT_EQ(bench.points(), points);
    };
    std::vector<FeaturePoint> one, many;
    uint16_t c1 = 0, c2 = 0;
    NdArray costs1, costs2;
    run(1, one, c1, costs1);
    run(8, many, c2, costs2);
    EXPECT_EQ(one, many);
    EXPECT_EQ(c1, c2);
    ASSERT_EQ(costs1.total(), costs2.total());
    EXPECT_EQ(std::memcmp(costs1.floats(), costs2.floats(), size_t(costs1.total()) * 4), 0);
    // Some detectors fired and some windows were rejected.
    int finite = 0;
    for (int32_t i = 0; i < costs1.total(); ++i) finite += std::isfinite(costs1.floats()[i]);
    EXPECT_GT(finite, 0);
    EXPECT_LT(finite, costs1.total());
}

TEST(LandmarksFaceFeaturesClassifier, RefusesWhatItCannotRun) {
    LogCapture log;
    Bench bench;
    cv::Mat gray(100, 100, CV_8U, cv::Scalar(128));

    // No model: the set stays as it was.
    bench.set()->setFeature(3, FeaturePoint{7, 8});
    bench.set()->setConfidence(0.25f);
    EXPECT_EQ(bench.extract(gray, Rect(10, 10, 40, 40), 0.f), Result::ModuleNotInitialized);
    EXPECT_TRUE(log.contains("[FaceFeaturesClassifier] Calling extractFeatures without model!"));
    EXPECT_EQ(bench.features->getFeature(3), (FeaturePoint{7, 8}));
    EXPECT_EQ(bench.set()->getStoredConfidence(), 16384);

    // A model that parsed but does not fit is not attached.
    FFModelSpec eight = forcedModel(12, 2, kForcedCells, 1.0);
    eight.featureCount = 8;
    const std::vector<uint8_t> bytes = plainFaceFeaturesModel(eight);
    auto unfit = Ref<FaceFeaturesModel>::adopt(lumk::createObject<FaceFeaturesModel>());
    ASSERT_TRUE(unfit->parse(bytes.data(), bytes.size()));
    EXPECT_FALSE(bench.classifier->setModel(unfit.get()));
    EXPECT_TRUE(log.contains("[FaceFeaturesClassifier] Model cannot be used: feature count is not 9."));
    EXPECT_EQ(bench.classifier->getModel(), nullptr);
    EXPECT_EQ(unfit->getRefCount(), 1);

    // Rectangles that miss the image or that no warp can take.
    const FFModelSpec spec = forcedModel(12, 2, kForcedCells, 1.0);
    bench.attach(spec);
    FaceFeaturesModel* attached = bench.classifier->getModel();
    EXPECT_TRUE(bench.classifier->setModel(attached));  // the same model: nothing changes
    EXPECT_EQ(attached->getRefCount(), 1);
    struct Case {
        Rect rect;
        const char* message;
    };
    const Case refused[] = {
        {{100, 10, 40, 40}, "[FaceFeaturesClassifier] Detection does not meet the image."},
        {{-40, 10, 40, 40}, "[FaceFeaturesClassifier] Detection does not meet the image."},
        {{10, 100, 40, 40}, "[FaceFeaturesClassifier] Detection does not meet the image."},
        {{10, -40, 40, 40}, "[FaceFeaturesClassifier] Detection does not meet the image."},
        {{INT32_MAX - 5, 10, 40, 40}, "[FaceFeaturesClassifier] Detection does not meet the image."},
        {{0, 0, 16384, 40}, "[FaceFeaturesClassifier] Detection rectangle is out of range."},
        {{0, 0, 40, INT32_MAX}, "[FaceFeaturesClassifier] Detection rectangle is out of range."},
    };
    for (const Case& c : refused) {
        log.clear();
        EXPECT_EQ(bench.extract(gray, c.rect, 0.f), Result::InvalidInput) << c.message;
        EXPECT_TRUE(log.contains(c.message));
    }
    // Barely inside: one pixel of the image in each corner.
    for (const Rect& r : {Rect(99, 99, 40, 40), Rect(-39, -39, 40, 40)})
        EXPECT_EQ(bench.extract(gray, r, 45.f), Result::Ok);

    // Detaching releases the model.
    EXPECT_TRUE(bench.classifier->setModel(nullptr));
    EXPECT_EQ(bench.extract(gray, Rect(10, 10, 40, 40), 0.f), Result::ModuleNotInitialized);
}

}  // namespace
