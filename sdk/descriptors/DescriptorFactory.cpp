/*
 * Makes the descriptor objects by type, after replacing DT_DEFAULT with the current default type.
 * Settings choose the HOG metric, the CNN model version and the CNN distance; metric and version
 * are kept after their first use, while the distance is read again for each CNN matcher. Released
 * HOG descriptors return through recycle to a circular list guarded by m_poolLock, and
 * createDescriptor takes from its front before it allocates. Other released descriptors and
 * batches are freed.
 */
#include "descriptors/DescriptorFactory.h"

#include <cstring>

#include "descriptors/CNNDescriptorConfig.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/CNNWarper.h"
#include "descriptors/DescriptorBatches.h"
#include "descriptors/DescriptorCommon.h"
#include "descriptors/DescriptorMatchers.h"
#include "descriptors/Descriptors.h"
#include "descriptors/HOGDescriptorExtractor.h"
#include "engine/Boundary.h"
#include "engine/DataPath.h"
#include "engine/SettingsAccess.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"

namespace lumk {

using namespace descriptors;

namespace {
constexpr const char* kTag = "DescriptorFactory";
constexpr const char* kSection = "DescriptorFactory::Settings";
constexpr int32_t kDefaultMetric = 2001;
}  // namespace

DescriptorFactory* DescriptorFactory::create() { return createObjectNoThrow<DescriptorFactory>(); }

DescriptorFactory::~DescriptorFactory() {
    // Pooled descriptors hold no reference and no owner link.
    if (!m_pool) return;
    // Cuts the ring behind its last element so that the walk ends at null; otherwise it would come
    // round to a front already freed.
    m_pool->poolPrevious->poolNext = nullptr;
    for (HOGDescriptor* descriptor = m_pool; descriptor;) {
        // Read first, because the link lies inside the object about to be freed.
        HOGDescriptor* next = descriptor->poolNext;
        destroyAndFree(descriptor);
        descriptor = next;
    }
    m_pool = nullptr;
}

// DT_DEFAULT is refused too, which keeps m_defaultType at DT_HOG or DT_CNN and lets resolve finish
// in one step.
bool DescriptorFactory::setDefaultExtractorType(DescriptorType type) {
    if (type != DT_HOG && type != DT_CNN) {
        kyt::log::error("[DescriptorFactory] Unknown or unsupported default extractor type [%s].",
                        descriptorTypeName(type));
        return false;
    }
    kyt::log::debug("[DescriptorFactory] Setting default extractor type to [%s].", descriptorTypeName(type));
    m_defaultType = type;
    return true;
}

IDescriptor* DescriptorFactory::createDescriptor(DescriptorType type) {
    type = resolve(type);
    if (type == DT_HOG) {
        {
            // Held while a pooled descriptor is unlinked and reissued, and released before a new
            // one is allocated.
            SpinLockGuard<> guard(m_poolLock);
            if (HOGDescriptor* reused = m_pool) {
                // A descriptor linked to itself is the only one in the pool.
                if (reused->poolNext == reused) {
                    m_pool = nullptr;
                } else {
                    // Takes the front out of the ring: from A, B, C it removes A, makes B the
                    // front, and links C and B to each other.
                    m_pool = reused->poolNext;
                    reused->poolPrevious->poolNext = reused->poolNext;
                    reused->poolNext->poolPrevious = reused->poolPrevious;
                }
                // Self links drop the pointers to former neighbours, which may be reused or freed
                // from now on.
                reused->poolPrevious = reused->poolNext = reused;
                reused->reissue(this);
                kyt::log::debug("[DescriptorFactory] Reusing descriptor of type [%s]", descriptorTypeName(DT_HOG));
                return reused;
            }
        }
        // The pool was empty. The result is null when no object could be made, and then nothing is
        // logged here.
        HOGDescriptor* created = createObjectNoThrow<HOGDescriptor>(this);
        if (created)
            kyt::log::debug("[DescriptorFactory] Creating descriptor of type [%s]", descriptorTypeName(DT_HOG));
        return created;
    }
    if (type == DT_CNN) {
        CNNDescriptor* created = createObjectNoThrow<CNNDescriptor>(this);
        if (created)
            kyt::log::debug("[DescriptorFactory] Creating descriptor of type [%s]", descriptorTypeName(DT_CNN));
        return created;
    }
    kyt::log::error("[DescriptorFactory] Unknown descriptor type [%s]", descriptorTypeName(type));
    return nullptr;
}

IDescriptorBatch* DescriptorFactory::createDescriptorBatch(DescriptorType type, int32_t capacity) {
    // The batches compare stored sizes with their capacity as unsigned numbers, so a negative
    // capacity must not get through.
    if (capacity < 1) {
        kyt::log::error("[DescriptorFactory] Creating a batch of size %d", capacity);
        return nullptr;
    }
    type = resolve(type);
    if (type == DT_HOG) {
        kyt::log::debug("[DescriptorFactory] Creating descriptor batch of type [%s]", descriptorTypeName(DT_HOG));
        return createObjectNoThrow<HOGDescriptorBatch>(this, capacity);
    }
    if (type == DT_CNN) {
        kyt::log::debug("[DescriptorFactory] Creating descriptor batch of type [%s]", descriptorTypeName(DT_CNN));
        return createObjectNoThrow<CNNDescriptorBatch>(this, capacity);
    }
    kyt::log::error("[DescriptorFactory] Unknown descriptor batch type [%s]", descriptorTypeName(type));
    return nullptr;
}

IDescriptorExtractor* DescriptorFactory::createExtractor(DescriptorType type, bool attachWarper) {
    type = resolve(type);
    return guardValue<IDescriptorExtractor*>(kTag, nullptr, [&]() -> IDescriptorExtractor* {
        // Loaded for the first HOG extractor and then shared by the later ones, so a changed
        // setting has no effect once this succeeded. A failed load leaves m_metric null and the
        // next call tries again.
        if (type == DT_HOG && !m_metric) {
            // With the default of 2001 the file name becomes fmetric002001.bin; the two zeros
            // belong to the format and not to the id.
            const int32_t id = readInt(m_settingsProvider.get(), kSection, "metric", kDefaultMetric);
            // A path cut short by the buffer names no file.
            std::string path;
            if (formatBoundedPath(path, kModelPathCapacity, "%s/fmetric00%d.bin", m_dataDirectory.c_str(), id))
                m_metric = Ref<frec::Metric>::adopt(frec::Metric::create(path));
            if (!m_metric) {
                kyt::log::error("[DescriptorFactory] Failed to preload metric %d.", id);
                return nullptr;
            }
        }
        if (type == DT_HOG) {
            kyt::log::debug("[DescriptorFactory] Creating extractor of type [%s]", descriptorTypeName(DT_HOG));
            return HOGDescriptorExtractor::create(m_dataDirectory, m_metric.get(), m_recognitionTables);
        }
        if (type == DT_CNN) {
            const int32_t version = cnnModelVersion();
            kyt::log::debug("[DescriptorFactory] Creating extractor of type [%s]", descriptorTypeName(DT_CNN));
            // Held in a Ref so that the return without a warper releases the extractor as well.
            Ref<CNNDescriptorExtractor> extractor =
                Ref<CNNDescriptorExtractor>::adopt(CNNDescriptorExtractor::create(m_dataDirectory, version));
            if (!extractor) return nullptr;
            if (attachWarper) {
                Ref<CNNWarper> warper = Ref<CNNWarper>::adopt(CNNWarper::create());
                if (!warper) {
                    kyt::log::error("[DescriptorFactory] Out of memory.");
                    return nullptr;
                }
                // The local Ref gives up its own reference at the end of this block, so the
                // extractor has to hold one itself.
                extractor->setWarper(warper.get());
            }
            // Hands the reference to the caller, who must release it.
            return extractor.detach();
        }
        kyt::log::error("[DescriptorFactory] Unknown extractor type [%s]", descriptorTypeName(type));
        return nullptr;
    });
}

IDescriptorMatcher* DescriptorFactory::createMatcher(DescriptorType type) {
    type = resolve(type);
    return guardValue<IDescriptorMatcher*>(kTag, nullptr, [&]() -> IDescriptorMatcher* {
        if (type == DT_HOG) {
            kyt::log::debug("[DescriptorFactory] Creating matcher of type [%s]", descriptorTypeName(DT_HOG));
            return HOGDescriptorMatcher::create(m_dataDirectory);
        }
        if (type == DT_CNN) {
            const int32_t version = cnnModelVersion();
            // Kept in a named variable because text may point into it until the comparisons and
            // the log are done.
            const Value setting = m_settingsProvider ? m_settingsProvider->getValue(kSection, "distance") : Value();
            const char* text = setting.is(Value::String) ? setting.asString() : "L2";
            DistanceType distance;
            // A missing provider, a value that is not a string and an empty string all lead to L2.
            // Other text must match exactly, so "l1" is refused.
            if (text[0] == '\0' || std::strcmp(text, "L2") == 0) {
                distance = DIST_L2;
            } else if (std::strcmp(text, "L1") == 0) {
                distance = DIST_L1;
            } else {
                kyt::log::error("[DescriptorFactory] Failed to parse distance type: %s", text);
                return nullptr;
            }
            kyt::log::debug("[DescriptorFactory] Creating matcher of type [%s]", descriptorTypeName(DT_CNN));
            return CNNDescriptorMatcher::create(m_dataDirectory, version, distance);
        }
        kyt::log::error("[DescriptorFactory] Unknown matcher type [%s]", descriptorTypeName(type));
        return nullptr;
    });
}

// Only DT_CNN has a warper, so DT_DEFAULT gives null while the default type is still DT_HOG.
IWarper* DescriptorFactory::createWarper(DescriptorType type) {
    type = resolve(type);
    if (type != DT_CNN) {
        kyt::log::error("[DescriptorFactory] Unknown warper type [%s]", descriptorTypeName(type));
        return nullptr;
    }
    kyt::log::debug("[DescriptorFactory] Creating warper of type [%s]", descriptorTypeName(DT_CNN));
    return CNNWarper::create();
}

// A cached 0 means that the setting was not read yet. Since the corrected value is what gets
// cached, the warning about an old version appears once and not on each call.
int32_t DescriptorFactory::cnnModelVersion() {
    if (m_cnnModelVersion != 0) return m_cnnModelVersion;
    int32_t version = readInt(m_settingsProvider.get(), kSection, "model", kMinCNNModelVersion);
    // Only the lower bound is enforced here. A version that is too new passes, and
    // CNNDescriptorMatcher::create refuses it when it finds no config path for it.
    if (version < kMinCNNModelVersion) {
        kyt::log::warn(
            "[DescriptorFactory] Unknown, outdated or unsupported version %d of CNN model is specified; falling back "
            "to default (%d).",
            version, kMinCNNModelVersion);
        version = kMinCNNModelVersion;
    }
    m_cnnModelVersion = version;
    return version;
}

// Walks the whole ring under the lock until it meets the front again, so the cost grows with the
// pool.
size_t DescriptorFactory::pooledCount() {
    SpinLockGuard<> guard(m_poolLock);
    size_t count = 0;
    if (HOGDescriptor* front = m_pool) {
        const HOGDescriptor* d = front;
        do {
            ++count;
            d = d->poolNext;
        } while (d != front);
    }
    return count;
}

void DescriptorFactory::recycle(ManagedRefCountedImpl<IHOGDescriptor, DescriptorFactory>* object) {
    auto* descriptor = static_cast<HOGDescriptor*>(object);
    // Done before the lock is taken, which keeps the locked part down to the relinking.
    descriptor->clear();
    SpinLockGuard<> guard(m_poolLock);
    if (!m_pool) {
        descriptor->poolPrevious = descriptor->poolNext = descriptor;
        m_pool = descriptor;
        return;
    }
    // Appends at the back: with A, B in the pool, C gets B before it and A after it, then B and A
    // are pointed at C. The old back must be read before the front's link is overwritten.
    HOGDescriptor* back = m_pool->poolPrevious;
    descriptor->poolPrevious = back;
    descriptor->poolNext = m_pool;
    back->poolNext = descriptor;
    m_pool->poolPrevious = descriptor;
}

// CNN descriptors are not pooled. The cast goes back to the concrete class so that the whole
// object is destroyed; the batch overloads below do the same.
void DescriptorFactory::recycle(ManagedRefCountedImpl<ICNNDescriptor, DescriptorFactory>* object) {
    destroyAndFree(static_cast<CNNDescriptor*>(object));
}

void DescriptorFactory::recycle(ManagedRefCountedImpl<IHOGDescriptorBatch, DescriptorFactory>* object) {
    destroyAndFree(static_cast<HOGDescriptorBatch*>(object));
}

void DescriptorFactory::recycle(ManagedRefCountedImpl<ICNNDescriptorBatch, DescriptorFactory>* object) {
    destroyAndFree(static_cast<CNNDescriptorBatch*>(object));
}

}  // namespace lumk
