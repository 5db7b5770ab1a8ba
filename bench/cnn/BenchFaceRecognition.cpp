// The face recognition network converted from face-api (data/model_facepart0_
// resnet18_tesselv3, 150 x 150 x 3 in, 256 values out: the 128-value
// embedding split into its positive and negative parts) through
// cnn::NeuralNetwork, beside the same layers and weights built and run
// directly with cv::dnn on an NCHW blob. The difference is our runtime's own
// cost per face: the layout changes of input and output and any step it adds.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "BenchCnnCommon.h"
#include "DirectNet.h"
#include "cnn/NeuralNetwork.h"

namespace {

namespace fs = std::filesystem;

// Compares a stored face network in two runtimes. buildDirect reads the same model.json and weight
// file that cnn::NeuralNetwork loads and turns each layer into its cv::dnn counterpart, taking
// weights from the file in sequence. Fixture loads both on the first call of fixture() and sets ok
// only when their outputs agree on one random image. The benchmarks check ok first, then time
// either network alone or both in alternation.
constexpr int kSize = 150;

// OVRIN_SOURCE_DIR is a macro the build has to define as a string.
fs::path modelPath() { return fs::path(OVRIN_SOURCE_DIR) / "data" / "model_facepart0_resnet18_tesselv3" / "model.json"; }

struct Fixture {
    std::unique_ptr<cnn::NeuralNetwork> ours;
    cv::dnn::Net direct;
    cnn::PackedData input;
    cv::Mat blob;
    bool ok = false;
    std::string error;  // why not ok

    Fixture() {
        ours.reset(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        if (!ours || !ours->LoadModelJSON(modelPath().string())) {
            error = modelPath().string() + " does not load";
            return;
        }
        if (!benchcnn::buildDirect(modelPath(), direct)) {
            error = "the network cannot be built with cv::dnn";
            return;
        }
        // (byte - mean) / 255 lies about here
        benchcnn::fillRandomInput(kSize, -0.5f, 0.5f, input, blob);
        ok = benchcnn::sameOutput(*ours, input, direct, blob);
        if (!ok) error = "the converted network disagrees with OpenCV's";
    }
};

// Built on the first call, before any timed loop starts, and then shared by the three benchmarks.
Fixture& fixture() {
    static Fixture f;
    return f;
}

bool oursOnce(Fixture& f) { return benchcnn::runOurs(*f.ours, f.input); }
bool directOnce(Fixture& f) { return benchcnn::runDirect(f.direct, f.blob); }

void BM_FaceRecognitionOurs(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError(f.error.c_str());
    benchcnn::throughput(state, "faces/s", [&] { return oursOnce(f); });
}

void BM_FaceRecognitionCvDnn(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError(f.error.c_str());
    benchcnn::throughput(state, "faces/s", [&] { return directOnce(f); });
}

// Both in alternation within one benchmark, each first in every other
// round, so that load on the machine and pool wake-ups hit both alike.
void BM_FaceRecognitionOverhead(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError(f.error.c_str());
    const benchcnn::AlternateTimes t =
        benchcnn::alternate(state, [&] { return oursOnce(f); }, [&] { return directOnce(f); });
    if (state.error_occurred()) return;
    state.counters["ours_ms"] = 1e3 * t.a / double(state.iterations());
    state.counters["direct_ms"] = 1e3 * t.b / double(state.iterations());
}

// Argument 0 is one thread and 1 is all threads. Wall time is used because the calling thread's
// CPU time would miss the work of the others.
BENCHMARK(BM_FaceRecognitionOurs)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceRecognitionCvDnn)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceRecognitionOverhead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
