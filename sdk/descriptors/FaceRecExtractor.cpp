/*
 * Turns one face of an image into 128 float32 values. extract checks its arguments, then runs
 * describeFace, encodeLocal, encodeFisher and projectRows in that order, and each stage reads what
 * earlier ones left in the object's buffers: the SIFT filters, then m_local, then m_fisher. A
 * stage run out of order works on the previous face's data, so one extractor serves one extraction
 * at a time. The stages split their work over TBB threads with each task writing its own part of a
 * buffer, which is why no lock is taken.
 */
#include "descriptors/FaceRecExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>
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

// Calls body(i) once for every i below count, in no fixed order and possibly on several threads,
// and returns when all calls have ended; that is why body may capture the caller's locals by
// reference. Two calls must not write to the same place.
template <class F>
void parallelOver(int count, F&& body) {
    tbb::parallel_for(tbb::blocked_range<int>(0, count, 1), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) body(i);
    });
}

// Rows that advance together: four SSE lanes, four independent sums each.
constexpr int kLanes = 4;
constexpr int kGroups = 4;
constexpr int kBlockRows = kLanes * kGroups;

// Rows r0 .. r0 + 4 * G - 1: lane k of acc[g] holds row r0 + 4 g + k. Four
// columns at a time are loaded per row and transposed, so that every add
// takes one column of four rows, in column order.
template <int G>
void projectGroups(const float* matrix, int r0, int cols, const float* input, float* output) {
    __m128 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm_setzero_ps();
    const float* rows[G][kLanes];
    // The offsets are computed in size_t because row number times cols can exceed int for a large
    // matrix.
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < kLanes; ++k) rows[g][k] = matrix + size_t(r0 + kLanes * g + k) * size_t(cols);
    int j = 0;
    for (; j + kLanes <= cols; j += kLanes) {
        const __m128 x = _mm_loadu_ps(input + j);
        // Each mask copies one lane of x into all four: x0 is input[j] four times, x3 is input[j +
        // 3] four times.
        const __m128 x0 = _mm_shuffle_ps(x, x, 0x00), x1 = _mm_shuffle_ps(x, x, 0x55);
        const __m128 x2 = _mm_shuffle_ps(x, x, 0xAA), x3 = _mm_shuffle_ps(x, x, 0xFF);
        for (int g = 0; g < G; ++g) {
            __m128 c0 = _mm_loadu_ps(rows[g][0] + j), c1 = _mm_loadu_ps(rows[g][1] + j);
            __m128 c2 = _mm_loadu_ps(rows[g][2] + j), c3 = _mm_loadu_ps(rows[g][3] + j);
            // Afterwards c0 holds column j of the four rows and c3 column j + 3. The order of the
            // four adds matters, as does rounding each product before its add: float32 sums depend
            // on both, and the result must equal the plain loop's.
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(c0, x0));
            acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(c1, x1));
            acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(c2, x2));
            acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(c3, x3));
        }
    }
    // j is now the largest multiple of 4 not above cols. With cols = 10 it is 8, and columns 8 and
    // 9 are added here to each row's own sum, still in column order.
    for (int g = 0; g < G; ++g) {
        float sums[kLanes];
        _mm_storeu_ps(sums, acc[g]);
        for (int k = 0; k < kLanes; ++k) {
            float sum = sums[k];
            for (int t = j; t < cols; ++t) sum += rows[g][k][t] * input[t];
            output[r0 + kLanes * g + k] = sum;
        }
    }
}

// Computes at most 16 output values from row r0 on. A full block takes one call; a short last
// block goes by fours, then row by row. With rows = 23 and r0 = 16, rows 16 to 19 go together and
// 20 to 22 singly.
void projectBlock(const float* matrix, int r0, int rows, int cols, const float* input, float* output) {
    int r = r0;
    const int end = std::min(rows, r0 + kBlockRows);
    for (; r + kBlockRows <= end; r += kBlockRows) projectGroups<kGroups>(matrix, r, cols, input, output);
    for (; r + kLanes <= end; r += kLanes) projectGroups<1>(matrix, r, cols, input, output);
    for (; r < end; ++r) {
        const float* row = matrix + size_t(r) * size_t(cols);
        float sum = 0.f;
        for (int t = 0; t < cols; ++t) sum += row[t] * input[t];
        output[r] = sum;
    }
}

}  // namespace

