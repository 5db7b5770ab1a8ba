// Face detection through the SDK's cascade detector beside OpenCV's
// cascade classifier called directly on the same pixels with the same
// cascade file and parameters. Colour input costs OpenCV alone one
// cvtColor before the search; the SDK converts inside detect.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "lumk/Ovrin.h"

namespace {

const std::string kDataDirectory = std::string(OVRIN_SOURCE_DIR) + "/data";
const std::string kPhotos = "/usr/share/doc/opencv-doc/examples/data/";

struct Input {
    std::vector<cv::Mat> colour;
    std::vector<cv::Mat> gray;
};

Input load(bool video) {
    Input input;
    if (video) {
        // Every 25th of the first 250 frames.
        cv::VideoCapture capture(kPhotos + "Megamind.avi");
        cv::Mat frame;
        for (int i = 0; i < 250 && capture.read(frame); ++i)
            if (i % 25 == 0) input.colour.push_back(frame.clone());
    } else {
        input.colour.push_back(cv::imread(kPhotos + "messi5.jpg", cv::IMREAD_COLOR));
    }
    for (const cv::Mat& m : input.colour) {
        cv::Mat g;
        cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
        input.gray.push_back(g);
    }
    return input;
}

const Input& inputOf(int which) {
    static const Input photo = load(false);
    static const Input video = load(true);
    return which == 0 ? photo : video;
}

constexpr double kScaleFactor = 1.2;
constexpr int kMinNeighbours = 4;

// Argument 1 is OpenCV's thread count: 1, or 0 for its default pool.
void setThreads(const benchmark::State& state) { cv::setNumThreads(state.range(1) == 1 ? 1 : -1); }

void runOpenCV(benchmark::State& state, bool colour) {
    const Input& input = inputOf(int(state.range(0)));
    setThreads(state);
    cv::CascadeClassifier classifier(kDataDirectory + "/face.xml");
    if (classifier.empty() || input.gray.empty()) return state.SkipWithError("cascade or input missing");
    std::vector<cv::Rect> found;
    cv::Mat converted;
    size_t faces = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < input.gray.size(); ++i) {
            if (colour) cv::cvtColor(input.colour[i], converted, cv::COLOR_BGR2GRAY);
            classifier.detectMultiScale(colour ? converted : input.gray[i], found, kScaleFactor, kMinNeighbours, 0,
                                        cv::Size(), cv::Size());
            faces += found.size();
        }
    }
    state.counters["faces/iter"] = double(faces) / double(state.iterations());
}

void OpenCV_Gray(benchmark::State& state) { runOpenCV(state, false); }
void OpenCV_Colour(benchmark::State& state) { runOpenCV(state, true); }

lumk::Ref<lumk::IDetector> makeCascadeDetector() {
    auto engine = lumk::Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    engine->setDataDirectory(kDataDirectory.c_str());
    // No estimator factory: there are no rotation models to run.
    auto factory =
        lumk::Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_DEPENDENT_FACTORIES));
    return lumk::Ref<lumk::IDetector>::adopt(factory ? factory->createDetector(lumk::ODT_CASCADE) : nullptr);
}

void runSdk(benchmark::State& state, bool colour) {
    const Input& input = inputOf(int(state.range(0)));
    setThreads(state);
    // The performance warning of colour input is not printed.
    kyt::log::setLevel(kyt::log::Error);
    const lumk::Ref<lumk::IDetector> detector = makeCascadeDetector();
    if (!detector || input.gray.empty()) return state.SkipWithError("detector or input missing");
    std::vector<kyt::Image> images;
    for (const cv::Mat& m : colour ? input.colour : input.gray)
        images.emplace_back(m.cols, m.rows, colour ? kyt::Format::B8G8R8 : kyt::Format::R8, m.data, false);
    std::vector<lumk::Detection> detections(256);
    size_t faces = 0;
    for (auto _ : state) {
        for (const kyt::Image& image : images) {
            int32_t count = int32_t(detections.size());
            detector->detect(image, lumk::Rect(0, 0, image.getWidth(), image.getHeight()), detections.data(), &count);
            faces += size_t(count);
        }
    }
    state.counters["faces/iter"] = double(faces) / double(state.iterations());
}

void SDK_Gray(benchmark::State& state) { runSdk(state, false); }
void SDK_Colour(benchmark::State& state) { runSdk(state, true); }

// Several callers at once on the video's gray frames, OpenCV's own loops on
// one thread: the SDK's one detector shared by all callers beside OpenCV
// with a classifier per caller (one classifier must not serve two searches
// at once).
void OpenCV_ClassifierPerCaller(benchmark::State& state) {
    const Input& input = inputOf(1);
    cv::setNumThreads(1);
    cv::CascadeClassifier classifier(kDataDirectory + "/face.xml");
    if (classifier.empty() || input.gray.empty()) return state.SkipWithError("cascade or input missing");
    std::vector<cv::Rect> found;
    for (auto _ : state)
        for (const cv::Mat& gray : input.gray)
            classifier.detectMultiScale(gray, found, kScaleFactor, kMinNeighbours, 0, cv::Size(), cv::Size());
}

void SDK_SharedDetector(benchmark::State& state) {
    const Input& input = inputOf(1);
    cv::setNumThreads(1);
    static const lumk::Ref<lumk::IDetector> shared = makeCascadeDetector();
    if (!shared || input.gray.empty()) return state.SkipWithError("detector or input missing");
    std::vector<lumk::Detection> detections(256);
    for (auto _ : state)
        for (const cv::Mat& gray : input.gray) {
            const kyt::Image image(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);
            int32_t count = int32_t(detections.size());
            shared->detect(image, lumk::Rect(0, 0, gray.cols, gray.rows), detections.data(), &count);
        }
}

BENCHMARK(OpenCV_ClassifierPerCaller)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SDK_SharedDetector)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument 0: messi5.jpg (0) or ten frames of Megamind.avi (1); argument 1:
// one thread or OpenCV's default pool (0).
#define OVRIN_DETECTION_BENCHMARK(name)                                                              \
    BENCHMARK(name)->ArgNames({"video", "threads"})->ArgsProduct({{0, 1}, {1, 0}})->UseRealTime() \
        ->Unit(benchmark::kMillisecond)

OVRIN_DETECTION_BENCHMARK(OpenCV_Gray);
OVRIN_DETECTION_BENCHMARK(SDK_Gray);
OVRIN_DETECTION_BENCHMARK(OpenCV_Colour);
OVRIN_DETECTION_BENCHMARK(SDK_Colour);

}  // namespace

BENCHMARK_MAIN();
