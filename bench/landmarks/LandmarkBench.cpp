// Landmarks per face: the FL detector with the shipped model
// (data/flandmark_model.dat, named in the case) beside dlib's 68-point shape
// predictor, on the same faces: OpenCV's frontal cascade on messi5.jpg and
// on frames of Megamind.avi. Both run on one thread over the same gray
// images and face boxes. A case whose model or faces are missing, or whose
// detector fails on a face, stops with an error instead of a figure. The
// VGG detector runs on the same faces with the shipped face-features model;
// its feature responses and shape components spread over TBB's threads.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "BenchSupport.h"
#include "engine/ObjectBlock.h"
#include "landmarks/FLFeatureDetector.h"
#include "landmarks/FaceFeaturesClassifier.h"
#include "landmarks/FaceFeaturesInference.h"
#include "landmarks/FeatureSet.h"
#include "landmarks/VGGFeatureDetector.h"
#include "landmarks/FeatureFactory.h"

namespace {

const std::string kData = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
const std::string kShapePredictor = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
const std::string kDataDirectory = std::string(OVRIN_SOURCE_DIR) + "/data";

// One detected box and the index in Faces::images of the picture it was found in; several faces
// may share one image.
struct Face {
    size_t image;
    cv::Rect box;
};

struct Faces {
    std::vector<cv::Mat> images;  // gray, continuous
    std::vector<Face> faces;
};

// The first call runs the cascade and later calls return the same object, so both benchmarks
// measure identical faces in the same order. Both call it ahead of their timed loops.
const Faces& faces() {
    static const Faces all = [] {
        Faces f;
        cv::CascadeClassifier cascade(kCascade);
        const auto add = [&](const cv::Mat& bgr) {
            // A fresh Mat for each call: push_back below copies only the header, so reusing one
            // Mat could overwrite the pixels of images already stored.
            cv::Mat gray;
            cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
            std::vector<cv::Rect> boxes;
            cascade.detectMultiScale(gray, boxes, 1.1, 4, 0, cv::Size(30, 30));
            // Pictures without a face are not kept, so each stored image has at least one entry in
            // faces.
            if (boxes.empty()) return;
            f.images.push_back(gray);
            for (const cv::Rect& b : boxes) f.faces.push_back({f.images.size() - 1, b});
        };
        add(cv::imread(kData + "messi5.jpg", cv::IMREAD_COLOR));
        cv::VideoCapture video(kData + "Megamind.avi");
        cv::Mat frame;
        // Each frame is decoded, but only every tenth is searched. The limit is tested between
        // frames and one frame may add several faces, so the total can pass 24: 23 faces plus a
        // frame with 3 gives 26.
        for (int i = 0; video.read(frame) && f.faces.size() < 24; ++i)
            if (i % 10 == 0) add(frame);
        return f;
    }();
    return all;
}

// Times one SDK landmark detector over the faces in turn; the detector's
// model file (in data/) and its maker are given.
void timeFeatureDetector(benchmark::State& state, const char* modelFile,
                         lumk::IFeatureDetector* (*create)(const char* dataDirectory)) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    if (!std::filesystem::exists(kDataDirectory + "/" + modelFile)) {
        const std::string message = std::string("data/") + modelFile + " is missing";
        return state.SkipWithError(message.c_str());
    }
    auto detector = lumk::Ref<lumk::IFeatureDetector>::adopt(create(kDataDirectory.c_str()));
    if (!detector) return state.SkipWithError("the detector could not be created");
    auto factory = lumk::Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    auto set = lumk::Ref<lumk::IFeatureSet>::adopt(factory ? factory->createFeatureSet() : nullptr);
    if (!set) return state.SkipWithError("no feature set could be created");
    std::vector<kyt::Image> images;
    for (const cv::Mat& g : f.images) images.emplace_back(g.cols, g.rows, kyt::Format::R8, g.data, false);

    size_t next = 0;
    for (auto _ : state) {
        const Face& face = f.faces[next];
        next = (next + 1) % f.faces.size();
        lumk::Detection d;
        d.rect = lumk::Rect(face.box.x, face.box.y, face.box.width, face.box.height);
        d.score = 1.f;
        const lumk::Result result = detector->detect(images[face.image], d, set.get());
        if (!result.isOk()) {
            const std::string message = std::string("detect failed: ") + result.what();
            return state.SkipWithError(message.c_str());
        }
        benchmark::DoNotOptimize(set->getFeature(0));
    }
    state.counters["faces/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["faces"] = double(f.faces.size());
}

// The shipped model, data/flandmark_model.dat.
void BM_FLFeatureDetector(benchmark::State& state) {
    timeFeatureDetector(state, "flandmark_model.dat", lumk::createFLFeatureDetector);
}

void BM_DlibShapePredictor68(benchmark::State& state) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    // dlib::deserialize throws when it cannot open the file, so absence is turned into a skipped
    // benchmark first.
    if (!std::filesystem::exists(kShapePredictor)) return state.SkipWithError("dlib's shape predictor data is missing");
    dlib::shape_predictor predictor;
    dlib::deserialize(kShapePredictor) >> predictor;
    std::vector<dlib::cv_image<unsigned char>> images;
    for (const cv::Mat& g : f.images) images.emplace_back(g);

