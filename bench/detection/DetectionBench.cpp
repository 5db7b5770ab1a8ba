// Face detection through the SDK's cascade detector beside OpenCV's
// cascade classifier called directly on the same pixels with the same
// cascade file and parameters. Colour input costs OpenCV alone one
// cvtColor before the search; the SDK converts inside detect.
//
// The SDK's DPM and KLBP detectors run beside dlib's HOG face detector on
// the same images: frames of Megamind.avi and a photograph whose faces are
// large enough for the DPM model (80 pixels and more): the file
// OVRIN_BENCH_PHOTO names, or the group photograph that
// scripts/run-sample.sh fetches, brought to a longer side of at most 960
// pixels.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <tbb/global_control.h>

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

// A detector of the given type from an engine over `dataDirectory`, or null.
lumk::Ref<lumk::IDetector> makeDetector(const std::string& dataDirectory, lumk::ObjectDetectorType type) {
    auto engine = lumk::Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    engine->setDataDirectory(dataDirectory.c_str());
    // No estimator factory: there are no rotation models to run.
    auto factory =
        lumk::Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_DEPENDENT_FACTORIES));
    return lumk::Ref<lumk::IDetector>::adopt(factory ? factory->createDetector(type) : nullptr);
}

lumk::Ref<lumk::IDetector> makeCascadeDetector() { return makeDetector(kDataDirectory, lumk::ODT_CASCADE); }

// Images over the matrices' pixels: BGR when `colour`, else gray.
std::vector<kyt::Image> wrapAll(const std::vector<cv::Mat>& mats, bool colour) {
    std::vector<kyt::Image> images;
    for (const cv::Mat& m : mats)
        images.emplace_back(m.cols, m.rows, colour ? kyt::Format::B8G8R8 : kyt::Format::R8, m.data, false);
    return images;
}

void runSdk(benchmark::State& state, bool colour) {
    const Input& input = inputOf(int(state.range(0)));
    setThreads(state);
    // The performance warning of colour input is not printed.
    kyt::log::setLevel(kyt::log::Error);
    const lumk::Ref<lumk::IDetector> detector = makeCascadeDetector();
    if (!detector || input.gray.empty()) return state.SkipWithError("detector or input missing");
    const std::vector<kyt::Image> images = wrapAll(colour ? input.colour : input.gray, colour);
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

// The ten Megamind frames (0) or the photograph (1), gray or colour.
const std::vector<cv::Mat>& facesOf(int which, bool colour) {
    static const Input photo = [] {
        Input input;
        const char* named = std::getenv("OVRIN_BENCH_PHOTO");
        const std::string fetched = std::string(OVRIN_SOURCE_DIR) + "/build/faceapi-package/package/demo/sample6.jpg";
        cv::Mat image = cv::imread(named ? named : fetched, cv::IMREAD_COLOR);
        if (image.empty()) return input;
        const double factor = 960.0 / double(std::max(image.cols, image.rows));
        if (factor < 1.0) cv::resize(image, image, cv::Size(), factor, factor, cv::INTER_AREA);
        input.colour.push_back(image);
        cv::Mat g;
        cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
        input.gray.push_back(g);
        return input;
    }();
    const Input& input = which == 0 ? inputOf(1) : photo;
    return colour ? input.colour : input.gray;
}

void countFaces(benchmark::State& state, size_t faces, size_t images) {
    state.counters["faces/iter"] = double(faces) / double(state.iterations());
    state.counters["s/image"] = benchmark::Counter(double(images) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// dlib's detector runs on the calling thread only.
void Dlib_HOG(benchmark::State& state) {
    const bool colour = state.range(1) != 0;
    const std::vector<cv::Mat>& mats = facesOf(int(state.range(0)), colour);
    if (mats.empty()) return state.SkipWithError("images missing (set OVRIN_BENCH_PHOTO)");
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    size_t faces = 0;
    for (auto _ : state) {
        for (const cv::Mat& m : mats) {
            const std::vector<dlib::rectangle> found =
                colour ? detector(dlib::cv_image<dlib::bgr_pixel>(m)) : detector(dlib::cv_image<unsigned char>(m));
            faces += found.size();
        }
    }
    countFaces(state, faces, mats.size());
}

// Argument 2: one thread, or oneTBB's default (0).
void runSdkDetector(benchmark::State& state, lumk::ObjectDetectorType type) {
    const bool colour = state.range(1) != 0;
    const std::vector<cv::Mat>& mats = facesOf(int(state.range(0)), colour);
    if (mats.empty()) return state.SkipWithError("images missing (set OVRIN_BENCH_PHOTO)");
    const std::string model = kDataDirectory + "/face_dpm_baseline_frontal.txt";
    if (!std::filesystem::exists(model)) return state.SkipWithError("face_dpm_baseline_frontal.txt missing in data/");
    // The detectors read their files from one folder: the DPM model beside
    // OpenCV's LBP cascade as the KLBP detector's "klbp_face.xml".
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "ovrin_bench_detection";
    std::filesystem::create_directories(folder);
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(model, folder / "face_dpm_baseline_frontal.txt", copy);
    std::filesystem::copy_file("/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml",
                               folder / "klbp_face.xml", copy);
    std::unique_ptr<tbb::global_control> single;
    if (state.range(2) == 1)
        single = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
    kyt::log::setLevel(kyt::log::Error);
    const lumk::Ref<lumk::IDetector> detector = makeDetector(folder.string(), type);
    if (!detector) return state.SkipWithError("detector missing");
    const std::vector<kyt::Image> images = wrapAll(mats, colour);
    std::vector<lumk::Detection> detections(256);
    size_t faces = 0;
    for (auto _ : state) {
        for (const kyt::Image& image : images) {
            int32_t count = int32_t(detections.size());
            if (!detector->detect(image, lumk::Rect(0, 0, image.getWidth(), image.getHeight()), detections.data(),
                                  &count)
                     .isOk())
                return state.SkipWithError("detect failed");
            faces += size_t(count);
        }
    }
    countFaces(state, faces, images.size());
}

void SDK_DPM(benchmark::State& state) { runSdkDetector(state, lumk::ODT_DPM); }
void SDK_KLBP(benchmark::State& state) { runSdkDetector(state, lumk::ODT_KLBP); }

// Argument 0: ten frames of Megamind.avi (0) or the photograph (1); argument
// 1: gray (0) or colour (1) input; argument 2 (SDK only): one thread (1) or
// oneTBB's default (0).
BENCHMARK(Dlib_HOG)->ArgNames({"photo", "colour"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SDK_DPM)->ArgNames({"photo", "colour", "threads"})->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SDK_KLBP)->ArgNames({"photo", "colour", "threads"})->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
