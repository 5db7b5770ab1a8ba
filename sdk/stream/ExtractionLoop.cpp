#include "engine/Boundary.h"
#include "kyt/Log.h"
#include "stream/StreamGeometry.h"
#include "stream/StreamManager.h"

namespace lumk {

using CachedDetection = StreamManager::CachedDetection;

void StreamManager::extractionLoop() {
    const LoopMark mark(this);
    for (;;) {
        ExtractionRequest request;
        m_queueMutex.lock();
        while (m_queue.empty() && m_running.load())
            m_queueCondition.sleep(m_queueMutex, kyt::ConditionVariable::kInfinite);
        if (m_queue.empty() || (!m_running.load() && m_dropInput.load())) {
            m_queueMutex.unlock();
            return;
        }
        // Newest first: under load the latest faces are worked on first.
        request = std::move(m_queue.back());
        m_queue.pop_back();
        m_extractionBusy.store(1);
        m_queueMutex.unlock();

        guardResult("StreamManager", [&]() -> Result {
            processRequest(request);
            return Result::Ok;
        });
        request = ExtractionRequest();
        m_extractionBusy.store(0);
    }
}

void StreamManager::processRequest(ExtractionRequest& request) {
    // One copy serves the whole request, so a setter called meanwhile cannot mix old and new
    // thresholds.
    const ExtractionSettings settings = copyOf(m_extraction, m_extractionLock);
    const bool verbose = settings.verboseLog;
    const int32_t key = request.frameIndex;
    CachedDetection* track = request.track.get();
    const kyt::Image& frame = *request.frame;

    Ref<IFeatureSet> features = Ref<IFeatureSet>::adopt(m_featureFactory->createFeatureSet());
    Result result = m_landmarks->detect(*request.grey, request.detection, features.get());
    if (result != Result::Ok) {
        if (verbose)
            kyt::log::debug("[StreamManager] Failed to detect features for key [%d] (%s).", key, result.what());
        return;
    }

    const Rect crop = stream::faceCropOf(request.detection.rect, features->getFeature(0), features->getFeature(1),
                                         features->getFeature(2), features->getFeature(3));
    const uint32_t cropFlags = stream::cropFlagsOf(crop, frame.getWidth(), frame.getHeight());
    {
        SpinLockGuard<> guard(track->lock);
        constexpr uint32_t kCropBits = TF_CROP_LEFT | TF_CROP_RIGHT | TF_CROP_TOP | TF_CROP_BOTTOM;
        // The old crop bits are cleared first, so a face that has moved back inside the frame
        // loses them, while other flags stay. This happens even if the key is refused later.
        track->state.flags = (track->state.flags & ~kCropBits) | cropFlags;
    }

    const float confidence = features->getConfidence();
    // Written as a negated comparison so that a NaN confidence is refused too. A confidence equal
    // to the threshold is also refused.
    if (!(confidence > settings.confidenceRejectThreshold)) {
        if (verbose) kyt::log::debug("[StreamManager] Key [%d] confidence is below threshold.", key);
        return;
    }
    if (verbose) kyt::log::debug("[StreamManager] Key [%d] confidence is within threshold.", key);

    // This thread is the only writer of the keys: they are read unlocked.
    bool filled[IStreamManagerTrack::kKeyCount];
    float confidences[IStreamManagerTrack::kKeyCount];
    for (int32_t i = 0; i < IStreamManagerTrack::kKeyCount; ++i) {
        const TrackKey& stored = track->keys[i].key;
        filled[i] = CachedDetection::isFilled(stored);
        // An empty slot has no features to ask. Its 0 is a filler that chooseGallerySlot does not
        // read, because it returns at the first empty slot.
        confidences[i] = filled[i] ? stored.features->getConfidence() : 0.f;
    }
    // Chosen before extraction, so a face that cannot improve the gallery costs no descriptor. The
    // index stays right until the swap because no other thread writes keys.
    const int32_t slot = stream::chooseGallerySlot(filled, confidences, IStreamManagerTrack::kKeyCount, confidence);
    if (slot < 0) {
        if (verbose)
            kyt::log::debug("[StreamManager] Key [%d] is not accepted to gallery (there are better keys).", key);
        return;
    }
    if (verbose) kyt::log::debug("[StreamManager] Key [%d] is accepted to gallery.", key);

    Ref<IDescriptor> descriptor = Ref<IDescriptor>::adopt(m_descriptorFactory->createDescriptor(DT_DEFAULT));
    result = m_extractor ? m_extractor->extract(frame, request.detection, features.get(), descriptor.get())
                         : Result(Result::ModuleNotInitialized);
    if (result != Result::Ok) {
        if (verbose)
            kyt::log::debug("[StreamManager] Could not extract descriptor for key [%d]. (Reason: %s)", key,
                            result.what());
        return;
    }
    if (verbose) kyt::log::debug("[StreamManager] Extracted descriptor for key [%d].", key);

    // Without a matcher there is nothing to compare against: the key is kept.
    if (settings.similarityThreshold > 0.f && m_matcher) {
        // The new descriptor is compared with the stored ones in turn, including the one it may
        // replace, and a single dissimilar one drops the request. A failed match just ends the
        // comparing, and the key is still stored.
        for (int32_t i = 0; i < IStreamManagerTrack::kKeyCount; ++i) {
            IDescriptor* stored = track->keys[i].key.descriptor.get();
            if (!stored) continue;
            const MatchOutcome match = m_matcher->match(stored, descriptor.get());
            if (match.result != Result::Ok) {
                if (verbose)
                    kyt::log::debug(
                        "[StreamManager] Failed to match descriptor for key [%d]against gallery. Reason: %s.", key,
                        match.result.what());
                break;
            }
            if (match.value.similarity < settings.similarityThreshold) {
                if (verbose)
                    kyt::log::debug(
                        "[StreamManager] Descriptor for key [%d] is not similar to descriptors extracted earlier "
                        "(similarity %f, threshold %f).",
                        key, double(match.value.similarity), double(settings.similarityThreshold));
                return;
            }
        }
    }

    // The crop is clipped to the frame; the detection is given relative to
    // the clipped image's top-left corner, which is where the image starts.
    TrackKey incoming;
    incoming.image = frame.extract(crop.x, crop.y, crop.width, crop.height);
    incoming.detection = request.detection;
    incoming.detection.rect.x = stream::offsetFrom(request.detection.rect.x, crop.x);
    incoming.detection.rect.y = stream::offsetFrom(request.detection.rect.y, crop.y);
    incoming.features = features;
    incoming.descriptor = descriptor;
    incoming.frameIndex = request.frameIndex;
    {
        // Locked, unlike the reads above: another thread reading this slot must not see a
        // half-swapped key.
        SpinLockGuard<> guard(track->keys[slot].lock);
        std::swap(track->keys[slot].key, incoming);
    }
    // incoming now holds the replaced key, released after the lock.
    notify(SME_KEY_ACCEPTED, track);
}

}  // namespace lumk
