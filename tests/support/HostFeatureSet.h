/*
 * Implements IFeatureSet over nine points held by value, with the type id chosen at construction,
 * so a test can pass library code an object whose lifetime the library does not control. Reference
 * counting is inert, loading and saving report failure, and no factory is offered.
 */
#pragma once

#include <array>
#include <cstdint>

#include "lumk/IFeatureSet.h"
#include "lumk/TypeIds.h"

namespace ovrin_test {

// A feature set owned by the test (a host's own object), reporting any type
// id. Library code must never write into it.
class HostFeatureSet final : public lumk::IFeatureSet {
public:
    explicit HostFeatureSet(const std::array<lumk::FeaturePoint, 9>& points = {},
                            uint32_t type = lumk::TypeId::FeatureSet)
        : m_points(points), m_type(type) {}
    explicit HostFeatureSet(uint32_t type) : m_points{}, m_type(type) {}

    // The count stays at 1 and a release deletes nothing, so the owner must keep the object alive
    // while others hold pointers to it.
    int32_t retain() override { return 1; }
    int32_t release() override { return 1; }
    int32_t getRefCount() override { return 1; }
    uint32_t getType() override { return m_type; }
    void getSize(lumk::Sizer&, uint32_t) override {}
    bool load(lumk::IArchive*, uint32_t) override { return false; }
    bool save(lumk::IArchive*, uint32_t) override { return false; }
    void clear() override { m_points = {}; }
    lumk::IFeatureFactory* getFactory() override { return nullptr; }
    lumk::FeaturePoint getFeature(int32_t index) const override {
        // Index 8 is the last point; 9 or -1 gives a default point instead of reading outside the
        // array.
        return index >= 0 && index < 9 ? m_points[size_t(index)] : lumk::FeaturePoint();
    }
    int32_t getFeatureCount() const override { return 9; }
    float getConfidence() const override { return 1.f; }

    std::array<lumk::FeaturePoint, 9>& points() { return m_points; }

private:
    std::array<lumk::FeaturePoint, 9> m_points;
    uint32_t m_type;
};

}  // namespace ovrin_test
