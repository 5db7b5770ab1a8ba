/*
 * Finds faces in a region of an image with an OpenCV cascade and reports them as face boxes in
 * whole-image coordinates. detect wraps detectInGuard, which brings the image to one grey channel,
 * borrows a classifier from the pool for the search, sorts the squares found and turns each into a
 * box through faceBoxOf, with angles if a rotation estimator is set. Settings and size hint are
 * checked when they are set, so the search uses them as they are. A cascade must have been loaded
 * before detect can succeed.
 */
#include "detection/CascadeDetector.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "detection/DetectorCommon.h"
#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "estimators/ImageRegion.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

// Loading and saving share these section names; renaming one makes values already stored under it
// unreachable.
constexpr const char* kSettingsSection = "CascadeDetector::Settings";
constexpr const char* kSizeHintSection = "CascadeDetector::SizeHint";

// Drops the fraction towards zero: 4.98 becomes 4 and -3.7 becomes -3.
int32_t truncated(double value) { return int32_t(value); }

}  // namespace

// r is relative to roi, the result to the whole image. A square of 100 at (10, 20) with roi at the
// origin has its centre at (60, 70), and its edges become 4, 13, 108 and 132: a box 104 wide and
// 119 high.
Detection faceBoxOf(const cv::Rect& r, const Rect& roi, int32_t width, int32_t height) {
    // The classifier's square is widened and moved down to the face's
    // proportions; its width serves both axes.
    const double w = r.width;
    const double cx = (double(roi.x) + r.x) + 0.5 * w;
    const double cy = (double(roi.y) + r.y) + 0.5 * w;
    const int32_t left = truncated(cx - 0.5502 * w);
    const int32_t top = truncated(cy - 0.5683 * w);
    const int32_t right = truncated(cx + 0.4803 * w);
    const int32_t bottom = truncated(cy + 0.6222 * w);
    Detection d;
    // The right and bottom edges are cut at the image before the size is taken. In an image 100
    // wide, the edges 4 and 108 give a width of 96. A box wholly outside ends with a zero width or
    // height instead of a negative one.
    d.rect.x = std::clamp(left, 0, width);
    d.rect.y = std::clamp(top, 0, height);
    d.rect.width = std::max(0, std::min(right, width) - d.rect.x);
    d.rect.height = std::max(0, std::min(bottom, height) - d.rect.y);
    // The search returns no confidence value, so every box gets the same score.
    d.score = 1.f;
    return d;
}

// Sorts from top to bottom, then left to right. Comparing all four fields makes the result
// independent of the order in which the rectangles arrive, which matters because detect keeps only
// the first ones when the caller's array is too small.
void orderCascadeRects(std::vector<cv::Rect>& rects) {
    std::sort(rects.begin(), rects.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.y, a.x, a.width, a.height) < std::tie(b.y, b.x, b.width, b.height);
    });
}

// Null means only that no object could be made. If the cascade fails to load, the detector is
// still returned with an empty pool, and detect then answers ModuleNotInitialized.
CascadeDetector* CascadeDetector::create(const char* dataDirectory, const char* fileName) {
    CascadeDetector* detector = createObject<CascadeDetector>();
    if (!detector) return nullptr;
    const std::string path = std::string(dataDirectory ? dataDirectory : "") + "/" + (fileName ? fileName : "");
    const bool loaded = guardValue("CascadeDetector", false, [&] { return detector->m_classifiers.load(path); });
    if (loaded)
        kyt::log::debug("[CascadeDetector] Loaded cascade from \"%s\".", path.c_str());
    else
        kyt::log::error("[CascadeDetector] Failed to load cascade from \"%s\".", path.c_str());
    return detector;
}

// A scale factor of 1 would never enlarge the search window. With minNeighbours at 0 OpenCV would
// skip grouping and return every raw hit, so at least 1 is required.
bool CascadeDetector::isValid(const Settings& settings) {
    // NaN and infinity never reach the classifier's own assertions.
    return std::isfinite(settings.scaleFactor) && settings.scaleFactor > 1.f && settings.minNeighbours >= 1;
}

bool CascadeDetector::isValid(const SizeHint& hint) { return isValidSizeHint(hint); }

// Settings are taken as a whole or not at all: a rejected set leaves the current one in force.
bool CascadeDetector::setSettings(const Settings& settings) {
    if (!isValid(settings)) return false;
    m_settings = settings;
    kyt::log::debug("[CascadeDetector] Applying new settings:");
    kyt::log::debug("[CascadeDetector]\tminNeighbours : %d", m_settings.minNeighbours);
    kyt::log::debug("[CascadeDetector]\tscaleFactor   : %f", double(m_settings.scaleFactor));
    return true;
}

bool CascadeDetector::setSizeHint(const SizeHint& hint) {
    if (!isValid(hint)) return false;
    m_sizeHint = hint;
    logSizeHint("CascadeDetector", hint);
    return true;
}

