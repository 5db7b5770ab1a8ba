// The HOG extractor and its recognition pipeline on fixture tables and
// metrics, against a plain double-precision reference of every stage, the
// metric file reader, and the factory's metric preload.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include <tbb/task_arena.h>

extern "C" {
#include <vl/dsift.h>
}

#include "DescriptorTestSupport.h"
#include "ExtractorFixtures.h"
#include "descriptors/FaceAlignment.h"
#include "descriptors/FaceRecExtractor.h"
#include "descriptors/FaceRecMetric.h"
#include "descriptors/HOGDescriptorExtractor.h"
#include "lumk/IDescriptorExtractor.h"
#include "lumk/core/Config.h"
#include "support/LogCapture.h"

using namespace extract_test;
namespace frec = lumk::frec;
using lumk::Ref;

namespace {

// The document's sizes fix this number: a Fisher vector holds 2 * K * D values, one first-order
// and one second-order term per component and dimension, so 67584 values of 66 dimensions make K
// 512.
constexpr int K = frec::kMixtureComponents;
// A local vector is the frame's position (x, then y) followed by 64 projected SIFT values, 66 in
// total.
constexpr int D = frec::kLocalDimension;

// Recognition tables of the right shapes with made-up values: a mixture
// whose components spread over the local space so that the posteriors of
// a face stay soft.
struct Tables {
    // 128 means, and a 128 x 128 matrix stored row by row, of which the reference reads the first
    // 64 rows.
    std::vector<double> pcaMean, pcaMatrix;
    // One prior per component; means and variances hold D values per component, component after
    // component, so dimension d of component k is at k * D + d. Variances are divisors and go
    // through a logarithm, so they have to be positive.
    std::vector<float> priors, means, variances;

