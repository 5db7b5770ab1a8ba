#pragma once

// Shared pieces of the landmark detector tests.

#include <vector>

#include <opencv2/core.hpp>

#include "kyt/Image.h"
#include "landmarks/FeatureSet.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Types.h"

namespace ovrin_test {

// A host object posing as a feature set, with any type id.
class HostFeatureSet final : public lumk::IFeatureSet {
public:
    explicit HostFeatureSet(uint32_t type) : m_type(type) {}
    int32_t retain() override { return 1; }
    int32_t release() override { return 1; }
    int32_t getRefCount() override { return 1; }
    uint32_t getType() override { return m_type; }
    void getSize(lumk::Sizer&, uint32_t) override {}
    bool load(lumk::IArchive*, uint32_t) override { return false; }
    bool save(lumk::IArchive*, uint32_t) override { return false; }
    void clear() override {}
    lumk::IFeatureFactory* getFactory() override { return nullptr; }
    lumk::FeaturePoint getFeature(int32_t) const override { return {}; }
    int32_t getFeatureCount() const override { return 9; }
    float getConfidence() const override { return 0.f; }

private:
    uint32_t m_type;
};

// A gray image that owns its pixels.
inline kyt::Image grayImage(int width, int height, uint64_t seed) {
    kyt::Image image(width, height, kyt::Format::R8);
    cv::Mat view(height, width, CV_8UC1, image.getData());
    cv::RNG rng(seed);
    rng.fill(view, cv::RNG::UNIFORM, 0, 256);
    return image;
}

inline lumk::Detection detectionAt(int x, int y, int w, int h) {
    lumk::Detection d;
    d.rect = lumk::Rect(x, y, w, h);
    d.score = 0.9f;
    return d;
}

inline std::vector<lumk::FeaturePoint> pointsOf(const lumk::IFeatureSet* set) {
    std::vector<lumk::FeaturePoint> points;
    for (int i = 0; i < 9; ++i) points.push_back(set->getFeature(i));
    return points;
}

// Known content, to show that a refused call leaves the set alone.
inline void presetPoints(lumk::IFeatureSet* set) {
    for (int i = 0; i < 9; ++i) lumk::FeatureSet::fromInterface(set)->setFeature(i, lumk::FeaturePoint{int16_t(i), 77});
    lumk::FeatureSet::fromInterface(set)->setConfidence(0.25f);
}

inline uint16_t storedConfidence(const lumk::IFeatureSet* set) {
    return lumk::FeatureSet::fromInterface(const_cast<lumk::IFeatureSet*>(set))->getStoredConfidence();
}

}  // namespace ovrin_test
