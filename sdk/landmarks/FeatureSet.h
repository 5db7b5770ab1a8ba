#pragma once

#include <cstdint>

#include "engine/ManagedRefCountedImpl.h"
#include "landmarks/FeatureFactory.h"
#include "lumk/IFeatureSet.h"

namespace lumk {

// Nine points and a confidence, pooled by its FeatureFactory.
class FeatureSet final : public ManagedPublicObjectImpl<IFeatureSet, FeatureFactory>, public FeatureSetPoolLink {
public:
    // Stored form sizes: payload, and payload with the type tag.
    static constexpr uint32_t kPayloadSize = 38;
    static constexpr uint32_t kTaggedSize = 42;

    explicit FeatureSet(FeatureFactory* owner) : ManagedPublicObjectImpl<IFeatureSet, FeatureFactory>(owner) {}

    // IDataStorageObject
    void getSize(Sizer& sizer, uint32_t flags) override;
    bool load(IArchive* archive, uint32_t flags) override;
    bool save(IArchive* archive, uint32_t flags) override;
    void clear() override;

    // IFeatureSet
    IFeatureFactory* getFactory() override;
    FeaturePoint getFeature(int32_t index) const override;
    int32_t getFeatureCount() const override { return kFeatureCount; }
    float getConfidence() const override;

    // For the detectors: halves round up, NaN stores 0, the value is
    // clamped to [0, 1].
    void setConfidence(float confidence);
    // Ignored outside 0..8.
    void setFeature(int32_t index, FeaturePoint point);
    uint16_t getStoredConfidence() const { return m_confidence; }

    // The stored value of a confidence, as setConfidence computes it.
    static uint16_t quantizeConfidence(float confidence);

    // The set behind an interface pointer when this library made it, else
    // null (a host object that merely reports the same type id).
    static FeatureSet* fromInterface(IFeatureSet* features);

    static FeatureSet* fromPoolLink(FeatureSetPoolLink* link) { return static_cast<FeatureSet*>(link); }

private:
    FeaturePoint m_points[kFeatureCount];
    uint16_t m_confidence = 0;
};

}  // namespace lumk
