// Trains the HOG descriptor's tables and metric on the faces that
// align-faces writes (tools/face-descriptor-eval), with the SDK's own
// pipeline code, and measures it beside the CNN descriptor on the same
// pairs:
//   1. every face is prepared as a host would: the face box, the rotation
//      estimator's roll, the FL landmark detector's points;
//   2. PCA of the normalised dense SIFT vectors of the fit faces and their
//      augmented copies (the pipeline's own alignment, window, scales and
//      normalisation);
//   3. VLFeat's Gaussian mixture (512 components, seeded k-means start,
//      variance floor) over a seeded subsample of the local vectors;
//   4. the Fisher vector of every face, and three projections to 128
//      values compared on folds of the fit identities and on the held-out
//      group: (a) PCA-whitening, (b) a hinge-loss low-rank metric learnt
//      from same/different pairs, started from (a), (c) ridge regression
//      (dual form) onto the CNN descriptor's embedding of the same face;
//   5. the chosen projection written as the metric file, its Platt mapping
//      fitted on the folds' out-of-fold distances (classes weighted
//      equally), and the figures of the written files through the
//      pipeline.
//
// Usage: ovrin_train_hog FACES_FOLDER HOLDOUT_GROUP DATA_DIR SEED OUT_TABLES OUT_DATA_DIR
//   DATA_DIR holds the shipped models (rotation regressors, landmark model,
//   CNN descriptor); OUT_TABLES is the FaceRecModelData.inc to write;
//   OUT_DATA_DIR receives fmetric002001.bin and fmetricmapping.xml.
// Environment: OVRIN_TRAIN_THREADS (default 4) bounds TBB's threads (the
//   mixture is fitted on one VLFeat thread, so that it comes out the same).

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

extern "C" {
#include <vl/dsift.h>
#include <vl/fisher.h>
#include <vl/generic.h>
#include <vl/gmm.h>
#include <vl/kmeans.h>
#include <vl/random.h>
}

#include "FaceEval.h"
#include "TrainData.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/DescriptorFactory.h"
#include "descriptors/Descriptors.h"
#include "descriptors/FaceRecExtractor.h"
#include "descriptors/FaceRecMetric.h"
#include "engine/ObjectBlock.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "landmarks/FeatureFactory.h"
#include "lumk/Ref.h"

namespace {

namespace fs = std::filesystem;
namespace frec = lumk::frec;
using lumk::Ref;

constexpr int kMetricId = 2001;
constexpr int kAugmentedCopies = 8;
// Local vectors kept per face for the mixture, and the mixture's settings.
constexpr int kMixtureVectorsPerFace = 900;
constexpr double kVarianceFloor = 1e-4;
constexpr int kMixtureIterations = 40;
constexpr int kFolds = 3;
// Fold assignments drawn (repeated cross-validation), pooled.
constexpr int kFoldRepeats = 3;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The process's resident memory in MB (from /proc), and its peak.
std::string memory() {
    std::ifstream status("/proc/self/status");
    std::string line, now = "?", peak = "?";
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) now = std::to_string(std::atol(line.c_str() + 6) / 1024);
        if (line.rfind("VmHWM:", 0) == 0) peak = std::to_string(std::atol(line.c_str() + 6) / 1024);
    }
    return now + " MB resident, peak " + peak + " MB";
}

// A face as the HOG pipeline and the CNN extractor take it.
struct Sample {
    size_t face;     // index into the face list
    bool augmented;  // an augmented copy of a fit face
    cv::Mat bgr;     // colour, or gray for an augmented copy (the pipeline takes it as BGR)
    lumk::Detection detection;
    Ref<lumk::IFeatureSet> points;
};

