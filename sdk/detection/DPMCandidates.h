#pragma once

// From mixture score maps to boxes: local maxima above a raw threshold,
// ordered by score and thinned by a greedy overlap suppression.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "detection/DPMModel.h"
#include "detection/HOGPyramid.h"

namespace lumk {

// Inclusive pixel edges: right = x + width - 1, bottom = y + height - 1
// (in 64 bits, so no edge overflows).
class DPMRectangle {
public:
    DPMRectangle() = default;
    DPMRectangle(int32_t x, int32_t y, int32_t width, int32_t height) : m_x(x), m_y(y), m_width(width), m_height(height) {}

    int32_t x() const { return m_x; }
    int32_t y() const { return m_y; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    void setX(int32_t v) { m_x = v; }
    void setY(int32_t v) { m_y = v; }
    void setWidth(int32_t v) { m_width = v; }
    void setHeight(int32_t v) { m_height = v; }

    int64_t right() const { return int64_t(m_x) + m_width - 1; }
    int64_t bottom() const { return int64_t(m_y) + m_height - 1; }
    int64_t area() const { return int64_t(std::max(m_width, 0)) * std::max(m_height, 0); }
    bool empty() const { return m_width <= 0 || m_height <= 0; }

private:
    int32_t m_x = 0;
    int32_t m_y = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

struct DPMCandidate {
    DPMRectangle box;
    float score = 0.f;
};

// Whether a candidate is covered by the reference: the intersection (in
// inclusive pixels) reaches overlap times the candidate's own area.
class DPMOverlapTest {
public:
    DPMOverlapTest(const DPMRectangle& reference, double overlap) : m_reference(reference), m_overlap(overlap) {}
    bool operator()(const DPMCandidate& candidate) const;

private:
    DPMRectangle m_reference;
    double m_overlap;
};

// Raw scores above this become candidates.
constexpr float kDPMRawThreshold = 3.0f;

// Boxes in pixels of the searched image, clipped to width x height, level
// by level and row by row. Positions whose model index has no root size
// are skipped.
std::vector<DPMCandidate> collectDPMCandidates(int32_t padx, int32_t pady, int32_t interval,
                                               const std::vector<ScoreMap>& scores,
                                               const std::vector<IndexMap>& indices,
                                               const std::vector<DPMRootSize>& rootSizes, int32_t width,
                                               int32_t height);

// Sorts by falling score (equal scores keep their search order) and removes
// every candidate that a stronger survivor covers.
void suppressDPMCandidates(std::vector<DPMCandidate>& candidates, double overlap);

}  // namespace lumk
