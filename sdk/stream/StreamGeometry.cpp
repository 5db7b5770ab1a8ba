/*
 * Stateless arithmetic for snapping, comparing, smoothing and cropping rectangles, and for
 * choosing gallery slots. Float results return to integers through roundToInt, and rectangle edges
 * are summed in 64 bits, so extreme coordinates saturate or compare correctly instead of
 * overflowing. For a new key, faceCropOf supplies the crop that cropFlagsOf and offsetFrom then
 * work on.
 */
#include "stream/StreamGeometry.h"

#include <algorithm>
#include <cmath>

#include "lumk/IStreamManager.h"

namespace lumk {
namespace stream {

int32_t roundToInt(float value) {
    // Out-of-range and NaN values would make lrintf undefined.
    if (!(value > -2147483520.f)) return value != value ? 0 : INT32_MIN;
    // 2147483520 is the largest float below 2^31; the next one up no longer fits int32_t. NaN has
    // already left through the test above as 0.
    if (!(value < 2147483520.f)) return INT32_MAX;
    return int32_t(lrintf(value));
}

// The cell grows with the face: spacing 8 and limit 400 give a face 100 wide a cell of 2, and one
// 400 wide a cell of 8. The minimum of 1 means no snapping.
GridCell adaptiveCell(const Rect& detection, int32_t gridSpacing, int32_t limitWidth, int32_t limitHeight,
                      float aspect) {
    GridCell cell;
    if (limitWidth > 0) {
        const float step = float(gridSpacing) / float(limitWidth);
        cell.width = std::max(1, roundToInt(float(detection.width) * step));
    }
    if (limitHeight > 0) {
        const float step = float(gridSpacing) / float(limitHeight);
        cell.height = std::max(1, roundToInt(float(detection.height) * step * aspect));
    }
    return cell;
}

GridCell fixedCell(int32_t gridSpacing, float aspect) {
    GridCell cell;
    cell.width = std::max(1, gridSpacing);
    cell.height = std::max(1, roundToInt(float(gridSpacing) * aspect));
    return cell;
}

namespace {

// Rectangles scaled up from a tiny shrink factor may sit at the ends of the
// int32 range: edges are worked out in 64 bits and saturated.
int32_t saturate(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : int32_t(value);
}

// With cell 8, 21 becomes 24, while 20 lies halfway at 2.5 and goes to the even multiple, 16.
int64_t snapEdge(int64_t value, int32_t cell) { return int64_t(cell) * roundToInt(float(value) / float(cell)); }

// Testing both sides keeps two negative sizes from multiplying into a positive area.
int64_t areaOf(const Rect& r) { return r.width > 0 && r.height > 0 ? int64_t(r.width) * r.height : 0; }

}  // namespace

// Both edges are snapped and the size follows from them, so it can change or vanish. With cell 8,
// x 21 and width 30 become 24 and 24, but x 9 and width 2 become 8 and 0.
Rect snapToGrid(const Rect& rect, const GridCell& cell) {
    int64_t left = rect.x, right = int64_t(rect.x) + rect.width;
    int64_t top = rect.y, bottom = int64_t(rect.y) + rect.height;
    if (cell.width > 1) {
        left = snapEdge(left, cell.width);
        right = snapEdge(right, cell.width);
    }
    if (cell.height > 1) {
        top = snapEdge(top, cell.height);
        bottom = snapEdge(bottom, cell.height);
    }
    return Rect(saturate(left), saturate(top), saturate(right - left), saturate(bottom - top));
}

float overlap(const Rect& a, const Rect& b) {
    const int64_t iw = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width) - std::max(a.x, b.x);
    const int64_t ih = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height) - std::max(a.y, b.y);
    // Both extents are tested because two negative ones would give a positive product. Two 10 x 10
    // squares shifted by 5 along x share 50 of 150, about 0.33.
    const int64_t intersection = iw > 0 && ih > 0 ? iw * ih : 0;
    const int64_t united = areaOf(a) + areaOf(b) - intersection;
    if (intersection == 0 || united == 0) return 0.f;
    return float(intersection) / float(united);
}