cv::Mat colourOf(const Sample& s) {
    if (s.bgr.channels() == 3) return s.bgr;
    cv::Mat bgr;
    cv::cvtColor(s.bgr, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

struct Face : eval::FaceEntry {
    bool drawn = false;  // a cartoon character (the video), not a photograph
};

// The SDK's objects a host would use to get from a face box to a
// descriptor.
class Host {
public:
    explicit Host(const std::string& data) {
        m_rotation = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(data.c_str()));
        m_features = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        m_features->setDataDirectory(data.c_str());
        m_landmarks = Ref<lumk::IFeatureDetector>::adopt(m_features->createDetector(lumk::FT_FL));
        m_descriptors = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
        m_descriptors->setDataDirectory(data.c_str());
        m_cnn = Ref<lumk::IDescriptorExtractor>::adopt(m_descriptors->createExtractor(lumk::DT_CNN, true));
        m_cnnDescriptor = Ref<lumk::IDescriptor>::adopt(m_descriptors->createDescriptor(lumk::DT_CNN));
    }
    bool ready() const { return m_rotation && m_landmarks && m_cnn && m_cnnDescriptor; }

    // Roll from the rotation estimator (what a detector fills), points from
    // the FL detector.
    bool prepare(Sample& s, const cv::Rect& box) {
        cv::Mat gray;
        if (s.bgr.channels() == 1) gray = s.bgr;
        else cv::cvtColor(s.bgr, gray, cv::COLOR_BGR2GRAY);
        const kyt::Image image(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
        s.detection = lumk::Detection();
        s.detection.rect = lumk::Rect(box.x, box.y, box.width, box.height);
        s.detection.score = 1.f;
        float yaw = 0, pitch = 0, roll = 0;
        if (!m_rotation->estimate(image, s.detection.rect, &yaw, &pitch, &roll).isOk()) return false;
        s.detection.yaw = yaw, s.detection.pitch = pitch, s.detection.roll = roll;
        s.points = Ref<lumk::IFeatureSet>::adopt(m_features->createFeatureSet());
        return m_landmarks->detect(image, s.detection, s.points.get()).isOk();
    }

    // The CNN descriptor of the face through the same detection and points;
    // false when extraction fails.
    bool cnn(const Sample& s, std::array<uint8_t, 1024>& out) {
        const cv::Mat bgr = colourOf(s);
        const kyt::Image image(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
        if (!m_cnn->extract(image, s.detection, s.points.get(), m_cnnDescriptor.get()).isOk()) return false;
        const uint8_t* v = static_cast<lumk::CNNDescriptor*>(m_cnnDescriptor.get())->values();
        std::copy(v, v + 1024, out.begin());
        return true;
    }
    // The calibration's CNN descriptor: the aligned face align-faces wrote.
    bool cnnWarped(const cv::Mat& alignedBgr, std::array<uint8_t, 1024>& out) {
        cv::Mat rgb;
        cv::cvtColor(alignedBgr, rgb, cv::COLOR_BGR2RGB);
        const kyt::Image image(250, 250, kyt::Format::R8G8B8, rgb.data, false);
        auto* cnn = static_cast<lumk::CNNDescriptorExtractor*>(m_cnn.get());
        if (!cnn->extractWarped(image, m_cnnDescriptor.get()).isOk()) return false;
        const uint8_t* v = static_cast<lumk::CNNDescriptor*>(m_cnnDescriptor.get())->values();
        std::copy(v, v + 1024, out.begin());
        return true;
    }

private:
    Ref<lumk::RotationEstimator> m_rotation;
    Ref<lumk::FeatureFactory> m_features;
    Ref<lumk::IFeatureDetector> m_landmarks;
    Ref<lumk::DescriptorFactory> m_descriptors;
    Ref<lumk::IDescriptorExtractor> m_cnn;
    Ref<lumk::IDescriptor> m_cnnDescriptor;
};

// The unit embedding the CNN descriptor holds: bytes 0..127 the positive
// values, 128..255 the negated negative ones.
std::array<double, 128> embeddingOf(const std::array<uint8_t, 1024>& bytes) {
    std::array<double, 128> e{};
    double norm = 0;
    for (int k = 0; k < 128; ++k) {
        e[size_t(k)] = (double(bytes[size_t(k)]) - double(bytes[size_t(k) + 128])) / 256.0;
        norm += e[size_t(k)] * e[size_t(k)];
    }
    if (norm > 0)
        for (double& v : e) v /= std::sqrt(norm);
    return e;
}

// Tables of the right shape for stages that do not read them yet.
struct TableStore {
    std::vector<double> pcaMean = std::vector<double>(frec::kSiftDimension, 0.0);
    std::vector<double> pcaMatrix = std::vector<double>(size_t(frec::kSiftDimension) * frec::kSiftDimension, 0.0);
    std::vector<float> priors = std::vector<float>(frec::kMixtureComponents, 1.f / frec::kMixtureComponents);
    std::vector<float> means = std::vector<float>(size_t(frec::kMixtureComponents) * frec::kLocalDimension, 0.f);
    std::vector<float> variances = std::vector<float>(size_t(frec::kMixtureComponents) * frec::kLocalDimension, 1.f);
    TableStore() {
        for (int k = 0; k < frec::kSiftDimension; ++k) pcaMatrix[size_t(k) * frec::kSiftDimension + size_t(k)] = 1.0;
    }
    frec::ModelTables view() const {
        return {pcaMean.data(), pcaMatrix.data(), priors.data(), means.data(), variances.data()};
    }
};

Ref<frec::DescriptorExtractor> pipelineFor(const TableStore& tables) {
    auto p = Ref<frec::DescriptorExtractor>::adopt(frec::DescriptorExtractor::create(tables.view()));
    if (!p) {
        std::fprintf(stderr, "ovrin_train_hog: the pipeline refuses the tables\n");
        std::exit(1);
    }
    return p;
}

// The sample as the pipeline takes it; `keep` holds the pixels.
kyt::Image imageOf(const Sample& s, cv::Mat& keep) {
    keep = colourOf(s);
    return kyt::Image(keep.cols, keep.rows, kyt::Format::B8G8R8, keep.data, false);
}

// ---- Mirror symmetry ----------------------------------------------------
// A face and its mirror image give dense SIFT vectors that are permutations
// of each other (spatial bins flipped, orientations reflected). Tables that
// respect it (a PCA of mirror-symmetric data, a mixture of mirrored
// component pairs) make the Fisher vector of a mirrored face a signed
// permutation of the face's own, and a metric averaged over that
// permutation gives a face and its mirror image one descriptor.

struct Mirror {
    std::array<int, frec::kSiftDimension> sift{};  // value k of a frame goes to value sift[k] mirrored
    std::array<float, frec::kLocalDimension> sign{};  // per local dimension: -1 for x, +1 for y, PCA axis signs
    std::vector<int> fisherIndex;    // Fisher value j of a face is value fisherIndex[j] of its mirror image
    std::vector<float> fisherSign;   // times this sign
};

// The SIFT permutation, found on a smooth random image and its mirror
// image with the pipeline's dense SIFT geometry: each value of a frame is
// matched with the value of the mirrored frame it correlates with best.
bool findSiftMirror(Mirror& m) {
    // A width whose frame grid is symmetric (first frame at 12, last at w - 13).
    const int w = 45, h = 40;
    std::mt19937 rng(7);
    cv::Mat noise(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) noise.at<float>(y, x) = std::uniform_real_distribution<float>(0.f, 1.f)(rng);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
    cv::Mat flipped;
    cv::flip(noise, flipped, 1);
    const auto run = [&](const cv::Mat& image, std::vector<float>& values, std::vector<VlDsiftKeypoint>& frames) {
        VlDsiftFilter* f = vl_dsift_new_basic(w, h, 4, 6);
        vl_dsift_set_flat_window(f, 1);
        vl_dsift_set_bounds(f, 3, 3, w - 4, h - 4);
        const cv::Mat c = image.clone();
        vl_dsift_process(f, c.ptr<float>());
        const int n = vl_dsift_get_keypoint_num(f);
        values.assign(vl_dsift_get_descriptors(f), vl_dsift_get_descriptors(f) + size_t(n) * frec::kSiftDimension);
        frames.assign(vl_dsift_get_keypoints(f), vl_dsift_get_keypoints(f) + n);
        vl_dsift_delete(f);
    };
    std::vector<float> a, b;
    std::vector<VlDsiftKeypoint> fa, fb;
    run(noise, a, fa);
    run(flipped, b, fb);
    std::vector<std::pair<size_t, size_t>> matched;
    for (size_t i = 0; i < fa.size(); ++i)
        for (size_t j = 0; j < fb.size(); ++j)
            if (std::fabs(fb[j].x - (w - 1 - fa[i].x)) < 1e-6 && std::fabs(fb[j].y - fa[i].y) < 1e-6)
                matched.emplace_back(i, j);
    std::printf("mirror: %zu of %zu frames have a mirrored frame (first x %.1f, last x %.1f)\n", matched.size(), fa.size(),
                double(fa.front().x), double(fa.back().x));
    if (matched.size() < 8) return false;
    double worst = 0;
    std::vector<bool> used(frec::kSiftDimension, false);
    for (int k = 0; k < frec::kSiftDimension; ++k) {
        int best = -1;
        double bestError = 1e30;
        for (int l = 0; l < frec::kSiftDimension; ++l) {
            double e = 0;
            for (const auto& [i, j] : matched) {
                const double d = a[i * 128 + size_t(k)] - b[j * 128 + size_t(l)];
                e += d * d;
            }
            if (e < bestError) bestError = e, best = l;
        }
        if (used[size_t(best)]) {
            std::printf("mirror: value %d matches %d twice (error %.3g)\n", k, best, bestError);
            return false;
        }
        used[size_t(best)] = true;
        m.sift[size_t(k)] = best;
        for (const auto& [i, j] : matched)
            worst = std::max(worst, std::fabs(double(a[i * 128 + size_t(k)] - b[j * 128 + size_t(best)])));
    }
    double peak = 0;
    for (float v : a) peak = std::max(peak, double(v));
    std::printf("mirror: dense SIFT values permuted by a mirror image, largest difference %.3g of values up to "
                "%.3g over %zu frames\n", worst, peak, matched.size());
    return worst < 1e-3 * peak;
}

// The signs of the local dimensions under the mirror: x flips, y stays,
// each PCA axis maps onto itself or its negative (checked).
void axisSigns(const TableStore& tables, Mirror& m) {
    const int n = frec::kSiftDimension;
    m.sign[0] = -1.f, m.sign[1] = 1.f;
    double worst = 1;
    for (int r = 0; r < frec::kPCAKept; ++r) {
        double c = 0;
        for (int k = 0; k < n; ++k)
            c += tables.pcaMatrix[size_t(r) * size_t(n) + size_t(k)] *
                 tables.pcaMatrix[size_t(r) * size_t(n) + size_t(m.sift[size_t(k)])];
        m.sign[size_t(r) + 2] = c < 0 ? -1.f : 1.f;
        worst = std::min(worst, std::fabs(c));
    }
    std::printf("PCA axes 0..63 under the mirror: |cos| at least %.6f\n", worst);
}

// Where each Fisher value goes under the mirror (component c and its twin
// c + K/2 swap, mean parts take the dimension's sign), checked on a real
// face's local vectors and their mirror images through VLFeat's encoder.
bool fisherMirror(const TableStore& t, const float* local, int count, Mirror& m) {
    const int d = frec::kLocalDimension, k = frec::kMixtureComponents, half = k / 2;
    m.fisherIndex.resize(frec::kFisherLength);
    m.fisherSign.resize(frec::kFisherLength);
    for (int c = 0; c < k; ++c)
        for (int e = 0; e < d; ++e) {
            const int twin = (c + half) % k;
            m.fisherIndex[size_t(c * d + e)] = twin * d + e;
            m.fisherSign[size_t(c * d + e)] = m.sign[size_t(e)];
            m.fisherIndex[size_t(k * d + c * d + e)] = k * d + twin * d + e;
            m.fisherSign[size_t(k * d + c * d + e)] = 1.f;
        }
    std::vector<float> mirrored(local, local + size_t(count) * size_t(d));
    for (size_t i = 0; i < mirrored.size(); ++i) mirrored[i] *= m.sign[i % size_t(d)];
    std::vector<float> a(frec::kFisherLength), b(frec::kFisherLength);
    vl_fisher_encode(a.data(), VL_TYPE_FLOAT, t.means.data(), vl_size(d), vl_size(k), t.variances.data(),
                     t.priors.data(), local, vl_size(count), VL_FISHER_FLAG_IMPROVED);
    vl_fisher_encode(b.data(), VL_TYPE_FLOAT, t.means.data(), vl_size(d), vl_size(k), t.variances.data(),
                     t.priors.data(), mirrored.data(), vl_size(count), VL_FISHER_FLAG_IMPROVED);
    double worst = 0, peak = 0;
    for (int j = 0; j < frec::kFisherLength; ++j) {
        worst = std::max(worst, std::fabs(double(b[size_t(m.fisherIndex[size_t(j)])]) -
                                          double(m.fisherSign[size_t(j)]) * double(a[size_t(j)])));
        peak = std::max(peak, std::fabs(double(a[size_t(j)])));
    }
    std::printf("Fisher vector of mirrored local vectors against the signed permutation: largest difference %.3g of "
                "values up to %.3g\n", worst, peak);
    return worst < 1e-3 * peak;
}

// ---- PCA of the normalised SIFT vectors --------------------------------

void trainPCA(const std::vector<Sample>& samples, const std::vector<size_t>& fit, TableStore& tables, Mirror& m) {
    const int n = frec::kSiftDimension;
    Ref<frec::DescriptorExtractor> pipeline = pipelineFor(tables);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(n);
    Eigen::MatrixXd scatter = Eigen::MatrixXd::Zero(n, n);
    double count = 0;
    std::vector<double> v(static_cast<size_t>(n));
    for (size_t i : fit) {
        cv::Mat keep;
        if (!pipeline->describeFace(imageOf(samples[i], keep), samples[i].detection, samples[i].points.get())) continue;
        Eigen::MatrixXd block(n, frec::DescriptorExtractor::kLocalCount);
        for (int f = 0; f < frec::DescriptorExtractor::kLocalCount; ++f) {
            double x, y;
            int scale;
            float values[frec::kSiftDimension];
            std::memcpy(values, pipeline->siftDescriptor(f, &x, &y, &scale), sizeof values);
            frec::normaliseSift(values);
            for (int k = 0; k < n; ++k) block(k, f) = double(values[k]);
        }
        sum += block.rowwise().sum();
        scatter.noalias() += block * block.transpose();
        count += block.cols();
    }
    Eigen::VectorXd mean = sum / count;
    Eigen::MatrixXd covariance = scatter / count - mean * mean.transpose();
    // As if every vector came with its mirror image's too.
    Eigen::MatrixXd q = Eigen::MatrixXd::Zero(n, n);
    for (int k = 0; k < n; ++k) q(m.sift[size_t(k)], k) = 1.0;
    mean = 0.5 * (mean + q * mean);
    covariance = 0.5 * (covariance + q * covariance * q.transpose());
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance);
    // Largest variance first; each axis signed so that its largest entry
    // is positive.
    for (int r = 0; r < n; ++r) {
        Eigen::VectorXd axis = solver.eigenvectors().col(n - 1 - r);
        Eigen::Index peak;
        axis.cwiseAbs().maxCoeff(&peak);
        if (axis(peak) < 0) axis = -axis;
        for (int k = 0; k < n; ++k) tables.pcaMatrix[size_t(r) * size_t(n) + size_t(k)] = axis(k);
    }
    for (int k = 0; k < n; ++k) tables.pcaMean[size_t(k)] = mean(k);
    const Eigen::VectorXd values = solver.eigenvalues().reverse();
    std::printf("PCA: %.0f vectors of %zu faces; variance kept by outputs 0..63: %.4f of %.6f\n", count, fit.size(),
                values.head(frec::kPCAKept).sum() / values.sum(), values.sum());
}

// ---- Gaussian mixture ---------------------------------------------------

void trainMixture(const std::vector<Sample>& samples, const std::vector<size_t>& fit, TableStore& tables,
                  unsigned seed, const Mirror& m) {
    // Half the components are fitted to the local vectors and their mirror
    // images; the other half are their mirrored twins.
    const int d = frec::kLocalDimension, k = frec::kMixtureComponents / 2;
    Ref<frec::DescriptorExtractor> pipeline = pipelineFor(tables);
    std::mt19937 rng(seed);
    std::vector<float> data;
    std::vector<int> order(frec::DescriptorExtractor::kLocalCount);
    for (size_t i : fit) {
        cv::Mat keep;
        if (!pipeline->describeFace(imageOf(samples[i], keep), samples[i].detection, samples[i].points.get())) continue;
        pipeline->encodeLocal();
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        for (int f = 0; f < kMixtureVectorsPerFace; ++f) {
            const float* local = pipeline->localDescriptors() + size_t(order[size_t(f)]) * size_t(d);
            if (f % 2 == 0) {
                data.insert(data.end(), local, local + d);
            } else {
                for (int c = 0; c < d; ++c) data.push_back(local[c] * m.sign[size_t(c)]);
            }
        }
    }
    const vl_size n = data.size() / size_t(d);
    // One thread: VLFeat's threads add their partial sums in no fixed order,
    // and the tables are to come out the same bytes on every run.
    vl_set_num_threads(1);
    vl_rand_seed(vl_get_rand(), seed);
    VlKMeans* kmeans = vl_kmeans_new(VL_TYPE_FLOAT, VlDistanceL2);
    // The approximate nearest-centre search keeps no per-vector table of
    // bounds (Elkan's would be vectors x components).
    vl_kmeans_set_algorithm(kmeans, VlKMeansANN);
    vl_kmeans_set_initialization(kmeans, VlKMeansPlusPlus);
    vl_kmeans_set_max_num_iterations(kmeans, 20);
    VlGMM* gmm = vl_gmm_new(VL_TYPE_FLOAT, vl_size(d), vl_size(k));
    vl_gmm_set_initialization(gmm, VlGMMKMeans);
    vl_gmm_set_kmeans_init_object(gmm, kmeans);
    vl_gmm_set_max_num_iterations(gmm, kMixtureIterations);
    vl_gmm_set_covariance_lower_bound(gmm, kVarianceFloor);
    const auto start = std::chrono::steady_clock::now();
    const double logLikelihood = vl_gmm_cluster(gmm, data.data(), n);
    const float* means = static_cast<const float*>(vl_gmm_get_means(gmm));
    const float* variances = static_cast<const float*>(vl_gmm_get_covariances(gmm));
    const float* priors = static_cast<const float*>(vl_gmm_get_priors(gmm));
    std::copy(means, means + size_t(k) * size_t(d), tables.means.begin());
    std::copy(variances, variances + size_t(k) * size_t(d), tables.variances.begin());
    for (size_t i = 0; i < size_t(k) * size_t(d); ++i) {
        tables.means[size_t(k) * size_t(d) + i] = means[i] * m.sign[i % size_t(d)];
        tables.variances[size_t(k) * size_t(d) + i] = variances[i];
    }
    // Priors that sum to 1 in float32 as well.
    double total = 0;
    for (int c = 0; c < k; ++c) total += 2.0 * double(priors[c]);
    for (int c = 0; c < k; ++c)
        tables.priors[size_t(c)] = tables.priors[size_t(c + k)] = float(double(priors[c]) / total);
    float minVariance = 1e30f, minPrior = 1e30f, maxPrior = 0;
    for (float v : tables.variances) minVariance = std::min(minVariance, v);
    for (float p : tables.priors) minPrior = std::min(minPrior, p), maxPrior = std::max(maxPrior, p);
    std::printf("mixture: %llu local vectors of %zu faces (half of them mirrored), %d components and their %d "
                "mirrored twins, log-likelihood %.6g, %.1f s; priors %.6f to %.6f, smallest variance %.6g (floor %g)\n",
                static_cast<unsigned long long>(n), fit.size(), k, k, logLikelihood, seconds(start), double(minPrior),
                double(maxPrior), double(minVariance), kVarianceFloor);
    vl_gmm_delete(gmm);
    vl_kmeans_delete(kmeans);
}

// ---- The .inc file --------------------------------------------------------

template <class T>
void writeArray(std::FILE* out, const char* type, const char* name, const char* size, const std::vector<T>& values,
                int digits, int perLine) {
    std::fprintf(out, "constexpr %s %s[%s] = {\n", type, name, size);
    for (size_t i = 0; i < values.size(); ++i) {
        std::fprintf(out, "%s%.*g%s", i % size_t(perLine) == 0 ? "    " : " ", digits, double(values[i]),
                     std::is_same<T, float>::value ? "f" : "");
        std::fprintf(out, "%s", i + 1 == values.size() ? "\n" : (i % size_t(perLine) == size_t(perLine) - 1 ? ",\n" : ","));
    }
    std::fprintf(out, "};\n");
}

bool writeTables(const std::string& path, const TableStore& t, unsigned seed) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return false;
    std::fprintf(out,
                 "// The HOG recognition pipeline's trained tables, written by tools/hog-descriptor (ovrin_train_hog,\n"
                 "// seed %u; see docs/model-files.md). Generated: rebuild with scripts/train-models.sh, do not edit.\n",
                 seed);
    // %.17g and %.9g give back the same double and float values.
    writeArray(out, "double", "kPCAMeanData", "128", t.pcaMean, 17, 4);
    writeArray(out, "double", "kPCAMatrixData", "128 * 128", t.pcaMatrix, 17, 4);
    writeArray(out, "float", "kPriorsData", "512", t.priors, 9, 6);
    writeArray(out, "float", "kMeansData", "512 * 66", t.means, 9, 6);
    writeArray(out, "float", "kVariancesData", "512 * 66", t.variances, 9, 6);
    return std::fclose(out) == 0;
}

// Reads the five arrays of a tables file this tool wrote, in order; false
// when one is missing or has the wrong count.
bool readTables(const std::string& path, TableStore& t) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    const auto next = [&](auto& values) {
        const size_t open = text.find("= {", at);
        if (open == std::string::npos) return false;
        const char* p = text.c_str() + open + 3;
        for (auto& v : values) {
            char* end = nullptr;
            v = static_cast<std::decay_t<decltype(v)>>(std::strtod(p, &end));
            if (end == p) return false;
            p = end;
            while (*p == 'f' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) ++p;
        }
        at = size_t(p - text.c_str());
        return *p == '}';
    };
    return next(t.pcaMean) && next(t.pcaMatrix) && next(t.priors) && next(t.means) && next(t.variances);
}

