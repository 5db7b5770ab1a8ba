#include "landmarks/FaceFeaturesClassifier.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "kyt/Log.h"
#include "landmarks/FaceWorkArea.h"
#include "landmarks/FeatureSet.h"

namespace lumk {

static_assert(FaceFeaturesModel::kFeatureCount <= FaceFeaturesClassifier::kMaxFeatures, "one table per feature");
static_assert(FaceFeaturesModel::kMaxComponents <= size_t(FaceFeaturesClassifier::kMaxComponents),
              "one work area per component");

namespace {

// Nearest, halves to even, saturated to [low, 32767]; NaN gives low.
int16_t toInt16(float v, float low) {
    if (!(v >= low)) return int16_t(low);
    return int16_t(std::lrintf(std::min(v, 32767.f)));
}

template <class Body>
void parallelOver(int32_t count, Body&& body) {
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(0, count, 1),
        [&](const tbb::blocked_range<int32_t>& range) {
            for (int32_t i = range.begin(); i != range.end(); ++i) body(i);
        },
        tbb::auto_partitioner(), context);
}

}  // namespace

bool FaceFeaturesClassifier::setModel(FaceFeaturesModel* model) {
    if (model == m_model.get()) return true;
    // Detached while the tables change, so that a failure midway cannot
    // leave a model over tables of another size.
    m_model.reset();
    if (!model) return true;
    if (const char* why = model->inconsistency()) {
        kyt::log::error("[FaceFeaturesClassifier] Model cannot be used: %s.", why);
        return false;
    }
    const int32_t n = model->patchSize, features = model->featureCount;
    m_costVolume.allocate({n, n, features});
    for (NdArray& map : m_responseMaps) map.allocate({n, n});
    m_integralImage.allocate({n + 1, n + 1});
    m_integralImage.fill(0.f);
    m_patchTransform.allocate({2, 3});
    m_patchTransform.fill(0.f);
    for (int32_t f = 0; f < kMaxFeatures; ++f) {
        if (f < features)
            m_windowOffsets[f] = moveWindowIndexes(model->features[size_t(f)].haarIndexes, model->windowSize, n);
        else
            m_windowOffsets[f].destroy();
    }
    m_model = Ref<FaceFeaturesModel>::acquire(model);
    return true;
}

Rect FaceFeaturesClassifier::reshapeRect(const Rect& rect) {
    const float c = float(rect.height - rect.width) * 0.5f;
    return Rect(rect.x, rect.y + int32_t(std::ceil(c)), rect.width, rect.height - int32_t(std::floor(c)));
}

Result FaceFeaturesClassifier::normaliseFace(const cv::Mat& image, const Rect& rect, float angle,
                                             NormalisedFace& out) {
    if (rect.width > kMaxFaceSide || rect.height > kMaxFaceSide) {
        kyt::log::error("[FaceFeaturesClassifier] Detection rectangle is out of range.");
        return Result::InvalidInput;
    }
    const int32_t W = image.cols, H = image.rows;
    if (int64_t(rect.x) + rect.width <= 0 || rect.x >= W || int64_t(rect.y) + rect.height <= 0 || rect.y >= H) {
        kyt::log::error("[FaceFeaturesClassifier] Detection does not meet the image.");
        return Result::InvalidInput;
    }
    // The canvas below is twice the face; beyond the image it only holds fill.
    const Rect reshaped = reshapeRect(rect);
    if (!faceWorkAreaFits(2 * int64_t(reshaped.width), 2 * int64_t(reshaped.height), W, H)) {
        kyt::log::error("[FaceFeaturesClassifier] Detection is far larger than the image.");
        return Result::InvalidInput;
    }

    const Rect face = reshapeRect(rect);
    const int32_t x = face.x, y = face.y, w = face.width, h = face.height;
    const int32_t hw = w / 2, hh = h / 2;
    const int32_t x0 = x - hw, y0 = y - hh;

    // Twice the face, white where the image ends. The copy runs up to the
    // image's last column and row inclusive.
    cv::Mat canvas(2 * h, 2 * w, image.type(), cv::Scalar::all(255));
    const int32_t c0 = std::max(x0, 0), c1 = std::min(x + w + hw, W);
    const int32_t r0 = std::max(y0, 0), r1 = std::min(y + h + hh, H);
    if (c1 > c0 && r1 > r0)
        image(cv::Rect(c0, r0, c1 - c0, r1 - r0))
            .copyTo(canvas(cv::Rect(std::max(-x0, 0), std::max(-y0, 0), c1 - c0, r1 - r0)));

    // Upright: rotate by -angle about the centre, white outside.
    const cv::Point2f centre(float(canvas.cols) * 0.5f, float(canvas.rows) * 0.5f);
    cv::Mat rotated;
    cv::warpAffine(canvas, rotated, cv::getRotationMatrix2D(centre, -double(angle), 1.0), canvas.size(),
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(255));
    canvas.release();

    cv::Mat gray;
    if (rotated.channels() > 1) {
        kyt::log::warn(
            "[FaceFeaturesClassifier] Image format is not Format::R8, conversion will occur (performance warning).");
        cv::cvtColor(rotated, gray, cv::COLOR_BGR2GRAY);
    } else {
        gray = rotated.clone();
    }

    cv::Mat smoothed;
    cv::bilateralFilter(gray, smoothed, 1, 25.0, 25.0, cv::BORDER_REFLECT_101);
    cv::equalizeHist(smoothed, out.equalised);
    out.cropSize = rotated.size();
    out.originX = x0;
    out.originY = y0;
    out.face = Rect(x - x0, y - y0, w, h);
    return Result::Ok;
}

