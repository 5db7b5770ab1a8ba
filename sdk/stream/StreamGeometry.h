#pragma once

// Rectangle arithmetic of the detection and extraction threads. Every
// rounding is to the nearest integer, ties to even, from single precision.

#include <cstdint>

#include "lumk/IFeatureSet.h"
#include "lumk/Types.h"

namespace lumk {
namespace stream {

int32_t roundToInt(float value);

struct GridCell {
    int32_t width = 1;
    int32_t height = 1;
};

// Cell of a full-resolution detection. limitWidth and limitHeight are the
// adaptive grid's limits (a limit <= 0 leaves that axis unsnapped); aspect
// is the detector input's width over height.
GridCell adaptiveCell(const Rect& detection, int32_t gridSpacing, int32_t limitWidth, int32_t limitHeight,
                      float aspect);
GridCell fixedCell(int32_t gridSpacing, float aspect);

// Edges moved to the nearest multiple of the cell; an axis of cell size 1
// keeps its edges.
Rect snapToGrid(const Rect& rect, const GridCell& cell);

// Intersection over union; 0 when either is empty or they do not meet.
float overlap(const Rect& a, const Rect& b);
bool contains(const Rect& outer, const Rect& inner);

// (1 - smoothing) x current + smoothing x previous, field by field.
Rect smoothRect(const Rect& current, const Rect& previous, float smoothing);

// Rectangle multiplied by factor, field by field.
Rect scaleRect(const Rect& rect, float factor);

// The face crop from the eye corners (points 0-3, relative to the
// detection's top-left corner): four eye distances wide, 4:3 high, centred
// between the eyes, the eyes at 0.6 of the width from the top.
Rect faceCropOf(const Rect& detection, const FeaturePoint& p0, const FeaturePoint& p1, const FeaturePoint& p2,
                const FeaturePoint& p3);

// A detection coordinate relative to a crop edge clipped to the frame
// (negative edges start at 0), saturated.
int32_t offsetFrom(int32_t coordinate, int32_t cropEdge);

// TF_CROP_* bits of a crop against a frame of width x height.
uint32_t cropFlagsOf(const Rect& crop, int32_t width, int32_t height);

// Gallery slot for a key of confidence c: the first empty slot, or else the
// filled slot of lowest confidence strictly below c (the earliest of equal
// ones); -1 when every slot holds a better or equal key.
int32_t chooseGallerySlot(const bool* filled, const float* confidences, int32_t slotCount, float c);

}  // namespace stream
}  // namespace lumk