// ---- Metrics --------------------------------------------------------------

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// The Fisher vectors of all samples (rows) and their Gram matrix.
struct FisherSet {
    Eigen::MatrixXf fisher;  // samples x kFisherLength
    Matrix gram;             // samples x samples
    Matrix mirrorGram;       // (mirror image of sample i) . sample j
};

// A projection to 128 values in the span of the training Fisher vectors:
// out(x) = A (Phi_train x) + constant; A is 128 x train count. Distances
// need no constant.
struct Projection {
    Matrix a;  // 128 x the basis's training samples
};

// Kernel PCA of the training samples: eigenvalues (largest first) and
// eigenvectors of the centred Gram matrix; rank r.
struct Basis {
    std::vector<size_t> train;
    Vector values;   // r
    Matrix vectors;  // train x r
    Vector gramMean; // mean of each training column of the Gram matrix
    double gramTotal = 0;
};

Basis basisOf(const FisherSet& set, const std::vector<size_t>& train) {
    const Eigen::Index n = Eigen::Index(train.size());
    Matrix g(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) g(i, j) = set.gram(Eigen::Index(train[size_t(i)]), Eigen::Index(train[size_t(j)]));
    Basis b;
    b.train = train;
    b.gramMean = g.colwise().mean().transpose();
    b.gramTotal = b.gramMean.mean();
    Matrix centred = g;
    centred.rowwise() -= b.gramMean.transpose();
    centred.colwise() -= b.gramMean;
    centred.array() += b.gramTotal;
    Eigen::SelfAdjointEigenSolver<Matrix> solver(centred);
    const Vector values = solver.eigenvalues().reverse();
    Eigen::Index r = 0;
    while (r < n && values(r) > 1e-9 * values(0)) ++r;
    b.values = values.head(r);
    b.vectors = solver.eigenvectors().rowwise().reverse().leftCols(r);
    return b;
}