int32_t FaceFeaturesClassifier::pyramidLevel(float scale) {
    const float level = std::trunc(std::log(scale) / std::log(1.5f));
    return level > 0.f ? int32_t(level) : 0;
}

NdArray FaceFeaturesClassifier::shrinkBy1_5(const NdArray& source) {
    const int32_t rows = source.dim(0), cols = source.dim(1);
    // trunc(side / 1.5) in integers.
    const int32_t outRows = int32_t(int64_t(rows) * 2 / 3), outCols = int32_t(int64_t(cols) * 2 / 3);
    NdArray result;
    result.allocate({outRows, outCols});
    result.fill(0.f);
    const float* s = source.floats();
    float* d = result.floats();
    const auto src = [&](int32_t r, int32_t c) { return s[size_t(r) + size_t(c) * size_t(rows)]; };
    const auto dst = [&](int32_t r, int32_t c) -> float& { return d[size_t(r) + size_t(c) * size_t(outRows)]; };
    for (int32_t j = 0; j < outCols / 2; ++j) {
        for (int32_t i = 0; i < outRows / 2; ++i) {
            const int32_t a = 3 * i, b = 3 * j;
            dst(2 * i, 2 * j) = src(a, b);
            dst(2 * i, 2 * j + 1) = (src(a, b + 1) + src(a, b + 2)) * 0.5f;
            dst(2 * i + 1, 2 * j) = (src(a + 1, b) + src(a + 2, b)) * 0.5f;
            dst(2 * i + 1, 2 * j + 1) =
                (src(a + 1, b + 1) + src(a + 1, b + 2) + src(a + 2, b + 1) + src(a + 2, b + 2)) * 0.25f;
        }
    }
    return result;
}

float FaceFeaturesClassifier::sampleLinear(const NdArray& image, float x, float y) {
    const int32_t rows = image.dim(0), cols = image.dim(1);
    // Written so that NaN falls outside as well.
    if (!(x >= 1.f && x <= float(cols) && y >= 1.f && y <= float(rows))) return 0.f;
    const float* cells = image.floats();
    const auto at = [&](int32_t r, int32_t c) { return cells[size_t(r - 1) + size_t(c - 1) * size_t(rows)]; };
    const int32_t xi = int32_t(std::floor(x)), yi = int32_t(std::floor(y));
    const float fx = x - float(xi), fy = y - float(yi);
    if (xi < cols) {
        const float top = at(yi, xi) + (at(yi, xi + 1) - at(yi, xi)) * fx;
        if (yi == rows) return top;
        const float bottom = at(yi + 1, xi) + (at(yi + 1, xi + 1) - at(yi + 1, xi)) * fx;
        return top + (bottom - top) * fy;
    }
    if (yi < rows) return at(yi, cols) + (at(yi + 1, cols) - at(yi, cols)) * fy;
    return at(rows, cols);
}

void FaceFeaturesClassifier::buildPatch(const cv::Mat& equalised, const Rect& face, int32_t n, int32_t margin,
                                        NdArray& integralImage, NdArray& patchTransform, NdArray* patchOut) {
    const int32_t x1 = face.x, y1 = face.y, x2 = face.x + face.width, y2 = face.y + face.height;
    const float half = float(std::max(y2 - y1, x2 - x1)) * 0.5f;
    const float cx = float(x1 + x2) * 0.5f + 1.f, cy = float(y1 + y2) * 0.5f + 1.f;

    NdArray pixels;
    pixels.allocate({equalised.rows, equalised.cols});
    float* p = pixels.floats();
    for (int32_t r = 0; r < equalised.rows; ++r) {
        const uint8_t* row = equalised.ptr<uint8_t>(r);
        for (int32_t c = 0; c < equalised.cols; ++c)
            p[size_t(r) + size_t(c) * size_t(equalised.rows)] = float(double(row[c]) / 255.0);
    }

    const float s = half / float(n / 2 - margin);
    const float t = float(n) * s * 0.5f;
    const float ox = cx - t, oy = cy - t;
    patchTransform.allocate({2, 3});
    float* T = patchTransform.floats();  // (i, j) at i + 2j
    T[0] = s, T[2] = 0.f, T[4] = ox;
    T[1] = 0.f, T[3] = s, T[5] = oy;

    const int32_t level = pyramidLevel(s);
    const float factor = std::pow(1.5f, float(level));
    for (int32_t i = 0; i < level; ++i) pixels = shrinkBy1_5(pixels);

    NdArray local;
    NdArray& patch = patchOut ? *patchOut : local;
    patch.allocate({n, n});
    float* out = patch.floats();
    const float step = s / factor;
    const float startX = (ox - 1.f) / factor + 1.f, startY = (oy - 1.f) / factor + 1.f;
    for (int32_t q = 0; q < n; ++q)
        for (int32_t r = 0; r < n; ++r)
            out[size_t(r) + size_t(q) * size_t(n)] =
                sampleLinear(pixels, float(q + 1) * step + startX, float(r + 1) * step + startY);

    // Both tables are column-major: as row-major matrices they are the
    // transposes, and the integral of the transpose is the transpose of the
    // integral.
    integralImage.allocate({n + 1, n + 1});
    const cv::Mat source(n, n, CV_32F, out);
    cv::Mat sums(n + 1, n + 1, CV_32F, integralImage.floats());
    cv::integral(source, sums, CV_32F);
    CV_Assert(sums.data == reinterpret_cast<uchar*>(integralImage.floats()));
}

