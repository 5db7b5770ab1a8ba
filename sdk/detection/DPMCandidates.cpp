/*
 * Turns the score maps of the part-model search into scored boxes and thins out the overlapping
 * ones. Local maxima above the raw threshold are scaled from map cells to image pixels, with the
 * root size of the model named by the index map. The suppression then sorts them by score and lets
 * each survivor remove the weaker boxes it covers. The functions work on the data passed in and
 * share no state.
 */
#include "detection/DPMCandidates.h"

#include <cmath>
#include <limits>

namespace lumk {
namespace {

// Truncation toward zero that saturates instead of overflowing.
int32_t truncated(double value) {
    // Both limits are whole numbers that a double holds exactly, so a clamped value always fits
    // the cast.
    constexpr double lowest = double(std::numeric_limits<int32_t>::min());
    constexpr double highest = double(std::numeric_limits<int32_t>::max());
    return int32_t(std::clamp(value, lowest, highest));
}

// At least as high as every neighbour the map has (border positions have
// fewer); a plateau therefore yields several maxima.
bool isLocalMaximum(const ScoreMap& map, int32_t y, int32_t x, float s) {
    // The test is a negated >=, so a NaN neighbour also rules the position out.
    for (int32_t ny = std::max(y - 1, 0); ny <= std::min(y + 1, map.rows - 1); ++ny)
        for (int32_t nx = std::max(x - 1, 0); nx <= std::min(x + 1, map.cols - 1); ++nx)
            if ((ny != y || nx != x) && !(s >= map.at(ny, nx))) return false;
    return true;
}

}  // namespace

bool DPMOverlapTest::operator()(const DPMCandidate& candidate) const {
    const DPMRectangle& c = candidate.box;
    const DPMRectangle& r = m_reference;
    const int64_t left = std::max(c.x(), r.x());
    const int64_t right = std::min(c.right(), r.right());
    // Edges are inclusive: equal edges still share one pixel column, so only a smaller right edge
    // means no overlap.
    if (right < left) return false;
    const int64_t top = std::max(c.y(), r.y());
    const int64_t bottom = std::min(c.bottom(), r.bottom());
    if (bottom < top) return false;
    const int64_t intersection = (bottom - top + 1) * (right - left + 1);
    // The share is taken of the candidate's area, not of the union, so a small box inside a large
    // reference is fully covered but not the other way round. A 10 x 10 candidate sharing 5
    // columns and 10 rows has 50 of 100 pixels, which reaches an overlap of 0.5.
    return double(intersection) >= m_overlap * double(c.area());
}

std::vector<DPMCandidate> collectDPMCandidates(int32_t padx, int32_t pady, int32_t interval,
                                               const std::vector<ScoreMap>& scores,
                                               const std::vector<IndexMap>& indices,
                                               const std::vector<DPMRootSize>& rootSizes, int32_t width,
                                               int32_t height) {
    std::vector<DPMCandidate> candidates;
    // The interval divides the level number below.
    if (interval < 1) return candidates;
    for (size_t l = 0; l < scores.size() && l < indices.size(); ++l) {
        const ScoreMap& map = scores[l];
        const IndexMap& index = indices[l];
        if (map.empty() || index.rows != map.rows || index.cols != map.cols) continue;
        // Pixels per map cell at this level. With an interval of 10, level 0 gives 4, level 10
        // gives 8 and level 20 gives 16.
        const double scale = std::pow(2.0, double(l) / double(interval) + 2.0);
        for (int32_t y = 0; y < map.rows; ++y) {
            for (int32_t x = 0; x < map.cols; ++x) {
                const float s = map.at(y, x);
                // The negated comparison drops NaN scores too, which would otherwise break the
                // ordering of the later sort.
                if (!(s > kDPMRawThreshold) || !isLocalMaximum(map, y, x, s)) continue;
                const int32_t k = index.at(y, x);
                if (k < 0 || size_t(k) >= rootSizes.size()) continue;
                const DPMRootSize& root = rootSizes[size_t(k)];
                // Removes the padding, scales and rounds: x 7 with padding 5 at scale 4 gives 2 *
                // 4 + 0.5, truncated to 8. Positions inside the padding come out negative or 0 and
                // are moved to 0 below.
                int32_t bx = truncated((double(x) - padx) * scale + 0.5);
                int32_t by = truncated((double(y) - pady) * scale + 0.5);
                int64_t bw = truncated(root.cols * scale + 0.5);
                int64_t bh = truncated(root.rows * scale + 0.5);
                // A box starting left of or above the image moves in whole.
                bx = std::max(bx, 0);
                by = std::max(by, 0);
                // Subtracted in 64 bits; a box starting beyond the right or bottom edge gets a
                // size of 0 or less and is dropped.
                bw = std::min<int64_t>(bw, int64_t(width) - bx);
                bh = std::min<int64_t>(bh, int64_t(height) - by);
                if (bw <= 0 || bh <= 0) continue;
                candidates.push_back({DPMRectangle(bx, by, int32_t(bw), int32_t(bh)), s});
            }
        }
    }
    return candidates;
}

void suppressDPMCandidates(std::vector<DPMCandidate>& candidates, double overlap) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const DPMCandidate& a, const DPMCandidate& b) { return a.score > b.score; });
    // Entry j - 1 has outlived all stronger boxes, so it may remove those after it; nothing before
    // it is revisited. The size is read anew each round because the vector shrinks.
    for (size_t j = 1; j < candidates.size(); ++j) {
        // The test keeps its own copy of the box, so moving elements during the removal cannot
        // change the reference.
        const DPMOverlapTest covered(candidates[j - 1].box, overlap);
        candidates.erase(std::remove_if(candidates.begin() + std::ptrdiff_t(j), candidates.end(), covered),
                         candidates.end());
    }
}

}  // namespace lumk
