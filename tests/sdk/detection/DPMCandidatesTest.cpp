/*
 * Checks how raw score maps become candidate boxes and how overlapping boxes are then thinned out.
 * The first tests fill one pyramid level with hand-picked scores and root indices, run
 * collectDPMCandidates through collect and compare the boxes it returns. The later ones build
 * candidates directly and check DPMOverlapTest, the in-place suppressDPMCandidates and the edge
 * arithmetic of DPMRectangle. Boxes are compared as ordered lists of tuples that include the
 * score, so a wrong order fails just as a wrong size does.
 */
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "detection/DPMCandidates.h"

using lumk::DPMCandidate;
using lumk::DPMRectangle;
using lumk::DPMRootSize;
using lumk::IndexMap;
using lumk::ScoreMap;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using Box = std::tuple<int, int, int, int, float>;

Box boxOf(const DPMCandidate& c) { return {c.box.x(), c.box.y(), c.box.width(), c.box.height(), c.score}; }

std::vector<Box> boxesOf(const std::vector<DPMCandidate>& candidates) {
    std::vector<Box> out;
    for (const auto& c : candidates) out.push_back(boxOf(c));
    return out;
}

// Maps for levels 0..levels-1, all empty but the one given.
struct Maps {
    std::vector<ScoreMap> scores;
    std::vector<IndexMap> indices;

    // Root index 0 is filled in everywhere, so a test that sets only a score gets the first root.
    Maps(size_t levels, size_t level, int rows, int cols, float fill) : scores(levels), indices(levels) {
        scores[level].resize(rows, cols, fill);
        indices[level].resize(rows, cols, 0);
    }
};

// One pad serves both directions. A root is given as rows, then columns, so the default {2, 3} is
// wider than high.
std::vector<DPMCandidate> collect(const Maps& maps, int pad, int interval, int width = 1000, int height = 1000,
                                  std::vector<DPMRootSize> roots = {{2, 3}}) {
    return lumk::collectDPMCandidates(pad, pad, interval, maps.scores, maps.indices, roots, width, height);
}

DPMCandidate candidate(int x, int y, int w, int h, float score) { return {DPMRectangle(x, y, w, h), score}; }

// ---- search ---------------------------------------------------------------------

TEST(DetectionDPMCandidates, StrictLocalMaximaAboveTheRawThreshold) {
    // Level 0, interval 5: cells of 4 pixels. Root 2 x 3 cells: 12 x 8.
    Maps maps(1, 0, 5, 6, 0.f);
    maps.scores[0].at(2, 3) = 4.f;
    maps.scores[0].at(2, 4) = 3.5f;       // a neighbour of the peak, lower
    maps.scores[0].at(0, 0) = 3.f;        // exactly the threshold
    // Neither minus infinity nor NaN may come out as a candidate; any ordered comparison with NaN
    // is false.
    maps.scores[0].at(4, 0) = -kInf;
    maps.scores[0].at(4, 5) = std::nanf("");
    const auto found = collect(maps, 1, 5);
    // x = (3 - 1) x 4 + 0.5 -> 8, y = (2 - 1) x 4 + 0.5 -> 4.
    EXPECT_EQ(boxesOf(found), std::vector<Box>{Box(8, 4, 12, 8, 4.f)});
}

TEST(DetectionDPMCandidates, PlateausAndBordersQualify) {
    Maps maps(1, 0, 4, 4, 0.f);
    maps.scores[0].at(0, 0) = 6.f;  // a corner compares with three neighbours
    maps.scores[0].at(3, 2) = 5.f;  // two equal neighbours on the bottom row
    maps.scores[0].at(3, 3) = 5.f;
    // With pad 0 and interval 1 a cell of level 0 is 4 pixels, so row 3, column 2 gives x = 8, y =
    // 12. Both equal cells pass because only a greater neighbour rules a cell out.
    const auto found = collect(maps, 0, 1);
    EXPECT_EQ(boxesOf(found),
              (std::vector<Box>{Box(0, 0, 12, 8, 6.f), Box(8, 12, 12, 8, 5.f), Box(12, 12, 12, 8, 5.f)}));
}

