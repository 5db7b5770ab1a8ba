#pragma once

#include <cstdint>

#include "lumk/RefCounted.h"
#include "lumk/Storage.h"

namespace lumk {

class IFeatureFactory;

// One facial point in pixels, relative to the top-left corner of the
// detection rectangle it was computed for.
struct FeaturePoint {
    int16_t x = 0;
    int16_t y = 0;

    bool operator==(const FeaturePoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const FeaturePoint& o) const { return !(*this == o); }
};

// Nine facial points and a confidence for one detected face:
// 0-3 the eye corners from image-left to image-right (outer, inner, inner,
// outer), 4 left nostril, 5 nose tip, 6 right nostril, 7 and 8 the left and
// right mouth corners. The FL detector has no nostrils: it writes the face
// centre into both 4 and 6, so point 4 == point 6 marks its sets.
//
// Stored form: the type tag (unless SF_NO_TYPE_TAG), the nine points as
// int16 x, y pairs, then the confidence as uint16 scaled by 65535; 42 bytes,
// 38 without the tag, all little-endian.
class LUMK_INTERFACE IFeatureSet : public IDataStorageObject {
public:
    static constexpr uint32_t kTypeId = TypeId::FeatureSet;
    static constexpr int32_t kFeatureCount = 9;

    // The owning factory, retained for the caller, or null once it ended.
    virtual IFeatureFactory* getFactory() = 0;
    // The point at index 0..8; (0, 0) for any other index.
    virtual FeaturePoint getFeature(int32_t index) const = 0;
    // Always 9.
    virtual int32_t getFeatureCount() const = 0;
    // In [0, 1], in steps of 1/65535.
    virtual float getConfidence() const = 0;

protected:
    ~IFeatureSet() = default;
};

}  // namespace lumk
