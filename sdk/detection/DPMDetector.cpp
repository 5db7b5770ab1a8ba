/*
 * Finds faces with a mixture of deformable part models over a HOG pyramid. The model is read at
 * construction, and a failed read leaves an empty mixture with which a search succeeds but finds
 * nothing. A search crops to the region of interest, optionally shrinks it, scores the pyramid and
 * collects and suppresses candidates. Each survivor is then scored, mapped back to the crop,
 * filtered by size and gray-level entropy, given angles if an estimator is set, and shifted to
 * whole-image coordinates last.
 */
#include "detection/DPMDetector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "detection/DPMCandidates.h"
#include "detection/DetectorCommon.h"
#include "detection/HOGPyramid.h"
#include "detection/ImageHelpers.h"
#include "engine/Boundary.h"
#include "engine/DataPath.h"
#include "estimators/ImageRegion.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr const char* kTag = "DPMDetector";
// Loading and saving share these section names, so stored values are found again.
constexpr const char* kSettingsSection = "DPMDetector::Settings";
constexpr const char* kSizeHintSection = "DPMDetector::SizeHint";
// A hint of 0 x 0 means no limit; one side other than 0 is enough to switch the test on.
bool sizeIsSet(const Size2i& size) { return size.width != 0 || size.height != 0; }

}  // namespace

// Shannon entropy of the gray levels inside the box, in bits: 0 for a flat patch, 1 for two
// equally frequent levels, 4 for sixteen and at most 8. An invalid image, a format other than R8
// or a box with nothing inside the image also gives 0.
float computeEntropy(const kyt::Image& gray, const Rect& box) {
    if (!gray.isValid() || gray.getFormat() != kyt::Format::R8) return 0.f;
    const Rect region = clipRect(box, gray.getWidth(), gray.getHeight());
    if (region.width <= 0 || region.height <= 0) return 0.f;
    int64_t histogram[256] = {};
    for (int32_t y = region.y; y < region.y + region.height; ++y) {
        // The row pointer already includes the region's left edge, so x counts from 0.
        const auto* row = static_cast<const uint8_t*>(gray.getScanLine(y)) + region.x;
        for (int32_t x = 0; x < region.width; ++x) ++histogram[row[x]];
    }
    const double pixels = double(region.width) * double(region.height);
    double entropy = 0.0;
    for (const int64_t n : histogram) {
        // Levels that do not occur are skipped because log2(0) is minus infinity and its product
        // with 0 would be NaN.
        if (n == 0) continue;
        const double p = double(n) / pixels;
        entropy -= p * std::log2(p);
    }
    return float(entropy);
}

// Divides the raw score by 10, limits it to 0..1 and puts it through a logistic curve, so raw
// scores of 10 and more all give the same result. With a = -4 and b = 2, raw 5 gives 1 / (1 +
// exp(0)) = 0.5 and raw 20 gives 1 / (1 + exp(-2)), about 0.88. A negative a makes the result rise
// with the raw score.
float plattScore(float raw, float a, float b) {
    const float c = std::clamp(raw / 10.f, 0.f, 1.f);
    return 1.f / (1.f + std::exp(a * c + b));
}

DPMDetector* DPMDetector::create(const char* dataDirectory) { return createObject<DPMDetector>(dataDirectory); }

// A model that cannot be loaded does not fail construction; it is logged, and the detector exists
// with an empty mixture.
DPMDetector::DPMDetector(const char* dataDirectory) { loadModel(dataDirectory); }

void DPMDetector::loadModel(const char* dataDirectory) {
    std::string path;
    // A path beyond the fixed path buffer counts as a missing file.
    const bool fits = formatBoundedPath(path, kModelPathCapacity, "%s/%s", dataDirectory ? dataDirectory : "", kModelFile);
    // When the path does not fit, the && keeps the file from being opened at all.
    const bool read = fits && guardValue(kTag, false, [&] {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        readDPMMixture(in, m_mixture);
        return true;
    });
    // The reader fills m_mixture in place, so a read that breaks off could leave some models
    // behind; clearing them keeps a partial mixture from being searched.
    if (!read) m_mixture.models.clear();
    if (m_mixture.empty())
        kyt::log::error("[DPMDetector] Failed to load model from \"%s\".", path.c_str());
    else
        kyt::log::debug("[DPMDetector] Loaded model from \"%s\".", path.c_str());
}