// The entries must not be negative, since their roots are taken. Entries 1 and 3 with the rest
// zero become 0.25 and 0.75, then 0.5 and about 0.866, whose squares already sum to 1, so the last
// division only takes out rounding. An all-zero vector passes both tests undivided and stays zero.
void normaliseSift(float* v) {
    float sum = 0.f;
    for (int k = 0; k < kSiftDimension; ++k) sum += v[k];
    if (sum > 0.f)
        for (int k = 0; k < kSiftDimension; ++k) v[k] /= sum;
    for (int k = 0; k < kSiftDimension; ++k) v[k] = std::sqrt(v[k]);
    float squares = 0.f;
    for (int k = 0; k < kSiftDimension; ++k) squares += v[k] * v[k];
    const float norm = std::sqrt(squares);
    if (norm > 0.f)
        for (int k = 0; k < kSiftDimension; ++k) v[k] /= norm;
}

void projectRowsSerial(const float* matrix, int rows, int cols, const float* input, float* output) {
    for (int r0 = 0; r0 < rows; r0 += kBlockRows) projectBlock(matrix, r0, rows, cols, input, output);
}

// The block count is rounded up: 128 rows make 8 blocks, 130 rows make 9, the last with 2 rows.
// Blocks write separate ranges of output.
void projectRows(const float* matrix, int rows, int cols, const float* input, float* output) {
    const int blocks = (rows + kBlockRows - 1) / kBlockRows;
    parallelOver(blocks, [&](int b) { projectBlock(matrix, b * kBlockRows, rows, cols, input, output); });
}

constexpr Scale DescriptorExtractor::kScales[kScaleCount];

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
    // cv::Mat reports a failed allocation by throwing, the C allocations by null; both end up as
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

// Returns false at the first failure and leaves the clean-up to the destructor, which create
// triggers through release.
bool DescriptorExtractor::allocate() {
    m_aligned.create(alignment::kAlignedSize, alignment::kAlignedSize, CV_8UC3);
    m_window.create(kScales[0].height, kScales[0].width, CV_8UC3);
    int total = 0;
    for (int s = 0; s < kScaleCount; ++s) {
        const Scale& scale = kScales[s];
        m_scaled[s].create(scale.height, scale.width, CV_8UC3);
        m_gray[s] = static_cast<float*>(std::calloc(size_t(scale.width) * scale.height, sizeof(float)));
        m_sift[s] = vl_dsift_new_basic(scale.width, scale.height, kSiftStep, kSiftBinSize);
        if (!m_gray[s] || !m_sift[s]) return false;
        vl_dsift_set_flat_window(m_sift[s], 1);
        // The bounds are inclusive pixel positions, hence the - 1. In the first scale x runs from
        // 3 to 131; four bins of 6 pixels span 18 between their outer centres, leaving (128 - 18)
        // / 4 + 1 = 28 frames across and, likewise, 39 down.
        vl_dsift_set_bounds(m_sift[s], kSiftMargin, kSiftMargin, scale.width - 1 - kSiftMargin,
                            scale.height - 1 - kSiftMargin);
        if (vl_dsift_get_descriptor_size(m_sift[s]) != kSiftDimension) return false;
        // The five scales give 1092 + 468 + 187 + 60 + 18 = 1825 frames. A change to the scales,
        // step, bin size or margin changes this sum and must be matched in kLocalCount.
        total += vl_dsift_get_keypoint_num(m_sift[s]);
    }
    // The local-vector layout relies on the library's frame grid.
    if (total != kLocalCount) return false;
    m_local = static_cast<float*>(std::calloc(size_t(kLocalCapacity) * kLocalDimension, sizeof(float)));
    m_fisher = static_cast<float*>(std::calloc(size_t(kFisherLength), sizeof(float)));
    return m_local && m_fisher;
}

// Also runs on a half-built object: the pointers start as null, and free accepts null.
DescriptorExtractor::~DescriptorExtractor() {
    for (int s = 0; s < kScaleCount; ++s) {
        if (m_sift[s]) vl_dsift_delete(m_sift[s]);
        std::free(m_gray[s]);
    }
    std::free(m_local);
    std::free(m_fisher);
}

// Runs for all scales at once, so it may only read m_window and write the members with its own
// index s.
void DescriptorExtractor::describeScale(int s) {
    const Scale& scale = kScales[s];
    cv::resize(m_window, m_scaled[s], cv::Size(scale.width, scale.height), 0, 0, cv::INTER_CUBIC);
    float* gray = m_gray[s];
    for (int y = 0; y < scale.height; ++y) {
        const uint8_t* row = m_scaled[s].ptr<uint8_t>(y);
        for (int x = 0; x < scale.width; ++x) {
            // The three channels weigh the same, so their order has no effect. White gives 765 /
            // 768, just below 1.
            const float sum = float(row[3 * x]) + float(row[3 * x + 1]) + float(row[3 * x + 2]);
            gray[y * scale.width + x] = sum / 768.f;
        }
    }
    vl_dsift_process(m_sift[s], gray);
    m_frames[s] = vl_dsift_get_keypoint_num(m_sift[s]);
}

