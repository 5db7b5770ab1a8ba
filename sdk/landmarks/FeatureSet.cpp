/*
 * Holds nine points and a 16-bit confidence, and converts them to and from a tagged stored form.
 * Detectors write through the setters, with floats quantized to 0..65535 on the way in and scaled
 * back on reading. Clearing zeroes the confidence and resets the points, so a recycled set starts
 * blank.
 */
#include "landmarks/FeatureSet.h"

#include <cmath>
#include <cstring>

#include "engine/StorageProtocol.h"

namespace lumk {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "points are stored as they lie in memory");
static_assert(sizeof(FeaturePoint) == 4, "a point is two int16");

namespace {
// The single-precision value nearest 1/65535; getConfidence multiplies by it.
constexpr float kConfidenceStep = 1.5259022e-05f;
}  // namespace

// The payload is nine points of 4 bytes and 2 bytes of confidence: 36 + 2 = 38.
void FeatureSet::getSize(Sizer& sizer, uint32_t flags) { sizer.append(storage::tagSize(flags) + kPayloadSize); }

bool FeatureSet::load(IArchive* archive, uint32_t flags) {
    // Read into temporaries so that a failed load leaves the set as it was.
    FeaturePoint points[kFeatureCount];
    uint16_t confidence = 0;
    if (!storage::loadTagged(archive, getType(), flags,
                             {{points, sizeof(points)}, {&confidence, sizeof(confidence)}}))
        return false;
    std::memcpy(m_points, points, sizeof(m_points));
    m_confidence = confidence;
    return true;
}

bool FeatureSet::save(IArchive* archive, uint32_t flags) {
    // The fields must keep the order and sizes that load lists, or stored sets no longer read
    // back.
    return storage::saveTagged(archive, getType(), flags,
                               {{m_points, sizeof(m_points)}, {&m_confidence, sizeof(m_confidence)}});
}

void FeatureSet::clear() {
    for (FeaturePoint& p : m_points) p = FeaturePoint();
    m_confidence = 0;
}

IFeatureFactory* FeatureSet::getFactory() { return lockOwner().detach(); }

FeaturePoint FeatureSet::getFeature(int32_t index) const {
    if (index < 0 || index >= kFeatureCount) return FeaturePoint();
    return m_points[index];
}

float FeatureSet::getConfidence() const { return float(m_confidence) * kConfidenceStep; }

uint16_t FeatureSet::quantizeConfidence(float confidence) {
    if (std::isnan(confidence)) return 0;
    // Clamping comes before scaling, so the result fits uint16_t.
    float c = confidence < 1.f ? confidence : 1.f;
    c = c > 0.f ? c : 0.f;
    const float v = c * 65535.f;
    // Nearest integer, halves upward.
    float r = std::ceil(v);
    // A v of 100.25 has ceiling 101, which is 0.75 away, so it truncates to 100. A confidence of
    // 0.5 gives 32767.5, exactly 0.5 below its ceiling, and stays 32768.
    if (r - v > 0.5f) r = std::trunc(v);
    return uint16_t(r);
}

void FeatureSet::setConfidence(float confidence) { m_confidence = quantizeConfidence(confidence); }

void FeatureSet::setFeature(int32_t index, FeaturePoint point) {
    if (index >= 0 && index < kFeatureCount) m_points[index] = point;
}

FeatureSet* FeatureSet::fromInterface(IFeatureSet* features) { return dynamic_cast<FeatureSet*>(features); }

}  // namespace lumk