    // The values follow from the seed and from the order of the draws: moving one loop before
    // another gives different tables.
    explicit Tables(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> normal(0.0, 1.0);
        // Lies between 0.06 and 0.085, just under the 0.088 (1 / sqrt(128)) that each entry of a
        // flat unit-length vector of 128 values has, so the centred descriptors stay small.
        for (int k = 0; k < 128; ++k) pcaMean.push_back(0.06 + 0.025 * unit(rng));
        for (int k = 0; k < 128 * 128; ++k) pcaMatrix.push_back(normal(rng));
        double total = 0;
        // Raw weights lie between 0.5 and 1.5, so no component is near zero. The total is taken
        // from the values already rounded to float, the same ones the next loop divides.
        for (int k = 0; k < K; ++k) total += double(priors.emplace_back(float(0.5 + unit(rng))));
        for (float& p : priors) p = float(p / total);
        for (int k = 0; k < K; ++k)
            for (int d = 0; d < D; ++d) {
                // Dimensions 0 and 1 are positions relative to the window, from -0.5 to 0.5, and
                // the component means cover that same range.
                means.push_back(float(d < 2 ? unit(rng) - 0.5 : 0.6 * normal(rng)));
                // The constant part keeps each variance away from zero: at least 0.02 for the
                // positions and 0.2 for the other dimensions.
                variances.push_back(float(d < 2 ? 0.02 + 0.05 * unit(rng) : 0.2 + 0.4 * unit(rng)));
            }
    }
    // The view holds pointers into the vectors and copies nothing. It is valid as long as this
    // object lives and its vectors are not resized, and a value changed later shows through a view
    // taken earlier.
    frec::ModelTables view() const {
        return {pcaMean.data(), pcaMatrix.data(), priors.data(), means.data(), variances.data()};
    }
};

// The stages of the pipeline from the aligned face on, in double.
struct Reference {
    // One row of 66 values per SIFT frame, scale after scale in the order of kScales.
    std::vector<double> local;   // 1825 x 66
    // The first K * D values are the first-order terms, the second half the second-order terms.
    std::vector<double> fisher;  // 67584
    std::vector<double> output;  // 128
};

// Recomputes each stage from the aligned face alone, so that a deviation of the pipeline can be
// traced to its stage. It takes the metric as 128 rows of Fisher length, stored row by row, and
// does not check its size.
Reference referenceFrom(const cv::Mat& aligned, const Tables& t, const std::vector<float>& metric) {
    Reference ref;
    // The window ends at column 192 and row 204, so the aligned face has to be at least that
    // large; OpenCV throws otherwise.
    const cv::Mat window = aligned(cv::Rect(57, 24, 135, 180));
    for (const frec::Scale& scale : frec::DescriptorExtractor::kScales) {
        cv::Mat scaled;
        cv::resize(window, scaled, cv::Size(scale.width, scale.height), 0, 0, cv::INTER_CUBIC);
        std::vector<float> gray(size_t(scale.width) * scale.height);
        for (int y = 0; y < scale.height; ++y)
            for (int x = 0; x < scale.width; ++x) {
                const cv::Vec3b p = scaled.at<cv::Vec3b>(y, x);
                // 768 is 3 * 256: a white pixel gives 765 / 768 = 0.996, so grey stays below 1.
                // The three channels weigh the same, so their order has no influence.
                gray[size_t(y) * scale.width + x] = (float(p[0]) + float(p[1]) + float(p[2])) / 768.f;
            }
        // Dense SIFT itself is the library's; its frames follow the grid:
        // step 4, from 3 + 1.5 bins of 6 pixels.
        VlDsiftFilter* sift = vl_dsift_new_basic(scale.width, scale.height, 4, 6);
        // The flat window replaces the Gaussian weighting and changes the descriptor values, so
        // the comparison holds only if both sides use the same window.
        vl_dsift_set_flat_window(sift, 1);
        // The bounds are inclusive, which leaves a border of 3 pixels on each side. They also set
        // the number of frames, so the column formula below depends on them.
        vl_dsift_set_bounds(sift, 3, 3, scale.width - 4, scale.height - 4);
        vl_dsift_process(sift, gray.data());
        // 7 pixels go to the borders and 18 to the distance between the first and last of four bin
        // centres. Width 135 gives 110 / 4 + 1 = 28 columns; height 180 gives 155 / 4 + 1 = 39
        // rows, together 1092 frames.
        const int columns = (scale.width - 7 - 18) / 4 + 1;
        const int frames = vl_dsift_get_keypoint_num(sift);
        for (int i = 0; i < frames; ++i) {
            // The descriptors lie one after another, 128 floats per frame, in memory owned by the
            // filter; the pointer is dead once the filter is deleted.
            const float* raw = vl_dsift_get_descriptors(sift) + size_t(i) * 128;
            double v[128], sum = 0, norm = 0;
            // A patch without gradients sums to zero. The tests on sum and norm then keep the
            // zeros instead of dividing by zero, and the frame's vector becomes the negated mean.
            for (int k = 0; k < 128; ++k) sum += raw[k];
            for (int k = 0; k < 128; ++k) {
                // Dividing by the sum before the root already brings the length to 1: raw values 1
                // and 3 become sqrt(0.25) = 0.5 and sqrt(0.75) = 0.866. The division by norm
                // afterwards only removes rounding.
                v[k] = std::sqrt(sum > 0 ? raw[k] / sum : raw[k]);
                norm += v[k] * v[k];
            }
            norm = std::sqrt(norm);
            for (int k = 0; k < 128; ++k) v[k] = (norm > 0 ? v[k] / norm : v[k]) - t.pcaMean[size_t(k)];
            // Frames run row by row, so the remainder is the column and the quotient the row. The
            // first centre is at 3 + 1.5 * 6 = 12; dividing by the size of the scale makes
            // positions comparable between scales.
            ref.local.push_back((12.0 + 4.0 * (i % columns)) / scale.width - 0.5);
            ref.local.push_back((12.0 + 4.0 * (i / columns)) / scale.height - 0.5);
            for (int r = 0; r < 64; ++r) {
                double acc = 0;
                for (int k = 0; k < 128; ++k) acc += t.pcaMatrix[size_t(r) * 128 + k] * v[k];
                ref.local.push_back(acc);
            }
        }
        vl_dsift_delete(sift);
    }

    // Fisher vector: posteriors of the diagonal mixture, first-order terms
    // of all components, then the second-order terms; signed square root
    // and unit length.
    const size_t n = ref.local.size() / D;
    // Both halves are summed up over the frames, so they have to start at zero.
    ref.fisher.assign(size_t(2) * K * D, 0.0);
    std::vector<double> logp(K);
    for (size_t i = 0; i < n; ++i) {
        const double* x = &ref.local[i * D];
        // The largest logarithm is subtracted before exponentiating. Without that, values around
        // -1000 would underflow to zero for every component and the division by the total would be
        // 0 / 0.
        double best = -1e300;
        for (int k = 0; k < K; ++k) {
            // Logarithm of the prior times a Gaussian with diagonal covariance, which is a plain
            // sum over the dimensions.
            double l = std::log(double(t.priors[size_t(k)]));
            for (int d = 0; d < D; ++d) {
                const double var = t.variances[size_t(k) * D + d], diff = x[d] - t.means[size_t(k) * D + d];
                l -= 0.5 * (diff * diff / var + std::log(2 * CV_PI * var));
            }
            logp[size_t(k)] = l;
            best = std::max(best, l);
        }
        double total = 0;
        // From here logp holds weights, no longer logarithms. Logarithms -1000 and -1001 become 1
        // and 0.368, which gives posteriors 0.731 and 0.269.
        for (double& l : logp) total += (l = std::exp(l - best));
        for (int k = 0; k < K; ++k) {
            const double q = logp[size_t(k)] / total;
            // The library's encoding leaves out posteriors below 1e-6.
            if (q < 1e-6) continue;
            // The components left out are not made up for: the remaining posteriors keep their
            // values and are not scaled to sum to 1 again.
            for (int d = 0; d < D; ++d) {
                const double z =
                    (x[d] - t.means[size_t(k) * D + d]) / std::sqrt(double(t.variances[size_t(k) * D + d]));
                ref.fisher[size_t(k) * D + d] += q * z;
                // The second half starts at K * D = 33792. A value exactly one standard deviation
                // from the mean adds nothing here, since z * z - 1 is 0.
                ref.fisher[size_t(K) * D + size_t(k) * D + d] += q * (z * z - 1);
            }
        }
    }
    for (int k = 0; k < K; ++k)
        for (int d = 0; d < D; ++d) {
            double& u = ref.fisher[size_t(k) * D + d];
            double& v = ref.fisher[size_t(K) * D + size_t(k) * D + d];
            // Dividing by the number of frames and by the root of the prior keeps components with
            // a large prior from dominating; the second-order terms take an additional root of 2.
            u /= double(n) * std::sqrt(double(t.priors[size_t(k)]));
            v /= double(n) * std::sqrt(2 * double(t.priors[size_t(k)]));
        }
    double norm = 0;
    for (double& f : ref.fisher) {
        // The root is taken of the magnitude and the sign put back: -0.04 becomes -0.2. It comes
        // before the length is measured, because it changes the length.
        f = std::copysign(std::sqrt(std::fabs(f)), f);
        norm += f * f;
    }
    for (double& f : ref.fisher) f /= std::sqrt(norm);

    for (int r = 0; r < 128; ++r) {
        double acc = 0;
        // Plain matrix product; the metric is row-major, so row r starts at r * 67584.
        for (size_t j = 0; j < ref.fisher.size(); ++j)
            acc += double(metric[size_t(r) * ref.fisher.size() + j]) * ref.fisher[j];
        ref.output.push_back(acc);
    }
    return ref;
}

// One scratch directory for the suite, with a full-size metric.
class DescriptorsHOGExtractorTest : public ::testing::Test {
protected:
    // Runs once for the suite, because the metric is large: 128 * 67584 floats, about 35 MB, are
    // drawn and written to disk.
    static void SetUpTestSuite() {
        data = new desc_test::ScratchDirectory();
        tables = new Tables(11);
        metricValues = new std::vector<float>(size_t(128) * frec::kFisherLength);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> weight(-1.f, 1.f);
        for (float& w : *metricValues) w = weight(rng);
        // The name carries the id after "fmetric00": 2001 gives fmetric002001.bin and 7 gives
        // fmetric007.bin, the names the factory test below uses. The header's floats hold these
        // integers exactly.
        writeMetric(data->path() + "/fmetric002001.bin", 2001.f, 128.f, float(frec::kFisherLength), *metricValues);
    }
    // The objects of each test are already gone here, so no extractor is left that could use the
    // tables or the directory.
    static void TearDownTestSuite() {
        delete data;
        delete tables;
        delete metricValues;
    }

