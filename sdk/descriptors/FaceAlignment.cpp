#include "descriptors/FaceAlignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace lumk {
namespace alignment {

const TemplateTable kCNNTemplate = {
    {76.82544f, 117.80666f},  {108.02528f, 117.66582f}, {141.16748f, 117.79308f},
    {172.57031f, 116.40288f}, {108.29352f, 153.99358f}, {125.43582f, 159.37938f},
    {143.93275f, 153.6594f},  {97.89054f, 179.3977f},   {153.73051f, 178.42764f},
};
const TemplateTable kCNNFLTemplate = {
    {81.22004f, 118.12096f},  {108.08702f, 118.12516f}, {142.40858f, 116.99116f},
    {170.00594f, 117.1348f},  {126.77114f, 149.28455f}, {125.66612f, 154.96f},
    {126.77114f, 149.28455f}, {101.2784f, 180.40948f},  {152.4491f, 180.17805f},
};
const TemplateTable kHOGTemplate = {
    {90.5896f, 114.8619f},  {112.8752f, 114.7613f}, {136.5482f, 114.8522f},
    {158.9788f, 113.8592f}, {113.0668f, 140.7097f}, {125.3113f, 144.5567f},
    {138.5234f, 140.471f},  {105.6361f, 158.8555f}, {145.5218f, 158.1626f},
};
const TemplateTable kHOGFLTemplate = {
    {93.7286f, 115.0864f},  {112.9193f, 115.0894f}, {137.4347f, 114.2794f},
    {157.1471f, 114.382f},  {126.2651f, 137.3461f}, {125.4758f, 141.4f},
    {126.2651f, 137.3461f}, {108.056f, 159.5782f},  {144.6065f, 159.4129f},
};

const int kFullIndices[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
const int kFLIndices[7] = {0, 1, 2, 3, 5, 7, 8};

namespace {

// A centred face shape of unit spread, the reference of the roll estimate.
const float kRollReference[9][2] = {
    {-1.2747f, -0.6842f}, {-0.4546f, -0.6879f}, {0.4166f, -0.6846f}, {1.242f, -0.7211f}, {-0.4475f, 0.267f},
    {0.0031f, 0.4086f},   {0.4893f, 0.2582f},   {-0.721f, 0.9347f},  {0.7468f, 0.9092f},
};

// Work images wider or higher than this break warpAffine's 16-bit source
// coordinates. The work images (the resized source, its bordered copy and
// the rotated one) may take 256 MiB together: points that spread over a
// few pixels would otherwise blow a small image up to gigabytes, while a
// face in a 12-megapixel photograph needs less than 200 MB.
constexpr float kMaxWorkSide = 32767.f;
constexpr double kMaxWorkBytes = double(256 << 20);

// Points are unsigned 16-bit offsets from the detection's corner.
float offsetX(const IFeatureSet* features, int k) { return float(uint16_t(features->getFeature(k).x)); }
float offsetY(const IFeatureSet* features, int k) { return float(uint16_t(features->getFeature(k).y)); }

// sqrt(sum(dx^2 + dy^2) - (sum(dx + dy))^2) about the centre, in float.
float spreadOf(const float* x, const float* y, int n, float cx, float cy) {
    float squares = 0.f, linear = 0.f;
    for (int i = 0; i < n; ++i) {
        const float dx = x[i] - cx, dy = y[i] - cy;
        squares += dx * dx + dy * dy;
        linear += dx + dy;
    }
    return std::sqrt(squares - linear * linear);
}

// Border width: clamped below at 0; false when it is no usable size.
bool borderOf(float value, int& border) {
    if (!(value <= kMaxWorkSide)) return false;
    border = value > 0.f ? int(value) : 0;
    return true;
}

// Nearest integer, halves up: the ceiling unless it lies more than a half
// above the value.
float roundHalfUp(float value) {
    const float up = std::ceil(value);
    return up - value > 0.5f ? std::trunc(value) : up;
}

}  // namespace

bool isFLFeatureSet(const IFeatureSet* features) { return features->getFeature(4) == features->getFeature(6); }

float estimateRollFromFeatures(const IFeatureSet* features) {
    constexpr int n = IFeatureSet::kFeatureCount;
    float x[n], y[n];
    float mx = 0.f, my = 0.f;
    for (int k = 0; k < n; ++k) {
        x[k] = offsetX(features, k);
        y[k] = offsetY(features, k);
        mx += x[k] / 9.f;
        my += y[k] / 9.f;
    }
    float squares = 0.f;
    for (int k = 0; k < n; ++k) {
        x[k] -= mx;
        y[k] -= my;
        squares += x[k] * x[k] + y[k] * y[k];
    }
    const float r = std::sqrt(squares / 9.f);
    // Points within a pixel of each other (rounding aside) give no angle.
    if (!(r >= 0.5f) || !std::isfinite(r)) return 0.f;
    float a00 = 0.f, a01 = 0.f, a10 = 0.f, a11 = 0.f;
    for (int k = 0; k < n; ++k) {
        const float u = x[k] / r, v = y[k] / r;
        a00 += kRollReference[k][0] * u;
        a01 += kRollReference[k][0] * v;
        a10 += kRollReference[k][1] * u;
        a11 += kRollReference[k][1] * v;
    }
    const cv::Mat a = (cv::Mat_<double>(2, 2) << a00, a01, a10, a11);
    cv::Mat w, u, vt;
    cv::SVD::compute(a, w, u, vt);
    cv::Mat v = vt.t();
    u.col(0) *= -1.0;
    v.col(0) *= -1.0;
    const float px = float(u.at<double>(0, 0) * v.at<double>(0, 0) + u.at<double>(0, 1) * v.at<double>(1, 0));
    const float py = float(u.at<double>(0, 0) * v.at<double>(0, 1) + u.at<double>(0, 1) * v.at<double>(1, 1));
    return std::atan2(py, px) * -180.f / 3.1415927f;
}

bool alignFace(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features,
               int count, const int* indices, const TemplateTable& table) {
    if (source.empty() || !features || count < 1 || count > IFeatureSet::kFeatureCount) return false;

    // Only the upper side of the roll is tested.
    float theta;
    if (detection.roll > 45.f)
        theta = 0.f;
    else if (!isFLFeatureSet(features))
        theta = estimateRollFromFeatures(features);
    else
        theta = detection.roll;
    if (!std::isfinite(theta)) theta = 0.f;

    const float n = float(count);
    float tx = 0.f, ty = 0.f, fx = 0.f, fy = 0.f;
    float templX[IFeatureSet::kFeatureCount], templY[IFeatureSet::kFeatureCount];
    float featX[IFeatureSet::kFeatureCount], featY[IFeatureSet::kFeatureCount];
    for (int i = 0; i < count; ++i) {
        const int k = indices[i];
        templX[i] = table[k][0];
        templY[i] = table[k][1];
        featX[i] = float(int64_t(detection.rect.x) + int64_t(offsetX(features, k)));
        featY[i] = float(int64_t(detection.rect.y) + int64_t(offsetY(features, k)));
        tx += templX[i];
        ty += templY[i];
        fx += featX[i];
        fy += featY[i];
    }
    tx /= n;
    ty /= n;
    fx /= n;
    fy /= n;
    const float st = spreadOf(templX, templY, count, tx, ty);
    const float sf = spreadOf(featX, featY, count, fx, fy);
    const float s = st / sf;
    if (!(sf > 0.f) || !(s > 0.f) || !std::isfinite(s)) return false;

    const float resizedW = float(source.cols) * s, resizedH = float(source.rows) * s;
    if (!(resizedW >= 1.f && resizedW <= kMaxWorkSide && resizedH >= 1.f && resizedH <= kMaxWorkSide)) return false;
    const int rw = int(resizedW), rh = int(resizedH);

    const float cx = s * fx, cy = s * fy;
    int left, right, top, bottom;
    if (!borderOf(std::ceil(tx - cx), left) || !borderOf(std::ceil(cx - tx) + float(kAlignedSize) - float(rw), right) ||
        !borderOf(std::ceil(ty - cy), top) || !borderOf(std::ceil(cy - ty) + float(kAlignedSize) - float(rh), bottom))
        return false;
    const int64_t bw = int64_t(left) + rw + right, bh = int64_t(top) + rh + bottom;
    if (bw > int64_t(kMaxWorkSide) || bh > int64_t(kMaxWorkSide)) return false;
    const double rotatedPixels = theta == 0.f ? 0.0 : double(bw) * double(bh);
    const double workPixels = double(rw) * double(rh) + double(bw) * double(bh) + rotatedPixels;
    if (workPixels * double(source.elemSize()) > kMaxWorkBytes) return false;

    cv::Mat resized;
    cv::resize(source, resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);
    cv::Mat bordered;
    cv::copyMakeBorder(resized, bordered, top, bottom, left, right, cv::BORDER_REPLICATE);
    resized.release();

    const float centreX = cx + float(left), centreY = cy + float(top);
    cv::Mat rotated;
    if (theta == 0.f) {
        // The identity warp copies every pixel unchanged.
        rotated = bordered;
    } else {
        cv::Mat matrix;
        cv::getRotationMatrix2D(cv::Point2f(centreX, centreY), double(-theta), 1.0).convertTo(matrix, CV_32F);
        cv::warpAffine(bordered, rotated, matrix, bordered.size(), cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS,
                       cv::BORDER_REPLICATE);
    }

    // Never negative by the borders; float rounding may put the window one
    // pixel past the far edge, so it is kept inside.
    int x0 = int(roundHalfUp(centreX - tx)), y0 = int(roundHalfUp(centreY - ty));
    x0 = std::max(0, std::min(x0, rotated.cols - kAlignedSize));
    y0 = std::max(0, std::min(y0, rotated.rows - kAlignedSize));
    if (rotated.cols < kAlignedSize || rotated.rows < kAlignedSize) return false;
    rotated(cv::Rect(x0, y0, kAlignedSize, kAlignedSize)).copyTo(output);
    return true;
}

bool alignFaceForCNN(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features) {
    if (!features) return false;
    if (isFLFeatureSet(features)) return alignFace(source, output, detection, features, 7, kFLIndices, kCNNFLTemplate);
    return alignFace(source, output, detection, features, 9, kFullIndices, kCNNTemplate);
}

bool alignFaceForHOG(const cv::Mat& source, cv::Mat& output, const Detection& detection, const IFeatureSet* features) {
    if (!features) return false;
    if (isFLFeatureSet(features)) return alignFace(source, output, detection, features, 7, kFLIndices, kHOGFLTemplate);
    return alignFace(source, output, detection, features, 9, kFullIndices, kHOGTemplate);
}

}  // namespace alignment
}  // namespace lumk
