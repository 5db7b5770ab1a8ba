#pragma once

#include <cstdint>

#include "kyt/Image.h"
#include "lumk/IDescriptor.h"
#include "lumk/IFeatureSet.h"
#include "lumk/IManagerFactory.h"
#include "lumk/Ref.h"
#include "lumk/RefCounted.h"
#include "lumk/Result.h"
#include "lumk/Settings.h"
#include "lumk/Types.h"

namespace lumk {

class IStreamManager;

// Bits of a track's flags.
enum TrackFlags : uint32_t {
    // The confirmed rectangle is too small relative to the frame.
    TF_SMALL = 0x1u,
    // The blur estimate was not below the threshold.
    TF_BLURRY = 0x2u,
    // The last key's face crop reaches past the left, right, top or bottom
    // edge of the frame.
    TF_CROP_LEFT = 0x4u,
    TF_CROP_RIGHT = 0x8u,
    TF_CROP_TOP = 0x10u,
    TF_CROP_BOTTOM = 0x20u,
    // Yaw, pitch or roll was not inside its threshold.
    TF_ROTATED = 0x40u,
};

// Index of the observer slots.
enum StreamManagerEvent : int32_t {
    SME_TRACK_CONFIRMED = 0,
    SME_TRACK_ENDED = 1,
    SME_KEY_ACCEPTED = 2,
};

// One face of a track's gallery: its landmarks, its descriptor, the
// detection (rectangle relative to the image below), the face crop of the
// frame and the index the frame was passed to process with.
struct TrackKey {
    Ref<IFeatureSet> features;
    Ref<IDescriptor> descriptor;
    Detection detection;
    kyt::Image image;
    int32_t frameIndex = 0;
};

// A followed face.
class LUMK_INTERFACE ITrack : public IObject {
protected:
    ~ITrack() = default;
};

class LUMK_INTERFACE IStreamManagerTrack : public ITrack {
public:
    static constexpr uint32_t kTypeId = TypeId::StreamManagerTrack;
    static constexpr int32_t kKeyCount = 8;

    // Copies gallery slot index (0..7) into key; true when the slot holds a
    // feature set, a descriptor and a valid image. An index outside 0..7
    // gives false and leaves key as it was.
    virtual bool getKey(int32_t index, TrackKey& key) = 0;
    // Smoothed, grid-snapped rectangle in frame coordinates.
    virtual Rect getRect() = 0;
    // The owning manager, retained for the caller, or null once it ended.
    virtual IStreamManager* getManager() = 0;
    virtual uint32_t getFlags() = 0;
    // Lifetime over the confirmation threshold: 1 while confirmed.
    virtual float getStability() = 0;

protected:
    ~IStreamManagerTrack() = default;
};

// Implemented by the host. notify runs on one of the manager's threads (or
// on the thread calling stop) and should return promptly. During
// SME_TRACK_CONFIRMED the track's lock is held: do not call its getRect,
// getFlags or getStability, nor the manager's track getters. During
// SME_TRACK_ENDED raised by the detection thread the track list is locked:
// do not call the manager's track getters. start and stop may be called
// from any event. Do not release the last reference to the manager from
// notify. Should it happen during a host's start or stop, the manager ends
// when that call returns; otherwise it ends on a thread of its own, which
// the SDK waits for when the process exits or the library is unloaded
// (dropping the frames that still wait).
class LUMK_INTERFACE IStreamManagerObserver : public IRefCounted {
public:
    // The track is not retained for the observer: retain it to keep it.
    virtual void notify(IStreamManagerTrack* track) = 0;

protected:
    ~IStreamManagerObserver() = default;
};

// Turns video frames into face tracks on two threads of its own: one
// detects and tracks faces, the other extracts landmarks and descriptors for
// the tracks' galleries.
class LUMK_INTERFACE IStreamManager : public IManager {
public:
    static constexpr uint32_t kTypeId = TypeId::StreamManager;