Result CascadeDetector::loadSettings(ISettingsProvider* provider) {
    return loadDetectorSettings("CascadeDetector", provider, *this, [](ISettingsProvider* p) {
        // Each missing or mistyped key takes its built-in default.
        const Settings defaults;
        // Only collected here; the lambda changes nothing in the detector and hands both parts
        // over as a pair.
        Settings settings;
        settings.minNeighbours = readInt(p, kSettingsSection, "minNeighbours", defaults.minNeighbours);
        settings.scaleFactor = readFloat(p, kSettingsSection, "scaleFactor", defaults.scaleFactor);
        return std::make_pair(settings, readSizeHint(p, kSizeHintSection));
    });
}

Result CascadeDetector::saveSettings(ISettingsProvider* provider) {
    return saveDetectorSettings("CascadeDetector", provider, [this](ISettingsProvider* p) {
        // Keys and value types must match those loadSettings reads, since a mistyped key falls
        // back to its default there.
        p->setValue(kSettingsSection, "minNeighbours", Value::makeInt(m_settings.minNeighbours));
        p->setValue(kSettingsSection, "scaleFactor", Value::makeFloat(m_settings.scaleFactor));
        writeSizeHint(p, kSizeHintSection, m_sizeHint);
    });
}

// The whole search runs inside the guard because OpenCV, the allocator and the making of another
// pool classifier can all throw.
Result CascadeDetector::detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) {
    return guardResult("CascadeDetector", [&] { return detectInGuard(image, roi, detections, count); });
}

// On entry *count is the room in detections; on success it becomes the number of faces written,
// which may be 0.
Result CascadeDetector::detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections,
                                      int32_t* count) {
    const Result checked = checkDetectArguments("CascadeDetector", image, roi, detections, count);
    if (!checked.isOk()) return checked;
    if (m_classifiers.empty()) {
        kyt::log::error("[CascadeDetector] Calling detect with empty cascade.");
        return Result::ModuleNotInitialized;
    }

    const int32_t width = image.getWidth();
    const int32_t height = image.getHeight();
    cv::Mat gray;
    // Declared outside the branch so that it lives through the search, in case gray refers to its
    // pixels.
    kyt::Image converted;
    if (image.getFormat() == kyt::Format::R8) {
        gray = imageToMat(image, false);
    } else {
        kyt::log::warn("[CascadeDetector] Image format is not Format::R8, conversion will occur (performance warning).");
        if (!image.convert(converted, 0, 0, width, height, kyt::Format::R8)) {
            kyt::log::error("[CascadeDetector] Failed to convert image format.");
            return Result::InternalError;
        }
        gray = imageToMat(converted, false);
    }
    // Must come before the crop below, because OpenCV throws on a rectangle that leaves the
    // matrix.
    if (!rectLiesInside(roi, width, height)) {
        kyt::log::error("[CascadeDetector] Failed to crop input image (check rect of interest).");
        return Result::InvalidInput;
    }

    std::vector<cv::Rect> found;
    {
        // A classifier of this call's own, given back before the results
        // are turned into detections.
        CascadeClassifierPool::Lease classifier = m_classifiers.acquire();
        classifier.detectMultiScale(gray(cv::Rect(roi.x, roi.y, roi.width, roi.height)), found,
                                    double(m_settings.scaleFactor), m_settings.minNeighbours,
                                    cv::Size(m_sizeHint.minSize.width, m_sizeHint.minSize.height),
                                    cv::Size(m_sizeHint.maxSize.width, m_sizeHint.maxSize.height));
    }

    orderCascadeRects(found);

    // Read before *count is overwritten with the result.
    const int32_t capacity = *count;
    int32_t kept = 0;
    for (const cv::Rect& r : found) {
        if (kept >= capacity) break;
        // kept advances only at the end of the loop, so a rejected candidate's slot is reused by
        // the next one. If the second of three is rejected, the third lands in slot 1 and the
        // count is 2. Slots from the returned count on may hold leftovers.
        Detection& d = detections[kept];
        d = faceBoxOf(r, roi, width, height);
        if (!d.isValid()) continue;
        if (m_rotationEstimator) {
            // The estimator gets the caller's image, not the grey crop, which fits d.rect being in
            // whole-image coordinates. A failure drops this one face and the loop goes on.
            const Result result = m_rotationEstimator->estimate(image, d.rect, &d.yaw, &d.pitch, &d.roll);
            if (!result.isOk()) {
                kyt::log::error("[CascadeDetector] Failed to estimate rotation (%s).", result.what());
                continue;
            }
            // Checked again because the estimator has just filled in the angles.
            if (!d.isValid()) continue;
        }
        ++kept;
    }
    *count = kept;
    return Result::Ok;
}

}  // namespace lumk