// maxSize 0 is accepted and turns shrinking off. plattA and plattB may have either sign, so a
// score need not rise with its raw value.
bool DPMDetector::isValid(const Settings& s) {
    // Written as the accepted ranges so that NaN fails every test.
    return s.padding >= 1 && s.interval >= 1 && s.overlap > 0.f && s.overlap < 1.f && s.maxSize >= 0 &&
           s.threshold >= 0.f && s.threshold <= 1.f && std::isfinite(s.plattA) && std::isfinite(s.plattB);
}

// Refused settings leave the current ones in force, and setSizeHint does the same for its hint.
bool DPMDetector::setSettings(const Settings& settings) {
    if (!isValid(settings)) return false;
    m_settings = settings;
    kyt::log::debug("[DPMDetector] Applying new settings:");
    kyt::log::debug("[DPMDetector]\tinterval : %d", settings.interval);
    kyt::log::debug("[DPMDetector]\toverlap  : %f", double(settings.overlap));
    kyt::log::debug("[DPMDetector]\tpadding  : %d", settings.padding);
    kyt::log::debug("[DPMDetector]\tthreshold: %f", double(settings.threshold));
    kyt::log::debug("[DPMDetector]\tplattA   : %f", double(settings.plattA));
    kyt::log::debug("[DPMDetector]\tplattB   : %f", double(settings.plattB));
    kyt::log::debug("[DPMDetector]\tmaxSize  : %d", settings.maxSize);
    return true;
}

bool DPMDetector::setSizeHint(const SizeHint& hint) {
    if (!isValidSizeHint(hint)) return false;
    m_sizeHint = hint;
    logSizeHint(kTag, hint);
    return true;
}

// The lambda only reads values and returns them as a pair; it does not touch the detector's
// fields.
Result DPMDetector::loadSettings(ISettingsProvider* provider) {
    return loadDetectorSettings(kTag, provider, *this, [](ISettingsProvider* p) {
        // Each missing or mistyped key takes its built-in default.
        const Settings defaults;
        Settings s;
        s.padding = readInt(p, kSettingsSection, "padding", defaults.padding);
        s.interval = readInt(p, kSettingsSection, "interval", defaults.interval);
        s.threshold = readFloat(p, kSettingsSection, "threshold", defaults.threshold);
        s.overlap = readFloat(p, kSettingsSection, "overlap", defaults.overlap);
        s.plattA = readFloat(p, kSettingsSection, "plattA", defaults.plattA);
        s.plattB = readFloat(p, kSettingsSection, "plattB", defaults.plattB);
        s.maxSize = readInt(p, kSettingsSection, "maxSize", defaults.maxSize);
        return std::make_pair(s, readSizeHint(p, kSizeHintSection));
    });
}

// Writes the keys that loadSettings reads, with matching types, so a new setting has to be added
// in both places.
Result DPMDetector::saveSettings(ISettingsProvider* provider) {
    return saveDetectorSettings(kTag, provider, [this](ISettingsProvider* p) {
        p->setValue(kSettingsSection, "padding", Value::makeInt(m_settings.padding));
        p->setValue(kSettingsSection, "interval", Value::makeInt(m_settings.interval));
        p->setValue(kSettingsSection, "threshold", Value::makeFloat(m_settings.threshold));
        p->setValue(kSettingsSection, "overlap", Value::makeFloat(m_settings.overlap));
        p->setValue(kSettingsSection, "maxSize", Value::makeInt(m_settings.maxSize));
        p->setValue(kSettingsSection, "plattA", Value::makeFloat(m_settings.plattA));
        p->setValue(kSettingsSection, "plattB", Value::makeFloat(m_settings.plattB));
        writeSizeHint(p, kSizeHintSection, m_sizeHint);
    });
}

Result DPMDetector::detect(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) {
    return guardResult(kTag, [&] { return detectInGuard(image, roi, detections, count); });
}

