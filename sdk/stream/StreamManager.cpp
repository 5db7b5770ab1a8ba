#include "stream/StreamManager.h"

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/Boundary.h"
#include "engine/SettingsAccess.h"
#include "kyt/Log.h"

// This library's handle for the handlers run at exit or unload.
extern "C" void* __dso_handle;

namespace lumk {

namespace {

constexpr const char* kTag = "StreamManager";
constexpr const char* kFilteringSection = "StreamManager::FilteringSettings";
constexpr const char* kProcessingSection = "StreamManager::ProcessingSettings";
constexpr const char* kExtractionSection = "StreamManager::ExtractionSettings";

// A key of a settings record and the field it fills: exactly one of the
// three member pointers is set.
template <class R>
struct SettingField {
    const char* key;
    float R::*real;
    int32_t R::*integer;
    bool R::*flag;
};

template <class R>
constexpr SettingField<R> realField(const char* key, float R::*field) {
    return {key, field, nullptr, nullptr};
}
template <class R>
constexpr SettingField<R> intField(const char* key, int32_t R::*field) {
    return {key, nullptr, field, nullptr};
}
template <class R>
constexpr SettingField<R> flagField(const char* key, bool R::*field) {
    return {key, nullptr, nullptr, field};
}

using Filtering = IStreamManager::FilteringSettings;
using Processing = IStreamManager::ProcessingSettings;
using Extraction = IStreamManager::ExtractionSettings;

// In the order the keys are read and written.
const SettingField<Filtering> kFilteringFields[] = {
    realField("detectionSmoothing", &Filtering::detectionSmoothing),
    realField("blurrinessThreshold", &Filtering::blurrinessThreshold),
    realField("overlapThreshold", &Filtering::overlapThreshold),
    realField("confidenceThreshold", &Filtering::confidenceThreshold),
    realField("detectionCutoffSizeThreshold", &Filtering::detectionCutoffSizeThreshold),
    intField("confirmationThreshold", &Filtering::confirmationThreshold),
    intField("gridSpacing", &Filtering::gridSpacing),
    flagField("adaptiveGridEnabled", &Filtering::adaptiveGridEnabled),
    realField("yawThreshold", &Filtering::yawThreshold),
    realField("pitchThreshold", &Filtering::pitchThreshold),
    realField("rollThreshold", &Filtering::rollThreshold),
};
const SettingField<Processing> kProcessingFields[] = {
    intField("frameQueueSize", &Processing::frameQueueSize),
    flagField("replaceSmallerDetections", &Processing::replaceSmallerDetections),
    realField("scaleFactor", &Processing::scaleFactor),
    flagField("autoLevels", &Processing::autoLevels),
    flagField("verboseLog", &Processing::verboseLog),
};
const SettingField<Extraction> kExtractionFields[] = {
    realField("confidenceRejectThreshold", &Extraction::confidenceRejectThreshold),
    realField("similarityThreshold", &Extraction::similarityThreshold),
    flagField("verboseLog", &Extraction::verboseLog),
};

// A key of another Value type, or a missing one, keeps the record's value
// (the built-in default: the record starts from the defaults).
template <class R, size_t N>
void readFields(ISettingsProvider* provider, const char* section, const SettingField<R> (&fields)[N], R& record) {
    for (const SettingField<R>& field : fields) {
        if (field.real) record.*field.real = readFloat(provider, section, field.key, record.*field.real);
        if (field.integer) record.*field.integer = readInt(provider, section, field.key, record.*field.integer);
        if (field.flag) record.*field.flag = readInt(provider, section, field.key, record.*field.flag ? 1 : 0) != 0;
    }
}

template <class R, size_t N>
void writeFields(ISettingsProvider* provider, const char* section, const SettingField<R> (&fields)[N],
                 const R& record) {
    for (const SettingField<R>& field : fields) {
        Value value;
        if (field.real) value = Value::makeFloat(record.*field.real);
        if (field.integer) value = Value::makeInt(record.*field.integer);
        if (field.flag) value = Value::makeInt(record.*field.flag ? 1 : 0);
        provider->setValue(section, field.key, value);
    }
}

}  // namespace

StreamManager::StreamManager(IDescriptorFactory* descriptorFactory, IEstimatorFactory* estimatorFactory,
                             IDetectorFactory* detectorFactory, IFeatureFactory* featureFactory)
    : m_frames(new FrameSlot[kFrameSlots]) {
    m_descriptorFactory = Ref<IDescriptorFactory>::acquire(descriptorFactory);
    m_featureFactory = Ref<IFeatureFactory>::acquire(featureFactory);
    if (detectorFactory) m_detector = Ref<IDetector>::adopt(detectorFactory->createDetector(ODT_DEFAULT));
    if (featureFactory) m_landmarks = Ref<IFeatureDetector>::adopt(featureFactory->createDetector(FT_DEFAULT));
    if (descriptorFactory) {
        m_extractor = Ref<IDescriptorExtractor>::adopt(descriptorFactory->createExtractor(DT_DEFAULT, true));
        m_matcher = Ref<IDescriptorMatcher>::adopt(descriptorFactory->createMatcher(DT_DEFAULT));
    }
    if (estimatorFactory) {
        Ref<IEstimator> estimator = Ref<IEstimator>::adopt(estimatorFactory->createEstimator(ET_BLUR));
        // Anything but a blur estimator would be called through the wrong table.
        if (estimator && estimator->getType() == IBlurEstimator::kTypeId) m_blur = estimator.as<IBlurEstimator>();
    }
}

StreamManager::~StreamManager() {
    m_ending.store(true);
    stop();
    // Both threads are joined: the exit handler has nothing left to tell
    // this manager.
    if (m_endsAlone) forgetEnding(this);
    // Queued requests hand their tracks to the pool, which ends after them.
    m_queue.clear();
    destroyPool();
    for (Ref<IStreamManagerObserver>& observer : m_observers) observer.reset();
}

namespace {

// The manager whose loop the calling thread runs, if any.
thread_local const StreamManager* t_loopOwner = nullptr;

std::atomic<int32_t> g_ending{0};

// A manager ending on a thread of its own because its last reference went
// on one of its processing threads.
struct EndingThread {
    std::thread thread;
    // Until its destructor has joined its processing threads.
    StreamManager* manager = nullptr;
    std::atomic<bool> finished{false};
    EndingThread* next = nullptr;
};

// These threads run this library's code and call into OpenCV: they are
// joined before either goes. At exit that is done by a handler registered
// when each end begins, so that it runs before the static destructors of
// everything made until then; at unload by the same handlers (they belong
// to this library) or else by the destructor of g_endingOwner.
std::mutex g_endingMutex;
EndingThread* g_endingThreads = nullptr;  // under g_endingMutex
bool g_libraryGoing = false;              // under g_endingMutex
int g_exitHandlers = 0;                   // under g_endingMutex
// Each registration stays until exit; one per end covers what later ends
// bring in, the bound keeps a host that keeps ending managers so from
// growing the list for ever.
constexpr int kMaxExitHandlers = 256;

struct EndingOwner {
    ~EndingOwner() { StreamManager::finishEndingThreads(); }
} g_endingOwner;

// Registered with this library's own handle, as its static destructors are:
// run at exit or when this library is unloaded, whichever comes first (a
// plain atexit may be tied to the process instead, and then call into a
// library that is gone).
void finishEndingThreadsAtExit(void*) { StreamManager::finishEndingThreads(); }

bool registerExitHandler() {
    return abi::__cxa_atexit(&finishEndingThreadsAtExit, nullptr, &__dso_handle) == 0;
}

}  // namespace

void StreamManager::forgetEnding(StreamManager* manager) {
    std::lock_guard<std::mutex> lock(g_endingMutex);
    for (EndingThread* entry = g_endingThreads; entry; entry = entry->next)
        if (entry->manager == manager) entry->manager = nullptr;
}

void StreamManager::finishEndingThreads() {
    EndingThread* list;
    std::vector<bool> joinable;
    {
        std::lock_guard<std::mutex> lock(g_endingMutex);
        g_libraryGoing = true;
        list = g_endingThreads;
        g_endingThreads = nullptr;
        for (EndingThread* entry = list; entry; entry = entry->next) {
            // Exit called on an ending thread, or on a processing thread it
            // waits for, cannot wait for that end.
            const bool waitsForUs = entry->thread.get_id() == std::this_thread::get_id() ||
                                    (entry->manager && t_loopOwner == entry->manager);
            joinable.push_back(!waitsForUs);
            // The input still waiting is dropped: each thread finishes only
            // what it has begun.
            if (entry->manager) entry->manager->m_dropInput.store(true);
        }
    }
    size_t i = 0;
    while (EndingThread* entry = list) {
        list = entry->next;
        if (joinable[i++]) {
            entry->thread.join();
            delete entry;
        } else {
            entry->thread.detach();  // its entry stays: that thread still uses it
        }
    }
}

StreamManager::LoopMark::LoopMark(const StreamManager* manager) { t_loopOwner = manager; }

StreamManager::LoopMark::~LoopMark() { t_loopOwner = nullptr; }

bool StreamManager::onOwnThread() const { return t_loopOwner == this; }

int32_t StreamManager::getEndingCount() { return g_ending.load(); }

int32_t StreamManager::release() {
    ObjectCounts* counts = countsOf(this);
    const int32_t previous = counts->strong.fetch_sub(1);
    if (previous != 1) return previous - 1;
    if (onOwnThread()) {
        endOnAnotherThread();
    } else {
        destroy(this);
    }
    return 0;
}

Ref<StreamManager> StreamManager::keepAlive() {
    // Null in the destructor's own stop: the last reference has gone then,
    // and no one can take or drop one any more.
    return retainWhileAlive(this);
}

void StreamManager::destroy(StreamManager* manager) {
    ObjectCounts* counts = countsOf(manager);
    manager->~StreamManager();
    // Tracks still held by the host keep the block through their weak links.
    if (counts->weak.fetch_sub(1) == 1) std::free(counts);
}

void StreamManager::endOnAnotherThread() {
    // The destructor joins this very thread, which goes on with its loop
    // after the release returns: the manager must outlive that loop.
    kyt::log::error(
        "[StreamManager] The last reference was released on a processing thread: the manager ends on a thread of its "
        "own.");
    g_ending.fetch_add(1);
    EndingThread* finished = nullptr;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(g_endingMutex);
        // Ends that are over are joined here, outside the lock.
        for (EndingThread** link = &g_endingThreads; *link;) {
            EndingThread* entry = *link;
            if (!entry->finished.load()) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            entry->next = finished;
            finished = entry;
        }
        EndingThread* entry = g_libraryGoing ? nullptr : new (std::nothrow) EndingThread;
        if (entry) {
            entry->manager = this;
            m_endsAlone = true;
            try {
                entry->thread = std::thread([this, entry] {
                    destroy(this);
                    entry->finished.store(true);
                    g_ending.fetch_sub(1);
                });
                started = true;
            } catch (...) {
                m_endsAlone = false;
                delete entry;
            }
        }
        if (started) {
            entry->next = g_endingThreads;
            g_endingThreads = entry;
            if (g_exitHandlers < kMaxExitHandlers && registerExitHandler()) ++g_exitHandlers;
        }
    }
    while (EndingThread* entry = finished) {
        finished = entry->next;
        entry->thread.join();
        delete entry;
    }
    if (started) return;
    // No safe place left to destroy it (the library is going, or no thread
    // can be made): its threads at least end, dropping what still waits.
    g_ending.fetch_sub(1);
    kyt::log::error("[StreamManager] Could not start a thread to end the manager: it stays allocated.");
    m_dropInput.store(true);
    requestStop();
}

