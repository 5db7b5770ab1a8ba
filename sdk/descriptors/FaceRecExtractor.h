#pragma once

// The recognition pipeline behind the HOG extractor: HOG-template
// alignment, dense SIFT over five scales of a face window, PCA, a Fisher
// vector over a 512-component mixture and the metric's projection.

#include <cstdint>

#include <opencv2/core.hpp>

#include "descriptors/FaceRecMetric.h"
#include "descriptors/FaceRecModel.h"
#include "engine/RefCountedImpl.h"
#include "kyt/Image.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Result.h"
#include "lumk/Types.h"

struct VlDsiftFilter_;

namespace lumk {
namespace frec {

struct Scale {
    int width;
    int height;
};

class DescriptorExtractor final : public RefCountedImpl<IRefCounted> {
public:
    static constexpr int kScaleCount = 5;
    static constexpr Scale kScales[kScaleCount] = {{135, 180}, {96, 128}, {68, 90}, {48, 64}, {34, 45}};
    // Frames of all five scales together.
    static constexpr int kLocalCount = 1825;
    // Room of the local-vector buffer, in vectors.
    static constexpr int kLocalCapacity = 30000;
    // The window of the aligned face that is sampled.
    static constexpr int kWindowX = 57;
    static constexpr int kWindowY = 24;

    // All buffers and filters are made here, once; null (logged) when the
    // tables are unusable or memory runs out. The tables must outlive it.
    static DescriptorExtractor* create(const ModelTables& tables);

    explicit DescriptorExtractor(const ModelTables& tables) : m_tables(tables) {}
    ~DescriptorExtractor() override;

    // image must be Format::B8G8R8. output receives 128 values; it is
    // written only on success.
    Result extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                   const Metric* metric, float* output);

    // Intermediate results of the last extraction.
    const cv::Mat& alignedFace() const { return m_aligned; }
    const cv::Mat& window() const { return m_window; }
    const float* localDescriptors() const { return m_local; }
    const float* fisherVector() const { return m_fisher; }
    int frameCount(int scale) const { return m_frames[scale]; }

private:
    bool allocate();
    void describeScale(int scale);
    void encodeFrames(int scale, int firstVector);

    ModelTables m_tables;
    cv::Mat m_aligned;
    cv::Mat m_window;
    cv::Mat m_scaled[kScaleCount];
    float* m_gray[kScaleCount] = {};
    VlDsiftFilter_* m_sift[kScaleCount] = {};
    float* m_local = nullptr;
    float* m_fisher = nullptr;
    int m_frames[kScaleCount] = {};
};

}  // namespace frec
}  // namespace lumk
