/*
 * Keeps released feature sets in a circular, intrusive list and builds landmark detectors by type.
 * A set leaves the front of the list in createFeatureSet, and recycle puts it back at the tail
 * after its last release. Both do their list work under m_poolLock, while the destructor takes no
 * lock and so needs every other use of the factory to have ended.
 */
#include "landmarks/FeatureFactory.h"

#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "landmarks/FLFeatureDetector.h"
#include "landmarks/FeatureSet.h"
#include "landmarks/VGGFeatureDetector.h"

namespace lumk {

namespace {

// The link must be in a list, since both neighbours are dereferenced.
void unlink(FeatureSetPoolLink* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->prev = nullptr;
    link->next = nullptr;
}

// Needs no case for an empty list: head->prev is then head itself, so the writes turn head and
// link into a ring of two.
void appendBefore(FeatureSetPoolLink* head, FeatureSetPoolLink* link) {
    link->prev = head->prev;
    link->next = head;
    head->prev->next = link;
    head->prev = link;
}

}  // namespace

FeatureFactory::FeatureFactory() {
    m_pool.prev = &m_pool;
    m_pool.next = &m_pool;
}

FeatureFactory::~FeatureFactory() {
    // Pooled sets have no owner link and both counts at 0: they end here.
    while (m_pool.next != &m_pool) {
        FeatureSetPoolLink* link = m_pool.next;
        unlink(link);
        destroyAndFree(FeatureSet::fromPoolLink(link));
    }
}

const char* FeatureFactory::typeName(int32_t type) {
    switch (type) {
        case FT_VGG: return "FT_VGG";
        case FT_FL: return "FT_FL";
        case FT_FACTORY: return "FT_FACTORY";
        case FT_COUNT: return "FT_COUNT";
        case FT_DEFAULT: return "FT_DEFAULT";
        default: return "UNKNOWN";
    }
}

bool FeatureFactory::setDefaultDetectorType(FeatureDetectorType type) {
    // Refusing FT_DEFAULT here keeps m_defaultType a concrete type, which createDetector relies on
    // when it resolves FT_DEFAULT in a single step.
    if (type != FT_VGG && type != FT_FL) {
        kyt::log::error("[FeatureFactory] Unknown or unsupported default detector type [%s].", typeName(type));
        return false;
    }
    kyt::log::debug("[FeatureFactory] Setting default detector type to [%s].", typeName(type));
    m_defaultType = type;
    return true;
}

IFeatureSet* FeatureFactory::createFeatureSet() {
    FeatureSet* set = nullptr;
    {
        SpinLockGuard<> guard(m_poolLock);
        if (m_pool.next != &m_pool) {
            FeatureSetPoolLink* link = m_pool.next;
            unlink(link);
            set = FeatureSet::fromPoolLink(link);
            set->reissue(this);
            kyt::log::debug("[FeatureFactory] Reusing feature set");
        }
    }
    // With an empty pool the allocation happens below, after the spin lock is released, so other
    // threads do not spin through it.
    if (set) return set;

    set = createObjectNoThrow<FeatureSet>(this);
    if (!set) {
        kyt::log::error("[FeatureFactory] Out of memory.");
        return nullptr;
    }
    kyt::log::debug("[FeatureFactory] Creating feature set");
    return set;
}

void FeatureFactory::recycle(ManagedRefCountedImpl<IFeatureSet, FeatureFactory>* object) {
    FeatureSet* set = static_cast<FeatureSet*>(object);
    // Clear before linking: once in the pool, the set can be handed out by another thread, and a
    // later clear would wipe its new contents.
    set->clear();
    SpinLockGuard<> guard(m_poolLock);
    appendBefore(&m_pool, set);
}

IFeatureDetector* FeatureFactory::createDetector(FeatureDetectorType type) {
    if (type == FT_DEFAULT) type = m_defaultType;
    switch (type) {
        case FT_FL:
            kyt::log::debug("[FeatureFactory] Creating detector of type [%s].", typeName(type));
            return createFLFeatureDetector(getDataDirectory());
        case FT_VGG:
            kyt::log::debug("[FeatureFactory] Creating detector of type [%s].", typeName(type));
            return createVGGFeatureDetector(getDataDirectory());
        default:
            kyt::log::error("[FeatureFactory] Unknown detector type [%s].", typeName(type));
            return nullptr;
    }
}

}  // namespace lumk