bool StreamManager::start() {
    if (onOwnThread()) {
        // The lifecycle lock may be held by a host that waits for this very
        // thread, and a thread cannot restart itself.
        if (m_running.load()) return true;
        kyt::log::error("[StreamManager] Processing threads cannot be started from one of them while they stop.");
        return false;
    }
    // An observer of the ended event may drop what was the last reference:
    // the manager then ends when this call returns, not under its loop.
    const Ref<StreamManager> keep = keepAlive();
    for (;;) {
        CachedDetection* ended;
        {
            std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
            if (m_running.load()) return true;
            if (m_ending.load()) {
                kyt::log::error("[StreamManager] Could not start processing threads.");
                return false;
            }
            if (!m_threadsHeld) return startThreads();
            // Stopped by an observer: finish that stop first.
            ended = collectThreads();
        }
        // Outside the lifecycle lock: an observer of the ended event may call
        // start or stop. Then look again: it may have started the threads.
        endTracks(ended);
    }
}

bool StreamManager::startThreads() {
    kyt::log::debug("[StreamManager] Starting processing threads.");
    bool extracting;
    {
        // No frame is taken until both threads run: without them it would
        // be accepted and never worked off.
        MutexLock lock(m_frameMutex);
        m_running.store(1);
        const bool detecting =
            m_detectionThread.start<StreamManager, &StreamManager::detectionLoop>(this, kThreadStackSize, 0);
        extracting = detecting &&
                     m_extractionThread.start<StreamManager, &StreamManager::extractionLoop>(this, kThreadStackSize, 0);
        if (!extracting) m_running.store(0);
    }
    if (extracting) {
        m_threadsHeld = true;
        return true;
    }
    kyt::log::error("[StreamManager] Could not start processing threads.");
    m_frameCondition.wakeAll();
    m_detectionThread.join();
    return false;
}