    // Each test gets a metric, extractor and descriptor of its own. A failed ASSERT here keeps the
    // test body from running on null references.
    void SetUp() override {
        metric = Ref<frec::Metric>::adopt(frec::Metric::create(data->path() + "/fmetric002001.bin"));
        ASSERT_TRUE(metric);
        // The view itself ends with SetUp, while the arrays it points to live for the whole suite.
        const frec::ModelTables view = tables->view();
        extractor = Ref<lumk::HOGDescriptorExtractor>::adopt(
            lumk::HOGDescriptorExtractor::create(data->path(), metric.get(), &view));
        ASSERT_TRUE(extractor);
        descriptor = desc_test::adopt(factory->createDescriptor(lumk::DT_HOG));
    }

    // Static, since the suite functions have no test object; the pointers are null outside the
    // time between set-up and tear-down.
    static desc_test::ScratchDirectory* data;
    static Tables* tables;
    static std::vector<float>* metricValues;

    // Sigma 0 skips the blur, so the photograph keeps its full detail.
    cv::Mat photo = smoothPhoto("messi5.jpg", 0);
    // Template scaled by 0.7 and turned by 6 degrees about (230, 150); the detection gets a roll
    // of -6 to go with it.
    PlacedFace face = placeFace(lumk::alignment::kHOGTemplate, false, {0.7, 6.0, 230, 150}, 20);
    Ref<frec::Metric> metric;
    Ref<lumk::HOGDescriptorExtractor> extractor;
    // A new factory for each test, so that a metric, directory or tables set in one test do not
    // reach the next.
    Ref<lumk::DescriptorFactory> factory = desc_test::makeFactory();
    Ref<lumk::IDescriptor> descriptor;
};

desc_test::ScratchDirectory* DescriptorsHOGExtractorTest::data = nullptr;
Tables* DescriptorsHOGExtractorTest::tables = nullptr;
std::vector<float>* DescriptorsHOGExtractorTest::metricValues = nullptr;

// Compares stage after stage in pipeline order: alignment, frame counts, local vectors, Fisher
// vector, output. The first stage to fail tells where to look; later failures may merely follow
// from it.
TEST_F(DescriptorsHOGExtractorTest, PipelineMatchesThePlainReference) {
    ASSERT_EQ(extractor->extract(imageOf(photo), face.detection, &face.features, descriptor.get()), lumk::Result::Ok);
    // Gives access to the intermediate results the extraction just left behind, so they are read
    // before anything else is extracted.
    frec::DescriptorExtractor* pipeline = extractor->pipeline();

    // The aligned face is the HOG alignment of the photograph.
    cv::Mat aligned;
    ASSERT_TRUE(lumk::alignment::alignFaceForHOG(photo, aligned, face.detection, &face.features));
    // The largest difference over all pixels is zero: the two images are identical, not just
    // close.
    EXPECT_EQ(cv::norm(aligned, pipeline->alignedFace(), cv::NORM_INF), 0.0);

    // These follow from the grid of each scale and sum to 1825: the first is 28 * 39 = 1092, the
    // last 3 * 6 = 18.
    const int frames[5] = {1092, 468, 187, 60, 18};
    for (int s = 0; s < 5; ++s) EXPECT_EQ(pipeline->frameCount(s), frames[s]);

    const Reference ref = referenceFrom(aligned, *tables, *metricValues);
    ASSERT_EQ(ref.local.size(), size_t(1825) * D);
    double localError = 0;
    for (size_t i = 0; i < ref.local.size(); ++i)
        localError = std::max(localError, std::fabs(ref.local[i] - pipeline->localDescriptors()[i]));
    EXPECT_LT(localError, 2e-5);
    // The position values are exact.
    EXPECT_EQ(pipeline->localDescriptors()[0], float(12.0 / 135 - 0.5));
    // Frame 1091 is the last of the first scale, in row 38: its y centre is 12 + 4 * 38 = 164 of
    // 180.
    EXPECT_EQ(pipeline->localDescriptors()[size_t(1091) * D + 1], float(164.0 / 180 - 0.5));
    // Frame 1824 is the last of all and sits in column 2 of the 34 pixels wide scale: 12 + 4 * 2 =
    // 20.
    EXPECT_EQ(pipeline->localDescriptors()[size_t(1824) * D + 0], float(20.0 / 34 - 0.5));

    double fisherError = 0, fisherPeak = 0;
    for (size_t j = 0; j < ref.fisher.size(); ++j) {
        fisherError = std::max(fisherError, std::fabs(ref.fisher[j] - pipeline->fisherVector()[j]));
        fisherPeak = std::max(fisherPeak, std::fabs(ref.fisher[j]));
    }
    // Relative to the peak, because the values are small: 67584 equal entries of a unit-length
    // vector would each be about 0.004, and an absolute bound would say little.
    EXPECT_LT(fisherError, 2e-4 * fisherPeak);

    const auto* hog = desc_test::hog(descriptor.get());
    EXPECT_EQ(hog->length(), 128);
    // The descriptor takes its version from the id in the metric file.
    EXPECT_EQ(hog->version(), 2001);
    double outputError = 0, outputPeak = 0;
    for (int r = 0; r < 128; ++r) {
        outputError = std::max(outputError, std::fabs(ref.output[size_t(r)] - hog->values()[r]));
        outputPeak = std::max(outputPeak, std::fabs(ref.output[size_t(r)]));
    }
    // Makes sure the relative bound below is measured against a real signal. Weights between -1
    // and 1 on a unit vector give outputs with a spread of about 0.58, so the peak of 128 rows is
    // well above 0.1.
    EXPECT_GT(outputPeak, 0.1);
    EXPECT_LT(outputError, 3e-4 * outputPeak);
}

// Float sums depend on their order, so equal results for every arena size mean that the split of
// the work does not change the order of summation.
TEST_F(DescriptorsHOGExtractorTest, ResultDoesNotDependOnTheThreadCount) {
    const kyt::Image image = imageOf(photo);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 3, tbb::task_arena::automatic}) {
        tbb::task_arena arena(threads);
        // Parallel work started inside execute runs in this arena and is limited to its size. The
        // ASSERT leaves only the lambda, not the test, so the loop goes on after a failure.
        arena.execute([&] {
            ASSERT_EQ(extractor->extract(image, face.detection, &face.features, descriptor.get()), lumk::Result::Ok);
        });
        const float* values = desc_test::hog(descriptor.get())->values();
        // Copied, because the next round writes into the same descriptor.
        results.emplace_back(values, values + 128);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST_F(DescriptorsHOGExtractorTest, OtherColourFormatsAreConvertedFirst) {
    ovrin_test::LogCapture log;
    ASSERT_EQ(extractor->extract(imageOf(photo), face.detection, &face.features, descriptor.get()), lumk::Result::Ok);
    EXPECT_TRUE(log.empty());
    const std::vector<float> bgr(desc_test::hog(descriptor.get())->values(),
                                 desc_test::hog(descriptor.get())->values() + 128);
    // Going from these formats to BGR only reorders channels or drops the fourth, so the pixels,
    // and with them the results, have to be equal exactly.
    for (kyt::Format format : {kyt::Format::R8G8B8, kyt::Format::B8G8R8X8}) {
        // Without clearing, the message of the previous format would still be in the list and the
        // exact comparison would fail.
        log.clear();
        ASSERT_EQ(extractor->extract(imageOf(photo, format), face.detection, &face.features, descriptor.get()),
                  lumk::Result::Ok);
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{
                      "[HOGDescriptorExtractor] Image conversion ocurred due to unsupported input format."});
        EXPECT_EQ(std::vector<float>(desc_test::hog(descriptor.get())->values(),
                                     desc_test::hog(descriptor.get())->values() + 128),
                  bgr);
    }
    // Every local vector count holds for any face.
    const PlacedFace other = placeFace(lumk::alignment::kHOGFLTemplate, true, {1.1, -12.0, 300, 170}, 10);
    ASSERT_EQ(extractor->extract(imageOf(photo), other.detection, &other.features, descriptor.get()), lumk::Result::Ok);
    int total = 0;
    // The frame grid depends on the scale sizes alone, not on the face's size or angle in the
    // photograph.
    for (int s = 0; s < 5; ++s) total += extractor->pipeline()->frameCount(s);
    EXPECT_EQ(total, 1825);
}

