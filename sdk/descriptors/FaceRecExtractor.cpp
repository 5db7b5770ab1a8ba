/*
 * Turns a face in a BGR image into a short float descriptor. The face is aligned and cropped,
 * dense SIFT runs on five sizes of the crop, and each SIFT vector is normalised, projected and
 * stored with its position in one shared array. That array is encoded as a single Fisher vector,
 * which the metric's rows then project to the output. Buffers and filters are built once and
 * overwritten by each extraction, so one extractor must not run two extractions at the same time.
 */
#include "descriptors/FaceRecExtractor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <vl/dsift.h>
#include <vl/fisher.h>
}

#include "descriptors/FaceAlignment.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"

namespace lumk {
namespace frec {

namespace {

constexpr int kSiftStep = 4;
constexpr int kSiftBinSize = 6;
// Frames keep this far from the image edges.
constexpr int kSiftMargin = 3;

// Calls body(i) for each i in [0, count) on TBB workers and returns when all are done. Calls may
// overlap in any order, so a body may write only to slots that belong to its own index.
template <class F>
void parallelOver(int count, F&& body) {
    tbb::parallel_for(tbb::blocked_range<int>(0, count, 1), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) body(i);
    });
}

}  // namespace

// Before C++17 a static constexpr array that is bound to a reference, as allocate() does, needs
// this definition outside the class.
constexpr Scale DescriptorExtractor::kScales[kScaleCount];

// Construction takes two steps because allocate() can fail: the constructor only stores the
// tables, and a failed allocate() is undone by release().
DescriptorExtractor* DescriptorExtractor::create(const ModelTables& tables) {
    if (!validModelTables(tables)) {
        kyt::log::error("[FaceRecDescriptorExtractor] The recognition model tables are incomplete or invalid.");
        return nullptr;
    }
    DescriptorExtractor* extractor = createObjectNoThrow<DescriptorExtractor>(tables);
    if (!extractor) {
        kyt::log::error("[FaceRecDescriptorExtractor] Out of memory.");
        return nullptr;
    }
    bool ok = false;
    // OpenCV reports a failed Mat allocation by throwing, while calloc gives null; both end up as
    // ok == false.
    try {
        ok = extractor->allocate();
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        kyt::log::error("[FaceRecDescriptorExtractor] Failed to allocate the pipeline's buffers.");
        extractor->release();
        return nullptr;
    }
    return extractor;
}

// May return early with only some buffers made. The pointer members start as null, so the
// destructor can clean up from any point.
bool DescriptorExtractor::allocate() {
    m_aligned.create(alignment::kAlignedSize, alignment::kAlignedSize, CV_8UC3);
    m_window.create(kScales[0].height, kScales[0].width, CV_8UC3);
    int total = 0;
    for (int s = 0; s < kScaleCount; ++s) {
        const Scale& scale = kScales[s];
        m_scaled[s].create(scale.height, scale.width, CV_8UC3);
        m_gray[s] = static_cast<float*>(std::calloc(size_t(scale.width) * scale.height, sizeof(float)));
        m_sift[s] = vl_dsift_new_basic(scale.width, scale.height, kSiftStep, kSiftBinSize);
        // Must come before the vl_dsift calls below, which use the filter.
        if (!m_gray[s] || !m_sift[s]) return false;
        vl_dsift_set_flat_window(m_sift[s], 1);
        // Bounds are inclusive pixel positions: for width 135 they run from 3 to 131.
        vl_dsift_set_bounds(m_sift[s], kSiftMargin, kSiftMargin, scale.width - 1 - kSiftMargin,
                            scale.height - 1 - kSiftMargin);
        if (vl_dsift_get_descriptor_size(m_sift[s]) != kSiftDimension) return false;
        // A descriptor spans 3 * 6 = 18 pixels between its outer bin centres, so the 135x180 scale
        // has (128 - 18) / 4 + 1 = 28 columns and (173 - 18) / 4 + 1 = 39 rows, 1092 frames. The
        // other scales add 468, 187, 60 and 18, which makes 1825. A change to step, bin size,
        // margin or scales changes this sum and needs a new kLocalCount.
        total += vl_dsift_get_keypoint_num(m_sift[s]);
    }
    // The local-vector layout relies on the library's frame grid.
    if (total != kLocalCount) return false;
    // The capacity is well above the 1825 vectors checked above, so encodeFrames() stays inside
    // the buffer.
    m_local = static_cast<float*>(std::calloc(size_t(kLocalCapacity) * kLocalDimension, sizeof(float)));
    m_fisher = static_cast<float*>(std::calloc(size_t(kFisherLength), sizeof(float)));
    return m_local && m_fisher;
}

DescriptorExtractor::~DescriptorExtractor() {
    for (int s = 0; s < kScaleCount; ++s) {
        if (m_sift[s]) vl_dsift_delete(m_sift[s]);
        std::free(m_gray[s]);
    }
    std::free(m_local);
    std::free(m_fisher);
}

// Touches only the buffers and filter of scale s and reads m_window, which is why extract() may
// run the scales in parallel.
void DescriptorExtractor::describeScale(int s) {
    const Scale& scale = kScales[s];
    // Each scale is resized from the full window, not from the previous scale, so the scales do
    // not depend on each other.
    cv::resize(m_window, m_scaled[s], cv::Size(scale.width, scale.height), 0, 0, cv::INTER_CUBIC);
    float* gray = m_gray[s];
    for (int y = 0; y < scale.height; ++y) {
        const uint8_t* row = m_scaled[s].ptr<uint8_t>(y);
        for (int x = 0; x < scale.width; ++x) {
            // The three channels weigh the same. Dividing by 768 keeps grey below 1: white gives
            // 765 / 768, about 0.996.
            const float sum = float(row[3 * x]) + float(row[3 * x + 1]) + float(row[3 * x + 2]);
            gray[y * scale.width + x] = sum / 768.f;
        }
    }
    vl_dsift_process(m_sift[s], gray);
    m_frames[s] = vl_dsift_get_keypoint_num(m_sift[s]);
}

