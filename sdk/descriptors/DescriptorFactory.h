#pragma once

#include <cstdint>

#include "descriptors/FaceRecMetric.h"
#include "descriptors/FaceRecModel.h"
#include "engine/FactoryImpl.h"
#include "engine/ManagedRefCountedImpl.h"
#include "engine/SpinLock.h"
#include "lumk/IDescriptorFactory.h"
#include "lumk/Ref.h"

namespace lumk {

class HOGDescriptor;

// Creates the descriptor subsystem's objects, owns descriptors and batches
// through their weak links and keeps released HOG descriptors for reuse.
class DescriptorFactory final : public FactoryImpl<IDescriptorFactory> {
public:
    static DescriptorFactory* create();

    DescriptorFactory() = default;
    ~DescriptorFactory() override;

    DescriptorType getDefaultExtractorType() override { return m_defaultType; }
    bool setDefaultExtractorType(DescriptorType type) override;
    IDescriptor* createDescriptor(DescriptorType type) override;
    IDescriptorBatch* createDescriptorBatch(DescriptorType type, int32_t capacity) override;
    IDescriptorExtractor* createExtractor(DescriptorType type, bool attachWarper) override;
    IDescriptorMatcher* createMatcher(DescriptorType type) override;
    IWarper* createWarper(DescriptorType type) override;

    // Last release of an owned object while this factory lives: HOG
    // descriptors go to the pool cleared, everything else is freed.
    void recycle(ManagedRefCountedImpl<IHOGDescriptor, DescriptorFactory>* object);
    void recycle(ManagedRefCountedImpl<ICNNDescriptor, DescriptorFactory>* object);
    void recycle(ManagedRefCountedImpl<IHOGDescriptorBatch, DescriptorFactory>* object);
    void recycle(ManagedRefCountedImpl<ICNNDescriptorBatch, DescriptorFactory>* object);

    // The CNN model version, read from the settings on first use.
    int32_t cnnModelVersion();
    size_t pooledCount();

    // The metric shared by this factory's HOG extractors; null until the
    // first HOG extractor loads it.
    frec::Metric* metric() { return m_metric.get(); }
    // The recognition tables handed to new HOG extractors: those compiled
    // into the build unless replaced (null: HOG extractors cannot be made).
    // They must outlive the extractors.
    void setRecognitionTables(const frec::ModelTables* tables) { m_recognitionTables = tables; }

private:
    DescriptorType resolve(DescriptorType type) const { return type == DT_DEFAULT ? m_defaultType : type; }

    SpinLock m_poolLock;
    // Front of a circular list through the descriptors' pool links; the
    // front was released longest ago.
    HOGDescriptor* m_pool = nullptr;
    int32_t m_cnnModelVersion = 0;
    Ref<frec::Metric> m_metric;
    DescriptorType m_defaultType = DT_HOG;
    const frec::ModelTables* m_recognitionTables = frec::builtinModelTables();
};

// Base of descriptors and batches: owned by their factory through the weak
// link, and handed back to it on their last release.
template <class I>
class DescriptorFactoryObject : public ManagedPublicObjectImpl<I, DescriptorFactory> {
public:
    explicit DescriptorFactoryObject(DescriptorFactory* owner) : ManagedPublicObjectImpl<I, DescriptorFactory>(owner) {}

    // The factory, retained for the caller, or null once it ended.
    IDescriptorFactory* getFactory() override { return this->lockOwner().detach(); }
};

}  // namespace lumk
