// Face detection through the SDK's cascade detector beside OpenCV's
// cascade classifier called directly on the same pixels with the same
// cascade file and parameters. Colour input costs OpenCV alone one
// cvtColor before the search; the SDK converts inside detect.
//
// The SDK's DPM and KLBP detectors run beside dlib's HOG face detector on
// the same images: frames of Megamind.avi and a photograph whose faces are
// large enough for the DPM model (80 pixels and more): the file
// OVRIN_BENCH_PHOTO names, or else sample6.jpg of the face-api package's
// demo folder (looked for where the set-up puts it, fetched when it is in
// none of those places), brought to a longer side of at most 960 pixels.
//
// Every case checks every result and counts the faces actually found
// ("faces/iter"); a failed call, a missing file, or a detector that finds
// no face at all in pictures that hold faces stops the case with an error
// (and the program with a non-zero exit) instead of a figure.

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

#include "BenchSupport.h"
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

// OpenCV's thread count is set once per case, before its threads start
// (Setup): threads that each set it at the same moment race inside oneTBB.
// Argument 1 of the cases that take it: 1 thread, or 0 for OpenCV's default
// pool.
void oneOpenCVThread(const benchmark::State&) { cv::setNumThreads(1); }
void openCVThreadsOfArgument(const benchmark::State& state) { cv::setNumThreads(state.range(1) == 1 ? 1 : -1); }

// Reports the faces found per iteration (each caller's own, averaged over
// the callers), or stops the case when there were none: every input here
// holds faces that every detector sees.
void countFaces(benchmark::State& state, size_t faces) {
    if (faces == 0) return state.SkipWithError("no face found: the detector found nothing to measure");
    state.counters["faces/iter"] =
        benchmark::Counter(double(faces) / double(state.iterations()), benchmark::Counter::kAvgThreads);
}

// A detector's result: true when it succeeded, else the case stops.
bool detected(benchmark::State& state, const lumk::Result& result) {
    if (result.isOk()) return true;
    const std::string message = std::string("detect failed: ") + result.what();
    state.SkipWithError(message.c_str());
    return false;
}

void runOpenCV(benchmark::State& state, bool colour) {
    const Input& input = inputOf(int(state.range(0)));
    cv::CascadeClassifier classifier(kDataDirectory + "/face.xml");
    if (classifier.empty()) return state.SkipWithError("data/face.xml is missing or unreadable (scripts/setup.sh)");
    if (input.gray.empty()) return state.SkipWithError("input missing (opencv-doc's messi5.jpg, Megamind.avi)");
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
    countFaces(state, faces);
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

// Runs `detector` once over every image, adding the faces found to `faces`;
// false (the case stopped) when a call fails.
bool detectAll(benchmark::State& state, lumk::IDetector& detector, const std::vector<kyt::Image>& images,
               std::vector<lumk::Detection>& detections, size_t& faces) {
    for (const kyt::Image& image : images) {
        int32_t count = int32_t(detections.size());
        if (!detected(state, detector.detect(image, lumk::Rect(0, 0, image.getWidth(), image.getHeight()),
                                             detections.data(), &count)))
            return false;
        faces += size_t(count);
    }
    return true;
}

void runSdk(benchmark::State& state, bool colour) {
    const Input& input = inputOf(int(state.range(0)));
    // The performance warning of colour input is not printed.
    kyt::log::setLevel(kyt::log::Error);
    const lumk::Ref<lumk::IDetector> detector = makeCascadeDetector();
    if (!detector) return state.SkipWithError("the cascade detector could not be created");
    if (input.gray.empty()) return state.SkipWithError("input missing (opencv-doc's messi5.jpg, Megamind.avi)");
    const std::vector<kyt::Image> images = wrapAll(colour ? input.colour : input.gray, colour);
    std::vector<lumk::Detection> detections(256);
    size_t faces = 0;
    for (auto _ : state)
        if (!detectAll(state, *detector, images, detections, faces)) return;
    countFaces(state, faces);
}

void SDK_Gray(benchmark::State& state) { runSdk(state, false); }
void SDK_Colour(benchmark::State& state) { runSdk(state, true); }

// Several callers at once on the video's gray frames, OpenCV's own loops on
// one thread: the SDK's one detector shared by all callers beside OpenCV
// with a classifier per caller (one classifier must not serve two searches
// at once).
void OpenCV_ClassifierPerCaller(benchmark::State& state) {
    const Input& input = inputOf(1);
    cv::CascadeClassifier classifier(kDataDirectory + "/face.xml");
    if (classifier.empty()) return state.SkipWithError("data/face.xml is missing or unreadable (scripts/setup.sh)");
    if (input.gray.empty()) return state.SkipWithError("input missing (opencv-doc's Megamind.avi)");
    std::vector<cv::Rect> found;
    size_t faces = 0;
    for (auto _ : state)
        for (const cv::Mat& gray : input.gray) {
            classifier.detectMultiScale(gray, found, kScaleFactor, kMinNeighbours, 0, cv::Size(), cv::Size());
            faces += found.size();
        }
    countFaces(state, faces);
}

// Made before the callers start (Setup) and dropped after they end.
lumk::Ref<lumk::IDetector> g_shared;
void makeSharedDetector(const benchmark::State& state) {
    oneOpenCVThread(state);
    g_shared = makeCascadeDetector();
}
void dropSharedDetector(const benchmark::State&) { g_shared.reset(); }

void SDK_SharedDetector(benchmark::State& state) {
    const Input& input = inputOf(1);
    if (!g_shared) return state.SkipWithError("the cascade detector could not be created");
    if (input.gray.empty()) return state.SkipWithError("input missing (opencv-doc's Megamind.avi)");
    const std::vector<kyt::Image> images = wrapAll(input.gray, false);
    std::vector<lumk::Detection> detections(256);
    size_t faces = 0;
    for (auto _ : state)
        if (!detectAll(state, *g_shared, images, detections, faces)) return;
    countFaces(state, faces);
}

BENCHMARK(OpenCV_ClassifierPerCaller)->Setup(oneOpenCVThread)->Threads(1)->Threads(4)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SDK_SharedDetector)->Setup(makeSharedDetector)->Teardown(dropSharedDetector)->Threads(1)->Threads(4)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Argument 0: messi5.jpg (0) or ten frames of Megamind.avi (1); argument 1:
// one thread or OpenCV's default pool (0).
#define OVRIN_DETECTION_BENCHMARK(name)                                                                   \
    BENCHMARK(name)->Setup(openCVThreadsOfArgument)->ArgNames({"video", "threads"})->ArgsProduct({{0, 1}, {1, 0}}) \
        ->UseRealTime()->Unit(benchmark::kMillisecond)