// Coordinates on the basis's axes (unit axes, not whitened) of samples, or
// of their mirror images.
Matrix coordinates(const FisherSet& set, const Basis& b, const std::vector<size_t>& samples, bool mirrored = false) {
    const Eigen::Index n = Eigen::Index(b.train.size());
    const Matrix& kernel = mirrored ? set.mirrorGram : set.gram;
    Matrix k(Eigen::Index(samples.size()), n);
    for (size_t s = 0; s < samples.size(); ++s)
        for (Eigen::Index j = 0; j < n; ++j) k(Eigen::Index(s), j) = kernel(Eigen::Index(samples[s]), Eigen::Index(b.train[size_t(j)]));
    // Centre against the training mean.
    const Vector rowMean = k.rowwise().mean();
    k.rowwise() -= b.gramMean.transpose();
    k.colwise() -= rowMean;
    k.array() += b.gramTotal;
    return k * b.vectors * b.values.cwiseSqrt().cwiseInverse().asDiagonal();
}

// The mean of the coordinates of the samples and of their mirror images:
// a projection applied to it is the projection averaged over the mirror.
Matrix symmetricCoordinates(const FisherSet& set, const Basis& b, const std::vector<size_t>& samples) {
    return 0.5 * (coordinates(set, b, samples) + coordinates(set, b, samples, true));
}

// W in coordinates (128 x r) to A over the training samples: the unit
// axis k is sum_i v_ik (phi_i - mean) / sqrt(lambda_k).
Projection projectionOf(const Basis& b, const Matrix& w) {
    Projection p;
    p.a = w * b.values.cwiseSqrt().cwiseInverse().asDiagonal() * b.vectors.transpose();
    // The mean is a constant: distances do not see it.
    return p;
}

// (a) the top 128 coordinates, whitened.
Matrix whitening(const Basis& b) {
    const Eigen::Index r = b.values.size(), n = Eigen::Index(b.train.size());
    Matrix w = Matrix::Zero(128, r);
    for (Eigen::Index k = 0; k < std::min<Eigen::Index>(128, r); ++k) w(k, k) = 1.0 / std::sqrt(b.values(k) / double(n - 1));
    return w;
}

// Axes the hinge-loss metric works on: the top ones, whitened.
constexpr Eigen::Index kHingeAxes = 384;

struct HingeSettings {
    int steps;
    double rate;
    double withinRidge = -1;  // start: (a) when negative, else the within-identity whitening with this ridge
};