    size_t next = 0;
    for (auto _ : state) {
        const Face& face = f.faces[next];
        next = (next + 1) % f.faces.size();
        // dlib rectangles include their right and bottom edges, hence the minus one: x 10 with
        // width 40 ends at 49.
        const dlib::rectangle box(face.box.x, face.box.y, face.box.x + face.box.width - 1,
                                  face.box.y + face.box.height - 1);
        const dlib::full_object_detection shape = predictor(images[face.image], box);
        benchmark::DoNotOptimize(shape.part(0));
    }
    state.counters["faces/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["faces"] = double(f.faces.size());
}

// The VGG detector with the shipped face-features model, on the same faces
// (roll 0, so the crop is turned by nothing); argument 1: on one thread like
// the others, 0: on TBB's threads as it runs by default.
void BM_VGGFeatureDetector(benchmark::State& state) {
    std::unique_ptr<tbb::global_control> oneThread;
    if (state.range(0) == 1)
        oneThread = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
    timeFeatureDetector(state, lumk::FaceFeaturesModel::kFileName, lumk::createVGGFeatureDetector);
}

// Where the VGG detector's time goes: the face cut, turned, smoothed and
// equalised and the patch sampled from it, without the detectors and the
// shape inference that follow.
void BM_VGGNormalisedPatch(benchmark::State& state) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    const auto model = lumk::Ref<lumk::FaceFeaturesModel>::adopt(
        lumk::FaceFeaturesModel::create(kDataDirectory.c_str()));
    if (!model) return state.SkipWithError("the face-features model is missing or refused");
    lumk::NdArray integral, transform;
    size_t next = 0;
    for (auto _ : state) {
        const Face& face = f.faces[next];
        next = (next + 1) % f.faces.size();
        lumk::NormalisedFace normalised;
        const lumk::Rect rect(face.box.x, face.box.y, face.box.width, face.box.height);
        if (!lumk::FaceFeaturesClassifier::normaliseFace(f.images[face.image], rect, 0.f, normalised).isOk())
            return state.SkipWithError("the face could not be cut");
        lumk::FaceFeaturesClassifier::buildPatch(normalised.equalised, normalised.face, model->patchSize,
                                                 model->patchMargin, integral, transform);
        benchmark::DoNotOptimize(integral.floats());
    }
    state.counters["faces/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The shape inference alone: every component of the shipped model over the
// unary costs of one real face (the first), on one thread.
void BM_VGGShapeInference(benchmark::State& state) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    const auto model = lumk::Ref<lumk::FaceFeaturesModel>::adopt(
        lumk::FaceFeaturesModel::create(kDataDirectory.c_str()));
    if (!model) return state.SkipWithError("the face-features model is missing or refused");
    auto classifier = lumk::Ref<lumk::FaceFeaturesClassifier>::adopt(lumk::createObject<lumk::FaceFeaturesClassifier>());
    auto factory = lumk::Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
    auto set = lumk::Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    if (!classifier->setModel(model.get())) return state.SkipWithError("the model was refused");
    const cv::Mat& gray = f.images[f.faces[0].image];
    IplImage header = cvIplImage(gray);
    const cv::Rect& b = f.faces[0].box;
    if (!classifier
             ->extractFeatures(static_cast<lumk::FeatureSet*>(set.get()), &header, lumk::Rect(b.x, b.y, b.width, b.height), 0.f)
             .isOk())
        return state.SkipWithError("extractFeatures failed");
    const lumk::NdArray costs = classifier->costVolume();
    std::vector<lumk::ComponentWorkArea> work(model->components.size());
    for (auto _ : state) {
        for (size_t k = 0; k < work.size(); ++k)
            lumk::inferComponent(model->components[k], costs, model->patchSize, model->featureCount, work[k]);
        benchmark::DoNotOptimize(work[0].score);
    }
    state.counters["faces/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FLFeatureDetector)->Name("BM_FLFeatureDetector/flandmark_model.dat")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlibShapePredictor68)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VGGFeatureDetector)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_VGGNormalisedPatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VGGShapeInference)->Unit(benchmark::kMicrosecond);
OVRIN_BENCHMARK_MAIN();
