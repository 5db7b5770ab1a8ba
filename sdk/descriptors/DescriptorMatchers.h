#pragma once

#include <cstdint>
#include <string>

#include "engine/RefCountedImpl.h"
#include "lumk/IDescriptorMatcher.h"
#include "lumk/Ref.h"
#include "lumk/Settings.h"

namespace lumk {

// Squared-L2 over float32 HOG descriptors; Platt parameters per metric from
// the metric mapping file.
class HOGDescriptorMatcher final : public PublicObjectImpl<IHOGDescriptorMatcher> {
public:
    // Created in every case: without a mapping, matches of a new model
    // version fail with ModuleNotInitialized.
    static HOGDescriptorMatcher* create(const std::string& dataDirectory);

    HOGDescriptorMatcher() = default;
    ~HOGDescriptorMatcher() override;

    Result match(IDescriptor* reference, IDescriptorBatch* candidates, MatchResult* results) override;
    MatchOutcome match(IDescriptor* first, IDescriptor* second) override;

    bool hasMapping() const { return bool(m_mapping); }
    float plattA() const { return m_plattA; }
    float plattB() const { return m_plattB; }
    uint16_t plattVersion() const { return m_plattVersion; }

private:
    Result lookupPlatt(uint16_t version);
    // Similarities from A = B = 0 read 0.5 whatever the faces; say so once.
    void warnOnDefaultPlatt();

    Ref<ISettingsProvider> m_mapping;
    float m_plattA = 0.f;
    float m_plattB = 0.f;
    float* m_scratch = nullptr;
    uint16_t m_plattVersion = 0;
    bool m_plattFromMapping = false;
    bool m_warnedDefaultPlatt = false;
};

// L1 or squared-L2 over 1024-byte CNN descriptors; Platt parameters from the
// CNN descriptor configuration of its model version.
class CNNDescriptorMatcher final : public PublicObjectImpl<ICNNDescriptorMatcher> {
public:
    // Null for a version below 40, an unknown distance, a missing
    // configuration file or no memory.
    static CNNDescriptorMatcher* create(const std::string& dataDirectory, int32_t version, DistanceType distance);

    CNNDescriptorMatcher() = default;
    ~CNNDescriptorMatcher() override;

    Result match(IDescriptor* reference, IDescriptorBatch* candidates, MatchResult* results) override;
    MatchOutcome match(IDescriptor* first, IDescriptor* second) override;

    float plattA() const { return m_plattA; }
    float plattB() const { return m_plattB; }
    int32_t modelVersion() const { return m_version; }
    DistanceType distance() const { return m_distance; }

private:
    float pairKernel(const uint8_t* a, const uint8_t* b) const;

    float m_plattA = 0.f;
    float m_plattB = 0.f;
    uint8_t* m_scratch = nullptr;
    int32_t m_version = 0;
    DistanceType m_distance = DIST_L2;
};

const char* distanceTypeName(DistanceType distance);

}  // namespace lumk
