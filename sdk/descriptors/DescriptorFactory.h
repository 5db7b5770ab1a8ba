#pragma once

#include <cstdint>

#include "engine/FactoryImpl.h"
#include "engine/ManagedRefCountedImpl.h"
#include "engine/SpinLock.h"
#include "lumk/IDescriptorFactory.h"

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

private:
    DescriptorType resolve(DescriptorType type) const { return type == DT_DEFAULT ? m_defaultType : type; }

    SpinLock m_poolLock;
    // Front of a circular list through the descriptors' pool links; the
    // front was released longest ago.
    HOGDescriptor* m_pool = nullptr;
    int32_t m_cnnModelVersion = 0;
    DescriptorType m_defaultType = DT_HOG;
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