// Shared edges count as inside, so equal rectangles contain each other.
bool contains(const Rect& outer, const Rect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y &&
           int64_t(inner.x) + inner.width <= int64_t(outer.x) + outer.width &&
           int64_t(inner.y) + inner.height <= int64_t(outer.y) + outer.height;
}

// Smoothing 0.25 moves 80 to 95 when the current value is 100. Rounding can swallow small moves:
// at 0.8, 100 followed by 101 stays 100.
Rect smoothRect(const Rect& current, const Rect& previous, float smoothing) {
    const float keep = 1.f - smoothing;
    const auto mix = [&](int32_t now, int32_t before) {
        const float a = keep * float(now);
        const float b = smoothing * float(before);
        return roundToInt(a + b);
    };
    return Rect(mix(current.x, previous.x), mix(current.y, previous.y), mix(current.width, previous.width),
                mix(current.height, previous.height));
}

// Position and size are rounded separately, so the far edge can be off by one: x 3 and width 3 at
// factor 0.5 give 2 and 2, ending at 4 instead of 3.
Rect scaleRect(const Rect& rect, float factor) {
    return Rect(roundToInt(float(rect.x) * factor), roundToInt(float(rect.y) * factor),
                roundToInt(float(rect.width) * factor), roundToInt(float(rect.height) * factor));
}

Rect faceCropOf(const Rect& detection, const FeaturePoint& p0, const FeaturePoint& p1, const FeaturePoint& p2,
                const FeaturePoint& p3) {
    // Signed sums: points left of or above the detection stay negative
    // instead of wrapping round to large positive values.
    const int32_t eye1x = (int32_t(p0.x) + p1.x) / 2, eye1y = (int32_t(p0.y) + p1.y) / 2;
    const int32_t eye2x = (int32_t(p2.x) + p3.x) / 2, eye2y = (int32_t(p2.y) + p3.y) / 2;
    const int32_t centreX = (eye1x + eye2x) / 2, centreY = (eye1y + eye2y) / 2;
    // The eye distance is horizontal, so points 2 and 3 must lie right of points 0 and 1 for a
    // positive width. Eyes at (30, 40) and (70, 40) in a detection at (100, 100) give a width of
    // 160, a height of 213 and a corner at (70, 44).
    const float w = 4.f * float(eye2x - eye1x);
    const float halfWidth = 0.5f * w;
    const float eyeHeight = 0.6f * w;
    const float height = w / 0.75f;
    return Rect(saturate(int64_t(detection.x) + centreX - roundToInt(halfWidth)),
                saturate(int64_t(detection.y) + centreY - roundToInt(eyeHeight)), roundToInt(w), roundToInt(height));
}

// A detection at 100 lies at 20 in a crop starting at 80, but at 100 in one starting at -30, whose
// image begins at 0.
int32_t offsetFrom(int32_t coordinate, int32_t cropEdge) {
    return saturate(int64_t(coordinate) - std::max(cropEdge, 0));
}

uint32_t cropFlagsOf(const Rect& crop, int32_t width, int32_t height) {
    uint32_t flags = 0;
    if (crop.x < 0) flags |= TF_CROP_LEFT;
    // A crop ending exactly at the frame's edge is not flagged: in a width of 640, x 540 passes
    // with width 100 but not with 101.
    if (int64_t(crop.x) + crop.width > width) flags |= TF_CROP_RIGHT;
    if (crop.y < 0) flags |= TF_CROP_TOP;
    if (int64_t(crop.y) + crop.height > height) flags |= TF_CROP_BOTTOM;
    return flags;
}

int32_t chooseGallerySlot(const bool* filled, const float* confidences, int32_t slotCount, float c) {
    float lowest = c;
    int32_t candidate = -1;
    for (int32_t i = 0; i < slotCount; ++i) {
        // An empty slot wins even if a weaker key was met before it. With all slots filled at 0.9,
        // 0.6 and 0.6, confidence 0.7 gives slot 1, and 0.6 gives -1.
        if (!filled[i]) return i;
        if (confidences[i] < lowest) {
            lowest = confidences[i];
            candidate = i;
        }
    }
    return candidate;
}

}  // namespace stream
}  // namespace lumk
