/*
 * Moves tracks between the manager's linked list and a pool of finished ones, and gives hosts and
 * observers access to them. A track comes from the pool or from new memory, gets its rectangle and
 * joins the front of the list. Ageing or endTracks later drops the list's reference, and once the
 * counts run out the track returns to the pool with its old contents, which takeTrack clears on
 * the next use. The list and the pool share the track's next pointer, so a track must leave one
 * before it enters the other. Hosts either walk the live tracks or ask getTracks for detached
 * snapshots.
 */
#include <vector>

#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "stream/StreamGeometry.h"
#include "stream/StreamManager.h"

namespace lumk {

using CachedDetection = StreamManager::CachedDetection;

// ---------------------------------------------------------------------------
// Track

bool CachedDetection::getKey(int32_t index, TrackKey& key) {
    // A bad index leaves key untouched. A valid one overwrites key even when the result is false,
    // for example when the slot has no descriptor yet.
    if (index < 0 || index >= IStreamManagerTrack::kKeyCount) return false;
    TrackKey copy;
    {
        SpinLockGuard<> guard(keys[index].lock);
        copy = keys[index].key;
    }
    // The objects key held before are released outside the slot's lock.
    key = std::move(copy);
    return isFilled(key) && key.image.isValid();
}

Rect CachedDetection::getRect() {
    SpinLockGuard<> guard(lock);
    return state.rect;
}

// The strong reference taken here passes to the caller, who has to release it.
IStreamManager* CachedDetection::getManager() { return lockOwner().detach(); }

uint32_t CachedDetection::getFlags() {
    SpinLockGuard<> guard(lock);
    return state.flags;
}

float CachedDetection::getStability() {
    SpinLockGuard<> guard(lock);
    return state.stability;
}

void CachedDetection::reset() {
    {
        SpinLockGuard<> guard(lock);
        state = State();
    }
    // Each old key is swapped out under its slot's lock and dies at the end of the iteration,
    // after the guard, so its images and descriptors are released with no lock held.
    for (KeySlot& slot : keys) {
        TrackKey old;
        {
            SpinLockGuard<> guard(slot.lock);
            std::swap(old, slot.key);
        }
    }
    next = nullptr;
}

// Called on a snapshot no other thread knows yet, so holding two locks of the same kind cannot
// cross with another thread. State and slots are copied under separate locks, so a snapshot may
// mix keys from slightly different moments.
void CachedDetection::copyFrom(CachedDetection& source) {
    {
        SpinLockGuard<> mine(lock);
        SpinLockGuard<> theirs(source.lock);
        state = source.state;
    }
    for (int32_t i = 0; i < IStreamManagerTrack::kKeyCount; ++i) {
        SpinLockGuard<> mine(keys[i].lock);
        SpinLockGuard<> theirs(source.keys[i].lock);
        keys[i].key = source.keys[i].key;
    }
}

bool CachedDetection::isReportable() {
    SpinLockGuard<> guard(lock);
    return state.hits >= 1 || state.lifetime == 1;
}

// ---------------------------------------------------------------------------
// Holding tracks from the manager's own code

StreamManager::TrackHold::TrackHold(StreamManager* owner, CachedDetection* track) : m_owner(owner), m_track(track) {
    if (m_track) m_track->retain();
}

StreamManager::TrackHold::TrackHold(const TrackHold& other) : TrackHold(other.m_owner, other.m_track) {}

// The source keeps its owner but loses the track, so its destructor releases nothing and the count
// stays as it was.
StreamManager::TrackHold::TrackHold(TrackHold&& other) noexcept : m_owner(other.m_owner), m_track(other.m_track) {
    other.m_track = nullptr;
}

StreamManager::TrackHold& StreamManager::TrackHold::operator=(const TrackHold& other) {
    if (this != &other) {
        // The copy takes its reference before the old one is dropped, so a track held by both
        // sides never reaches zero in between.
        TrackHold copy(other);
        *this = std::move(copy);
    }
    return *this;
}

StreamManager::TrackHold& StreamManager::TrackHold::operator=(TrackHold&& other) noexcept {
    if (this != &other) {
        reset();
        m_owner = other.m_owner;
        m_track = other.m_track;
        other.m_track = nullptr;
    }
    return *this;
}

void StreamManager::TrackHold::reset() {
    CachedDetection* track = m_track;
    m_track = nullptr;
    if (track) m_owner->releaseTrack(track);
}

void StreamManager::releaseTrack(CachedDetection* track) {
    // The same counting as the track's own release, minus the strong
    // reference to this manager it would take to find its owner: the caller
    // is this manager's code, so the owner is known to exist.
    ObjectCounts* counts = countsOf(track);
    // fetch_sub returns the count before the subtraction: 2 means another holder remains, 1 means
    // this was the last. The strong holders together own one weak count, dropped next, and the
    // track is pooled only if no other weak reference is left.
    if (counts->strong.fetch_sub(1) != 1) return;
    if (counts->weak.fetch_sub(1) != 1) return;
    recycle(track);
}

// Overwrites next, so the track must already be off the track list.
void StreamManager::recycle(TrackBase* object) {
    auto* track = static_cast<CachedDetection*>(object);
    SpinLockGuard<> guard(m_poolLock);
    track->next = m_pool;
    m_pool = track;
}

void StreamManager::destroyPool() {
    CachedDetection* track;
    {
        // The chain is detached under the lock and destroyed after it, so destructors run without
        // the spin lock.
        SpinLockGuard<> guard(m_poolLock);
        track = m_pool;
        m_pool = nullptr;
    }
    while (track) {
        CachedDetection* following = track->next;
        destroyAndFree(track);
        track = following;
    }
}

CachedDetection* StreamManager::takeTrack() {
    CachedDetection* track = nullptr;
    {
        SpinLockGuard<> guard(m_poolLock);
        if (m_pool) {
            track = m_pool;
            m_pool = track->next;
            track->reissue(this);
        }
    }
    if (track) {
        // Reset runs outside the pool lock because it releases the objects the old keys held.
        track->reset();
        return track;
    }
    return createObjectNoThrow<CachedDetection>(this);
}

// ---------------------------------------------------------------------------
// Track list (changed only by the detection thread, and by stop once the
// threads have ended)

CachedDetection* StreamManager::acquireCachedDetection(const Rect& rect) {
    // The reference from takeTrack becomes the list's own; the returned pointer is borrowed. The
    // rectangle is set before linking, so no walker sees a listed track without it.
    CachedDetection* track = takeTrack();
    if (!track) return nullptr;
    {
        SpinLockGuard<> guard(track->lock);
        track->state.rect = rect;
    }
    SpinLockGuard<> guard(m_tracksLock);
    track->next = m_tracks;
    m_tracks = track;
    return track;
}

CachedDetection* StreamManager::findCachedDetection(const Rect& rect, float overlapThreshold) {
    SpinLockGuard<> guard(m_tracksLock);
    for (CachedDetection* track = m_tracks; track; track = track->next) {
        // Only this thread writes the rectangles of listed tracks.
        const Rect& cached = track->state.rect;
        // Containment either way matches whatever the threshold: a 20x20 rectangle inside a
        // 100x100 one is taken as the same face. The first match from the newest track on wins,
        // not the best one.
        if (stream::contains(rect, cached) || stream::contains(cached, rect) ||
            stream::overlap(cached, rect) > overlapThreshold)
            return track;
    }
    return nullptr;
}

void StreamManager::ageCachedDetections(int32_t confirmationThreshold) {
    SpinLockGuard<> guard(m_tracksLock);
    // link points at whichever pointer leads to the current track, the head or a predecessor's
    // next, so unlinking needs no special case for the first track.
    CachedDetection** link = &m_tracks;
    while (CachedDetection* track = *link) {
        bool ended = false;
        bool confirmed = false;
        {
            SpinLockGuard<> trackGuard(track->lock);
            CachedDetection::State& state = track->state;
            // Tracks hit in the current frame are left alone, so hits must be recorded before
            // ageing runs.
            if (state.lastHitFrame < m_frameCounter) {
                state.lifetime -= 1;
                // With a threshold of 3, a lifetime of 2 gives a stability of about 0.67. At 0 the
                // previous value stays. A track never hit that starts at 0 goes on its fourth
                // decrement, at -4.
                if (state.lifetime != 0) state.stability = float(state.lifetime) / float(confirmationThreshold);
                confirmed = state.hits >= confirmationThreshold;
                // A track never hit falls below 0 and would stay forever: it
                // goes once it has missed confirmationThreshold frames after
                // the one that made it.
                ended = state.lifetime == 0 || (state.hits == 0 && state.lifetime < -confirmationThreshold);
            }
        }
        if (!ended) {
            link = &track->next;
            continue;
        }
        if (confirmed) notify(SME_TRACK_ENDED, track);
        *link = track->next;
        // Cleared before the release, because the release may make next the pool's link, and
        // clearing it afterwards would cut the pool's chain.
        track->next = nullptr;
        releaseTrack(track);
    }
}

// The list's references move to the caller along with the chain.
CachedDetection* StreamManager::takeTrackList() {
    SpinLockGuard<> guard(m_tracksLock);
    CachedDetection* list = m_tracks;
    m_tracks = nullptr;
    return list;
}

void StreamManager::endTracks(CachedDetection* track) {
    // The list was taken whole once the threads had ended, so that observers
    // of the ended event run without any lock held.
    const int32_t threshold = copyOf(m_filtering, m_filteringLock).confirmationThreshold;
    while (track) {
        // Read before the release, which may put the track on the pool and rewrite next.
        CachedDetection* following = track->next;
        track->next = nullptr;
        bool confirmed;
        {
            SpinLockGuard<> guard(track->lock);
            track->state.lastHitFrame = 0;
            track->state.lifetime = 0;
            confirmed = track->state.hits >= threshold;
        }
        if (confirmed) notify(SME_TRACK_ENDED, track);
        releaseTrack(track);
        track = following;
    }
}

// ---------------------------------------------------------------------------
// Host access to the tracks

IStreamManagerTrack* StreamManager::getFirstTrack() {
    SpinLockGuard<> guard(m_tracksLock);
    for (CachedDetection* track = m_tracks; track; track = track->next) {
        if (track->isReportable()) {
            // Retained while the list lock still keeps the track from being unlinked and released.
            // The caller owns this reference.
            track->retain();
            return track;
        }
    }
    return nullptr;
}

// The reference to current stays with the caller. If current has left the list since the last
// call, the walk ends with null, so a host has to start again from the first track.
IStreamManagerTrack* StreamManager::getNextTrack(IStreamManagerTrack* current) {
    if (!current) return nullptr;
    SpinLockGuard<> guard(m_tracksLock);
    // Only a listed track's link is followed: an ended track's link may
    // point into the pool, and a snapshot has none.
    CachedDetection* track = m_tracks;
    while (track && track != current) track = track->next;
    if (!track) return nullptr;
    for (track = track->next; track; track = track->next) {
        if (track->isReportable()) {
            track->retain();
            return track;
        }
    }
    return nullptr;
}

bool StreamManager::getTracks(IStreamManagerTrack** tracks, int32_t* count) {
    return guardValue<bool>("StreamManager", false, [&]() -> bool {
        if (!count) return false;
        if (*count <= 0 || !tracks) {
            *count = 0;
            return false;
        }
        const int32_t capacity = *count;
        // Every entry up to the capacity must be null or a reference the host owns, since old ones
        // are released here. An array can thus be passed again from call to call, but not
        // uninitialised.
        for (int32_t i = 0; i < capacity; ++i) {
            if (tracks[i]) tracks[i]->release();
            tracks[i] = nullptr;
        }
        *count = 0;
        std::vector<Ref<CachedDetection>> reportable;
        // The cap keeps a very large count from the host from reserving memory to match.
        reportable.reserve(size_t(capacity < 64 ? capacity : 64));
        {
            SpinLockGuard<> guard(m_tracksLock);
            for (CachedDetection* track = m_tracks; track && int32_t(reportable.size()) < capacity;
                 track = track->next) {
                // References are gathered under the list lock, and the copying follows without it,
                // so the detection thread is not held up while keys are copied.
                if (track->isReportable()) reportable.push_back(Ref<CachedDetection>::acquire(track));
            }
        }
        int32_t made = 0;
        for (const Ref<CachedDetection>& track : reportable) {
            // Snapshots come from the pool too, so that repeated calls do not
            // grow it without bound.
            CachedDetection* snapshot = takeTrack();
            if (!snapshot) {
                kyt::log::error("[StreamManager] Out of memory.");
                // The snapshots made so far are still returned, and count tells how many there
                // are.
                break;
            }
            snapshot->copyFrom(*track);
            tracks[made++] = snapshot;
        }
        *count = made;
        return made >= 1;
    });
}

// ---------------------------------------------------------------------------
// Observers

void StreamManager::setObserver(StreamManagerEvent event, IStreamManagerObserver* observer) {
    // Keeps the index within m_observers, so with three events 0 to 2 pass.
    if (event < 0 || event >= kEventCount) return;
    Ref<IStreamManagerObserver> incoming = Ref<IStreamManagerObserver>::acquire(observer);
    {
        SpinLockGuard<> guard(m_observersLock);
        std::swap(incoming, m_observers[event]);
    }
    // The previous observer is released outside the lock.
}

Ref<IStreamManagerObserver> StreamManager::observerOf(StreamManagerEvent event) {
    SpinLockGuard<> guard(m_observersLock);
    return m_observers[event];
}

void StreamManager::notify(StreamManagerEvent event, CachedDetection* track) {
    // The reference keeps the observer alive while setObserver replaces it.
    const Ref<IStreamManagerObserver> observer = observerOf(event);
    // The track is passed without an extra reference, so an observer that keeps it beyond the call
    // has to retain it.
    if (observer) observer->notify(track);
}

}  // namespace lumk
