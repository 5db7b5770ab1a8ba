#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/ManagedRefCountedImpl.h"
#include "engine/RefCountedImpl.h"
#include "engine/SpinLock.h"
#include "kyt/ConditionVariable.h"
#include "kyt/Log.h"
#include "kyt/Mutex.h"
#include "lumk/IDescriptorExtractor.h"
#include "lumk/IDescriptorFactory.h"
#include "lumk/IDetectorFactory.h"
#include "lumk/IEstimatorFactory.h"
#include "lumk/IFeatureFactory.h"
#include "lumk/IStreamManager.h"
#include "lumk/core/Thread.h"
#include "stream/QualityTuner.h"

namespace lumk {

struct StreamManagerInspector;

// Holds a kyt mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(kyt::Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    kyt::Mutex& m_mutex;
};

// Detects and tracks faces in the frames handed to process on a detection
// thread, and fills the tracks' galleries with landmarks and descriptors on
// an extraction thread.
//
// Locks: the frame-ring mutex and the extraction-queue mutex are never held
// together; spin locks go track list, then track, then key; a track's lock
// comes before the extraction-queue mutex. The pool and observer locks are
// taken last and briefly.
class StreamManager final : public PublicObjectImpl<IStreamManager> {
public:
    class CachedDetection;
    using TrackBase = ManagedRefCountedImpl<IStreamManagerTrack, StreamManager>;

    static constexpr uint32_t kFrameSlots = 256;
    static constexpr int32_t kMaxDetections = 128;
    static constexpr uint32_t kThreadStackSize = 0x400000;
    static constexpr uint32_t kMutexFlags = 0x800400;
    static constexpr int32_t kEventCount = 3;

    // Any factory may be null; the collaborators that cannot be made stay
    // null and process then refuses frames.
    StreamManager(IDescriptorFactory* descriptorFactory, IEstimatorFactory* estimatorFactory,
                  IDetectorFactory* detectorFactory, IFeatureFactory* featureFactory);
    ~StreamManager() override;

    // The last release on one of this manager's own threads cannot run the
    // destructor there (it waits for that thread): the manager then ends on
    // a thread of its own.
    int32_t release() override;

    Result process(const kyt::Image& frame, int32_t frameIndex) override;
    IStreamManagerTrack* getFirstTrack() override;
    IStreamManagerTrack* getNextTrack(IStreamManagerTrack* track) override;
    bool getTracks(IStreamManagerTrack** tracks, int32_t* count) override;
    void setObserver(StreamManagerEvent event, IStreamManagerObserver* observer) override;
    bool start() override;
    void stop() override;
    Result loadSettings(ISettingsProvider* provider) override;
    Result saveSettings(ISettingsProvider* provider) override;
    // The getters copy the stored record under its lock into storage of the
    // calling thread: the reference stays valid, and unchanged, until the
    // same thread calls the same getter of this manager again or the manager
    // ends, whatever other threads set meanwhile.
    bool setFilteringSettings(const FilteringSettings& settings) override;
    const FilteringSettings& getFilteringSettings() override;
    bool setExtractionSettings(const ExtractionSettings& settings) override;
    const ExtractionSettings& getExtractionSettings() override;
    bool setProcessingSettings(const ProcessingSettings& settings) override;
    const ProcessingSettings& getProcessingSettings() override;

    // Owner side of a track's last release while this manager lives: the
    // track goes on the pool as it is.
    void recycle(TrackBase* object);

    static bool isValid(const FilteringSettings& settings);
    static bool isValid(const ProcessingSettings& settings);
    static bool isValid(const ExtractionSettings& settings);

    // Collaborators, borrowed (null when they could not be made).
    IDetector* getDetector() const { return m_detector.get(); }
    IFeatureDetector* getFeatureDetector() const { return m_landmarks.get(); }
    IDescriptorExtractor* getDescriptorExtractor() const { return m_extractor.get(); }
    IDescriptorMatcher* getDescriptorMatcher() const { return m_matcher.get(); }
    IBlurEstimator* getBlurEstimator() const { return m_blur.get(); }

    // True when no frame waits or is being detected and no request waits or
    // is being extracted.
    bool isIdle();

    // Managers whose last reference was released on one of their own
    // threads and whose destruction has not finished yet (diagnostics).
    static int32_t getEndingCount();

