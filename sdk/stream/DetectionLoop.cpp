#include <algorithm>

#include "engine/Boundary.h"
#include "kyt/Log.h"
#include "stream/StreamGeometry.h"
#include "stream/StreamManager.h"

namespace lumk {

using CachedDetection = StreamManager::CachedDetection;

// State shared by the steps of one frame. The images are held by shared_ptr because queued
// requests go on using them after the frame is done.
struct StreamManager::FrameWork {
    ProcessingSettings processing;
    FilteringSettings filtering;
    std::shared_ptr<kyt::Image> grey;   // full resolution, after tuning
    std::shared_ptr<kyt::Image> frame;  // as passed to process
    int32_t frameIndex = 0;
    float aspect = 1.f;      // width over height of the detector's input
    int32_t limitWidth = 0;  // adaptive grid limits
    int32_t limitHeight = 0;
    bool verbose = false;
};

void StreamManager::detectionLoop() {
    const LoopMark mark(this);
    for (;;) {
        kyt::Image frame;
        int32_t frameIndex = 0;
        m_frameMutex.lock();
        while (m_read == m_write && m_running.load())
            m_frameCondition.sleep(m_frameMutex, kyt::ConditionVariable::kInfinite);
        if (m_read == m_write || (!m_running.load() && m_dropInput.load())) {
            m_frameMutex.unlock();
            return;
        }
        FrameSlot& slot = m_frames[m_read & (kFrameSlots - 1)];
        // Taken out of the slot: a worked-off frame keeps no memory.
        frame = std::move(slot.frame);
        frameIndex = slot.frameIndex;
        ++m_read;
        m_detectionBusy.store(1);
        m_frameMutex.unlock();

        guardResult("StreamManager", [&]() -> Result {
            processFrame(frame, frameIndex);
            return Result::Ok;
        });
        m_detectionBusy.store(0);
    }
}

void StreamManager::processFrame(kyt::Image& input, int32_t frameIndex) {
    FrameWork work;
    work.processing = copyOf(m_processing, m_processingLock);
    work.verbose = work.processing.verboseLog;
    work.frameIndex = frameIndex;
    ++m_frameCounter;
    if (work.verbose) kyt::log::debug("[StreamManager] Processing frame %d.", int32_t(m_frameCounter));

    work.frame = std::make_shared<kyt::Image>(std::move(input));
    work.grey = std::make_shared<kyt::Image>();
    const kyt::Image& frame = *work.frame;
    kyt::Image& grey = *work.grey;
    // A frame that cannot be converted ends here, before the ageing step, though m_frameCounter
    // has already moved on.
    if (!frame.convert(grey, 0, 0, frame.getWidth(), frame.getHeight(), kyt::Format::R8)) return;
    if (work.processing.autoLevels) {
        auto* pixels = static_cast<uint8_t*>(grey.getData());
        // Tunes in place and before the rescale, so the detector, the blur estimate and the queued
        // request all get the tuned pixels.
        m_tuner.tune(pixels, pixels, grey.getWidth(), grey.getHeight());
    }
    const kyt::Image small = grey.rescale(work.processing.scaleFactor);
    work.filtering = copyOf(m_filtering, m_filteringLock);

    Detection detections[kMaxDetections] = {};
    // Goes in as the capacity of the array and comes back as the number found.
    int32_t count = kMaxDetections;
    const Result result =
        m_detector->detect(small, Rect(0, 0, small.getWidth(), small.getHeight()), detections, &count);
    if (result != Result::Ok) {
        if (work.verbose) kyt::log::debug("[StreamManager] Failed to detect objects (%s).", result.what());
    } else {
        // Keeps the loop below inside the array whatever count the detector reports.
        count = std::min(std::max(count, 0), kMaxDetections);
        if (work.verbose) kyt::log::debug("[StreamManager] Detected %d objects.", count);
        if (count > 0) {
            if (work.filtering.adaptiveGridEnabled) {
                const SizeHint& hint = m_detector->getSizeHint();
                work.limitWidth = std::min(hint.maxSize.width, grey.getWidth());
                work.limitHeight = std::min(hint.maxSize.height, grey.getHeight());
                // Both limits are 0 when the detector gives no maximum size; the whole image then
                // serves as the limit. A single 0 is left as it is.
                if (work.limitWidth == 0 && work.limitHeight == 0) {
                    work.limitWidth = grey.getWidth();
                    work.limitHeight = grey.getHeight();
                    if (work.verbose)
                        kyt::log::debug(
                            "[StreamManager] Detector does not provide size hints, falling back to defaults.");
                }
            }
            work.aspect = float(small.getWidth()) / float(small.getHeight());
            for (int32_t i = 0; i < count; ++i) processDetection(work, i, detections[i]);
        }
    }
    // Reached also when detection failed or found nothing, so tracks age on those frames too.
    ageCachedDetections(work.filtering.confirmationThreshold);
}

void StreamManager::processDetection(FrameWork& work, int32_t index, const Detection& detection) {
    const FilteringSettings& filtering = work.filtering;
    const bool verbose = work.verbose;
    // Written as a negation so that a NaN score is rejected as well; a score equal to the
    // threshold is also dropped.
    if (!(detection.score > filtering.confidenceThreshold)) {
        if (verbose) kyt::log::debug("[StreamManager] Detection [%d] confidence is below threshold.", index);
        return;
    }
    if (verbose) kyt::log::debug("[StreamManager] Detection [%d] confidence is within threshold.", index);

    Detection full = detection;
    // Back to full-resolution coordinates: a scaleFactor of 0.5 gives the factor 2.
    full.rect = stream::scaleRect(detection.rect, 1.f / work.processing.scaleFactor);
    const stream::GridCell cell =
        filtering.adaptiveGridEnabled
            ? stream::adaptiveCell(full.rect, filtering.gridSpacing, work.limitWidth, work.limitHeight, work.aspect)
            : stream::fixedCell(filtering.gridSpacing, work.aspect);
    const Rect snapped = stream::snapToGrid(full.rect, cell);

    CachedDetection* track = findCachedDetection(snapped, filtering.overlapThreshold);
    if (!track) {
        // Returns before the hit count below, so the detection that starts a track is neither
        // filtered nor queued in this frame.
        if (!acquireCachedDetection(snapped)) {
            kyt::log::error("[StreamManager] Out of memory.");
            return;
        }
        if (verbose) kyt::log::debug("[StreamManager] Detection [%d] is cached (new detection).", index);
        return;
    }

    // Held to the end of the method, so passesFilters, queueRequest and notify run under it. The
    // lock order is therefore track lock first, m_queueMutex second.
    SpinLockGuard<> guard(track->lock);
    if (verbose) kyt::log::debug("[StreamManager] Detection [%d] is hit.", index);
    CachedDetection::State& state = track->state;
    if (filtering.detectionSmoothing == 0.f) {
        state.rect = snapped;
    } else {
        // Smoothing can move the rectangle off the grid, hence the second snap.
        state.rect = stream::snapToGrid(stream::smoothRect(snapped, state.rect, filtering.detectionSmoothing), cell);
    }
    const int32_t threshold = filtering.confirmationThreshold;
    // Stops at INT32_MAX, as a further increment would overflow.
    if (state.hits < INT32_MAX) state.hits += 1;
    state.lastHitFrame = m_frameCounter;
    // With a threshold of 3, 2 hits give lifetime 2 and stability 0.67, while 5 hits give 3 and
    // 1.0. The threshold must not be 0, because it is the divisor.
    state.lifetime = std::min(state.hits, threshold);
    state.stability = float(state.lifetime) / float(threshold);
    // Holds back unconfirmed tracks only. A confirmed one passes on every further hit and is
    // filtered anew each time.
    if (state.lifetime != threshold) return;

    if (verbose) kyt::log::debug("[StreamManager] Detection [%d] is confirmed.", index);
    if (passesFilters(work, index, track, full)) queueRequest(work, index, track, full);
    // Under an unchanged threshold, hits grows past it while lifetime stays, so later hits do not
    // notify again. The filters' verdict plays no part.
    if (state.hits == threshold) notify(SME_TRACK_CONFIRMED, track);
}

// Stops at the first failed test, so the flags of the tests after it keep their values from an
// earlier frame. The caller must hold the track lock, as state.flags is written here.
bool StreamManager::passesFilters(FrameWork& work, int32_t index, CachedDetection* track, const Detection& full) {
    const FilteringSettings& filtering = work.filtering;
    const bool verbose = work.verbose;
    CachedDetection::State& state = track->state;
    const kyt::Image& grey = *work.grey;

    const float cutoff = filtering.detectionCutoffSizeThreshold;
    // Size is judged on the track's smoothed and snapped rectangle, whereas rotation and blur use
    // the current detection.
    const float relativeWidth = float(state.rect.width) / float(grey.getWidth());
    const float relativeHeight = float(state.rect.height) / float(grey.getHeight());
    if (relativeWidth > cutoff * work.aspect && relativeHeight > cutoff) {
        if (verbose) kyt::log::debug("[StreamManager] Detection [%d] size is within threshold.", index);
        state.flags &= ~uint32_t(TF_SMALL);
    } else {
        if (verbose) kyt::log::warn("[StreamManager] Detection [%d] size is below threshold.", index);
        state.flags |= TF_SMALL;
        return false;
    }

    // Both ends are excluded: with a limit of 20, an angle of 20 fails, and a limit of 0 rejects
    // every angle.
    const auto inside = [](float angle, float limit) { return -limit < angle && angle < limit; };
    if (inside(full.yaw, filtering.yawThreshold) && inside(full.pitch, filtering.pitchThreshold) &&
        inside(full.roll, filtering.rollThreshold)) {
        if (verbose) kyt::log::debug("[StreamManager] Detection [%d] rotation is within threshold.", index);
        state.flags &= ~uint32_t(TF_ROTATED);
    } else {
        if (verbose)
            kyt::log::warn(
                "[StreamManager] Detection [%d] rotation (Y:%f P:%f R:%f) exceeds threshold (Y:%f P:%f R:%f).", index,
                double(full.yaw), double(full.pitch), double(full.roll), double(filtering.yawThreshold),
                double(filtering.pitchThreshold), double(filtering.rollThreshold));
        state.flags |= TF_ROTATED;
        return false;
    }

    float blur = 0.f;
    if (m_blur) {
        // A failed estimate counts as blur 0, as does a missing estimator. Such a detection passes
        // under any positive threshold, but not under 0, since the comparison is strict.
        if (m_blur->estimate(grey, full.rect, blur) != Result::Ok) blur = 0.f;
    } else if (verbose) {
        kyt::log::debug("[StreamManager] Blur estimator is not available.");
    }
    if (blur < filtering.blurrinessThreshold) {
        if (verbose) kyt::log::debug("[StreamManager] Detection [%d] area blurriness is within threshold.", index);
        state.flags &= ~uint32_t(TF_BLURRY);
        return true;
    }
    if (verbose)
        kyt::log::warn("[StreamManager] Detection [%d] area blurriness %f exceeds threshold %f.", index, double(blur),
                       double(filtering.blurrinessThreshold));
    state.flags |= TF_BLURRY;
    return false;
}

void StreamManager::queueRequest(FrameWork& work, int32_t index, CachedDetection* track, const Detection& full) {
    ExtractionRequest request;
    request.track = TrackHold(this, track);
    request.grey = work.grey;
    request.frame = work.frame;
    request.detection = full;
    request.frameIndex = work.frameIndex;
    // Widened before multiplying, so large sides cannot overflow 32 bits.
    const auto areaOf = [](const Detection& d) { return int64_t(d.rect.width) * d.rect.height; };
    const int64_t area = areaOf(full);
    const size_t capacity = size_t(work.processing.frameQueueSize);
    bool queued = false;
    {
        MutexLock lock(m_queueMutex);
        if (work.processing.replaceSmallerDetections && m_queue.size() >= capacity) {
            for (ExtractionRequest& waiting : m_queue) {
                if (areaOf(waiting.detection) < area) {
                    waiting = request;
                    queued = true;
                }
            }
        }
        // Skipped after a replacement, so the request is not appended as well. Moving it is fine
        // because nothing below reads it.
        if (!queued && m_queue.size() < capacity) {
            m_queue.push_back(std::move(request));
            queued = true;
        }
    }
    if (work.verbose) {
        if (queued) {
            kyt::log::debug("[StreamManager] Detection [%d] is queued for extraction.", index);
        } else {
            kyt::log::warn("[StreamManager] Detection [%d] is rejected for extraction (frame queue is full).", index);
        }
    }
    // Called with m_queueMutex already released, so a woken thread need not wait for this one to
    // let go of it.
    m_queueCondition.wake();
}

}  // namespace lumk
