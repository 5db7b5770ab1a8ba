/*
 * Finds objects in two stages: a cascade proposes rectangles, then a DPM detector scores a resized
 * square crop around each one. The caller's detections array carries the data throughout: the
 * cascade fills it, the loop overwrites the scores in place, and the ranking sorts it and shortens
 * the count. Rectangles stay as the cascade gave them. Settings pass through both detectors,
 * cascade first, stopping at the first failure.
 */
#include "detection/KLBPDetector.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "detection/DetectorCommon.h"
#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr const char* kTag = "KLBPDetector";

}  // namespace

Rect klbpSquareOf(const Rect& proposal, int32_t width, int32_t height) {
    // The single-precision factor widened: 30 x 1.3 x 0.5 is 19.4999993 and
    // rounds to 19. nearbyint rounds half to even.
    const double factor = double(KLBPDetector::kSquareFactor);
    // The half side is rounded, not the side, so the unclipped side is even: a 30 x 40 proposal
    // gives max(19, 26) = 26 and a square of 52. The 64-bit sums below cannot overflow for
    // coordinates near the int32_t limits.
    const int64_t half = std::max(int64_t(std::nearbyint(double(proposal.width) * factor * 0.5)),
                                  int64_t(std::nearbyint(double(proposal.height) * factor * 0.5)));
    const int64_t cx = int64_t(proposal.x) + proposal.width / 2;
    const int64_t cy = int64_t(proposal.y) + proposal.height / 2;
    const int64_t x0 = std::clamp<int64_t>(cx - half, 0, width);
    const int64_t y0 = std::clamp<int64_t>(cy - half, 0, height);
    // Taking at least x0 keeps the width from going negative when the square lies outside the
    // image: cx + half = -5 gives x0 = 0, x1 = 0 and width 0, which detectInGuard skips.
    const int64_t x1 = std::max<int64_t>(x0, std::min<int64_t>(cx + half, width));
    const int64_t y1 = std::max<int64_t>(y0, std::min<int64_t>(cy + half, height));
    return Rect(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
}

// The square must be non-empty and inside the image, as klbpSquareOf clips it, or OpenCV throws.
// The result borrows storage, which must outlive it.
kyt::Image resizeSquare(const kyt::Image& image, const Rect& square, int32_t side, cv::Mat& storage) {
    const cv::Mat pixels = imageToMat(image, false);
    cv::resize(pixels(cv::Rect(square.x, square.y, square.width, square.height)), storage, cv::Size(side, side), 0, 0,
               cv::INTER_LINEAR);
    return kyt::Image(side, side, image.getFormat(), storage.data, false);
}

int32_t rankKLBPProposals(Detection* proposals, int32_t count) {
    if (count <= 0) return 0;
    std::stable_sort(proposals, proposals + count,
                     [](const Detection& a, const Detection& b) { return a.score > b.score; });
    // Counting is enough to cut the low scores because the sort has moved them to the tail: 0.9,
    // 0.0005, 0.4 leaves a count of 2. The dropped entries stay in the array past that count.
    const auto dropped = std::count_if(proposals, proposals + count,
                                       [](const Detection& d) { return d.score < KLBPDetector::kMinScore; });
    return count - int32_t(dropped);
}

KLBPDetector* KLBPDetector::create(const char* dataDirectory) {
    Ref<CascadeDetector> cascade = Ref<CascadeDetector>::adopt(CascadeDetector::create(dataDirectory, kCascadeFile));
    if (!cascade) return nullptr;
    // The cascade is already owned by its Ref, so returning null here releases it.
    Ref<DPMDetector> dpm = Ref<DPMDetector>::adopt(DPMDetector::create(dataDirectory));
    if (!dpm) return nullptr;
    return createObject<KLBPDetector>(std::move(cascade), std::move(dpm));
}

KLBPDetector::KLBPDetector(Ref<CascadeDetector> cascade, Ref<DPMDetector> dpm)
    : m_cascade(std::move(cascade)), m_dpm(std::move(dpm)) {}

Result KLBPDetector::loadSettings(ISettingsProvider* provider) {
    const Result result = m_cascade->loadSettings(provider);
    return result.isOk() ? m_dpm->loadSettings(provider) : result;
}

Result KLBPDetector::saveSettings(ISettingsProvider* provider) {
    const Result result = m_cascade->saveSettings(provider);
    return result.isOk() ? m_dpm->saveSettings(provider) : result;
}

Result KLBPDetector::detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) {
    return guardResult(kTag, [&] { return detectInGuard(image, roi, detections, count); });
}

Result KLBPDetector::detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections,
                                   int32_t* count) {
    const Result checked = checkDetectArguments(kTag, image, roi, detections, count);
    if (!checked.isOk()) return checked;
    const Result proposed = m_cascade->detect(image, roi, detections, count);
    if (!proposed.isOk()) return proposed;
    const int32_t proposals = *count;
    if (proposals == 0) return Result::Ok;

    const Rect whole(0, 0, kCropSide, kCropSide);
    for (int32_t i = 0; i < proposals; ++i) {
        Detection& proposal = detections[i];
        // Cleared first so that a proposal that is skipped, fails or gets no DPM detection ends at
        // 0, below kMinScore, and is dropped by the ranking.
        proposal.score = 0.f;
        const Rect square = klbpSquareOf(proposal.rect, image.getWidth(), image.getHeight());
        if (square.width <= 0 || square.height <= 0) continue;
        // Declared before face, which points into it.
        cv::Mat pixels;
        const kyt::Image face = resizeSquare(image, square, kCropSide, pixels);
        Detection found;
        int32_t foundCount = 1;
        const Result scored = m_dpm->detect(face, whole, &found, &foundCount);
        // A failure costs only this proposal; the loop goes on and the call still returns Ok.
        if (!scored.isOk())
            kyt::log::error("[KLBPDetector] DPM re-scoring failed. Reason: %s", scored.what());
        else if (foundCount == 1)
            proposal.score = found.score;
    }
    *count = rankKLBPProposals(detections, proposals);
    return Result::Ok;
}

}  // namespace lumk