void StreamManager::stop() {
    if (onOwnThread()) {
        // An observer: joining here would wait for this thread. The threads
        // end once they have worked off their input; the host's next stop
        // or start (or the destructor) joins them and ends the tracks.
        requestStop();
        return;
    }
    // Observers run below and on the threads this call waits for; whichever
    // of them drops what was the last reference, the manager ends when this
    // call returns.
    const Ref<StreamManager> keep = keepAlive();
    CachedDetection* ended;
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (!m_threadsHeld) return;
        requestStop();
        ended = collectThreads();
    }
    // Outside the lifecycle lock: an observer of the ended event may call
    // start or stop.
    endTracks(ended);
}

void StreamManager::requestStop() {
    bool cleared;
    {
        MutexLock lock(m_frameMutex);
        cleared = m_running.exchange(0) != 0;
    }
    // Already stopping: the call that cleared the flag woke the loops.
    if (!cleared) return;
    kyt::log::debug("[StreamManager] Stopping processing threads.");
    m_frameCondition.wakeAll();
    { MutexLock lock(m_queueMutex); }
    m_queueCondition.wakeAll();
}

StreamManager::CachedDetection* StreamManager::collectThreads() {
    m_extractionThread.join();
    m_detectionThread.join();
    m_threadsHeld = false;
    kyt::log::debug("[StreamManager] Releasing cached detections.");
    return takeTrackList();
}