// Writes one local vector per frame of scale s, starting at slot firstVector: two position values,
// then kPCAKept projected values. Needs describeScale(s) to have run, since frames and descriptors
// are read from the filter's own memory.
void DescriptorExtractor::encodeFrames(int s, int firstVector) {
    const Scale& scale = kScales[s];
    const float* descriptors = vl_dsift_get_descriptors(m_sift[s]);
    const VlDsiftKeypoint* frames = vl_dsift_get_keypoints(m_sift[s]);
    const double* mean = m_tables.pcaMean;
    const double* matrix = m_tables.pcaMatrix;
    parallelOver(m_frames[s], [&](int i) {
        float v[kSiftDimension];
        std::memcpy(v, descriptors + size_t(i) * kSiftDimension, sizeof(v));
        float sum = 0.f;
        for (float x : v) sum += x;
        // A patch without gradients gives an all-zero vector; skipping the division avoids NaN,
        // which would spread into the whole Fisher vector.
        if (sum > 0.f)
            for (float& x : v) x /= sum;
        for (float& x : v) x = std::sqrt(x);
        float squares = 0.f;
        // After the division by the sum and the square root the squares already add up to about 1,
        // so this step only removes rounding error.
        for (float x : v) squares += x * x;
        const float norm = std::sqrt(squares);
        if (norm > 0.f)
            for (float& x : v) x /= norm;
        for (int k = 0; k < kSiftDimension; ++k) v[k] = float(double(v[k]) - mean[k]);

        float* local = m_local + size_t(firstVector + i) * kLocalDimension;
        // Positions become fractions of the scale's size, centred on 0, so they compare across
        // scales: x = 12 at width 135 gives 12 / 135 - 0.5, about -0.411.
        local[0] = float(frames[i].x / double(scale.width) - 0.5);
        local[1] = float(frames[i].y / double(scale.height) - 0.5);
        // Only the first outputs of the projection are kept.
        for (int r = 0; r < kPCAKept; ++r) {
            const double* axis = matrix + size_t(r) * kSiftDimension;
            float acc = 0.f;
            // The product is taken in double but the sum is rounded to float at each step; keeping
            // a double sum would change the low bits of the descriptors.
            for (int k = 0; k < kSiftDimension; ++k) acc = float(double(acc) + axis[k] * double(v[k]));
            local[2 + r] = acc;
        }
    });
}

Result DescriptorExtractor::extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                                    const Metric* metric, float* output) {
    if (!image.isValid()) {
        kyt::log::error("[FaceRecDescriptorExtractor] Image is invalid.");
        return Result::InvalidInput;
    }
    if (image.getFormat() != kyt::Format::B8G8R8) {
        kyt::log::error("[FaceRecDescriptorExtractor] Image format is invalid.");
        return Result::InvalidInput;
    }
    // The projection reads 128 rows of one Fisher vector each.
    if (!metric || !metric->data() || metric->rows() < kDescriptorLength || metric->cols() != kFisherLength) {
        kyt::log::error("[FaceRecDescriptorExtractor] The metric (%d x %d) does not fit the Fisher vector (%d x %d).",
                        metric ? metric->rows() : 0, metric ? metric->cols() : 0, kDescriptorLength, kFisherLength);
        return Result::InternalError;
    }

    const cv::Mat source = imageToMat(image, false);
    if (!alignment::alignFaceForHOG(source, m_aligned, detection, features)) {
        kyt::log::error("[FaceRecDescriptorExtractor] The feature points give no usable alignment.");
        return Result::InvalidInput;
    }
    // The crop spans x 57 to 191 and y 24 to 203, inside the 250x250 aligned face.
    m_aligned(cv::Rect(kWindowX, kWindowY, kScales[0].width, kScales[0].height)).copyTo(m_window);

    parallelOver(kScaleCount, [&](int s) { describeScale(s); });
    // Offsets need the frame counts of all earlier scales, so encoding starts after the parallel
    // pass. The scales start at 0, 1092, 1560, 1747 and 1807, leaving no gaps.
    int first = 0;
    for (int s = 0; s < kScaleCount; ++s) {
        encodeFrames(s, first);
        first += m_frames[s];
    }

    std::memset(m_fisher, 0, sizeof(float) * size_t(kFisherLength));
    // Only the first vectors filled above are encoded. The improved flag applies the signed square
    // root and L2 normalisation, so the metric must have been learnt on vectors treated the same
    // way.
    vl_fisher_encode(m_fisher, VL_TYPE_FLOAT, m_tables.means, kLocalDimension, kMixtureComponents, m_tables.variances,
                     m_tables.priors, m_local, vl_size(first), VL_FISHER_FLAG_IMPROVED);

    float projected[kDescriptorLength];
    const float* rows = metric->data();
    // Each output is one row's dot product, summed serially by one task, so thread scheduling
    // cannot change the result. Metric rows past kDescriptorLength are ignored.
    parallelOver(kDescriptorLength, [&](int i) {
        const float* row = rows + size_t(i) * kFisherLength;
        float acc = 0.f;
        for (int j = 0; j < kFisherLength; ++j) acc += row[j] * m_fisher[j];
        projected[i] = acc;
    });
    std::memcpy(output, projected, sizeof(projected));
    return Result::Ok;
}

}  // namespace frec
}  // namespace lumk