// The early cases carry the later faults too, such as a null feature set next to an invalid
// detection. The one message that appears therefore proves which check comes first.
TEST_F(DescriptorsHOGExtractorTest, RefusalsComeInOrderAndLeaveTheDescriptor) {
    const kyt::Image image = imageOf(photo);
    const kyt::Image empty;
    lumk::Detection invalid = face.detection;
    invalid.rect.width = 0;
    // The points are the valid ones and only the type differs: 0x00017066 is the 94310 of the
    // expected message.
    PointSet foreign(face.features.points(), 0x00017066);
    // Nine equal points have the right type and pass the argument checks, but have no extent from
    // which a scale or angle could be found, so the alignment itself fails.
    std::array<lumk::FeaturePoint, 9> same;
    same.fill({60, 60});
    PointSet collapsed(same);
    auto cnnDescriptor = desc_test::adopt(factory->createDescriptor(lumk::DT_CNN));
    const frec::ModelTables view = tables->view();
    // An extractor can be made without a metric; the refusal comes only when it is asked to
    // extract.
    auto noMetric = Ref<lumk::HOGDescriptorExtractor>::adopt(lumk::HOGDescriptorExtractor::create("", nullptr, &view));
    ASSERT_TRUE(noMetric);

    struct Case {
        lumk::IHOGDescriptorExtractor* extractor;
        const kyt::Image* image;
        const lumk::Detection* detection;
        const lumk::IFeatureSet* features;
        lumk::IDescriptor* descriptor;
        lumk::Result result;
        const char* message;
    };
    lumk::IDescriptor* hog = descriptor.get();
    const Case cases[] = {
        {extractor.get(), &empty, &invalid, nullptr, nullptr, lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Image is invalid."},
        {extractor.get(), &image, &invalid, nullptr, nullptr, lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Detection is invalid."},
        {extractor.get(), &image, &face.detection, nullptr, nullptr, lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Feature set is null."},
        {extractor.get(), &image, &face.detection, &foreign, nullptr, lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Feature set type is invalid (94310 provided, 159846 expected)."},
        {extractor.get(), &image, &face.detection, &face.features, nullptr, lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Descriptor is null."},
        {extractor.get(), &image, &face.detection, &face.features, cnnDescriptor.get(), lumk::Result::InvalidInput,
         "[HOGDescriptorExtractor] Descriptor type is invalid (94308 provided, 28772 expected)."},
        {noMetric.get(), &image, &face.detection, &face.features, hog, lumk::Result::ModuleNotInitialized,
         "[HOGDescriptorExtractor] Metric is not loaded."},
        // A failure inside the pipeline is an internal error to the caller,
        // whatever the pipeline's own code.
        {extractor.get(), &image, &face.detection, &collapsed, hog, lumk::Result::InternalError,
         "[FaceRecDescriptorExtractor] The feature points give no usable alignment."},
    };
    // A marker value: any write to the output by a refused call would replace it.
    desc_test::hog(hog)->values()[0] = 42.f;
    for (const Case& c : cases) {
        // A capture per case, so the comparison also shows that a refusal logs exactly one
        // message.
        ovrin_test::LogCapture log;
        EXPECT_EQ(c.extractor->extract(*c.image, *c.detection, c.features, c.descriptor), c.result) << c.message;
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
    // The last two cases get this very descriptor, so they are the ones that could have changed
    // it.
    EXPECT_EQ(desc_test::hog(hog)->values()[0], 42.f);
    EXPECT_EQ(desc_test::hog(hog)->length(), 0);
}

// A metric file is accepted with any positive extents. Whether it fits is decided at extraction,
// before the product would read 128 * 67584 values from a matrix of six.
TEST_F(DescriptorsHOGExtractorTest, MetricOfAnotherShapeIsNotReadPastItsEnd) {
    // Loads, but cannot project a Fisher vector.
    writeMetric(data->path() + "/small.bin", 7.f, 2.f, 3.f, {1, 2, 3, 4, 5, 6});
    auto small = Ref<frec::Metric>::adopt(frec::Metric::create(data->path() + "/small.bin"));
    ASSERT_TRUE(small);
    const frec::ModelTables view = tables->view();
    auto misfit =
        Ref<lumk::HOGDescriptorExtractor>::adopt(lumk::HOGDescriptorExtractor::create("", small.get(), &view));
    ASSERT_TRUE(misfit);
    ovrin_test::LogCapture log;
    EXPECT_EQ(misfit->extract(imageOf(photo), face.detection, &face.features, descriptor.get()),
              lumk::Result::InternalError);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[FaceRecDescriptorExtractor] The metric (2 x 3) does not fit the "
                                                    "Fisher vector (128 x 67584)."});
    // Length still 0: the failed call left no partial result behind.
    EXPECT_EQ(desc_test::hog(descriptor.get())->length(), 0);
}

TEST_F(DescriptorsHOGExtractorTest, FactoryPreloadsOneMetricForAllItsExtractors) {
    const frec::ModelTables view = tables->view();
    // The factory is given the address of the view, which therefore stays in scope for the whole
    // test.
    factory->setRecognitionTables(&view);
    desc_test::ScratchDirectory empty;
    factory->setDataDirectory(empty.path().c_str());
    {
        ovrin_test::LogCapture log;
        // The directory holds no metric file, so no extractor is made. The failure is not
        // remembered: a later call succeeds once file and setting exist.
        EXPECT_EQ(factory->createExtractor(lumk::DT_HOG, false), nullptr);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{
                                   "[Metric] Failed to open file \"" + empty.path() + "/fmetric002001.bin\" for input.",
                                   "[DescriptorFactory] Failed to preload metric 2001."}));
    }
    // The next call tries again, with the setting read afresh.
    empty.write("settings.conf", desc_test::settingsXml(desc_test::section("DescriptorFactory::Settings",
                                                                           desc_test::intParam("metric", 7))));
    factory->setSettingsProvider(
        desc_test::adopt<lumk::ISettingsProvider>(lumk::Config::create((empty.path() + "/settings.conf").c_str()))
            .get());
    // A 2 x 3 matrix is enough here, since the test creates extractors but never extracts with
    // them.
    writeMetric(empty.path() + "/fmetric007.bin", 7.f, 2.f, 3.f, {1, 2, 3, 4, 5, 6});
    auto first = desc_test::adopt(factory->createExtractor(lumk::DT_DEFAULT, true));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getType(), 0x02007064u);
    ASSERT_TRUE(factory->metric());
    EXPECT_EQ(factory->metric()->id(), 7);

    // Kept from now on, whatever the directory says.
    factory->setDataDirectory(data->path().c_str());
    auto second = desc_test::adopt(factory->createExtractor(lumk::DT_HOG, false));
    ASSERT_TRUE(second);
    EXPECT_EQ(static_cast<lumk::HOGDescriptorExtractor*>(second.get())->metric(), factory->metric());
    // One reference is held by the factory and one by each of the two extractors; first has to
    // stay alive up to here for the count to be 3.
    EXPECT_EQ(factory->metric()->getRefCount(), 3);
    EXPECT_EQ(factory->metric()->id(), 7);

    // Without recognition tables no HOG extractor can be made.
    factory->setRecognitionTables(nullptr);
    ovrin_test::LogCapture log;
    EXPECT_EQ(factory->createExtractor(lumk::DT_HOG, false), nullptr);
    EXPECT_TRUE(log.contains("[HOGDescriptorExtractor] This build carries no recognition model tables."));
}

// A file is a header of three floats (id, rows, cols) followed by rows * cols values. Each case
// breaks one property of it and names the one error expected.
TEST(DescriptorsMetricFileTest, MalformedFilesAreRefused) {
    desc_test::ScratchDirectory data;
    const std::string path = data.path() + "/metric.bin";
    struct Case {
        const char* name;
        std::vector<float> floats;
        // Lets a file end inside a float: with one byte cut, 23 of the 24 matrix bytes remain.
        size_t cut;  // bytes dropped from the end
        const char* message;
    };
    const float nan = std::nanf("");
    // Some cases aim at a particular shortcut. Extents -2 and -3 multiply to 6 and six values
    // follow, so checking the product alone would accept them; 0.5 truncates to 0; 2e9 * 2e9 * 4
    // bytes is 1.6e19, which fits an unsigned 64-bit number but not a signed one.
    const Case cases[] = {
        {"empty", {}, 0, "[Metric] Failed to read the header of \"%s\"."},
        {"short header", {1, 2}, 0, "[Metric] Failed to read the header of \"%s\"."},
        {"no rows", {1, 0, 5}, 0, "[Metric] Invalid metric data size."},
        {"no cols", {1, 5, 0}, 0, "[Metric] Invalid metric data size."},
        {"rows below one", {1, 0.5f, 5}, 0, "[Metric] Invalid metric data size."},
        {"negative extents", {1, -2, -3, 1, 2, 3, 4, 5, 6}, 0, "[Metric] Invalid metric data size."},
        {"NaN rows", {1, nan, 3}, 0, "[Metric] Invalid metric data size."},
        {"rows past int32", {1, 3e9f, 3}, 0, "[Metric] Invalid metric data size."},
        {"NaN id", {nan, 1, 1, 0}, 0, "[Metric] Invalid metric data size."},
        {"short matrix", {1, 2, 3, 1, 2, 3, 4, 5}, 0, "[Metric] Failed to read 24 bytes of metric data."},
        {"matrix cut inside a value",
         {1, 2, 3, 1, 2, 3, 4, 5, 6},
         1,
         "[Metric] Failed to read 24 bytes of metric data."},
        {"huge promise", {1, 2e9f, 2e9f, 1}, 0, "[Metric] Failed to read 16000000000000000000 bytes of metric data."},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.floats.size() * 4);
        // The empty case is left out because data() of an empty vector may be null, which memcpy
        // does not allow even for zero bytes.
        if (!bytes.empty()) std::memcpy(bytes.data(), c.floats.data(), bytes.size());
        bytes.resize(bytes.size() - c.cut);
        ovrin_test::writeBytes(path, bytes);
        ovrin_test::LogCapture log;
        EXPECT_EQ(frec::Metric::create(path), nullptr) << c.name;
        std::vector<std::string> errors;
        // Messages of other levels are skipped, since opening the file and reading its header log
        // lines of their own before the error.
        for (const auto& m : log.messages())
            if (m.level == 3) errors.push_back(m.text);
        char expected[256];
        // The case's message serves as the format. Those without a %s ignore the path, which
        // snprintf permits.
        std::snprintf(expected, sizeof(expected), c.message, path.c_str());
        EXPECT_EQ(errors, std::vector<std::string>{expected}) << c.name;
    }

    ovrin_test::LogCapture log;
    EXPECT_EQ(frec::Metric::create(data.path() + "/missing.bin"), nullptr);
    EXPECT_TRUE(log.contains("[Metric] Failed to open file \"" + data.path() + "/missing.bin\" for input."));

    // Ids and extents are truncated; bytes after the matrix are ignored.
    writeMetric(path, 2001.75f, 2.9f, 3.f, {1, 2, 3, 4, 5, 6, 99});
    // Drops the message about the missing file, as the whole log is compared below.
    log.clear();
    auto metric = Ref<frec::Metric>::adopt(frec::Metric::create(path));
    ASSERT_TRUE(metric);
    EXPECT_EQ(metric->id(), 2001);
    EXPECT_EQ(metric->rows(), 2);
    EXPECT_EQ(metric->cols(), 3);
    EXPECT_EQ(std::vector<float>(metric->data(), metric->data() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[Metric] Opened file \"" + path + "\" for input.",
                                                     "[Metric] ID:   2001.", "[Metric] Rows: 2.", "[Metric] Cols: 3.",
                                                     "[Metric] Allocated 24 bytes for metric data.",
                                                     "[Metric] Read 24 bytes of metric data."}));
}