// The 128 directions of the whitened axes u along which faces of one
// identity vary least, each scaled by 1 / sqrt(within variance + ridge)
// (ridge relative to the mean within variance): a discriminant start that
// also takes out what a mirror image or a turn changes.
Matrix withinWhitening(const Matrix& u, const std::vector<int>& identity, double ridge) {
    const Eigen::Index n = u.rows(), p = u.cols();
    std::map<int, std::pair<Vector, int>> classes;
    for (Eigen::Index i = 0; i < n; ++i) {
        auto& c = classes[identity[size_t(i)]];
        if (c.second == 0) c.first = Vector::Zero(p);
        c.first += u.row(i).transpose();
        ++c.second;
    }
    Matrix centred = u;
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto& c = classes[identity[size_t(i)]];
        centred.row(i) -= (c.first / double(c.second)).transpose();
    }
    const Matrix within = centred.transpose() * centred / double(n);
    Eigen::SelfAdjointEigenSolver<Matrix> solver(within);
    const double floor = ridge * solver.eigenvalues().mean();
    Matrix w = Matrix::Zero(128, p);
    for (Eigen::Index k = 0; k < std::min<Eigen::Index>(128, p); ++k)  // smallest first
        w.row(k) = solver.eigenvectors().col(k).transpose() / std::sqrt(solver.eigenvalues()(k) + floor);
    return w;
}

// (b) the hinge-loss metric of same/different pairs, on the whitened top
// axes, started from (a) scaled so that the median impostor distance is 1:
// loss max(0, 1 - y (bias - |W (u_i - u_j)|^2)), y = +1 for one identity,
// genuine and impostor pairs drawn in turn. Returned in coordinates.
Matrix hingeMetric(const Basis& b, const Matrix& coords, const std::vector<int>& identity, const HingeSettings& h,
                   unsigned seed) {
    const Eigen::Index n = coords.rows(), r = b.values.size(), p = std::min(kHingeAxes, r);
    const Vector sigma = (b.values.head(p) / double(b.train.size() - 1)).cwiseSqrt();
    const Matrix u = coords.leftCols(p) * sigma.cwiseInverse().asDiagonal();
    std::vector<std::pair<Eigen::Index, Eigen::Index>> genuine, impostor;
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i + 1; j < n; ++j)
            (identity[size_t(i)] == identity[size_t(j)] ? genuine : impostor).emplace_back(i, j);
    Matrix w = Matrix::Zero(128, p);
    if (h.withinRidge >= 0)
        w = withinWhitening(u, identity, h.withinRidge);
    else
        for (Eigen::Index k = 0; k < std::min<Eigen::Index>(128, p); ++k) w(k, k) = 1.0;
    std::mt19937 rng(seed);
    const auto draw = [&](const std::vector<std::pair<Eigen::Index, Eigen::Index>>& list) {
        return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
    };
    std::vector<double> d;
    for (int s = 0; s < 2001; ++s) {
        const auto pair = draw(impostor);
        d.push_back((w * (u.row(pair.first) - u.row(pair.second)).transpose()).squaredNorm());
    }
    std::nth_element(d.begin(), d.begin() + long(d.size() / 2), d.end());
    w /= std::sqrt(d[d.size() / 2]);
    double bias = 0.5;
    for (int s = 0; s < h.steps && !genuine.empty() && !impostor.empty(); ++s) {
        const bool same = s % 2 == 0;
        const auto pair = draw(same ? genuine : impostor);
        const Vector delta = (u.row(pair.first) - u.row(pair.second)).transpose();
        const Vector projected = w * delta;
        const double y = same ? 1.0 : -1.0;
        if (1.0 - y * (bias - projected.squaredNorm()) <= 0) continue;
        w.noalias() -= (h.rate * 2.0 * y) * projected * delta.transpose();
        bias += h.rate * y;
    }
    Matrix out = Matrix::Zero(128, r);
    out.leftCols(p) = w * sigma.cwiseInverse().asDiagonal();
    return out;
}

// (c) ridge regression of the CNN embedding on the coordinates z (dual
// form: in the eigenbasis of the Gram matrix Z^T Z is diagonal):
// W = T_c^T Z (Z^T Z + ridge I)^-1 = T_c^T V Lambda^1/2 (Lambda + ridge)^-1.
Matrix distillation(const Basis& b, const Matrix& targets, double ridge) {
    const Matrix centred = targets.rowwise() - targets.colwise().mean();
    const Vector scale = (b.values.array().sqrt() / (b.values.array() + ridge)).matrix();
    return centred.transpose() * b.vectors * scale.asDiagonal();
}

// ---- Figures ----------------------------------------------------------------

struct Figures {
    double eer = 1, threshold = 0;
    int hits = 0, probes = 0;
    size_t genuine = 0, impostor = 0;
};

template <class FaceT>
Figures figuresOf(const std::vector<FaceT>& faces, const std::vector<size_t>& set,
                  const std::function<double(size_t, size_t)>& distance) {
    Figures f;
    const std::vector<eval::Pair> pairs = eval::pairsOf(faces, set);
    std::vector<double> d;
    for (const eval::Pair& p : pairs) {
        d.push_back(distance(p.a, p.b));
        (p.same ? f.genuine : f.impostor)++;
    }
    if (f.genuine == 0 || f.impostor == 0) return f;
    std::tie(f.eer, f.threshold) = eval::eer(pairs, d);
    std::tie(f.hits, f.probes) = eval::rank1(faces, set, distance);
    return f;
}

void printFigures(const char* name, const Figures& f) {
    std::printf("    %-34s EER %6.2f %% (at %.4f), rank-1 %d/%d, %zu genuine / %zu impostor pairs\n", name,
                100 * f.eer, f.threshold, f.hits, f.probes, f.genuine, f.impostor);
}

double l2(const float* a, const float* b, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += double(a[i] - b[i]) * double(a[i] - b[i]);
    return std::sqrt(s);
}

// Shares of genuine pairs at similarity 0.5 or more and of impostor pairs
// below it, with the similarity 1 / (1 + exp(A d + B)) in float32 as the
// matcher computes it.
std::pair<double, double> calibration(const std::vector<eval::Pair>& pairs, const std::vector<double>& distance,
                                      double a, double b) {
    size_t genuine = 0, impostor = 0, genuineAbove = 0, impostorBelow = 0;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const float sim = 1.f / (1.f + std::exp(float(a) * float(distance[k]) + float(b)));
        if (pairs[k].same) ++genuine, genuineAbove += sim >= 0.5f;
        else ++impostor, impostorBelow += sim < 0.5f;
    }
    return {double(genuineAbove) / double(std::max<size_t>(genuine, 1)),
            double(impostorBelow) / double(std::max<size_t>(impostor, 1))};
}

bool writeMapping(const std::string& path, double a, double b) {
    std::ofstream out(path);
    char text[512];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\"?>\n<settings>\n\t<section name=\"fmetric00%d\">\n"
                  "\t\t<param name=\"plattA\" type=\"Value::Float1\" x=\"%.9g\" desc=\"\"/>\n"
                  "\t\t<param name=\"plattB\" type=\"Value::Float1\" x=\"%.9g\" desc=\"\"/>\n"
                  "\t</section>\n</settings>\n",
                  kMetricId, double(float(a)), double(float(b)));
    out << text;
    return bool(out);
}