Result StreamManager::process(const kyt::Image& frame, int32_t frameIndex) {
    return guardResult(kTag, [&]() -> Result {
        if (!m_running.load()) {
            kyt::log::error("[StreamManager] Processing threads are not running but process is called.");
            return Result::ModuleNotReady;
        }
        if (!m_detector) {
            kyt::log::error("[StreamManager] Face detector is null but process is called.");
            return Result::ModuleNotInitialized;
        }
        if (!m_landmarks) {
            kyt::log::error("[StreamManager] Feature detector is null but process is called.");
            return Result::ModuleNotInitialized;
        }
        if (!m_extractor) {
            kyt::log::error("[StreamManager] Descriptor extractor is null but process is called.");
            return Result::ModuleNotInitialized;
        }
        if (!m_featureFactory) {
            kyt::log::error("[StreamManager] Feature factory is null but process is called.");
            return Result::ModuleNotInitialized;
        }
        if (!m_descriptorFactory) {
            kyt::log::error("[StreamManager] Descriptor factory is null but process is called.");
            return Result::ModuleNotInitialized;
        }
        if (!frame.isValid()) {
            kyt::log::error("[StreamManager] Input image is invalid.");
            return Result::InvalidInput;
        }
        const bool verbose = processingVerbose();
        // The slot keeps its own pixels; copied before the lock so that the
        // detection thread is not held up by the copy.
        kyt::Image copy;
        if (!copy.set(frame)) {
            kyt::log::error("[StreamManager] Could not copy the frame.");
            return Result::InternalError;
        }
        bool running = true;
        bool stored = false;
        {
            MutexLock lock(m_frameMutex);
            // stop clears the flag under this mutex: a frame stored while it
            // is set is always worked off.
            running = m_running.load() != 0;
            if (running && ((m_write + 1) & (kFrameSlots - 1)) != (m_read & (kFrameSlots - 1))) {
                FrameSlot& slot = m_frames[m_write & (kFrameSlots - 1)];
                slot.frame = std::move(copy);
                slot.frameIndex = frameIndex;
                ++m_write;
                stored = true;
            }
        }
        if (!running) {
            kyt::log::error("[StreamManager] Processing threads are not running but process is called.");
            return Result::ModuleNotReady;
        }
        if (!stored) {
            if (verbose) kyt::log::debug("[StreamManager] Skipped frame %d (frame buffer is full)", frameIndex);
            return Result::BufferIsFull;
        }
        if (verbose) kyt::log::debug("[StreamManager] Enqueued frame %d", frameIndex);
        m_frameCondition.wake();
        return Result::Ok;
    });
}