// A null metric alone does not prevent creation, as the refusal test shows, so a null result here
// comes from the tables.
TEST(DescriptorsRecognitionTablesTest, UnusableTablesMakeNoPipeline) {
    Tables tables(3);
    // Index 100 is dimension 34 of component 1. A zero variance would be a division by zero and
    // the logarithm of zero.
    tables.variances[100] = 0.f;
    ovrin_test::LogCapture log;
    const frec::ModelTables view = tables.view();
    EXPECT_EQ(lumk::HOGDescriptorExtractor::create("", nullptr, &view), nullptr);
    EXPECT_TRUE(log.contains("[FaceRecDescriptorExtractor] The recognition model tables are incomplete or invalid."));
    // Repaired first, so that the prior is the only fault left. The view needs no renewal, as it
    // points at the same arrays.
    tables.variances[100] = 0.1f;
    tables.priors[3] = std::nanf("");
    EXPECT_EQ(lumk::HOGDescriptorExtractor::create("", nullptr, &view), nullptr);
}

}  // namespace

// The projection takes several rows a step in SIMD lanes; every row's sum
// must still be the running float32 sum in column order, bit for bit, for
// row counts that fill whole blocks, whole lane groups or neither, and
// column counts with and without a remainder.
TEST(DescriptorsHOGProjection, BlockedRowsGiveThePlainRunningSumsBitForBit) {
    const struct {
        // 128 x 67584 is the real size; 21, 3 and 37 rows are no multiple of 4 or 8, and 67, 9 and
        // 1030 columns leave a remainder, which brings the code for left-over rows and columns
        // into play.
        int rows, cols;
    } kShapes[] = {{128, frec::kFisherLength}, {16, 4}, {21, 67}, {3, 9}, {1, 1}, {37, 1030}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.f, 1.f);
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(::testing::Message() << shape.rows << " x " << shape.cols);
        std::vector<float> matrix(size_t(shape.rows) * size_t(shape.cols)), input(size_t(shape.cols));
        for (float& m : matrix) m = value(rng);
        // Magnitudes far apart, so that any change of order shows in the sums.
        for (size_t j = 0; j < input.size(); ++j) input[j] = value(rng) * (j % 7 == 0 ? 1e4f : 1e-3f);
        // Filled with -1, so that a row the projection skips does not pass for a computed one.
        std::vector<float> plain(size_t(shape.rows)), serial(plain.size(), -1.f), parallel(plain.size(), -1.f);
        for (int r = 0; r < shape.rows; ++r) {
            float sum = 0.f;
            // Each addition is rounded to float32. Near 10000 neighbouring floats are about 0.001
            // apart, so small terms are partly lost, and how much depends on what was added before
            // them.
            for (int j = 0; j < shape.cols; ++j) sum += matrix[size_t(r) * size_t(shape.cols) + size_t(j)] * input[size_t(j)];
            plain[size_t(r)] = sum;
        }
        frec::projectRowsSerial(matrix.data(), shape.rows, shape.cols, input.data(), serial.data());
        frec::projectRows(matrix.data(), shape.rows, shape.cols, input.data(), parallel.data());
        // Comparing bytes is stricter than comparing floats: 0 and -0 count as different.
        EXPECT_EQ(std::memcmp(plain.data(), serial.data(), plain.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(plain.data(), parallel.data(), plain.size() * sizeof(float)), 0);
    }
}