    // Joins the threads on which managers end (see release); from then on
    // those managers drop the input still waiting. Run at exit and when the
    // library is unloaded.
    static void finishEndingThreads();

private:
    friend struct StreamManagerInspector;
    friend class CachedDetection;

    // A track reference held by the manager's own code. Its release never
    // takes a strong reference to the manager, so that the manager's last
    // reference cannot drop on one of its own threads.
    class TrackHold {
    public:
        TrackHold() = default;
        TrackHold(StreamManager* owner, CachedDetection* track);
        TrackHold(const TrackHold& other);
        TrackHold(TrackHold&& other) noexcept;
        TrackHold& operator=(const TrackHold& other);
        TrackHold& operator=(TrackHold&& other) noexcept;
        ~TrackHold() { reset(); }
        void reset();
        CachedDetection* get() const { return m_track; }

    private:
        StreamManager* m_owner = nullptr;
        CachedDetection* m_track = nullptr;
    };

    struct FrameSlot {
        kyt::Image frame;
        int32_t frameIndex = 0;
    };

    // One queued face. Requests of one frame share its two images.
    struct ExtractionRequest {
        TrackHold track;
        std::shared_ptr<const kyt::Image> grey;   // full resolution, after tuning
        std::shared_ptr<const kyt::Image> frame;  // as passed to process
        Detection detection;                      // full resolution, not snapped
        int32_t frameIndex = 0;
    };

    // What the detection steps of one frame share.
    struct FrameWork;

    // The getters' copies for one calling thread.
    struct SettingsCopies {
        uint32_t thread = 0;
        FilteringSettings filtering;
        ProcessingSettings processing;
        ExtractionSettings extraction;
    };

    // Marks the calling thread as running one of this manager's loops for
    // the mark's life.
    class LoopMark {
    public:
        explicit LoopMark(const StreamManager* manager);
        ~LoopMark();
        LoopMark(const LoopMark&) = delete;
        LoopMark& operator=(const LoopMark&) = delete;
    };

    // Stores an accepted record whole under its lock; a refused one logs
    // message and leaves the stored one.
    template <class T>
    static bool store(const T& record, T& stored, SpinLock& lock, const char* message) {
        if (!isValid(record)) {
            kyt::log::error("%s", message);
            return false;
        }
        SpinLockGuard<> guard(lock);
        stored = record;
        return true;
    }
    template <class T>
    static T copyOf(const T& record, SpinLock& lock) {
        SpinLockGuard<> guard(lock);
        return record;
    }
    bool processingVerbose() { return copyOf(m_processing, m_processingLock).verboseLog; }

    // True on the detection or extraction thread of this manager (observers
    // run there).
    bool onOwnThread() const;
    // Lifecycle lock held, threads not held: sets the running flag and
    // starts both threads.
    bool startThreads();
    // Clears the running flag and wakes both loops, which end once their
    // input is worked off. Waits for nothing, so observers may call it.
    void requestStop();
    // Lifecycle lock held, not on a processing thread: joins both threads
    // after a stop and takes the track list for endTracks.
    CachedDetection* collectThreads();
    // A strong reference held across the places that run observers, which
    // may drop what was the last one; null once the destructor runs.
    Ref<StreamManager> keepAlive();
    // Runs the destructor and frees the block once the last reference went.
    static void destroy(StreamManager* manager);
    // Hands destroy to a new thread (last release on a processing thread).
    void endOnAnotherThread();
    // Its destructor has joined its processing threads.
    static void forgetEnding(StreamManager* manager);
    SettingsCopies* copiesOfThisThread();

    void detectionLoop();
    void processFrame(kyt::Image& frame, int32_t frameIndex);
    void processDetection(FrameWork& work, int32_t index, const Detection& detection);
    bool passesFilters(FrameWork& work, int32_t index, CachedDetection* track, const Detection& full);
    void queueRequest(FrameWork& work, int32_t index, CachedDetection* track, const Detection& full);

    void extractionLoop();
    void processRequest(ExtractionRequest& request);

    // A reset track from the pool, or a new one; null when memory runs out.
    CachedDetection* takeTrack();
    CachedDetection* acquireCachedDetection(const Rect& rect);
    CachedDetection* findCachedDetection(const Rect& rect, float overlapThreshold);
    void ageCachedDetections(int32_t confirmationThreshold);
    // Unlinks every track; the caller then ends them with endTracks.
    CachedDetection* takeTrackList();
    // Ends the tracks of a list taken off the manager (the ended event for
    // confirmed ones) and drops the list's references.
    void endTracks(CachedDetection* list);
    // Drops one reference the manager's code holds.
    void releaseTrack(CachedDetection* track);
    void destroyPool();