Result DPMDetector::detectInGuard(const kyt::Image& image, const Rect& roi, Detection* detections, int32_t* count) {
    const Result checked = checkDetectArguments(kTag, image, roi, detections, count);
    if (!checked.isOk()) return checked;
    // Detections are shifted by the roi's origin, so a roi reaching outside
    // the image would place them outside it too.
    if (!rectLiesInside(roi, image.getWidth(), image.getHeight())) {
        kyt::log::error("[DPMDetector] Failed to crop input image (check rect of interest).");
        return Result::InvalidInput;
    }
    // Unlike bad arguments, a missing model is no error to the caller: the count becomes 0 and the
    // result is Ok.
    if (m_mixture.empty()) {
        *count = 0;
        return Result::Ok;
    }
    // From here on the search reads only these copies, so the shrink factor, the threshold and the
    // size limits all come from one set of values.
    const Settings settings = m_settings;
    const SizeHint hint = m_sizeHint;

    // A roi covering the whole image needs no crop. All coordinates below are relative to the crop
    // until the roi's origin is added at the end.
    const bool whole = roi == Rect(0, 0, image.getWidth(), image.getHeight());
    const kyt::Image crop = whole ? viewImage(image) : cropImage(image, roi);
    if (!crop.isValid()) throw std::bad_alloc();
    const int32_t width = crop.getWidth();
    const int32_t height = crop.getHeight();

    double factor = 1.0;
    kyt::Image search = viewImage(crop);
    // The longer side sets the factor, and images are only ever shrunk. With maxSize 320, a 1280 x
    // 960 crop gets factor 0.25, while a 200 x 160 crop gets 1.6 and is searched as it is.
    if (settings.maxSize >= 1) {
        factor = double(settings.maxSize) / double(std::max(width, height));
        if (factor < 1.0) {
            search = cropImage(rescaleImage(crop, factor), settings.maxSize, settings.maxSize);
            kyt::log::debug("Rescaled image with factor %f. New size is %dx%d.", factor, search.getWidth(),
                            search.getHeight());
        }
    }
    // Refused before any pyramid work: beyond the limit the levels could not
    // be held, and the search would fail only once most of it was done.
    const bool partLevels = m_mixture.hasParts();
    // An invalid search image skips this test and goes on to the pyramid's build, whose failure is
    // reported there.
    if (search.isValid() &&
        !HOGPyramid::fits(search.getWidth(), search.getHeight(), settings.padding, settings.padding, partLevels)) {
        kyt::log::error(
            "[DPMDetector] The HOG pyramid of a %dx%d search image with padding %d would exceed the size limit of "
            "a pyramid level; set maxSize to search the image shrunk.",
            search.getWidth(), search.getHeight(), settings.padding);
        return Result::InternalError;
    }

    // Made from the crop at full size, not from the shrunk search image, because the entropy test
    // and the rotation estimator use boxes already mapped back to the crop.
    kyt::Image gray;
    if (crop.getFormat() == kyt::Format::R8) {
        gray = viewImage(crop);
    } else if (!crop.convert(gray, 0, 0, width, height, kyt::Format::R8)) {
        kyt::log::error("[DPMDetector] Failed to convert image format.");
        return Result::InternalError;
    }

    HOGPyramid pyramid;
    if (!HOGPyramid::build(pyramid, search, settings.padding, settings.padding, settings.interval, partLevels)) {
        kyt::log::error("[DPMDetector] Could not construct HOG Pyramid.");
        return Result::InternalError;
    }
    std::vector<ScoreMap> scores;
    std::vector<IndexMap> indices;
    m_mixture.convolve(pyramid, scores, indices);
    std::vector<DPMRootSize> rootSizes;
    // Kept in the order of the models, since the index maps name a model by its position in the
    // mixture.
    for (const DPMModel& model : m_mixture.models) rootSizes.push_back(model.rootSize());
    std::vector<DPMCandidate> candidates = collectDPMCandidates(pyramid.padx(), pyramid.pady(), pyramid.interval(),
                                                                scores, indices, rootSizes, width, height);
    // Runs on raw scores before the threshold is applied, so a box can be removed by a stronger
    // one that is itself skipped later.
    suppressDPMCandidates(candidates, double(settings.overlap));
    kyt::log::debug("DPM rect count %d", int32_t(candidates.size()));

    // On entry count holds the room in the caller's array; the same variable returns the number
    // written.
    const int32_t capacity = *count;
    int32_t written = 0;
    // Candidates come with the highest raw score first, so when room runs out the ones left over
    // have the lower raw scores.
    for (size_t i = 0; i < candidates.size() && written < capacity; ++i) {
        const int32_t n = int32_t(i);
        const DPMCandidate& candidate = candidates[i];
        const float p = plattScore(candidate.score, settings.plattA, settings.plattB);
        const bool passes = p >= settings.threshold;
        kyt::log::debug("[DPMDetector] [%d] Detection score: %f (NORM) (threshold: %1.3f)%s.", n, double(p),
                        double(settings.threshold), passes ? "" : "; Skipping");
        // Goes on instead of stopping: with a positive plattA the candidates that follow have
        // higher normalised scores and may still pass.
        if (!passes) continue;

        // The slot is reused until a detection passes every test, so it is reset first to clear
        // what a rejected candidate left, angles included.
        Detection& d = detections[written];
        d = Detection();
        d.score = p;
        // Back to the crop: inclusive edges, mapped by the shrink factor.
        double left = candidate.box.x(), top = candidate.box.y();
        double right = double(candidate.box.right()), bottom = double(candidate.box.bottom());
        // Applies only when the image was really shrunk, as the factor may exceed 1 without having
        // been used. With factor 0.25, a left edge of 10 becomes 10 / 0.25 + 1 = 41 and a right
        // edge of 49 becomes 197.
        if (factor < 1.0) {
            left = std::floor(left / factor + 1.0);
            top = std::floor(top / factor + 1.0);
            right = std::floor(right / factor + 1.0);
            bottom = std::floor(bottom / factor + 1.0);
        }
        // Clamped in double before the casts. The far edges are limited to the crop as well, and a
        // box wholly beyond it ends with size 0.
        const double x0 = std::max(std::min(left, double(width)), 0.0);
        const double y0 = std::max(std::min(top, double(height)), 0.0);
        d.rect.x = int32_t(x0);
        d.rect.y = int32_t(y0);
        d.rect.width = int32_t(std::max(std::min(right, double(width)) - x0, 0.0));
        d.rect.height = int32_t(std::max(std::min(bottom, double(height)) - y0, 0.0));
        if (!d.isValid()) continue;

        // Boxes are back at the crop's resolution here, so the hint keeps its meaning whatever
        // maxSize is. One side that is too short is enough to reject a box, and in the test below
        // one side that is too long.
        if (sizeIsSet(hint.minSize) && (d.rect.width < hint.minSize.width || d.rect.height < hint.minSize.height)) {
            kyt::log::warn("[DPMDetector] [%d] Skipping small detection. Size: %dx%d; size threshold: %dx%d.", n,
                           d.rect.width, d.rect.height, hint.minSize.width, hint.minSize.height);
            continue;
        }
        if (sizeIsSet(hint.maxSize) && (d.rect.width > hint.maxSize.width || d.rect.height > hint.maxSize.height)) {
            kyt::log::warn("[DPMDetector] [%d] Skipping large detection. Size: %dx%d; size threshold: %dx%d.", n,
                           d.rect.width, d.rect.height, hint.maxSize.width, hint.maxSize.height);
            continue;
        }
        // Has to come before the shift by the roi's origin, because the gray image covers only the
        // crop.
        const float entropy = computeEntropy(gray, d.rect);
        kyt::log::debug("[DPMDetector] Detection entropy %f.", double(entropy));
        if (entropy < kMinEntropy) {
            kyt::log::warn("[DPMDetector] Skipping detection due to low entropy (%f, threshold is 4).", double(entropy));
            continue;
        }
        kyt::log::debug("[DPMDetector] [%d] Detection entropy: %f.", n, double(entropy));
        if (m_rotationEstimator) {
            // The estimator gets the gray crop and a box relative to it, and writes its angles
            // straight into the caller's slot.
            const Result estimated = m_rotationEstimator->estimate(gray, d.rect, &d.yaw, &d.pitch, &d.roll);
            if (!estimated.isOk()) {
                kyt::log::error("[DPMDetector] Failed to estimate rotation (%s).", estimated.what());
                continue;
            }
        }
        // Done last, once nothing reads the crop any more. The roi was checked to lie inside the
        // image, so the shifted box does too.
        d.rect.x += roi.x;
        d.rect.y += roi.y;
        // The angles may have changed since the earlier check, so validity is tested again before
        // the slot counts as used.
        if (d.isValid()) ++written;
    }
    *count = written;
    return Result::Ok;
}

}  // namespace lumk
