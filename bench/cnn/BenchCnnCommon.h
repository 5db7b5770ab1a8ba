// What the cnn benchmarks share: one random input laid out both for our
// runtime and as an NCHW blob, the check that both runs agree, the thread
// modes, and the alternating timing of two passes. A pass may return bool:
// false (a failed forward pass) stops the benchmark with an error instead
// of a figure.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <random>
#include <type_traits>

#include "cnn/NeuralNetwork.h"

namespace benchcnn {

// Fills `input` (size x size x channels, one image) and `blob`
// (1 x channels x size x size) with the same values, drawn uniformly from
// [lo, hi) with a fixed seed.
inline void fillRandomInput(int size, float lo, float hi, cnn::PackedData& input, cv::Mat& blob, int channels = 3) {
    cnn::PackedDataDimensions d;
    d.rows = d.cols = size;
    d.channels = channels;
    d.images = 1;
    input.initWithGeom(false, d, false, 0.0f);
    const int shape[] = {1, channels, size, size};
    blob.create(4, shape, CV_32F);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(lo, hi);
    for (int c = 0; c < channels; ++c)
        for (int r = 0; r < size; ++r)
            for (int x = 0; x < size; ++x) {
                const float v = u(rng);
                input.at(r, x, c, 0) = v;
                blob.ptr<float>(0, c, r)[x] = v;
            }
}

// True when our network's output on `input` matches the direct network's on
// `blob` value for value; the two must be the same network, or the
// comparison means nothing.
inline bool sameOutput(cnn::NeuralNetwork& ours, cnn::PackedData& input, cv::dnn::Net& direct, const cv::Mat& blob) {
    cnn::PackedData out;
    cv::Mat ref;
    try {
        direct.setInput(blob);
        ref = direct.forward().clone();
    } catch (const cv::Exception&) {
        return false;
    }
    bool ok = !ref.empty() && ours.ForwardPass(input, out) && out.count() == int64_t(ref.total());
    for (int64_t k = 0; ok && k < out.count(); ++k)
        ok = std::fabs(out.getMutableMemory()[k] - ref.ptr<float>()[k]) < 1e-4f;
    return ok;
}

// Benchmark argument 0 runs OpenCV on one thread, 1 on all.
inline void setThreads(int64_t mode) { cv::setNumThreads(mode == 0 ? 1 : -1); }
inline const char* modeName(int64_t mode) { return mode == 0 ? "single thread" : "all threads"; }

// Runs one pass: true when it succeeded (a pass without a result always
// does).
template <class Pass>
bool ran(Pass& pass) {
    if constexpr (std::is_same_v<decltype(pass()), bool>) {
        return pass();
    } else {
        pass();
        return true;
    }
}

// Runs `pass` as the benchmark's loop in the thread mode of argument 0 and
// reports its rate as `counter`.
template <class Pass>
void throughput(benchmark::State& state, const char* counter, Pass pass) {
    setThreads(state.range(0));
    for (auto _ : state)
        if (!ran(pass)) return state.SkipWithError("forward pass failed");
    state.counters[counter] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(modeName(state.range(0)));
}

struct AlternateTimes {
    double a = 0.0, b = 0.0;  // seconds in all
};

// Two passes in alternation within one benchmark, so that load on the
// machine hits both alike, and each first in every other round, since the
// first pass after a pause also wakes the thread pool. Sets the thread mode
// and the label, reports "overhead_%" of `a` over `b`, and returns the times;
// a failed pass stops the benchmark with an error (state.error_occurred()).
template <class PassA, class PassB>
AlternateTimes alternate(benchmark::State& state, PassA a, PassB b) {
    setThreads(state.range(0));
    using Clock = std::chrono::steady_clock;
    double seconds[2] = {0.0, 0.0};
    auto timed = [&](int which) {
        const auto t0 = Clock::now();
        const bool ok = which == 0 ? ran(a) : ran(b);
        seconds[which] += std::chrono::duration<double>(Clock::now() - t0).count();
        return ok;
    };
    bool aFirst = true;
    for (auto _ : state) {
        if (!timed(aFirst ? 0 : 1) || !timed(aFirst ? 1 : 0)) {
            state.SkipWithError("forward pass failed");
            return {};
        }
        aFirst = !aFirst;
    }
    state.counters["overhead_%"] = 100.0 * (seconds[0] / seconds[1] - 1.0);
    state.SetLabel(modeName(state.range(0)));
    return {seconds[0], seconds[1]};
}

// One forward pass of each runtime; false when it failed.
inline bool runDirect(cv::dnn::Net& net, const cv::Mat& blob) {
    try {
        net.setInput(blob);
        cv::Mat out = net.forward();
        benchmark::DoNotOptimize(out.data);
        return !out.empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

inline bool runOurs(cnn::NeuralNetwork& net, cnn::PackedData& input) {
    cnn::PackedData out;
    const bool ok = net.ForwardPass(input, out);
    benchmark::DoNotOptimize(out.getMutableMemory());
    return ok;
}

}  // namespace benchcnn