// Writes one local vector per frame of scale s, starting at row firstVector of m_local: two
// position values, then the 64 kept PCA outputs.
void DescriptorExtractor::encodeFrames(int s, int firstVector) {
    const Scale& scale = kScales[s];
    const float* descriptors = vl_dsift_get_descriptors(m_sift[s]);
    const VlDsiftKeypoint* frames = vl_dsift_get_keypoints(m_sift[s]);
    const double* mean = m_tables.pcaMean;
    const double* matrix = m_tables.pcaMatrix;
    parallelOver(m_frames[s], [&](int i) {
        float v[kSiftDimension];
        // Works on a copy, so that siftDescriptor can still return the raw vector afterwards.
        std::memcpy(v, descriptors + size_t(i) * kSiftDimension, sizeof(v));
        normaliseSift(v);
        for (int k = 0; k < kSiftDimension; ++k) v[k] = float(double(v[k]) - mean[k]);

        float* local = m_local + size_t(firstVector + i) * kLocalDimension;
        // Positions are relative to the scale's own size, which makes them comparable between
        // scales: x = 12 at width 135 gives about -0.411, and the middle gives 0.
        local[0] = float(frames[i].x / double(scale.width) - 0.5);
        local[1] = float(frames[i].y / double(scale.height) - 0.5);
        // Only the first outputs of the projection are kept.
        for (int r = 0; r < kPCAKept; ++r) {
            const double* axis = matrix + size_t(r) * kSiftDimension;
            // Each step is computed in double but rounded back to float32. Keeping acc in double
            // would change the low bits of the result.
            float acc = 0.f;
            for (int k = 0; k < kSiftDimension; ++k) acc = float(double(acc) + axis[k] * double(v[k]));
            local[2 + r] = acc;
        }
    });
}

// Number of frames in the scales before this one, valid once describeFace has filled m_frames: 0,
// 1092, 1560, 1747, 1807. Passing kScaleCount gives the total, 1825.
int DescriptorExtractor::firstVector(int scale) const {
    int first = 0;
    for (int s = 0; s < scale; ++s) first += m_frames[s];
    return first;
}

bool DescriptorExtractor::describeFace(const kyt::Image& image, const Detection& detection,
                                       const IFeatureSet* features) {
    const cv::Mat source = imageToMat(image, false);
    if (!alignment::alignFaceForHOG(source, m_aligned, detection, features)) {
        kyt::log::error("[FaceRecDescriptorExtractor] The feature points give no usable alignment.");
        return false;
    }
    // The window ends at x = 57 + 135 = 192 and y = 24 + 180 = 204, inside the 250x250 frame; a
    // crop beyond it would make OpenCV throw.
    m_aligned(cv::Rect(kWindowX, kWindowY, kScales[0].width, kScales[0].height)).copyTo(m_window);
    parallelOver(kScaleCount, [&](int s) { describeScale(s); });
    return true;
}

void DescriptorExtractor::encodeLocal() {
    for (int s = 0; s < kScaleCount; ++s) encodeFrames(s, firstVector(s));
}

// The improved flag makes the library apply signed square roots and scale the vector to unit
// length. The mixture tables must have been fitted to the layout encodeFrames writes.
void DescriptorExtractor::encodeFisher() {
    std::memset(m_fisher, 0, sizeof(float) * size_t(kFisherLength));
    vl_fisher_encode(m_fisher, VL_TYPE_FLOAT, m_tables.means, kLocalDimension, kMixtureComponents, m_tables.variances,
                     m_tables.priors, m_local, vl_size(firstVector(kScaleCount)), VL_FISHER_FLAG_IMPROVED);
}

// Walks the scales in the order encodeLocal stores them. Index 1100 is past the 1092 frames of
// scale 0 and becomes frame 8 of scale 1. Past the last frame it returns null and leaves x, y and
// scale unwritten.
const float* DescriptorExtractor::siftDescriptor(int index, double* x, double* y, int* scale) const {
    for (int s = 0; s < kScaleCount; ++s) {
        if (index < m_frames[s]) {
            const VlDsiftKeypoint& frame = vl_dsift_get_keypoints(m_sift[s])[index];
            *x = frame.x;
            *y = frame.y;
            *scale = s;
            return vl_dsift_get_descriptors(m_sift[s]) + size_t(index) * kSiftDimension;
        }
        index -= m_frames[s];
    }
    return nullptr;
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
    if (!describeFace(image, detection, features)) return Result::InvalidInput;
    encodeLocal();
    encodeFisher();
    // Projected into a local array first, so that output stays untouched if the projection throws.
    // Metric rows beyond the first 128 are ignored.
    float projected[kDescriptorLength];
    projectRows(metric->data(), kDescriptorLength, kFisherLength, m_fisher, projected);
    std::memcpy(output, projected, sizeof(projected));
    return Result::Ok;
}

}  // namespace frec
}  // namespace lumk