bool writeMetric(const std::string& path, const Eigen::MatrixXf& m) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const float header[3] = {float(kMetricId), float(m.rows()), float(m.cols())};
    bool ok = std::fwrite(header, sizeof(float), 3, out) == 3;
    // Row by row: Eigen keeps columns, so write a row-major copy.
    const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = m;
    ok = ok && std::fwrite(rows.data(), sizeof(float), size_t(rows.size()), out) == size_t(rows.size());
    return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: ovrin_train_hog FACES_FOLDER HOLDOUT_GROUP DATA_DIR SEED OUT_TABLES OUT_DATA_DIR\n");
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string holdout = argv[2], data = argv[3];
    const unsigned seed = unsigned(std::strtoul(argv[4], nullptr, 10));
    const std::string tablesPath = argv[5], outData = argv[6];
    const char* threadsText = std::getenv("OVRIN_TRAIN_THREADS");
    const int threads = threadsText ? std::max(1, std::atoi(threadsText)) : 4;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    const auto start = std::chrono::steady_clock::now();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Host host(data);
    if (!host.ready()) {
        std::fprintf(stderr, "ovrin_train_hog: the shipped models in %s do not load\n", data.c_str());
        return 1;
    }

    // Faces and samples: every face of the list as it is, and augmented
    // copies of the fit faces (identity-keeping changes of tools/train).
    std::vector<Face> faces;
    for (eval::FaceEntry& e : eval::loadFaceList(folder)) {
        if (e.region.empty()) continue;
        Face f;
        static_cast<eval::FaceEntry&>(f) = std::move(e);
        f.drawn = f.group == "megamind";
        faces.push_back(std::move(f));
    }
    std::vector<Sample> samples;
    std::vector<std::array<uint8_t, 1024>> cnnBytes, cnnCalibration(faces.size());
    std::vector<size_t> original(faces.size(), SIZE_MAX);
    std::mt19937 rng(seed);
    train::AugmentOptions options;
    options.maxRotation = 10.f;
    options.minScale = 0.9f, options.maxScale = 1.1f;
    options.maxShift = 0.05f;
    options.minSide = 80, options.maxSide = 200;
    int failed = 0;
    const auto add = [&](Sample s, const cv::Rect& box) {
        std::array<uint8_t, 1024> bytes{};
        if (!host.prepare(s, box) || !host.cnn(s, bytes)) return ++failed, false;
        samples.push_back(std::move(s));
        cnnBytes.push_back(bytes);
        return true;
    };
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        const cv::Mat region = cv::imread((folder / f.region).string(), cv::IMREAD_COLOR);
        const cv::Mat aligned = cv::imread((folder / f.file).string(), cv::IMREAD_COLOR);
        if (region.empty() || aligned.rows != 250 || !host.cnnWarped(aligned, cnnCalibration[i])) {
            ++failed;
            continue;
        }
        // The box widened by half its size on each side holds all that the
        // alignment's 250 x 250 frame shows of the face.
        const cv::Rect box(f.box[0], f.box[1], f.box[2], f.box[3]);
        const cv::Rect around = cv::Rect(box.x - box.width / 2, box.y - box.height / 2, 2 * box.width,
                                         2 * box.height) & cv::Rect(0, 0, region.cols, region.rows);
        const cv::Rect inside(box.x - around.x, box.y - around.y, box.width, box.height);
        if (add(Sample{i, false, region(around).clone(), {}, {}}, inside)) original[i] = samples.size() - 1;
        if (f.group == holdout) continue;
        cv::Mat gray;
        cv::cvtColor(region, gray, cv::COLOR_BGR2GRAY);
        train::Face tf;
        tf.box = box;
        for (int c = 0; c < kAugmentedCopies; ++c) {
            const train::Sample a = train::augment(tf, gray, 0.f, options, rng);
            add(Sample{i, true, a.gray, {}, {}}, a.box);
        }
    }
    // The figures are taken on the faces whose original was prepared.
    std::vector<size_t> fitFaces, heldFaces, fitSamples;
    for (size_t i = 0; i < faces.size(); ++i)
        if (original[i] != SIZE_MAX) (faces[i].group == holdout ? heldFaces : fitFaces).push_back(i);
    for (size_t s = 0; s < samples.size(); ++s)
        if (faces[samples[s].face].group != holdout) fitSamples.push_back(s);
    std::printf("faces: %zu fit, %zu held out (%s); samples: %zu for fitting (with %d augmented copies per face), "
                "%d faces or copies without landmarks or CNN descriptor; %.0f s, %s\n",
                fitFaces.size(), heldFaces.size(), holdout.c_str(), fitSamples.size(), kAugmentedCopies, failed,
                seconds(start), memory().c_str());

    Mirror mirror;
    if (!findSiftMirror(mirror)) {
        std::fprintf(stderr, "ovrin_train_hog: dense SIFT values do not permute under a mirror image\n");
        return 1;
    }
    TableStore tables;
    // OVRIN_HOG_TABLES names a tables file to take instead of training the
    // PCA and the mixture (to try metrics on fixed tables).
    if (const char* given = std::getenv("OVRIN_HOG_TABLES")) {
        if (!readTables(given, tables)) {
            std::fprintf(stderr, "ovrin_train_hog: cannot read the tables in %s\n", given);
            return 1;
        }
        std::printf("tables read from %s\n", given);
        axisSigns(tables, mirror);
    } else {
        trainPCA(samples, fitSamples, tables, mirror);
        axisSigns(tables, mirror);
        trainMixture(samples, fitSamples, tables, seed, mirror);
    }
    if (!writeTables(tablesPath, tables, seed)) {
        std::fprintf(stderr, "ovrin_train_hog: cannot write %s\n", tablesPath.c_str());
        return 1;
    }
    std::printf("tables written to %s; %.0f s, %s\n", tablesPath.c_str(), seconds(start), memory().c_str());

    // Fisher vectors of every sample, by the pipeline with the new tables.
    FisherSet set;
    set.fisher.resize(Eigen::Index(samples.size()), frec::kFisherLength);
    {
        Ref<frec::DescriptorExtractor> pipeline = pipelineFor(tables);
        for (size_t s = 0; s < samples.size(); ++s) {
            cv::Mat keep;
            if (!pipeline->describeFace(imageOf(samples[s], keep), samples[s].detection, samples[s].points.get())) {
                set.fisher.row(Eigen::Index(s)).setZero();
                continue;
            }
            pipeline->encodeLocal();
            if (s == 0 && !fisherMirror(tables, pipeline->localDescriptors(), frec::DescriptorExtractor::kLocalCount,
                                        mirror)) {
                std::fprintf(stderr, "ovrin_train_hog: the tables are not mirror-symmetric\n");
                return 1;
            }
            pipeline->encodeFisher();
            set.fisher.row(Eigen::Index(s)) =
                Eigen::Map<const Eigen::RowVectorXf>(pipeline->fisherVector(), frec::kFisherLength);
        }
    }
    {
        // Blocks of rows taken to double one pair at a time; every entry is
        // the same product whatever the thread count.
        const Eigen::Index n = set.fisher.rows(), block = 64, blocks = (n + block - 1) / block;
        // The mirror images' Fisher vectors, by the signed permutation.
        Eigen::MatrixXf mirrored(n, frec::kFisherLength);
        for (Eigen::Index i = 0; i < n; ++i)
            for (int j = 0; j < frec::kFisherLength; ++j)
                mirrored(i, mirror.fisherIndex[size_t(j)]) = mirror.fisherSign[size_t(j)] * set.fisher(i, j);
        set.gram.resize(n, n);
        set.mirrorGram.resize(n, n);
        tbb::parallel_for(Eigen::Index(0), blocks, [&](Eigen::Index bi) {
            const Eigen::Index r0 = bi * block, rows = std::min(block, n - r0);
            const Eigen::MatrixXd left = set.fisher.middleRows(r0, rows).cast<double>();
            const Eigen::MatrixXd leftMirrored = mirrored.middleRows(r0, rows).cast<double>();
            for (Eigen::Index bj = 0; bj < blocks; ++bj) {
                const Eigen::Index c0 = bj * block, cols = std::min(block, n - c0);
                const Eigen::MatrixXd right = set.fisher.middleRows(c0, cols).cast<double>();
                if (bj <= bi) set.gram.block(r0, c0, rows, cols) = left * right.transpose();
                set.mirrorGram.block(r0, c0, rows, cols) = leftMirrored * right.transpose();
            }
        });
        set.gram.triangularView<Eigen::StrictlyUpper>() = set.gram.transpose();
    }
    std::printf("Fisher vectors of %zu samples and their Gram matrix; %.0f s, %s\n", samples.size(), seconds(start),
                memory().c_str());

    // Identities as numbers, per sample.
    std::map<std::string, int> ids;
    for (const Face& f : faces) ids.emplace(f.identity, int(ids.size()));
    std::vector<int> identity(samples.size());
    for (size_t s = 0; s < samples.size(); ++s) identity[s] = ids[faces[samples[s].face].identity];
    std::vector<std::array<double, 128>> embedding;
    for (const auto& b : cnnBytes) embedding.push_back(embeddingOf(b));
    const auto targetsOf = [&](const std::vector<size_t>& list) {
        Matrix t(Eigen::Index(list.size()), 128);
        for (size_t i = 0; i < list.size(); ++i)
            for (int k = 0; k < 128; ++k) t(Eigen::Index(i), k) = embedding[list[i]][size_t(k)];
        return t;
    };
    const auto identitiesOf = [&](const std::vector<size_t>& list) {
        std::vector<int> out;
        for (size_t s : list) out.push_back(identity[s]);
        return out;
    };

    // The candidates: method and setting.
    struct Candidate {
        std::string name;
        char method;  // 'a', 'b', 'c'
        HingeSettings hinge{0, 0};
        double ridge = 0;  // relative to the mean eigenvalue
    };
    std::vector<Candidate> candidates = {{"(a) PCA-whitening", 'a'}};
    for (int steps : {100000, 300000})
        for (double rate : {1e-4, 3e-4}) {
            char name[96];
            std::snprintf(name, sizeof name, "(b) hinge, %d steps, rate %g", steps, rate);
            candidates.push_back({name, 'b', {steps, rate}});
        }
    for (double within : {0.1, 1.0}) {
        char name[96];
        std::snprintf(name, sizeof name, "(b) within-identity whitening %g, hinge 0 steps", within);
        candidates.push_back({name, 'b', {0, 3e-4, within}});
    }
    for (double ridge : {1e-3, 1e-2, 1e-1, 1.0}) {
        char name[96];
        std::snprintf(name, sizeof name, "(c) distillation, ridge %g", ridge);
        candidates.push_back({name, 'c', {0, 0}, ridge});
    }
    const auto solve = [&](const Candidate& c, const Basis& b, const Matrix& coords, const std::vector<size_t>& train) {
        switch (c.method) {
            case 'a': return whitening(b);
            case 'b': return hingeMetric(b, coords, identitiesOf(train), c.hinge, seed);
            default: return distillation(b, targetsOf(train), c.ridge * b.values.mean());
        }
    };

    // Folds of the fit identities: every sample of an identity in one fold.
    std::vector<int> fitIds;
    for (size_t i : fitFaces) fitIds.push_back(ids[faces[i].identity]);
    std::sort(fitIds.begin(), fitIds.end());
    fitIds.erase(std::unique(fitIds.begin(), fitIds.end()), fitIds.end());
    // Out-of-fold distances of the original fit faces, per candidate: pairs
    // within one fold, measured by the model that did not see it; over
    // several random assignments of identities to folds, pooled.
    std::vector<std::vector<eval::Pair>> foldPairs(candidates.size());
    std::vector<std::vector<double>> foldDistances(candidates.size());
    for (int repeat = 0; repeat < kFoldRepeats; ++repeat) {
        std::shuffle(fitIds.begin(), fitIds.end(), rng);
        std::map<int, int> foldOf;
        for (size_t k = 0; k < fitIds.size(); ++k) foldOf[fitIds[k]] = int(k % kFolds);
        for (int fold = 0; fold < kFolds; ++fold) {
            std::vector<size_t> train, test;
            for (size_t s : fitSamples) (foldOf[identity[s]] == fold ? test : train).push_back(s);
            std::vector<size_t> testFaces;
            for (size_t i : fitFaces)
                if (foldOf[ids[faces[i].identity]] == fold) testFaces.push_back(i);
            const Basis b = basisOf(set, train);
            const Matrix trainCoords = coordinates(set, b, train);
            std::vector<size_t> testSamples;
            for (size_t i : testFaces) testSamples.push_back(original[i]);
            const Matrix testCoords = symmetricCoordinates(set, b, testSamples);
            for (size_t c = 0; c < candidates.size(); ++c) {
                const Matrix w = solve(candidates[c], b, trainCoords, train);
                const Matrix out = testCoords * w.transpose();
                for (size_t x = 0; x < testFaces.size(); ++x)
                    for (size_t y = x + 1; y < testFaces.size(); ++y) {
                        foldPairs[c].push_back({testFaces[x], testFaces[y],
                                                faces[testFaces[x]].identity == faces[testFaces[y]].identity});
                        foldDistances[c].push_back((out.row(Eigen::Index(x)) - out.row(Eigen::Index(y))).norm());
                    }
            }
        }
    }
    std::printf("out-of-fold figures (%d x %d folds of the %zu fit identities, original faces):\n", kFoldRepeats,
                kFolds, fitIds.size());
    std::vector<double> foldEer(candidates.size());
    for (size_t c = 0; c < candidates.size(); ++c) {
        foldEer[c] = eval::eer(foldPairs[c], foldDistances[c]).first;
        std::printf("    %-34s EER %6.2f %%\n", candidates[c].name.c_str(), 100 * foldEer[c]);
    }

    // Every candidate on all fit samples; the best setting of each method
    // by the out-of-fold EER, then the method by the held-out figures.
    const Basis basis = basisOf(set, fitSamples);
    const Matrix fitCoords = coordinates(set, basis, fitSamples);
    std::vector<size_t> evalSamples;
    for (size_t i : fitFaces) evalSamples.push_back(original[i]);
    for (size_t i : heldFaces) evalSamples.push_back(original[i]);
    const Matrix evalCoords = symmetricCoordinates(set, basis, evalSamples);
    std::map<size_t, Eigen::Index> evalRow;
    for (size_t k = 0; k < evalSamples.size(); ++k) evalRow[samples[evalSamples[k]].face] = Eigen::Index(k);
    std::printf("rank of the fit samples' Fisher vectors: %lld\n", static_cast<long long>(basis.values.size()));

    std::vector<size_t> fitReal, fitDrawn;
    for (size_t i : fitFaces) (faces[i].drawn ? fitDrawn : fitReal).push_back(i);
    size_t chosen = 0;
    Figures chosenHeld;
    double chosenCalibration = 0;
    Matrix chosenW;
    for (char method : {'a', 'b', 'c'}) {
        size_t best = SIZE_MAX;
        for (size_t c = 0; c < candidates.size(); ++c)
            if (candidates[c].method == method && (best == SIZE_MAX || foldEer[c] < foldEer[best])) best = c;
        const Matrix w = solve(candidates[best], basis, fitCoords, fitSamples);
        const Matrix out = evalCoords * w.transpose();
        const auto distance = [&](size_t a, size_t b) { return (out.row(evalRow[a]) - out.row(evalRow[b])).norm(); };
        const Figures held = figuresOf(faces, heldFaces, distance);
        double heldCalibration = 0;
        std::printf("%s (out-of-fold EER %.2f %%), in-pipeline coordinates:\n", candidates[best].name.c_str(),
                    100 * foldEer[best]);
        printFigures("held out", held);
        {
            const auto [pa, pb] = eval::plattFit(foldPairs[best], foldDistances[best]);
            const std::vector<eval::Pair> pairs = eval::pairsOf(faces, heldFaces);
            std::vector<double> d, mirrored, plain;
            for (const eval::Pair& p : pairs) {
                d.push_back(distance(p.a, p.b));
                if (p.same) ((faces[p.a].variant == "mirror") != (faces[p.b].variant == "mirror") ? mirrored : plain)
                                .push_back(d.back());
            }
            const auto [g, i] = calibration(pairs, d, pa, pb);
            heldCalibration = std::min(g, i);
            const auto mean = [](const std::vector<double>& v) {
                return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
            };
            std::printf("    held-out calibration with its out-of-fold Platt fit (0.5 at %.4f): genuine >= 0.5 %.1f %%, "
                        "impostor < 0.5 %.1f %%; genuine distance mean %.4f with a mirror image, %.4f without\n",
                        -pb / pa, 100 * g, 100 * i, mean(mirrored), mean(plain));
        }
        printFigures("fit set (in sample), photographs", figuresOf(faces, fitReal, distance));
        printFigures("fit set (in sample), drawn faces", figuresOf(faces, fitDrawn, distance));
        // By the held-out figures: EER, then rank-1, then calibration (the
        // smaller of the two shares read right at similarity 0.5).
        const bool better = chosenW.size() == 0 || held.eer < chosenHeld.eer ||
                            (held.eer == chosenHeld.eer &&
                             (held.hits > chosenHeld.hits ||
                              (held.hits == chosenHeld.hits && heldCalibration > chosenCalibration)));
        if (better) chosen = best, chosenHeld = held, chosenW = w, chosenCalibration = heldCalibration;
    }
    std::printf("chosen: %s\n", candidates[chosen].name.c_str());

    // The metric: W over the Fisher vectors, A (Phi_train - mean).
    const Projection projection = projectionOf(basis, chosenW);
    // Column chunks of the training Fisher vectors at a time.
    Eigen::MatrixXf metric(128, frec::kFisherLength);
    {
        const Eigen::VectorXd weight = projection.a.rowwise().sum();
        const Eigen::Index chunk = 2048;
        for (Eigen::Index c0 = 0; c0 < frec::kFisherLength; c0 += chunk) {
            const Eigen::Index cols = std::min<Eigen::Index>(chunk, frec::kFisherLength - c0);
            Eigen::MatrixXd train(Eigen::Index(fitSamples.size()), cols);
            for (size_t k = 0; k < fitSamples.size(); ++k)
                train.row(Eigen::Index(k)) = set.fisher.block(Eigen::Index(fitSamples[k]), c0, 1, cols).cast<double>();
            const Eigen::RowVectorXd mean = train.colwise().mean();
            metric.middleCols(c0, cols) = (projection.a * train - weight * mean).cast<float>();
        }
        // Averaged over the mirror: column j and the column its value goes to.
        const Eigen::MatrixXf plain = metric;
        for (int j = 0; j < frec::kFisherLength; ++j)
            metric.col(j) = 0.5f * (plain.col(j) + mirror.fisherSign[size_t(j)] * plain.col(mirror.fisherIndex[size_t(j)]));
    }
    fs::create_directories(outData);
    const std::string metricPath = outData + "/fmetric00" + std::to_string(kMetricId) + ".bin";
    if (!writeMetric(metricPath, metric)) {
        std::fprintf(stderr, "ovrin_train_hog: cannot write %s\n", metricPath.c_str());
        return 1;
    }

    // The written files through the pipeline, as extraction runs them.
    auto loaded = Ref<frec::Metric>::adopt(frec::Metric::create(metricPath));
    Ref<frec::DescriptorExtractor> pipeline = pipelineFor(tables);
    std::map<size_t, std::array<float, 128>> hog;
    for (const std::vector<size_t>* list : {&fitFaces, &heldFaces})
        for (size_t i : *list) {
            std::array<float, 128> out{};
            const Sample& s = samples[original[i]];
            cv::Mat keep;
            if (!loaded ||
                !pipeline->extract(imageOf(s, keep), s.detection, s.points.get(), loaded.get(), out.data()).isOk()) {
                std::fprintf(stderr, "ovrin_train_hog: extraction with the written metric failed\n");
                return 1;
            }
            hog[i] = out;
        }
    const auto hogDistance = [&](size_t a, size_t b) { return l2(hog[a].data(), hog[b].data(), 128); };
    const auto cnnCalibrated = [&](size_t a, size_t b) { return eval::byteL2Distance(cnnCalibration[a], cnnCalibration[b]); };
    const auto cnnHost = [&](size_t a, size_t b) { return eval::byteL2Distance(cnnBytes[original[a]], cnnBytes[original[b]]); };

    // Platt scaling on the chosen candidate's out-of-fold distances.
    const auto [plattA, plattB] = eval::plattFit(foldPairs[chosen], foldDistances[chosen]);
    const std::string mappingPath = outData + "/fmetricmapping.xml";
    if (!writeMapping(mappingPath, plattA, plattB)) {
        std::fprintf(stderr, "ovrin_train_hog: cannot write %s\n", mappingPath.c_str());
        return 1;
    }
    std::printf("metric %s and mapping %s written: Platt A %.6f B %.6f (similarity 0.5 at %.4f); %.0f s\n",
                metricPath.c_str(), mappingPath.c_str(), plattA, plattB, -plattB / plattA, seconds(start));

    std::printf("figures of the written files through the pipeline, beside the CNN descriptor on the same pairs:\n");
    struct Row {
        const char* name;
        const std::vector<size_t>* set;
    } rows[] = {{"held out", &heldFaces}, {"fit set, photographs", &fitReal}, {"fit set, drawn faces", &fitDrawn},
                {"fit set, all", &fitFaces}};
    for (const Row& row : rows) {
        char label[96];
        std::snprintf(label, sizeof label, "HOG, %s", row.name);
        printFigures(label, figuresOf(faces, *row.set, hogDistance));
        std::snprintf(label, sizeof label, "CNN (calibration points), %s", row.name);
        printFigures(label, figuresOf(faces, *row.set, cnnCalibrated));
        std::snprintf(label, sizeof label, "CNN (FL points), %s", row.name);
        printFigures(label, figuresOf(faces, *row.set, cnnHost));
    }
    // Calibration on the held-out pairs.
    const std::vector<eval::Pair> heldPairs = eval::pairsOf(faces, heldFaces);
    size_t genuine = 0, impostor = 0, genuineAbove = 0, impostorBelow = 0;
    double logLossHeld = 0;
    std::vector<double> heldDistances;
    for (const eval::Pair& p : heldPairs) heldDistances.push_back(hogDistance(p.a, p.b));
    for (size_t k = 0; k < heldPairs.size(); ++k) {
        const double sim = 1.0 / (1.0 + std::exp(double(float(plattA)) * heldDistances[k] + double(float(plattB))));
        if (heldPairs[k].same) ++genuine, genuineAbove += sim >= 0.5;
        else ++impostor, impostorBelow += sim < 0.5;
    }
    logLossHeld = eval::logLoss(heldPairs, heldDistances, plattA, plattB);
    std::printf("calibration, held out: genuine pairs at similarity >= 0.5: %zu/%zu (%.1f %%), impostor pairs below "
                "0.5: %zu/%zu (%.1f %%); balanced log-loss %.4f (out-of-fold %.4f)\n",
                genuineAbove, genuine, 100.0 * double(genuineAbove) / double(std::max<size_t>(genuine, 1)),
                impostorBelow, impostor, 100.0 * double(impostorBelow) / double(std::max<size_t>(impostor, 1)),
                logLossHeld, eval::logLoss(foldPairs[chosen], foldDistances[chosen], plattA, plattB));
    std::printf("done in %.0f s, %s\n", seconds(start), memory().c_str());
    return 0;
}