TEST(DetectionDPMCandidates, BoxesFollowTheLevelScaleAndTheModelsRoot) {
    // x and y are cells of the padded map, so pad is subtracted before scaling. The scale is 4 x
    // 2^(level / interval), and root sizes are multiplied by it too.
    const struct {
        size_t level;
        int interval, pad, x, y, model;
        Box expected;
    } cases[] = {
        // scale 8 at level interval: x = (4 - 2) x 8 + 0.5.
        {5, 5, 2, 4, 3, 0, Box(16, 8, 24, 16, 4.f)},
        // scale 2^(7/5 + 2) = 10.556: x = 2 x 10.556 + 0.5 -> 21, width 3 x 10.556 + 0.5 -> 32.
        {7, 5, 2, 4, 3, 0, Box(21, 11, 32, 21, 4.f)},
        // Model 1's root is 5 x 1.
        {0, 2, 0, 1, 1, 1, Box(4, 4, 4, 20, 4.f)},
        // (0 - 1) x 4 + 0.5 = -3.5 truncates to -3, then the box moves to 0
        // with its full size.
        {0, 5, 1, 0, 0, 0, Box(0, 0, 12, 8, 4.f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Maps maps(c.level + 1, c.level, 6, 6, 0.f);
        maps.scores[c.level].at(c.y, c.x) = 4.f;
        maps.indices[c.level].at(c.y, c.x) = c.model;
        EXPECT_EQ(boxesOf(collect(maps, c.pad, c.interval, 1000, 1000, {{2, 3}, {5, 1}})),
                  std::vector<Box>{c.expected});
    }
}

TEST(DetectionDPMCandidates, BoxesAreClippedToTheCropAndEmptyOnesDropped) {
    Maps maps(1, 0, 8, 8, 0.f);
    maps.scores[0].at(1, 1) = 4.f;  // box (0, 0, 12, 8) in a 10 x 6 crop
    maps.scores[0].at(1, 6) = 4.f;  // starts at x 20: outside the crop
    maps.scores[0].at(6, 1) = 4.f;  // starts at y 20
    // Column 6 starts at (6 - 1) x 4 = 20, past the width of 10, and row 6 likewise past the
    // height of 6. Nothing of those boxes is left after clipping.
    const auto found = collect(maps, 1, 5, 10, 6);
    EXPECT_EQ(boxesOf(found), std::vector<Box>{Box(0, 0, 10, 6, 4.f)});
}

TEST(DetectionDPMCandidates, UnknownModelIndicesAndMismatchedMapsAreSkipped) {
    // Level 1 keeps its empty maps and must simply add nothing. There is one root, so the indices
    // 3 and -1 are out of range on either side.
    Maps maps(2, 0, 3, 3, 0.f);
    maps.scores[0].at(1, 1) = 4.f;
    maps.indices[0].at(1, 1) = 3;
    EXPECT_TRUE(collect(maps, 1, 5).empty());
    maps.indices[0].at(1, 1) = -1;
    EXPECT_TRUE(collect(maps, 1, 5).empty());
    maps.indices[0].at(1, 1) = 0;
    maps.indices[0].resize(2, 3, 0);
    EXPECT_TRUE(collect(maps, 1, 5).empty());
}

// ---- suppression ----------------------------------------------------------------

TEST(DetectionDPMCandidates, OverlapIsMeasuredAgainstTheWeakerBoxAlone) {
    // overlap 0.3f widened is 0.30000001192092896: of an area of 100,
    // 30 shared pixels stay and 31 are removed.
    const double overlap = double(0.3f);
    // The share is the intersection divided by the weak box's area, and it must exceed the overlap
    // to remove. A strong 10 x 10 box covers 100 of the 300 pixels of a 10 x 30 one, 0.333, so
    // that goes; a 3 x 3 box covers 9 of 2500, so the large one stays.
    const struct {
        const char* what;
        DPMCandidate strong, weak;
        bool removed;
    } cases[] = {
        {"shares 30 of 100", candidate(0, 0, 1, 30, 9.f), candidate(0, 0, 1, 100, 5.f), false},
        {"shares 31 of 100", candidate(0, 0, 1, 31, 9.f), candidate(0, 0, 1, 100, 5.f), true},
        {"small weak box inside", candidate(0, 0, 50, 50, 9.f), candidate(10, 10, 3, 3, 5.f), true},
        {"large weak box around", candidate(10, 10, 3, 3, 9.f), candidate(0, 0, 50, 50, 5.f), false},
        {"large weak box, strong covers a third", candidate(0, 0, 10, 10, 9.f), candidate(0, 0, 10, 30, 5.f), true},
        {"apart", candidate(0, 0, 10, 10, 9.f), candidate(10, 0, 10, 10, 5.f), false},
        {"apart vertically", candidate(0, 0, 10, 10, 9.f), candidate(0, 10, 10, 10, 5.f), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lumk::DPMOverlapTest(c.strong.box, overlap)(c.weak), c.removed);
        // The weak box is put first, so the strong one wins only if suppression orders the list by
        // score itself.
        std::vector<DPMCandidate> list = {c.weak, c.strong};
        lumk::suppressDPMCandidates(list, overlap);
        ASSERT_EQ(list.size(), c.removed ? 1u : 2u);
        EXPECT_EQ(list[0].score, 9.f);
    }
}

TEST(DetectionDPMCandidates, TouchingEdgesShareOneColumn) {
    const DPMCandidate reference = candidate(0, 0, 10, 10, 9.f);
    // Right edges are inclusive: the reference ends at column 9, where this box begins, giving a
    // share of 10 / 100 = 0.1.
    const DPMCandidate touching = candidate(9, 0, 10, 10, 5.f);  // 10 shared pixels of 100
    EXPECT_FALSE(lumk::DPMOverlapTest(reference.box, double(0.3f))(touching));
    EXPECT_TRUE(lumk::DPMOverlapTest(reference.box, 0.05)(touching));
    EXPECT_FALSE(lumk::DPMOverlapTest(reference.box, 0.100001)(touching));
    const DPMCandidate corner = candidate(9, 9, 10, 10, 5.f);  // one pixel
    EXPECT_TRUE(lumk::DPMOverlapTest(reference.box, 0.005)(corner));
    EXPECT_FALSE(lumk::DPMOverlapTest(reference.box, 0.02)(corner));
}

TEST(DetectionDPMCandidates, SuppressionIsGreedyInScoreOrder) {
    // a covers b, b would cover c, a does not cover c: b goes, c stays.
    const DPMCandidate a = candidate(0, 0, 10, 10, 9.f);
    // a and b share columns 5 to 9, half of b; b and c share columns 11 to 14, 0.4 of c. Only a
    // box that was kept may remove others, otherwise b would take c with it.
    const DPMCandidate b = candidate(5, 0, 10, 10, 8.f);
    const DPMCandidate c = candidate(11, 0, 10, 10, 7.f);
    const DPMCandidate far = candidate(100, 100, 5, 5, 8.5f);
    std::vector<DPMCandidate> list = {c, far, b, a};
    lumk::suppressDPMCandidates(list, 0.3);
    EXPECT_EQ(boxesOf(list), (std::vector<Box>{boxOf(a), boxOf(far), boxOf(c)}));

    // Neighbouring plateau positions: the first found removes the other.
    std::vector<DPMCandidate> plateau = {candidate(0, 0, 12, 8, 5.f), candidate(4, 0, 12, 8, 5.f),
                                         candidate(40, 0, 12, 8, 5.f)};
    // The first two share columns 4 to 11, 8 of 12. Their scores are equal, so the input order
    // decides which one survives.
    lumk::suppressDPMCandidates(plateau, 0.3);
    EXPECT_EQ(boxesOf(plateau), (std::vector<Box>{Box(0, 0, 12, 8, 5.f), Box(40, 0, 12, 8, 5.f)}));

    std::vector<DPMCandidate> none;
    lumk::suppressDPMCandidates(none, 0.3);
    EXPECT_TRUE(none.empty());
}

TEST(DetectionDPMCandidates, RectangleEdgesAndAreaDoNotOverflow) {
    const DPMRectangle wide(2147483000, 0, 2000, 2000);
    // The sum is past 2147483647, the largest 32-bit int, so the edge has to be computed in 64
    // bits.
    EXPECT_EQ(wide.right(), int64_t(2147483000) + 1999);
    EXPECT_EQ(wide.area(), 4000000);
    EXPECT_TRUE(DPMRectangle(0, 0, 0, 5).empty());
    EXPECT_EQ(DPMRectangle(0, 0, -3, 5).area(), 0);
    DPMRectangle r;
    r.setX(1);
    r.setY(2);
    r.setWidth(3);
    r.setHeight(4);
    EXPECT_EQ(r.bottom(), 5);
    EXPECT_TRUE(lumk::DPMOverlapTest(wide, 0.3)({DPMRectangle(2147483000, 0, 2000, 2000), 1.f}));
}

}  // namespace