OVRIN_DETECTION_BENCHMARK(OpenCV_Gray);
OVRIN_DETECTION_BENCHMARK(SDK_Gray);
OVRIN_DETECTION_BENCHMARK(OpenCV_Colour);
OVRIN_DETECTION_BENCHMARK(SDK_Colour);

// The photograph, or what is missing.
struct Photo {
    Input input;
    std::string missing;
};

// The ten Megamind frames (0) or the photograph (1), gray or colour; empty
// with `missing` saying why when they cannot be had.
const std::vector<cv::Mat>& facesOf(int which, bool colour, std::string& missing) {
    static const Photo photo = [] {
        Photo p;
        Input& input = p.input;
        std::string path;
        if (const char* named = std::getenv("OVRIN_BENCH_PHOTO"))
            path = named;
        else
            path = benchsupport::demoPhotograph("sample6.jpg", p.missing);
        if (path.empty()) return p;
        cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (image.empty()) {
            p.missing = path + " cannot be read as an image";
            return p;
        }
        const double factor = 960.0 / double(std::max(image.cols, image.rows));
        if (factor < 1.0) cv::resize(image, image, cv::Size(), factor, factor, cv::INTER_AREA);
        input.colour.push_back(image);
        cv::Mat g;
        cv::cvtColor(image, g, cv::COLOR_BGR2GRAY);
        input.gray.push_back(g);
        return p;
    }();
    const Input& input = which == 0 ? inputOf(1) : photo.input;
    missing = which == 0 ? "opencv-doc's Megamind.avi is missing" : photo.missing;
    return colour ? input.colour : input.gray;
}

void countFaces(benchmark::State& state, size_t faces, size_t images) {
    countFaces(state, faces);
    state.counters["s/image"] = benchmark::Counter(double(images) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// dlib's detector runs on the calling thread only.
void Dlib_HOG(benchmark::State& state) {
    const bool colour = state.range(1) != 0;
    std::string missing;
    const std::vector<cv::Mat>& mats = facesOf(int(state.range(0)), colour, missing);
    if (mats.empty()) return state.SkipWithError(missing.c_str());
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
    std::string missing;
    const std::vector<cv::Mat>& mats = facesOf(int(state.range(0)), colour, missing);
    if (mats.empty()) return state.SkipWithError(missing.c_str());
    const std::string model = kDataDirectory + "/face_dpm_baseline_frontal.txt";
    if (!std::filesystem::exists(model)) return state.SkipWithError("face_dpm_baseline_frontal.txt missing in data/");
    // The detectors read their files from one folder: the DPM model beside
    // OpenCV's LBP cascade as the KLBP detector's "klbp_face.xml".
    const std::string lbp = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";
    if (!std::filesystem::exists(lbp)) return state.SkipWithError("OpenCV's LBP cascade is missing (opencv-data)");
    std::error_code failed;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(failed) / "ovrin_bench_detection";
    std::filesystem::create_directories(folder, failed);
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    if (!failed) std::filesystem::copy_file(model, folder / "face_dpm_baseline_frontal.txt", copy, failed);
    if (!failed) std::filesystem::copy_file(lbp, folder / "klbp_face.xml", copy, failed);
    if (failed) {
        const std::string message = "the models cannot be put together in " + folder.string() + ": " + failed.message();
        return state.SkipWithError(message.c_str());
    }
    std::unique_ptr<tbb::global_control> single;
    if (state.range(2) == 1)
        single = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, 1);
    kyt::log::setLevel(kyt::log::Error);
    const lumk::Ref<lumk::IDetector> detector = makeDetector(folder.string(), type);
    if (!detector) return state.SkipWithError("detector missing");
    const std::vector<kyt::Image> images = wrapAll(mats, colour);
    std::vector<lumk::Detection> detections(256);
    size_t faces = 0;
    for (auto _ : state)
        if (!detectAll(state, *detector, images, detections, faces)) return;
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

OVRIN_BENCHMARK_MAIN();
