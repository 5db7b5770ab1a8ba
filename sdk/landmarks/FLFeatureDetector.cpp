#include "landmarks/FLFeatureDetector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine/Boundary.h"
#include "engine/DataPath.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"
#include "landmarks/DetectArguments.h"
#include "landmarks/FeatureSet.h"
#include "landmarks/LandmarkEngine.h"

namespace lumk {

namespace {

constexpr const char* kTag = "FLFeatureDetector";
constexpr size_t kModelPathSize = 128;

// Engine landmark written into each of the nine points.
constexpr int kLandmarkOfPoint[IFeatureSet::kFeatureCount] = {5, 1, 2, 6, 0, 7, 0, 3, 4};

// A landmark coordinate relative to the rectangle's edge: halves to even,
// never negative, and kept inside int16.
int16_t relativeCoordinate(double landmark, int32_t origin) {
    const long long offset = std::llrint(landmark) - (long long)origin;
    return int16_t(std::clamp<long long>(offset, 0, INT16_MAX));
}

}  // namespace

FLFeatureDetector::~FLFeatureDetector() { landmarkFreeModel(m_model); }

float FLFeatureDetector::confidenceOfScore(double score) {
    const float t = (float(score) - 115.f) * -0.1f;
    return 1.f / (1.f + std::exp2(t));
}

Result FLFeatureDetector::detect(const kyt::Image& image, const Detection& detection, IFeatureSet* features) {
    return guardResult(kTag, [&] { return detectChecked(image, detection, features); });
}

Result FLFeatureDetector::detectChecked(const kyt::Image& image, const Detection& detection, IFeatureSet* features) {
    FeatureSet* set = checkDetectArguments(kTag, image, detection, features);
    if (!set) return Result::InvalidInput;
    if (!m_model) {
        kyt::log::error("[FLFeatureDetector] Calling detect with empty face landmark model.");
        return Result::ModuleNotInitialized;
    }

    const Rect& r = detection.rect;
    const int64_t right = int64_t(r.x) + r.width - 1, bottom = int64_t(r.y) + r.height - 1;
    if (right > INT32_MAX || bottom > INT32_MAX) {
        kyt::log::error("[FLFeatureDetector] Detection rectangle is out of range.");
        return Result::InvalidInput;
    }
    if (right < 0 || bottom < 0 || r.x >= image.getWidth() || r.y >= image.getHeight()) {
        kyt::log::error("[FLFeatureDetector] Detection does not meet the image.");
        return Result::InvalidInput;
    }

    const cv::Mat view = imageToMat(image, false);
    cv::Mat gray;
    if (view.channels() > 1) {
        kyt::log::warn("[FLFeatureDetector] Image format is not Format::R8, conversion will occur (performance warning).");
        cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
    } else {
        gray = view;  // the engine only reads it
    }

    const int32_t box[4] = {r.x, r.y, int32_t(right), int32_t(bottom)};
    double landmarks[2 * kLandmarkNodeCount] = {};
    double score = 0;
    const int status = landmarkDetect(gray, box, m_model, landmarks, &score, nullptr);
    if (status == kLandmarkBoxOutOfRange) {
        kyt::log::error("[FLFeatureDetector] Detection rectangle is out of range.");
        return Result::InvalidInput;
    }
    if (status != kLandmarkOk) {
        set->setConfidence(0.f);
        return Result::InternalError;
    }
    for (int p = 0; p < IFeatureSet::kFeatureCount; ++p) {
        const int l = kLandmarkOfPoint[p];
        FeaturePoint point;
        point.x = relativeCoordinate(landmarks[2 * l], r.x);
        point.y = relativeCoordinate(landmarks[2 * l + 1], r.y);
        set->setFeature(p, point);
    }
    set->setConfidence(confidenceOfScore(score));
    return Result::Ok;
}

IFeatureDetector* createFLFeatureDetector(const char* dataDirectory) {
    return guardValue<IFeatureDetector*>(kTag, nullptr, [&]() -> IFeatureDetector* {
        std::string path;
        LandmarkModel* model = nullptr;
        if (formatBoundedPath(path, kModelPathSize, "%s/flandmark_model.dat", dataDirectory ? dataDirectory : ""))
            model = landmarkLoadModel(path.c_str());
        // A path that did not fit is reported in full.
        if (model)
            kyt::log::debug("[FLFeatureDetector] Loaded face landmark model from %s.", path.c_str());
        else
            kyt::log::error("[FLFeatureDetector] Failed to load face landmark model from %s.", path.c_str());
        FLFeatureDetector* detector = createObject<FLFeatureDetector>(model);
        if (!detector) landmarkFreeModel(model);
        return detector;
    });
}

}  // namespace lumk
