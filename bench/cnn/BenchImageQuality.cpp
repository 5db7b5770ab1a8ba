// The image-quality network trained here (data/model_image_quality, 96 x 96
// gray in, one value out) beside the same layers and weights built and run
// directly with cv::dnn: the network pass alone, and one whole estimate per
// face (the quality estimator's crop, gray conversion, input tensor and pass
// on a real aligned face, against the same steps done with OpenCV on an
// NCHW blob).

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BenchCnnCommon.h"
#include "DirectNet.h"
#include "cnn/NeuralNetwork.h"
#include "estimators/QualityEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

namespace fs = std::filesystem;
using lumk::QualityEstimator;

constexpr int kSize = QualityEstimator::kInputSize;

fs::path dataDir() { return fs::path(OVRIN_SOURCE_DIR) / "data"; }
fs::path modelPath() { return dataDir() / "model_image_quality" / "model.json"; }

struct Fixture {
    std::unique_ptr<cnn::NeuralNetwork> ours;
    lumk::Ref<QualityEstimator> estimator;
    cv::dnn::Net direct;
    cnn::PackedData input;
    cv::Mat blob;
    cv::Mat faceRgb;  // a real aligned face, 250 x 250
    bool ok = false;

    Fixture() {
        ours.reset(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        estimator = lumk::Ref<QualityEstimator>::adopt(QualityEstimator::create(dataDir().string().c_str()));
        const cv::Mat bgr = cv::imread(
            (fs::path(OVRIN_SOURCE_DIR) / "tests/sdk/descriptors/fixtures/real_faces/photo_a_1.jpg").string());
        if (!ours || !estimator || bgr.rows != 250 || bgr.cols != 250 || !ours->LoadModelJSON(modelPath().string()) ||
            !benchcnn::buildDirect(modelPath(), direct))
            return;
        cv::cvtColor(bgr, faceRgb, cv::COLOR_BGR2RGB);
        benchcnn::fillRandomInput(kSize, 0.0f, 1.0f, input, blob, 1);
        // Both ways of the whole estimate must agree too.
        float q = -1.f;
        float d = -1.f;
        ok = benchcnn::sameOutput(*ours, input, direct, blob) && estimate(q) && directEstimate(d) &&
             std::fabs(q - d) < 1e-4f;
    }

    bool estimate(float& q) {
        const kyt::Image face(250, 250, kyt::Format::R8G8B8, faceRgb.data, false);
        return estimator->estimate(face, &q) == lumk::Result::Ok;
    }

    // The estimate done straight with OpenCV: crop, gray, bytes / 255 into
    // an NCHW blob, forward; false when OpenCV fails.
    bool directEstimate(float& q) {
        try {
            cv::Mat gray, values;
            cv::cvtColor(faceRgb(cv::Rect(QualityEstimator::kInputX, QualityEstimator::kInputY, kSize, kSize)), gray,
                         cv::COLOR_RGB2GRAY);
            gray.convertTo(values, CV_32F, 1.0 / 255.0);
            direct.setInput(cv::dnn::blobFromImage(values));
            const cv::Mat out = direct.forward();
            if (out.empty()) return false;
            q = out.ptr<float>()[0];
            return true;
        } catch (const cv::Exception&) {
            return false;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

constexpr const char* kCannotMeasure =
    "the quality network or the real face failed to load, or our runtime and OpenCV's disagree";

void BM_ImageQualityOverhead(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError(kCannotMeasure);
    const benchcnn::AlternateTimes t = benchcnn::alternate(
        state, [&] { return benchcnn::runOurs(*f.ours, f.input); }, [&] { return benchcnn::runDirect(f.direct, f.blob); });
    if (state.error_occurred()) return;
    state.counters["ours_us"] = 1e6 * t.a / double(state.iterations());
    state.counters["direct_us"] = 1e6 * t.b / double(state.iterations());
}

// One estimate per face through the SDK's estimator against the same steps
// in OpenCV.
void BM_ImageQualityEstimateOverhead(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError(kCannotMeasure);
    const benchcnn::AlternateTimes t = benchcnn::alternate(
        state,
        [&] {
            float q = 0.f;
            const bool ok = f.estimate(q);
            benchmark::DoNotOptimize(q);
            return ok;
        },
        [&] {
            float q = 0.f;
            const bool ok = f.directEstimate(q);
            benchmark::DoNotOptimize(q);
            return ok;
        });
    if (state.error_occurred()) return;
    state.counters["faces_per_s"] = double(state.iterations()) / t.a;
    state.counters["ours_us"] = 1e6 * t.a / double(state.iterations());
    state.counters["direct_us"] = 1e6 * t.b / double(state.iterations());
}

BENCHMARK(BM_ImageQualityOverhead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageQualityEstimateOverhead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