float FaceFeaturesClassifier::confidenceOfScore(float score) { return 1.f / (std::pow(0.8f, score - 10.f) + 1.f); }

void FaceFeaturesClassifier::classify(FeatureSet* set) {
    const FaceFeaturesModel& model = *m_model;
    const int32_t n = model.patchSize, features = model.featureCount;
    const size_t plane = size_t(n) * size_t(n);
    const float weight = -float(model.responseWeight);

    parallelOver(features, [&](int32_t f) {
        const FeatureModel& feature = model.features[size_t(f)];
        featureResponse(m_integralImage, m_windowOffsets[f], feature.stumps, feature.mask, n, model.windowSize,
                        m_responseMaps[f]);
        const float* response = m_responseMaps[f].floats();
        float* cost = m_costVolume.floats() + size_t(f) * plane;
        for (size_t a = 0; a < plane; ++a) cost[a] = weight * response[a];
    });
    const int32_t components = int32_t(model.components.size());
    parallelOver(components, [&](int32_t k) {
        inferComponent(model.components[size_t(k)], m_costVolume, n, features, m_componentWork[k]);
    });

    int32_t best = 0;
    for (int32_t k = 1; k < components; ++k)
        if (m_componentWork[k].score > m_componentWork[best].score) best = k;
    const int32_t* positions = m_componentWork[best].positions.ints();
    const float* T = m_patchTransform.floats();
    for (int32_t e = 0; e < features; ++e) {
        const float X = float(positions[2 * e]), Y = float(positions[2 * e + 1]);
        FeaturePoint point;
        point.x = toInt16(Y * T[2] + X * T[0] + T[4], -32768.f);
        point.y = toInt16(Y * T[3] + X * T[1] + T[5], -32768.f);
        set->setFeature(e, point);
    }
    set->setConfidence(confidenceOfScore(m_componentWork[best].score));
}

FeaturePoint FaceFeaturesClassifier::mapPointBack(FeaturePoint point, int32_t shiftX, int32_t shiftY, float angle,
                                                  cv::Size crop) {
    const float theta = angle / 180.f * 3.1415927f;
    const int32_t hw = crop.width / 2, hh = crop.height / 2;
    const float fx = float(point.x - hw), fy = float(point.y - hh);
    const float c = std::cos(theta), s = std::sin(theta);
    const float X = c * fx - s * fy + float(shiftX) + float(hw);
    const float Y = s * fx + c * fy + float(shiftY) + float(hh);
    FeaturePoint mapped;
    mapped.x = toInt16(X, 0.f);
    mapped.y = toInt16(Y, 0.f);
    return mapped;
}

Result FaceFeaturesClassifier::extractFeatures(FeatureSet* set, const IplImage* image, const Rect& rect,
                                               float angle) {
    if (!m_model) {
        kyt::log::error("[FaceFeaturesClassifier] Calling extractFeatures without model!");
        return Result::ModuleNotInitialized;
    }
    const cv::Mat view = cv::cvarrToMat(image);
    NormalisedFace face;
    const Result prepared = normaliseFace(view, rect, angle, face);
    if (!prepared.isOk()) return prepared;

    buildPatch(face.equalised, face.face, m_model->patchSize, m_model->patchMargin, m_integralImage,
               m_patchTransform);
    classify(set);
    kyt::log::debug("[FaceFeaturesClassifier] FF confidence: %f.", double(set->getConfidence()));
    face.equalised.release();

    const int32_t shiftX = face.originX - rect.x, shiftY = face.originY - rect.y;
    for (int32_t e = 0; e < IFeatureSet::kFeatureCount; ++e)
        set->setFeature(e, mapPointBack(set->getFeature(e), shiftX, shiftY, -angle, face.cropSize));
    return Result::Ok;
}

}  // namespace lumk
