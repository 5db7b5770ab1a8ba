/*
 * Checks landmark detection step by step: building the normalized frame from an image and a face
 * box, cropping with replicated borders, computing LBP codes, and choosing the best placement over
 * a tree of nodes. Expected values come from slow reference versions written here or from numbers
 * worked out by hand. Small fixture models with one or two candidates per node keep the outcome
 * predictable, and a test sets just the weights it needs. Some tests run the whole detection from
 * an image; others write the frame into the model and start from there. The model also carries
 * state between calls, such as the frame, its box and the margins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "landmarks/LandmarkEngine.h"
#include "sdk/landmarks/LandmarkFixtures.h"

namespace {

using namespace ovrin_test;
using lumk::LandmarkModel;

cv::Mat randomImage(int width, int height, uint64_t seed) {
    cv::Mat image(height, width, CV_8UC1);
    // A fixed seed gives the same image on each run; the upper bound 256 is exclusive, so pixels
    // cover 0 to 255.
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// The frame the way it is described: extend the whole image by replicated
// borders, cut the frame box out, resize it bicubically.
cv::Mat referenceFrame(const cv::Mat& gray, const double fb[4], int bw, int bh) {
    // The padding makes the shifted sides positive, so that the int casts below round down rather
    // than toward zero from the negative side. A left side of -0.5 gets 1 column of padding and
    // becomes 0.5, which cuts to column 0.
    const int pl = std::max(0, 1 - int(std::ceil(fb[0]))), pt = std::max(0, 1 - int(std::ceil(fb[1])));
    const int pr = std::max(0, int(std::ceil(fb[2])) - gray.cols + 1);
    const int pb = std::max(0, int(std::ceil(fb[3])) - gray.rows + 1);
    cv::Mat padded;
    cv::copyMakeBorder(gray, padded, pt, pb, pl, pr, cv::BORDER_REPLICATE);
    // Both ends are inclusive, hence the + 1 in the size: sides 9.5 and 17.5 give columns 9 to 17,
    // nine pixels wide.
    const int l = int(fb[0] + pl), t = int(fb[1] + pt), r = int(fb[2] + pl), b = int(fb[3] + pt);
    cv::Mat crop = padded(cv::Rect(l, t, r - l + 1, b - t + 1)).clone();
    cv::Mat out;
    cv::resize(crop, out, cv::Size(bw, bh), 0, 0, cv::INTER_CUBIC);
    return out;
}

cv::Mat frameOf(const LandmarkModel& m) {
    cv::Mat out(m.baseHeight, m.baseWidth, CV_8UC1);
    // The model keeps its frame column by column, so pixel (x, y) sits at x * height + y; this
    // turns it into the row order of a cv::Mat.
    for (int y = 0; y < m.baseHeight; ++y)
        for (int x = 0; x < m.baseWidth; ++x) out.at<uint8_t>(y, x) = m.frame[size_t(x) * m.baseHeight + y];
    return out;
}

TEST(LandmarksEngine, FrameBoxGrowsToTheBaseAspectAndPadsAtImageEdges) {
    struct Case {
        const char* name;
        int imageSize;
        int32_t box[4];
        int32_t margins[2];
        int32_t bw, bh;
        double expected[4];
    };
    // A box counts whole pixels, so its sides lie half a pixel outside: 10..17 becomes 9.5..17.5.
    // Margins in percent widen it around its centre, then the side that is too short for the base
    // aspect grows. In the fourth case 20 x 20 with 20 percent gives 24 x 24, and a 16 x 8 window
    // needs 48 across: centre 19.5 minus and plus 24 gives -4.5 and 43.5.
    const Case cases[] = {
        {"inside, no margins", 64, {10, 20, 17, 27}, {0, 0}, 16, 16, {9.5, 19.5, 17.5, 27.5}},
        {"wider after margins keeps its width", 64, {20, 20, 39, 39}, {50, 0}, 16, 16, {14.5, 14.5, 44.5, 44.5}},
        {"wide base window, wide box", 64, {10, 30, 49, 39}, {0, 0}, 16, 8, {9.5, 24.5, 49.5, 44.5}},
        {"wide base window takes width from height", 64, {10, 10, 29, 29}, {20, 20}, 16, 8, {-4.5, 7.5, 43.5, 31.5}},
        {"top-left corner", 40, {0, 0, 7, 7}, {0, 0}, 16, 16, {-0.5, -0.5, 7.5, 7.5}},
        {"bottom-right corner", 40, {32, 32, 39, 39}, {0, 0}, 16, 16, {31.5, 31.5, 39.5, 39.5}},
        {"half outside", 40, {-6, 30, 5, 45}, {10, 10}, 16, 16, {-9.3, 28.7, 8.3, 46.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureOptions o = singleCandidateOptions(singlePositions());
        o.baseWidth = c.bw;
        o.baseHeight = c.bh;
        // One cell at (1, 1) for each node, which also lies within the 16 x 8 base windows; this
        // test looks only at the frame.
        for (auto& r : o.searchRects) r = {1, 1, 1, 1};
        o.marginX = c.margins[0];
        o.marginY = c.margins[1];
        ModelPtr model = loadSpec(makeFixture(o));
        ASSERT_TRUE(model);
        const cv::Mat gray = randomImage(c.imageSize, c.imageSize, 11);
        ASSERT_EQ(lumk::landmarkNormalizedFrame(gray, c.box, model.get()), lumk::kLandmarkOk);
        // Sides such as -9.3 have no exact binary form, hence the tolerance.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(model->frameBox[k], c.expected[k], 1e-5) << k;
        // The reference starts from the box the model computed, so a tiny rounding difference in
        // the box cannot disturb the pixel comparison, which allows no difference at all.
        const cv::Mat expected = referenceFrame(gray, model->frameBox, c.bw, c.bh);
        EXPECT_EQ(cv::norm(frameOf(*model), expected, cv::NORM_INF), 0.0);
    }
}

TEST(LandmarksEngine, SingleCandidateLandmarksFollowFromTheGeometry) {
    ModelSpec spec = makeFixture(singleCandidateOptions(singlePositions()));
    const double unary[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    // The weight is the same for all 256 codes, so the random pixels do not affect the score.
    // Distinct powers of two add up to 255 only if each node counts exactly once.
    for (int i = 0; i < 8; ++i)
        for (int code = 0; code < 256; ++code) unaryWeight(spec, i, 0, code) = unary[i];
    // One deformation feature of 3 with weight 2 adds 6 to the score, while the single candidate
    // leaves the positions fixed.
    edgeEntry(spec, 3, 0).values[0] = 3;
    deformationWeight(spec, 3, 0) = 2.0;
    ModelPtr model = loadSpec(spec);
    ASSERT_TRUE(model);

    const cv::Mat gray = randomImage(64, 64, 5);
    const int32_t box[4] = {10, 20, 17, 27};
    double landmarks[16] = {};
    double score = 0;
    ASSERT_EQ(lumk::landmarkDetect(gray, box, model.get(), landmarks, &score), lumk::kLandmarkOk);
    EXPECT_EQ(score, 255.0 + 6.0);
    // Frame box 9.5 .. 17.5 for a 16-pixel frame: half a pixel per frame pixel.
    const auto positions = singlePositions();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(landmarks[2 * i], 9.5 + 0.5 * positions[size_t(i)][0]);
        EXPECT_EQ(landmarks[2 * i + 1], 19.5 + 0.5 * positions[size_t(i)][1]);
    }
    EXPECT_EQ(model->scale[0], 0.5f);
    EXPECT_EQ(model->scale[1], 0.5f);
}

TEST(LandmarksEngine, WideBaseWindowScalesEachAxisByItsOwnSide) {
    // A 16 x 8 base window: the frame box of a 40 x 10 box grows to 40 x 20,
    // so a frame pixel is 40 / 16 = 2.5 image pixels across and 20 / 8 = 2.5
    // down. Scaling either axis by the other side would give 5 or 1.25.
    const std::array<std::array<int32_t, 2>, 8> positions = {
        {{8, 4}, {6, 2}, {10, 2}, {5, 6}, {11, 6}, {2, 3}, {14, 3}, {8, 5}}};
    FixtureOptions o = singleCandidateOptions(positions);
    o.baseWidth = 16;
    o.baseHeight = 8;
    ModelPtr model = loadSpec(makeFixture(o));
    ASSERT_TRUE(model);
    const cv::Mat gray = randomImage(64, 64, 9);
    const int32_t box[4] = {10, 30, 49, 39};
    double landmarks[16] = {};
    double score = 0;
    ASSERT_EQ(lumk::landmarkDetect(gray, box, model.get(), landmarks, &score), lumk::kLandmarkOk);
    // The 10 rows span 29.5 to 39.5 and grow to 20 around their centre 34.5, which gives 24.5 to
    // 44.5. Halves are exact in binary, so plain equality works here.
    EXPECT_EQ(model->frameBox[0], 9.5);
    EXPECT_EQ(model->frameBox[1], 24.5);
    EXPECT_EQ(model->frameBox[2], 49.5);
    EXPECT_EQ(model->frameBox[3], 44.5);
    EXPECT_EQ(model->scale[0], 2.5f);
    EXPECT_EQ(model->scale[1], 2.5f);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(landmarks[2 * i], 9.5 + 2.5 * positions[size_t(i)][0]);
        EXPECT_EQ(landmarks[2 * i + 1], 24.5 + 2.5 * positions[size_t(i)][1]);
    }
}

TEST(LandmarksEngine, MarginsPassedToDetectStayForLaterCalls) {
    ModelPtr model = loadSpec(makeFixture(singleCandidateOptions(singlePositions())));
    ASSERT_TRUE(model);
    const cv::Mat gray = randomImage(64, 64, 3);
    const int32_t box[4] = {20, 20, 39, 39};
    // The box is 20 wide around 29.5; 50 percent makes it 30 wide, so the left side is 14.5.
    // Without margins it would be 19.5, which is how the second call shows that it used the kept
    // value.
    const int32_t margins[2] = {50, 0};
    double landmarks[16], score;
    ASSERT_EQ(lumk::landmarkDetect(gray, box, model.get(), landmarks, &score, margins), lumk::kLandmarkOk);
    EXPECT_EQ(model->frameBox[0], 14.5);
    ASSERT_EQ(lumk::landmarkDetect(gray, box, model.get(), landmarks, &score), lumk::kLandmarkOk);
    EXPECT_EQ(model->frameBox[0], 14.5);
    EXPECT_EQ(model->marginX, 50);
}

TEST(LandmarksEngine, FramesThatCannotBeBuiltOrDoNotFitAreRefused) {
    const cv::Mat gray = randomImage(64, 64, 3);
    double landmarks[16], score;
    ModelPtr model = loadSpec(makeFixture(singleCandidateOptions(singlePositions())));
    ASSERT_TRUE(model);
    struct Case {
        const char* name;
        int32_t box[4];
        int32_t margins[2];
        int expected;
    };
    const int32_t big = std::numeric_limits<int32_t>::max();
    // A margin of -150 percent turns a side of 20 into -10, so no frame remains. The second box
    // has sides of 2^30 + 1 pixels, far too many for a crop. In the third, doubling a side of 2^31
    // - 1 puts the right edge near 3.2e9, past the 32-bit limit. The last box misses the image
    // completely, yet replicated borders still give it pixels.
    const Case cases[] = {
        {"margins shrink the box below nothing", {10, 10, 29, 29}, {-150, -150}, lumk::kLandmarkFrameFailed},
        {"crop beyond 32-bit sizes", {0, 0, 1 << 30, 1 << 30}, {0, 0}, lumk::kLandmarkBoxOutOfRange},
        {"frame beyond 32-bit coordinates", {0, 0, big - 1, big - 1}, {100, 100}, lumk::kLandmarkBoxOutOfRange},
        {"far outside still safe", {-100000, -100000, -99990, -99990}, {0, 0}, lumk::kLandmarkOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Margins are passed each time, zeros included, because the model would otherwise reuse
        // those of the call before.
        EXPECT_EQ(lumk::landmarkDetect(gray, c.box, model.get(), landmarks, &score, c.margins), c.expected);
    }
    const int32_t box[4] = {10, 10, 20, 20};
    const int32_t none[2] = {0, 0};
    EXPECT_EQ(lumk::landmarkDetect(cv::Mat(), box, model.get(), landmarks, &score, none), lumk::kLandmarkFrameFailed);
    EXPECT_EQ(lumk::landmarkDetect(cv::Mat(64, 64, CV_16UC1, cv::Scalar(0)), box, model.get(), landmarks, &score),
              lumk::kLandmarkFrameFailed);
}

TEST(LandmarksCrop, ReplicatesBordersLikeAnExtendedImage) {
    const cv::Mat gray = randomImage(7, 5, 9);
    struct Case {
        int32_t l, t, r, b;
    };
    // The image is 7 wide and 5 high. The boxes hang over the top left, over the bottom right and
    // over all sides, lie completely to the left, lie completely to the right, and finally stay
    // inside.
    for (const Case c : {Case{-3, -2, 2, 1}, Case{4, 3, 9, 8}, Case{-4, -4, 10, 8}, Case{-9, 1, -2, 3}, Case{8, -3, 12, -1},
                         Case{2, 1, 4, 3}}) {
        SCOPED_TRACE(testing::Message() << c.l << "," << c.t << "," << c.r << "," << c.b);
        cv::Mat crop;
        ASSERT_TRUE(lumk::landmarkCrop(gray, c.l, c.t, c.r, c.b, crop));
        // Must be larger than the farthest overhang, here 9 columns on the left, or the rectangle
        // below would leave the padded image.
        const int pad = 20;
        cv::Mat padded;
        cv::copyMakeBorder(gray, padded, pad, pad, pad, pad, cv::BORDER_REPLICATE);
        const cv::Mat expected = padded(cv::Rect(c.l + pad, c.t + pad, c.r - c.l + 1, c.b - c.t + 1));
        EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0.0);
    }
    cv::Mat crop;
    // The right side lies left of the left side, so there is nothing to crop; an empty image and
    // one with three channels are refused too.
    EXPECT_FALSE(lumk::landmarkCrop(gray, 3, 3, 2, 4, crop));
    EXPECT_FALSE(lumk::landmarkCrop(cv::Mat(), 0, 0, 1, 1, crop));
    EXPECT_FALSE(lumk::landmarkCrop(cv::Mat(4, 4, CV_8UC3), 0, 0, 1, 1, crop));
}

// Naive LBP of one level, row/column addressed, for comparison.
int naiveCode(const std::vector<std::vector<uint32_t>>& v, int y, int x) {
    // The cell must have all eight neighbours, so callers keep y and x off the border.
    const uint32_t c = v[size_t(y)][size_t(x)];
    // Bits run row by row from the top left (bit 0) to the bottom right (bit 7), skipping the
    // centre. A bit is set only for a neighbour strictly below the centre, so equal values give 0.
    const int offsets[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    int code = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (v[size_t(y + offsets[bit][0])][size_t(x + offsets[bit][1])] < c) code |= 1 << bit;
    return code;
}

TEST(LandmarksLbp, HandComputedCodesOverTwoLevels) {
    // 2 x 2 blocks of these values; the second level holds their sums.
    const uint32_t q[3][3] = {{5, 9, 1}, {7, 6, 3}, {6, 2, 8}};
    std::vector<std::vector<uint32_t>> rowsCols(6, std::vector<uint32_t>(6));
    std::vector<uint32_t> window(36);
    // The window is filled column by column, as the pyramid code reads it, and rowsCols row by row
    // for the naive version.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) window[size_t(x) * 6 + y] = rowsCols[size_t(y)][size_t(x)] = q[y / 2][x / 2];

    // Only cells with all eight neighbours count, with 256 possible codes each: 6 x 6 has 4 x 4 =
    // 16, and its halved 3 x 3 level adds 1, so 17.
    EXPECT_EQ(lumk::lbpFeatureDimension(6, 6, 2), 256 * 17);
    EXPECT_EQ(lumk::lbpFeatureDimension(6, 6, 1), 256 * 16);
    EXPECT_EQ(lumk::lbpFeatureDimension(12, 12, 3), 256 * (100 + 16 + 1));
    // Asking for 9 levels changes nothing: after 12, 6 and 3 the next level would be 1 x 1, which
    // has no inner cell.
    EXPECT_EQ(lumk::lbpFeatureDimension(12, 12, 9), 256 * (100 + 16 + 1));
    EXPECT_EQ(lumk::lbpFeatureDimension(2, 9, 3), 0);
    // 7 x 5 has 5 x 3 = 15 inner cells; halved to 3 x 2 it has none.
    EXPECT_EQ(lumk::lbpFeatureDimension(7, 5, 2), 256 * 15);

    // Entry p holds 256 * p + code, so each cell has its own block of 256 weights. Cells are
    // counted down the columns: (y 2, x 4) is 3 * 4 + 1 = 13.
    std::vector<int32_t> out(17, -1);
    lumk::lbpPyramidFeatures(window.data(), 6, 6, 17, out.data());
    EXPECT_EQ(out[0], 0);                // (y 1, x 1): nothing strictly below the centre 5
    EXPECT_EQ(out[5], 256 * 5 + 1);      // (y 2, x 2): only the top-left 5 is below 6
    EXPECT_EQ(out[13], 256 * 13 + 2 + 4);  // (y 2, x 4): the 1s above and above right of 3
    // Block sums are four times the values. The 24 at the bottom left equals the centre and sets
    // no bit, leaving bits 0, 2, 4 and 6: 1 + 4 + 16 + 64 = 85.
    EXPECT_EQ(out[16], 256 * 16 + 85);   // level 2: centre 24 over 20, 4, 12 and 8
    int p = 0;
    for (int x = 1; x <= 4; ++x)
        for (int y = 1; y <= 4; ++y, ++p) EXPECT_EQ(out[size_t(p)], 256 * p + naiveCode(rowsCols, y, x)) << p;
}

TEST(LandmarksLbp, MirroredWindowGivesTheCodesOfTheFlippedWindow) {
    FixtureOptions o = singleCandidateOptions(singlePositions());
    // There has to be one candidate for each of the two windows set below, since the features come
    // back in one row with an entry per candidate.
    o.searchRects[0] = {8, 8, 8, 9};  // two candidates
    ModelSpec spec = makeFixture(o);
    spec.nodes[0].windows = {{1, 3, 4, 0}, {1, 3, 4, 1}};  // the same 3 x 3 window at column 2, row 3
    ModelPtr model = loadSpec(spec);
    ASSERT_TRUE(model);
    const uint8_t patch[3][3] = {{5, 9, 1}, {7, 6, 3}, {6, 2, 8}};
    // The frame is written directly instead of being built from an image; 16 is the height of a
    // column.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) model->frame[size_t(2 + x) * 16 + size_t(3 + y)] = patch[y][x];
    ASSERT_EQ(lumk::landmarkNodeFeatures(model.get(), 0), lumk::kLandmarkOk);
    EXPECT_EQ(model->scratch.featureCount[0], 1);
    // 5 < 6 (bit 0), 1 (bit 2), 3 (bit 4), 2 (bit 6); flipped: 1, 5, 3 and 2 give bits 0, 2, 3, 6.
    EXPECT_EQ(model->scratch.features[0], (std::vector<int32_t>{85, 77}));
}

// Scores and choices on a hand-made frame: all pixels 100, so every LBP
// code is 0 unless a test brightens a pixel.
struct ProgrammeCase {
    const char* name;
    // Runs before the model spec is built and widens one search rectangle, so that the node has
    // two candidates.
    void (*setup)(FixtureOptions&);
    // Runs on the finished spec, because the edge entries and weights it changes exist only then.
    void (*weights)(ModelSpec&);
    int node;
    double expectedX, expectedY;
    double expectedScore;
    uint8_t brightX = 0, brightY = 0;  // 0: no bright pixel
};

TEST(LandmarksProgramme, TiesKeepTheFirstCandidateAndWeightsDecide) {
    // The rectangle spans x 8 to 9 in row 8, so there are two candidates and x 8 comes first. The
    // other three widen their nodes along x in the same way.
    const auto twoRoots = [](FixtureOptions& o) { o.searchRects[0] = {8, 8, 9, 8}; };
    const auto twoMouthCorners = [](FixtureOptions& o) { o.searchRects[3] = {5, 12, 6, 12}; };
    const auto twoOuterEyeCorners = [](FixtureOptions& o) { o.searchRects[5] = {2, 5, 3, 5}; };
    const auto twoNoses = [](FixtureOptions& o) { o.searchRects[7] = {8, 10, 9, 10}; };
    const auto none = [](ModelSpec&) {};
    const ProgrammeCase cases[] = {
        {"root tie", twoRoots, none, 0, 8, 8, 0},
        {"child tie", twoMouthCorners, none, 3, 5, 12, 0},
        {"deformation weight picks the second child", twoMouthCorners,
         [](ModelSpec& s) {
             // There are two features per group, so the second candidate starts at values[2]. Its
             // 1 x 2.5 beats the 0 of the first.
             edgeEntry(s, 3, 0).values[2] = 1;  // group 1 (second candidate), feature 0
             deformationWeight(s, 3, 0) = 2.5;
         },
         3, 6, 12, 2.5},
        {"negative deformation keeps the first child", twoMouthCorners,
         [](ModelSpec& s) {
             // The second candidate now scores -2.5, so the first wins with 0 and the total stays
             // 0.
             edgeEntry(s, 3, 0).values[2] = 1;
             deformationWeight(s, 3, 0) = -2.5;
         },
         3, 5, 12, 0},
        {"second-level leaf", twoOuterEyeCorners,
         [](ModelSpec& s) {
             // The 4 is earned two levels below the root, so it reaches the total only if a
             // child's best score is passed up through its parent.
             edgeEntry(s, 5, 0).values[3] = 4;  // group 1, feature 1
             deformationWeight(s, 5, 1) = 1.0;
         },
         5, 3, 5, 4},
        {"root candidates differ by their children", twoRoots,
         [](ModelSpec& s) {
             // Only the edge seen from the second root candidate is worth 3. The nose has a single
             // place, so the gain moves the root itself to x 9.
             edgeEntry(s, 7, 1).values[0] = 3;  // nose edge of the second root candidate
             deformationWeight(s, 7, 0) = 1.0;
         },
         0, 9, 8, 3},
        {"unary weight of a code picks the second candidate", twoNoses,
         [](ModelSpec& s) { unaryWeight(s, 7, 0, 255) = 3.0; }, 7, 9, 10, 3, 9, 10},
    };
    for (const ProgrammeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureOptions o = singleCandidateOptions(singlePositions());
        c.setup(o);
        ModelSpec spec = makeFixture(o);
        c.weights(spec);
        ModelPtr model = loadSpec(spec);
        ASSERT_TRUE(model);
        std::fill(model->frame.begin(), model->frame.end(), uint8_t(100));
        // The bright pixel is above all eight neighbours, which gives code 255 with its weight of
        // 3. Seen from the other candidate it is a brighter neighbour and sets no bit.
        if (c.brightX) model->frame[size_t(c.brightX) * 16 + c.brightY] = 200;
        double landmarks[16] = {}, score = 0;
        // Starts from the frame already in the model, so the landmarks come out in frame pixels,
        // with no box or scale applied.
        ASSERT_EQ(lumk::landmarkDetectBase(model.get(), landmarks, &score), lumk::kLandmarkOk);
        EXPECT_EQ(landmarks[2 * c.node], c.expectedX);
        EXPECT_EQ(landmarks[2 * c.node + 1], c.expectedY);
        EXPECT_EQ(score, c.expectedScore);
    }
}

TEST(LandmarksProgramme, UnsetBestChildIsAScoringFailure) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int node;
        double weight;
    };
    // NaN fails any comparison and minus infinity cannot exceed the starting score, so no
    // candidate is ever chosen. The cases place this at the root, at inner nodes and at a leaf,
    // and the failure must come through from each of them.
    for (const Case& c : {Case{"root NaN", 0, nan}, Case{"child NaN", 4, nan}, Case{"child -inf", 3, -inf},
                          Case{"leaf -inf", 6, -inf}, Case{"root -inf", 0, -inf}}) {
        SCOPED_TRACE(c.name);
        FixtureOptions o = singleCandidateOptions(singlePositions());
        // Gives the leaf two candidates, so in its case both are unusable and not just a single
        // one.
        o.searchRects[6] = {13, 5, 14, 5};
        ModelSpec spec = makeFixture(o);
        // The frame is uniform, so the codes are 0 and this one weight reaches the candidates of
        // the node.
        unaryWeight(spec, c.node, 0, 0) = c.weight;
        ModelPtr model = loadSpec(spec);
        ASSERT_TRUE(model);
        std::fill(model->frame.begin(), model->frame.end(), uint8_t(100));
        double landmarks[16] = {}, score = 0;
        EXPECT_EQ(lumk::landmarkDetectBase(model.get(), landmarks, &score), lumk::kLandmarkScoringFailed);
    }
    const lumk::DeformationEntry empty;
    // With no candidates the result keeps its starting values, index -1 and the lowest score,
    // which a caller must check before using the index.
    const lumk::LandmarkChoice none = lumk::landmarkBestChild(nullptr, nullptr, 0, empty);
    EXPECT_EQ(none.index, -1);
    EXPECT_EQ(none.value, lumk::kLandmarkLowestScore);
}

}  // namespace
