// Landmarks per face: the FL detector with the shipped model
// (data/flandmark_model.dat, named in the case) beside dlib's 68-point shape
// predictor, on the same faces: OpenCV's frontal cascade on messi5.jpg and
// on frames of Megamind.avi. Both run on one thread over the same gray
// images and face boxes. A case whose model or faces are missing, or whose
// detector fails on a face, stops with an error instead of a figure.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "BenchSupport.h"
#include "engine/ObjectBlock.h"
#include "landmarks/FLFeatureDetector.h"
#include "landmarks/FeatureFactory.h"

namespace {

const std::string kData = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
const std::string kShapePredictor = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";
const std::string kDataDirectory = std::string(OVRIN_SOURCE_DIR) + "/data";

struct Face {
    size_t image;
    cv::Rect box;
};

struct Faces {
    std::vector<cv::Mat> images;  // gray, continuous
    std::vector<Face> faces;
};

const Faces& faces() {
    static const Faces all = [] {
        Faces f;
        cv::CascadeClassifier cascade(kCascade);
        const auto add = [&](const cv::Mat& bgr) {
            cv::Mat gray;
            cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
            std::vector<cv::Rect> boxes;
            cascade.detectMultiScale(gray, boxes, 1.1, 4, 0, cv::Size(30, 30));
            if (boxes.empty()) return;
            f.images.push_back(gray);
            for (const cv::Rect& b : boxes) f.faces.push_back({f.images.size() - 1, b});
        };
        add(cv::imread(kData + "messi5.jpg", cv::IMREAD_COLOR));
        cv::VideoCapture video(kData + "Megamind.avi");
        cv::Mat frame;
        for (int i = 0; video.read(frame) && f.faces.size() < 24; ++i)
            if (i % 10 == 0) add(frame);
        return f;
    }();
    return all;
}

// The shipped model, data/flandmark_model.dat.
void BM_FLFeatureDetector(benchmark::State& state) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    if (!std::filesystem::exists(kDataDirectory + "/flandmark_model.dat"))
        return state.SkipWithError("data/flandmark_model.dat is missing");
    auto detector = lumk::Ref<lumk::IFeatureDetector>::adopt(lumk::createFLFeatureDetector(kDataDirectory.c_str()));
    if (!detector) return state.SkipWithError("the FL detector could not be created");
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

void BM_DlibShapePredictor68(benchmark::State& state) {
    const Faces& f = faces();
    if (f.faces.empty()) return state.SkipWithError("no faces found in the sample photographs");
    if (!std::filesystem::exists(kShapePredictor)) return state.SkipWithError("dlib's shape predictor data is missing");
    dlib::shape_predictor predictor;
    dlib::deserialize(kShapePredictor) >> predictor;
    std::vector<dlib::cv_image<unsigned char>> images;
    for (const cv::Mat& g : f.images) images.emplace_back(g);

    size_t next = 0;
    for (auto _ : state) {
        const Face& face = f.faces[next];
        next = (next + 1) % f.faces.size();
        const dlib::rectangle box(face.box.x, face.box.y, face.box.x + face.box.width - 1,
                                  face.box.y + face.box.height - 1);
        const dlib::full_object_detection shape = predictor(images[face.image], box);
        benchmark::DoNotOptimize(shape.part(0));
    }
    state.counters["faces/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["faces"] = double(f.faces.size());
}

}  // namespace

BENCHMARK(BM_FLFeatureDetector)->Name("BM_FLFeatureDetector/flandmark_model.dat")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlibShapePredictor68)->Unit(benchmark::kMicrosecond);
OVRIN_BENCHMARK_MAIN();
