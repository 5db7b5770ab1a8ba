// HOG descriptor extraction per face with the shipped tables and metric,
// beside the CNN descriptor extractor on the same faces in the same run, on
// one thread and on oneTBB's default threads; the pipeline's stages one by
// one on one thread (alignment and dense SIFT, normalisation and PCA of the
// local vectors, Fisher encoding, projection); and the projection (128 x
// 67584 float32, 34.6 MB read per face) beside a plain pass of 16-byte loads
// over the same matrix and beside the plain in-order loop it replaces.
//
// Faces: the three crops of the group photograph in
// tests/sdk/descriptors/fixtures/group_faces, found by the cascade detector
// with its rotation estimator and given points by the FL detector, as a host
// would. Anything missing (a model file, a face) stops the run with an error.

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/task_arena.h>

#include "BenchSupport.h"
#include "descriptors/DescriptorFactory.h"
#include "descriptors/FaceRecExtractor.h"
#include "descriptors/HOGDescriptorExtractor.h"
#include "detection/DetectorFactory.h"
#include "engine/ObjectBlock.h"
#include "estimators/EstimatorFactory.h"
#include "landmarks/FeatureFactory.h"
#include "lumk/Ref.h"

namespace {

using lumk::Ref;
namespace frec = lumk::frec;

const std::string kSource = OVRIN_SOURCE_DIR;
const std::string kData = kSource + "/data";

struct Face {
    cv::Mat bgr;
    kyt::Image image;
    lumk::Detection detection;
    Ref<lumk::IFeatureSet> points;
};

struct Fixture {
    std::string error;  // why nothing can be measured, empty when all is there
    std::vector<Face> faces;
    Ref<lumk::DescriptorFactory> descriptors;
    Ref<lumk::HOGDescriptorExtractor> hog;
    Ref<lumk::IDescriptorExtractor> cnn;
    Ref<lumk::IDescriptor> hogDescriptor, cnnDescriptor;
    Ref<lumk::FeatureFactory> features;
    std::vector<float> fisher;  // a real Fisher vector, for the projection alone
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        auto estimators = Ref<lumk::EstimatorFactory>::adopt(lumk::createObject<lumk::EstimatorFactory>());
        auto detectors = Ref<lumk::DetectorFactory>::adopt(lumk::createObject<lumk::DetectorFactory>());
        f.features = Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
        f.descriptors = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
        estimators->setDataDirectory(kData.c_str());
        detectors->setDataDirectory(kData.c_str());
        detectors->setEstimatorFactory(estimators.get());
        f.features->setDataDirectory(kData.c_str());
        f.descriptors->setDataDirectory(kData.c_str());
        auto detector = Ref<lumk::IDetector>::adopt(detectors->createDetector(lumk::ODT_CASCADE));
        auto landmarks = Ref<lumk::IFeatureDetector>::adopt(f.features->createDetector(lumk::FT_FL));
        lumk::IDescriptorExtractor* hog = f.descriptors->createExtractor(lumk::DT_HOG, false);
        if (hog) f.hog = Ref<lumk::HOGDescriptorExtractor>::adopt(static_cast<lumk::HOGDescriptorExtractor*>(hog));
        f.cnn = Ref<lumk::IDescriptorExtractor>::adopt(f.descriptors->createExtractor(lumk::DT_CNN, true));
        f.hogDescriptor = Ref<lumk::IDescriptor>::adopt(f.descriptors->createDescriptor(lumk::DT_HOG));
        f.cnnDescriptor = Ref<lumk::IDescriptor>::adopt(f.descriptors->createDescriptor(lumk::DT_CNN));
        if (!detector || !landmarks || !f.hog || !f.cnn) {
            f.error = "the detector, landmark model, HOG tables and metric or CNN descriptor are missing from " + kData;
            return f;
        }
        for (const char* name : {"left", "middle_left", "right"}) {
            Face face;
            face.bgr = cv::imread(kSource + "/tests/sdk/descriptors/fixtures/group_faces/" + name + ".png",
                                  cv::IMREAD_COLOR);
            if (face.bgr.empty()) break;
            cv::Mat gray;
            cv::cvtColor(face.bgr, gray, cv::COLOR_BGR2GRAY);
            const kyt::Image grey(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
            std::vector<lumk::Detection> found(16);
            int32_t count = int32_t(found.size());
            if (!detector->detect(grey, lumk::Rect(0, 0, gray.cols, gray.rows), found.data(), &count).isOk() ||
                count < 1)
                break;
            face.detection = found[0];
            for (int32_t i = 1; i < count; ++i)
                if (found[size_t(i)].rect.width > face.detection.rect.width) face.detection = found[size_t(i)];
            face.points = Ref<lumk::IFeatureSet>::adopt(f.features->createFeatureSet());
            if (!landmarks->detect(grey, face.detection, face.points.get()).isOk()) break;
            face.image = kyt::Image(face.bgr.cols, face.bgr.rows, kyt::Format::B8G8R8, face.bgr.data, false);
            f.faces.push_back(std::move(face));
        }
        if (f.faces.size() != 3) {
            f.error = "the group photograph's crops are missing or give no face";
            return f;
        }
        const Face& first = f.faces[0];
        if (!f.hog->extract(first.image, first.detection, first.points.get(), f.hogDescriptor.get()).isOk()) {
            f.error = "HOG extraction fails";
            return f;
        }
        const float* fisher = f.hog->pipeline()->fisherVector();
        f.fisher.assign(fisher, fisher + frec::kFisherLength);
        return f;
    }();
    return f;
}

const float* metricMatrix() { return fixture().hog->metric()->data(); }

constexpr double kMetricBytes = double(frec::kDescriptorLength) * frec::kFisherLength * sizeof(float);

// Runs body on `threads` threads (0: oneTBB's default).
template <class Body>
void onThreads(int threads, Body&& body) {
    if (threads == 0) {
        body();
        return;
    }
    tbb::task_arena arena(threads);
    arena.execute(body);
}

// Extraction per face by the extractor of the kind, over the three faces in
// turn, on range(0) threads (0: the default).
void extractFaces(benchmark::State& state, lumk::DescriptorType type) {
    Fixture& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    lumk::IDescriptorExtractor* extractor = type == lumk::DT_HOG ? static_cast<lumk::IDescriptorExtractor*>(f.hog.get())
                                                                 : f.cnn.get();
    lumk::IDescriptor* descriptor = type == lumk::DT_HOG ? f.hogDescriptor.get() : f.cnnDescriptor.get();
    size_t i = 0;
    onThreads(int(state.range(0)), [&] {
        for (auto _ : state) {
            const Face& face = f.faces[i++ % f.faces.size()];
            if (!extractor->extract(face.image, face.detection, face.points.get(), descriptor).isOk())
                return state.SkipWithError("extraction failed");
        }
    });
    state.SetItemsProcessed(state.iterations());
}

void BM_HOGExtract(benchmark::State& state) { extractFaces(state, lumk::DT_HOG); }
void BM_CNNExtract(benchmark::State& state) { extractFaces(state, lumk::DT_CNN); }

// The stages on one thread, each run on what the stages before it left:
// 0 alignment and dense SIFT, 1 normalisation and PCA of the local vectors,
// 2 Fisher encoding.
void BM_HOGStage(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    frec::DescriptorExtractor* p = f.hog->pipeline();
    const Face& face = f.faces[0];
    const int stage = int(state.range(0));
    onThreads(1, [&] {
        if (!p->describeFace(face.image, face.detection, face.points.get()))
            return state.SkipWithError("alignment failed");
        if (stage > 1) p->encodeLocal();
        for (auto _ : state) {
            if (stage == 0) p->describeFace(face.image, face.detection, face.points.get());
            else if (stage == 1) p->encodeLocal();
            else p->encodeFisher();
        }
    });
}

// The projection of one Fisher vector: the pipeline's blocked rows on one
// thread and on the default threads, the plain in-order loop, and a plain
// read of the matrix; bytes/s counts the matrix's 34.6 MB once per face.
void BM_Projection(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    float out[frec::kDescriptorLength];
    const int threads = int(state.range(0));
    for (auto _ : state) {
        if (threads == 1)
            frec::projectRowsSerial(metricMatrix(), frec::kDescriptorLength, frec::kFisherLength, f.fisher.data(), out);
        else
            frec::projectRows(metricMatrix(), frec::kDescriptorLength, frec::kFisherLength, f.fisher.data(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(double(state.iterations()) * kMetricBytes));
}

void BM_ProjectionPlainLoop(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    float out[frec::kDescriptorLength];
    const float* m = metricMatrix();
    for (auto _ : state) {
        for (int i = 0; i < frec::kDescriptorLength; ++i) {
            const float* row = m + size_t(i) * frec::kFisherLength;
            float acc = 0.f;
            for (int j = 0; j < frec::kFisherLength; ++j) acc += row[j] * f.fisher[size_t(j)];
            out[i] = acc;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(double(state.iterations()) * kMetricBytes));
}

void BM_MatrixRead(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const float* m = metricMatrix();
    const size_t count = size_t(frec::kDescriptorLength) * frec::kFisherLength;
    for (auto _ : state) {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps(), c = _mm_setzero_ps(), d = _mm_setzero_ps();
        for (size_t i = 0; i < count; i += 16) {
            a = _mm_add_ps(a, _mm_loadu_ps(m + i));
            b = _mm_add_ps(b, _mm_loadu_ps(m + i + 4));
            c = _mm_add_ps(c, _mm_loadu_ps(m + i + 8));
            d = _mm_add_ps(d, _mm_loadu_ps(m + i + 12));
        }
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(double(state.iterations()) * kMetricBytes));
}

// The metric is loaded once per factory and shared by its HOG extractors:
// resident memory added by a factory's first extractor (the metric, 34.6 MB,
// and the pipeline's buffers) and by each further one (the buffers only).
double residentMB() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_ExtractorMemory(benchmark::State& state) {
    if (!fixture().error.empty()) return state.SkipWithError(fixture().error.c_str());
    double first = 0, more = 0;
    for (auto _ : state) {
        auto factory = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
        factory->setDataDirectory(kData.c_str());
        const double before = residentMB();
        std::vector<Ref<lumk::IDescriptorExtractor>> extractors;
        extractors.push_back(Ref<lumk::IDescriptorExtractor>::adopt(factory->createExtractor(lumk::DT_HOG, false)));
        const double one = residentMB();
        for (int i = 0; i < 3; ++i)
            extractors.push_back(Ref<lumk::IDescriptorExtractor>::adopt(factory->createExtractor(lumk::DT_HOG, false)));
        const double four = residentMB();
        for (const auto& e : extractors)
            if (!e) return state.SkipWithError("a HOG extractor could not be created");
        first = one - before;
        more = (four - one) / 3;
    }
    state.counters["first_extractor_MB"] = first;
    state.counters["each_further_MB"] = more;
}

BENCHMARK(BM_HOGExtract)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CNNExtract)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HOGStage)->Arg(0)->Arg(1)->Arg(2)->ArgName("stage")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Projection)->Arg(1)->Arg(0)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProjectionPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractorMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A run in which a case could not measure fails.
OVRIN_BENCHMARK_MAIN();