    Ref<IStreamManagerObserver> observerOf(StreamManagerEvent event);
    void notify(StreamManagerEvent event, CachedDetection* track);

    FilteringSettings m_filtering;
    SpinLock m_filteringLock;
    ProcessingSettings m_processing;
    SpinLock m_processingLock;
    ExtractionSettings m_extraction;
    SpinLock m_extractionLock;

    QualityTuner m_tuner;

    Ref<IDetector> m_detector;
    Ref<IFeatureDetector> m_landmarks;
    Ref<IDescriptorExtractor> m_extractor;
    Ref<IDescriptorMatcher> m_matcher;
    Ref<IBlurEstimator> m_blur;
    Ref<IDescriptorFactory> m_descriptorFactory;
    Ref<IFeatureFactory> m_featureFactory;

    // Counters address slot counter & 255; unsigned so that they wrap.
    std::unique_ptr<FrameSlot[]> m_frames;
    uint32_t m_read = 0;
    uint32_t m_write = 0;

    CachedDetection* m_tracks = nullptr;  // newest first
    SpinLock m_tracksLock;
    CachedDetection* m_pool = nullptr;  // most recently pooled first
    SpinLock m_poolLock;

    int64_t m_frameCounter = 0;  // frames taken by the detection thread
    std::atomic<int32_t> m_running{0};

    RunnableThread m_detectionThread;
    RunnableThread m_extractionThread;
    kyt::Mutex m_frameMutex{kMutexFlags};
    kyt::Mutex m_queueMutex{kMutexFlags};
    kyt::ConditionVariable m_frameCondition;
    kyt::ConditionVariable m_queueCondition;
    std::vector<ExtractionRequest> m_queue;

    Ref<IStreamManagerObserver> m_observers[kEventCount];
    SpinLock m_observersLock;

    // start and stop may be called from several host threads. Never taken
    // on the processing threads: a host holds it while it joins them.
    std::mutex m_lifecycleMutex;
    // From a successful start until stop (or the next start) has joined
    // both threads; under the lifecycle lock. The running flag may be clear
    // meanwhile, when an observer stopped the threads.
    bool m_threadsHeld = false;
    // Set once the destructor runs: start refuses from then on.
    std::atomic<bool> m_ending{false};
    // Ending on a thread of its own (set before that thread starts).
    bool m_endsAlone = false;
    // Once stopped, the loops end without working off what still waits
    // (set when the process exits or the library goes during such an end).
    std::atomic<bool> m_dropInput{false};

    std::vector<std::unique_ptr<SettingsCopies>> m_copies;
    SpinLock m_copiesLock;
    // Set while a thread works on what it took (under the matching mutex).
    std::atomic<int32_t> m_detectionBusy{0};
    std::atomic<int32_t> m_extractionBusy{0};
};

class StreamManager::CachedDetection final : public ManagedPublicObjectImpl<IStreamManagerTrack, StreamManager> {
public:
    // Fields guarded by the track's lock.
    struct State {
        Rect rect;
        int64_t lastHitFrame = 0;
        int32_t hits = 0;
        int32_t lifetime = 0;
        uint32_t flags = 0;
        float stability = 0.f;
    };

    struct KeySlot {
        TrackKey key;
        SpinLock lock;  // guards key
    };

    explicit CachedDetection(StreamManager* owner)
        : ManagedPublicObjectImpl<IStreamManagerTrack, StreamManager>(owner) {}

    bool getKey(int32_t index, TrackKey& key) override;
    Rect getRect() override;
    IStreamManager* getManager() override;
    uint32_t getFlags() override;
    float getStability() override;

    // Counters, flags and keys back to zero (a track taken off the pool).
    void reset();
    // The state and every key of source, for a snapshot.
    void copyFrom(CachedDetection& source);
    // Hit at least once, or at lifetime 1; read under the track's lock.
    bool isReportable();
    // A slot holding a feature set and a descriptor.
    static bool isFilled(const TrackKey& key) { return key.features && key.descriptor; }

    SpinLock lock;
    State state;
    KeySlot keys[IStreamManagerTrack::kKeyCount];
    CachedDetection* next = nullptr;  // in the track list or the pool
};

}  // namespace lumk