    // Section "StreamManager::FilteringSettings".
    struct FilteringSettings {
        float detectionSmoothing = 0.5f;             // 0 <= v < 1
        float overlapThreshold = 0.4f;               // 0 < v < 1
        float confidenceThreshold = 0.6f;            // 0 < v <= 1
        float detectionCutoffSizeThreshold = 0.15f;  // 0 <= v <= 1
        float blurrinessThreshold = 0.7f;
        float yawThreshold = 180.f;         // 0 <= v <= 180
        float pitchThreshold = 180.f;       // 0 <= v <= 180
        float rollThreshold = 180.f;        // 0 <= v <= 180
        int32_t confirmationThreshold = 5;  // >= 1
        int32_t gridSpacing = 10;           // >= 1
        bool adaptiveGridEnabled = true;
    };

    // Section "StreamManager::ProcessingSettings".
    struct ProcessingSettings {
        int32_t frameQueueSize = 10;  // 1 <= v <= 250
        float scaleFactor = 1.f;      // 0 < v <= 1
        bool replaceSmallerDetections = true;
        bool autoLevels = true;
        bool verboseLog = false;
    };

    // Section "StreamManager::ExtractionSettings".
    struct ExtractionSettings {
        float confidenceRejectThreshold = 0.25f;  // 0 <= v <= 1
        float similarityThreshold = 0.5f;         // 0 <= v <= 1; 0 skips the comparison
        bool verboseLog = false;
    };

    // Copies the frame into the frame ring (up to 255 frames wait) and wakes
    // the detection thread. ModuleNotReady when not started,
    // ModuleNotInitialized when a collaborator is missing, InvalidInput for
    // an invalid frame, BufferIsFull when 255 frames wait.
    virtual Result process(const kyt::Image& frame, int32_t frameIndex) = 0;

    // Tracks that were hit at least once, newest first, each retained for
    // the caller; null at the end.
    virtual IStreamManagerTrack* getFirstTrack() = 0;
    virtual IStreamManagerTrack* getNextTrack(IStreamManagerTrack* track) = 0;
    // Releases the count entries of tracks, then fills them with snapshots
    // (owned by the caller) of at most count tracks, newest first; count
    // becomes the number made. False when none was made.
    virtual bool getTracks(IStreamManagerTrack** tracks, int32_t* count) = 0;
    // Retains the new observer of the event and releases the old one; null
    // removes it.
    virtual void setObserver(StreamManagerEvent event, IStreamManagerObserver* observer) = 0;

    // Starts both threads; true at once when already running. Called from
    // an observer on one of the manager's threads it never waits: true while
    // running, false once a stop has begun.
    virtual bool start() = 0;
    // Works off the waiting frames, joins the threads and ends every track.
    // Called from an observer on one of the manager's threads it only marks
    // the stop and returns: the threads end once they have worked off their
    // input, and the next stop or start (or the manager's end) joins them and
    // ends the tracks.
    virtual void stop() = 0;

    virtual Result loadSettings(ISettingsProvider* provider) = 0;
    virtual Result saveSettings(ISettingsProvider* provider) = 0;

    // Setters store the whole record, or refuse it (false) when a value is
    // out of range. Getters return a copy of the stored record, kept for the
    // calling thread: it stays valid and unchanged until the same thread
    // calls the same getter of this manager again, or the manager ends.
    virtual bool setFilteringSettings(const FilteringSettings& settings) = 0;
    virtual const FilteringSettings& getFilteringSettings() = 0;
    virtual bool setExtractionSettings(const ExtractionSettings& settings) = 0;
    virtual const ExtractionSettings& getExtractionSettings() = 0;
    virtual bool setProcessingSettings(const ProcessingSettings& settings) = 0;
    virtual const ProcessingSettings& getProcessingSettings() = 0;

protected:
    ~IStreamManager() = default;
};

}  // namespace lumk
