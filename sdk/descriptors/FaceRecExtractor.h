#pragma once

// The recognition pipeline behind the HOG extractor: HOG-template
// alignment, dense SIFT over five scales of a face window, PCA, a Fisher
// vector over a 512-component mixture and the metric's projection. The
// stages are reachable one by one, so that the tools that fit the PCA, the
// mixture and the metric compute exactly what extraction computes.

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

// A dense SIFT vector (kSiftDimension values) as the PCA takes it: scaled
// to unit sum when the sum is positive, square-rooted, then scaled to unit
// Euclidean length when that is positive; float32 throughout.
void normaliseSift(float* values);

// output[i] = float32 running sum over j in order of matrix[i][j] x
// input[j] (float32 products) for i < rows, the matrix row by row with
// cols values a row. Several rows advance together in SIMD lanes, each
// lane keeping its own row's order, so the result is the one of the plain
// loop bit for bit. Rows are split over TBB's threads in blocks.
void projectRows(const float* matrix, int rows, int cols, const float* input, float* output);

// The same on the calling thread only.
void projectRowsSerial(const float* matrix, int rows, int cols, const float* input, float* output);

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

    // The stages of extract, in order, for the tools that fit the tables:
    // describeFace aligns the face and runs dense SIFT over the five scales
    // (false, logged, when the points give no usable alignment);
    // encodeLocal normalises every frame's vector, projects it by the PCA
    // and writes the local vectors; encodeFisher writes the Fisher vector
    // of the local vectors. The image must be Format::B8G8R8.
    bool describeFace(const kyt::Image& image, const Detection& detection, const IFeatureSet* features);
    void encodeLocal();
    void encodeFisher();
    // The raw dense SIFT vector (kSiftDimension values) and the frame
    // centre (x, y) of local vector `index` (0 .. kLocalCount - 1) of the
    // last describeFace.
    const float* siftDescriptor(int index, double* x, double* y, int* scale) const;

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
    int firstVector(int scale) const;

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