bool StreamManager::isIdle() {
    {
        MutexLock lock(m_frameMutex);
        if (m_read != m_write || m_detectionBusy.load()) return false;
    }
    MutexLock lock(m_queueMutex);
    return m_queue.empty() && !m_extractionBusy.load();
}

bool StreamManager::isValid(const FilteringSettings& s) {
    // Written as rejecting comparisons: NaN passes.
    const auto angleBad = [](float v) { return v < 0.f || v > 180.f; };
    return !(s.detectionSmoothing < 0.f || s.detectionSmoothing >= 1.f || s.overlapThreshold <= 0.f ||
             s.overlapThreshold >= 1.f || s.confidenceThreshold <= 0.f || s.confidenceThreshold > 1.f ||
             s.detectionCutoffSizeThreshold < 0.f || s.detectionCutoffSizeThreshold > 1.f ||
             s.confirmationThreshold <= 0 || s.gridSpacing < 1 || angleBad(s.yawThreshold) ||
             angleBad(s.pitchThreshold) || angleBad(s.rollThreshold));
}

bool StreamManager::isValid(const ProcessingSettings& s) {
    return !(s.frameQueueSize < 1 || s.frameQueueSize > 250 || s.scaleFactor <= 0.f || s.scaleFactor > 1.f);
}

bool StreamManager::isValid(const ExtractionSettings& s) {
    return !(s.confidenceRejectThreshold < 0.f || s.confidenceRejectThreshold > 1.f || s.similarityThreshold < 0.f ||
             s.similarityThreshold > 1.f);
}

bool StreamManager::setFilteringSettings(const FilteringSettings& settings) {
    return store(settings, m_filtering, m_filteringLock, "[StreamManager] Filtering settings are invalid.");
}

bool StreamManager::setProcessingSettings(const ProcessingSettings& settings) {
    return store(settings, m_processing, m_processingLock, "[StreamManager] Processing settings are invalid.");
}

