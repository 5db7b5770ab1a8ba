#pragma once

// Degraded faces for the image-quality network and the value it learns.
//
// A face is the teacher-labelled face of a training photograph or video
// frame (tools/train): the region around its detector box, optionally under
// a change that keeps the person (mirror, scale, small turn), and its nine
// FeaturePoints. A degradation acts on that source region (or, for
// misalignment, on the points) before the CNN warper aligns it, as a camera
// or a landmark detector would spoil it. The target of a degraded face F' of
// a clean face F is
//     quality = clamp(1 - d(F', F) / kImpostorDistance, 0, 1)
// with d the CNN matcher's L2 distance between their shipped CNN
// descriptors (model version 40).

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "TrainData.h"
#include "lumk/Ref.h"

namespace lumk {
class CNNWarper;
class CNNDescriptorExtractor;
class CNNDescriptorMatcher;
class DescriptorFactory;
class IDescriptor;
}  // namespace lumk

namespace quality {

// The mean distance between two people's descriptors (fit set of the CNN
// descriptor's measurement, docs/model-files.md): a degraded face that far
// from its clean self is as unrecognisable as a stranger and scores 0; the
// matcher's similarity of 0.5 (distance 0.360) lies at 0.2.
constexpr double kImpostorDistance = 0.45;

double targetOf(double distance);

enum Kind : int {
    kClean,
    kGaussianBlur,
    kMotionBlur,
    kNoise,
    kJpeg,
    kLowResolution,
    kUnderExposure,
    kOverExposure,
    kLowContrast,
    kOcclusion,
    kMisalignment,
    kKindCount
};

const char* kindName(int kind);

// The physical amount of a degradation of strength t in [0, 1] and what it
// means: Gaussian sigma 8t and motion length 1 + 24t (source pixels), noise
// sigma 60t (grey levels), JPEG quality 95 - 93t, low resolution to
// (6 / outer-eye distance)^t of the size, exposure gains 2^(-5t) and 2^(3t),
// contrast 1 - 0.95t, occlusion of the fraction t of a facial part's area,
// misalignment by 0.3t of the outer-eye distance (and scale, turn).
double amountOf(int kind, double t);

// The strength giving an amount (for the ladders of blur, JPEG and noise).
double strengthOf(int kind, double amount);

// A face to be degraded: RGB pixels of the region around it and its nine
// FeaturePoints in that region.
struct Source {
    cv::Mat rgb;
    std::array<cv::Point2f, 9> points;
};

// The region of face (its box widened by its size on every side) from the
// BGR image, under the change of `variant` (0: none; else mirrored with
// probability 1/2, scaled by 0.6 to 1.4, turned by up to 8 degrees, drawn
// from `seed`).
Source makeSource(const train::Face& face, const cv::Mat& bgr, int variant, uint32_t seed);

// The source degraded by `kind` of strength t, the random parts (motion
// direction, noise, occluded part and colour, shift direction) drawn from
// `seed`.
Source degrade(const Source& source, int kind, double t, uint32_t seed);

// One seed from several numbers.
uint32_t mixSeed(std::initializer_list<uint32_t> parts);

// The warper, the CNN descriptor extractor and its L2 matcher of one data
// directory; one call at a time.
class Measurer {
public:
    explicit Measurer(const std::string& dataDirectory);
    ~Measurer();
    bool ok() const { return m_ok; }

    // The 250 x 250 RGB aligned face, or an empty matrix.
    cv::Mat align(const Source& source);
    // The descriptor's 1024 bytes of an aligned face; false on failure.
    bool describe(const cv::Mat& aligned, std::array<uint8_t, 1024>& bytes);
    // The matcher's L2 distance and similarity of two descriptors.
    bool match(const std::array<uint8_t, 1024>& a, const std::array<uint8_t, 1024>& b, double& distance,
               double& similarity);

private:
    struct Objects;
    std::unique_ptr<Objects> m_objects;
    bool m_ok = false;
};

constexpr int kCropSize = 96;

// The quality network's input of an aligned face as the estimator makes
// it, kept as its gray bytes.
bool qualityCrop(const cv::Mat& aligned, std::array<uint8_t, kCropSize * kCropSize>& crop);

struct Record {
    uint8_t kind = 0;
    uint16_t face = 0, variant = 0, sample = 0;
    float strength = 0, distance = 0, similarity = 0, target = 0;
    std::array<uint8_t, kCropSize * kCropSize> crop{};  // row by row
};

void writeRecords(const std::string& path, const std::vector<Record>& records);
std::vector<Record> readRecords(const std::string& path);  // throws on a malformed file

// The median (the mean of the middle two for an even count); NaN when empty.
double median(std::vector<double> v);

// Spearman's rank correlation (average ranks for ties); 0 when either side
// is constant.
double spearman(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace quality