bool StreamManager::setExtractionSettings(const ExtractionSettings& settings) {
    return store(settings, m_extraction, m_extractionLock, "[StreamManager] Extraction settings are invalid.");
}

StreamManager::SettingsCopies* StreamManager::copiesOfThisThread() {
    const uint32_t thread = Thread::getCurrentThreadId();
    {
        SpinLockGuard<> guard(m_copiesLock);
        for (const std::unique_ptr<SettingsCopies>& copies : m_copies)
            if (copies->thread == thread) return copies.get();
    }
    // Only this thread adds an entry for itself: no other can appear meanwhile.
    std::unique_ptr<SettingsCopies> added(new (std::nothrow) SettingsCopies);
    if (!added) return nullptr;
    added->thread = thread;
    SettingsCopies* copies = added.get();
    try {
        SpinLockGuard<> guard(m_copiesLock);
        m_copies.push_back(std::move(added));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return copies;
}

// Without memory for the copies the stored record itself is returned (read
// without its lock, as a last resort).
const StreamManager::FilteringSettings& StreamManager::getFilteringSettings() {
    SettingsCopies* copies = copiesOfThisThread();
    if (!copies) return m_filtering;
    copies->filtering = copyOf(m_filtering, m_filteringLock);
    return copies->filtering;
}

const StreamManager::ProcessingSettings& StreamManager::getProcessingSettings() {
    SettingsCopies* copies = copiesOfThisThread();
    if (!copies) return m_processing;
    copies->processing = copyOf(m_processing, m_processingLock);
    return copies->processing;
}

const StreamManager::ExtractionSettings& StreamManager::getExtractionSettings() {
    SettingsCopies* copies = copiesOfThisThread();
    if (!copies) return m_extraction;
    copies->extraction = copyOf(m_extraction, m_extractionLock);
    return copies->extraction;
}

Result StreamManager::loadSettings(ISettingsProvider* provider) {
    return guardResult(kTag, [&]() -> Result {
        if (!provider) {
            kyt::log::error("[StreamManager] Settings provider is null.");
            return Result::InvalidInput;
        }
        kyt::log::debug("[StreamManager] Loading settings from \"%s\".", provider->getDefaultPath());
        FilteringSettings filtering;
        ProcessingSettings processing;
        ExtractionSettings extraction;
        readFields(provider, kFilteringSection, kFilteringFields, filtering);
        readFields(provider, kProcessingSection, kProcessingFields, processing);
        readFields(provider, kExtractionSection, kExtractionFields, extraction);
        const bool filteringOk = setFilteringSettings(filtering);
        const bool processingOk = setProcessingSettings(processing);
        const bool extractionOk = setExtractionSettings(extraction);
        const Result detector = m_detector ? m_detector->loadSettings(provider) : Result(Result::ModuleNotInitialized);
        if (!filteringOk || !processingOk || !extractionOk) return Result::InvalidInput;
        if (!m_detector) return Result::ModuleNotInitialized;
        return detector == Result::Ok ? Result(Result::Ok) : Result(Result::InvalidInput);
    });
}

Result StreamManager::saveSettings(ISettingsProvider* provider) {
    return guardResult(kTag, [&]() -> Result {
        if (!provider) {
            kyt::log::error("[StreamManager] Settings provider is null.");
            return Result::InvalidInput;
        }
        kyt::log::debug("[StreamManager] Saving settings to \"%s\".", provider->getDefaultPath());
        writeFields(provider, kFilteringSection, kFilteringFields, copyOf(m_filtering, m_filteringLock));
        writeFields(provider, kProcessingSection, kProcessingFields, copyOf(m_processing, m_processingLock));
        writeFields(provider, kExtractionSection, kExtractionFields, copyOf(m_extraction, m_extractionLock));
        if (m_detector) m_detector->saveSettings(provider);
        return Result::Ok;
    });
}

}  // namespace lumk
