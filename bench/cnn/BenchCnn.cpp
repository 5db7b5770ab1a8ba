// Forward pass of a ResNet-18-shaped network at 112 x 112 x 3 through
// cnn::NeuralNetwork, beside the same network built and run directly with
// cv::dnn. The difference is the runtime's own cost: format conversion and
// copies.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "BenchCnnCommon.h"
#include "BenchSupport.h"
#include "cnn/NeuralNetwork.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Side of the square input. The strides bring it down 112, 56 (conv1), 28 (pool1), then 28, 14, 7
// and 4 over the four stages, so globalavgpool averages a 4 x 4 map of 512 channels.
constexpr int kSize = 112;
constexpr int kEmbedding = 256;

// One step of the network, described once and emitted twice: as our JSON
// model and as OpenCV layers.
struct Step {
    std::string type;  // conv, batchnorm, relu, maxpool, add, globalavgpool, flatten, dense, l2norm
    std::vector<std::string> inputs;
    std::string output;
    // A dense step keeps its unit count in filters and leaves the other three at their defaults.
    int filters = 0, kernel = 1, stride = 1, pad = 0;
    // Needed by buildDirect to shape the weight blobs; it is not written to the JSON. It stays 0
    // in steps without weights.
    int channelsIn = 0;
    // Flat, in the order both emitters use: a conv as output, input, row, column; a batchnorm as
    // four runs of channelsIn values; a dense layer as its matrix, then its bias.
    std::vector<float> weights;
};

// The constructor draws all weights once into m_steps, and both emitters only read that list, so
// the two networks get identical numbers. The list must stay in execution order: a step may only
// name inputs produced by earlier steps, and the weights file follows the same order.
class ResNet18 {
public:
    // The fixed seed makes runs comparable. All draws share m_rng, so adding or reordering a
    // weighted layer changes the weights of those after it.
    ResNet18() : m_rng(2024) {
        conv("data", "conv1", 3, 64, 7, 2, 3);
        bn("conv1", "bn1", 64);
        step("relu", {"bn1"}, "relu1");
        // Filled in by hand because step() sets no kernel, stride or pad.
        Step pool;
        pool.type = "maxpool";
        pool.inputs = {"relu1"};
        pool.output = "pool1";
        pool.kernel = 3;
        pool.stride = 2;
        pool.pad = 1;
        m_steps.push_back(pool);
        std::string x = "pool1";
        int channels = 64;
        const int widths[] = {64, 128, 256, 512};
        for (int stage = 0; stage < 4; ++stage)
            for (int block = 0; block < 2; ++block) {
                // The first block of stages 1 to 3 halves the map; stage 0 keeps the 28 x 28 that
                // pool1 leaves.
                const int stride = (stage > 0 && block == 0) ? 2 : 1;
                const std::string p = "s" + std::to_string(stage) + "b" + std::to_string(block);
                // x hands the block's output name to the next one. Since channels is updated
                // afterwards, block 0 of stage 1 goes from 64 to 128 and needs a projection, while
                // block 1 sees 128 on both sides and adds its input unchanged.
                x = basicBlock(x, p, channels, widths[stage], stride);
                channels = widths[stage];
            }
        step("globalavgpool", {x}, "gap");
        step("flatten", {"gap"}, "flat");
        Step fc;
        fc.type = "dense";
        fc.inputs = {"flat"};
        fc.output = "fc";
        fc.filters = kEmbedding;
        fc.channelsIn = 512;
        fc.weights = random(size_t(kEmbedding) * 512, std::sqrt(1.0f / 512));
        const std::vector<float> bias = random(kEmbedding, 0.01f);
        // The bias goes behind the 256 * 512 = 131072 matrix values, where buildDirect picks it
        // up.
        fc.weights.insert(fc.weights.end(), bias.begin(), bias.end());
        m_steps.push_back(fc);
        // Must stay the last step and keep this name: the JSON names it as the output, and the
        // direct network's forward() returns its last layer.
        step("l2norm", {"fc"}, "embedding");
    }

    // Writes model.json and model.weights into dir.
    std::string writeModel(const fs::path& dir) const {
        json layers = json::array();
        std::vector<float> all;
        for (const Step& s : m_steps) {
            json l = {{"type", s.type}, {"output", s.output}};
            if (s.type == "add")
                l["inputs"] = s.inputs;
            else
                l["input"] = s.inputs[0];
            if (s.type == "conv") {
                l["filters"] = s.filters;
                l["kernel"] = s.kernel;
                l["stride"] = s.stride;
                l["pad"] = s.pad;
                // Conv steps hold no bias values; the batchnorm after each one supplies the
                // offset.
                l["bias"] = false;
            } else if (s.type == "maxpool") {
                l["kernel"] = s.kernel;
                l["stride"] = s.stride;
                l["pad"] = s.pad;
            } else if (s.type == "dense") {
                l["units"] = s.filters;
            }
            layers.push_back(l);
            // No offsets are stored, so a layer's place in the file follows only from the sizes of
            // the layers before it.
            all.insert(all.end(), s.weights.begin(), s.weights.end());
        }
        const json model = {{"format", "cnn-model"},
                            {"version", 1},
                            {"input", {{"name", "data"}, {"channels", 3}, {"rows", kSize}, {"cols", kSize}}},
                            {"weights", "model.weights"},
                            {"layers", layers},
                            {"output", "embedding"}};
        // The temporary stream closes at the end of this statement, and out closes on return, so
        // both files are complete when the caller gets the path.
        std::ofstream(dir / "model.json") << model.dump(1);
        std::ofstream out(dir / "model.weights", std::ios::binary);
        out.write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * sizeof(float)));
        return (dir / "model.json").string();
    }

    // The same network made directly from OpenCV layers.
    cv::dnn::Net buildDirect() const {
        cv::dnn::Net net;
        net.setInputsNames({"data"});
        // OpenCV gives the network's input layer the id 0.
        std::map<std::string, int> ids{{"data", 0}};
        for (const Step& s : m_steps) {
            cv::dnn::LayerParams p;
            // Copies the weights from offset into a blob of its own, so the network does not
            // depend on the Step, and returns the element count, which serves as the next blob's
            // offset.
            auto blob = [&](std::vector<int> shape, size_t offset) {
                cv::Mat m(shape, CV_32F);
                std::memcpy(m.ptr<float>(), s.weights.data() + offset, m.total() * sizeof(float));
                p.blobs.push_back(m);
                return m.total();
            };
            if (s.type == "conv") {
                p.type = "Convolution";
                p.set("kernel_size", s.kernel);
                p.set("stride", s.stride);
                p.set("pad", s.pad);
                p.set("num_output", s.filters);
                p.set("bias_term", false);
                blob({s.filters, s.channelsIn, s.kernel, s.kernel}, 0);
            } else if (s.type == "batchnorm") {
                p.type = "BatchNorm";
                p.set("has_weight", true);
                p.set("has_bias", true);
                p.set("eps", 1e-5f);
                // OpenCV expects mean, variance, scale and offset in this order, the order bn()
                // writes. With 64 channels they start at 0, 64, 128 and 192.
                for (int k = 0; k < 4; ++k) blob({1, s.channelsIn}, size_t(k * s.channelsIn));
            } else if (s.type == "relu") {
                p.type = "ReLU";
            } else if (s.type == "maxpool") {
                p.type = "Pooling";
                p.set("pool", "max");
                p.set("kernel_size", s.kernel);
                p.set("stride", s.stride);
                p.set("pad", s.pad);
                // OpenCV rounds up by default. For pool1, (56 + 2 - 3) / 2 is 27.5: rounding down
                // gives 28 columns, rounding up 29, and the shapes would no longer match the sizes
                // planned here.
                p.set("ceil_mode", false);
            } else if (s.type == "add") {
                p.type = "Eltwise";
                p.set("operation", "sum");
            } else if (s.type == "globalavgpool") {
                p.type = "Pooling";
                p.set("pool", "ave");
                p.set("global_pooling", true);
            } else if (s.type == "flatten") {
                p.type = "Flatten";
            } else if (s.type == "dense") {
                p.type = "InnerProduct";
                p.set("num_output", s.filters);
                p.set("bias_term", true);
                const size_t n = blob({s.filters, s.channelsIn}, 0);
                blob({1, s.filters}, n);
            } else if (s.type == "l2norm") {
                p.type = "Normalize";
                p.set("p", 2.0f);
                p.set("eps", 1e-10f);
                p.set("across_spatial", true);
            }
            const int id = net.addLayer(s.output, p.type, p);
            // ids.at throws on a name not added yet, which enforces the step order. k is the input
            // slot, so an add gets its two inputs in slots 0 and 1.
            for (size_t k = 0; k < s.inputs.size(); ++k) net.connect(ids.at(s.inputs[k]), 0, id, int(k));
            ids[s.output] = id;
        }
        // Pinned so that the default backend of an OpenCV build cannot change what is being
        // compared.
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return net;
    }

private:
    std::vector<float> random(size_t n, float sigma) {
        std::normal_distribution<float> d(0.0f, sigma);
        std::vector<float> out(n);
        for (float& v : out) v = d(m_rng);
        return out;
    }

    void step(const std::string& type, std::vector<std::string> inputs, const std::string& output) {
        Step s;
        s.type = type;
        s.inputs = std::move(inputs);
        s.output = output;
        m_steps.push_back(s);
    }

    // The deviation sqrt(2 / inputs per output value) keeps activations at a similar scale through
    // the relu layers. For conv1 that is sqrt(2 / (3 * 7 * 7)), about 0.117.
    void conv(const std::string& in, const std::string& out, int cin, int cout, int k, int stride, int pad) {
        Step s;
        s.type = "conv";
        s.inputs = {in};
        s.output = out;
        s.filters = cout;
        s.kernel = k;
        s.stride = stride;
        s.pad = pad;
        s.channelsIn = cin;
        s.weights = random(size_t(cout) * cin * k * k, std::sqrt(2.0f / float(cin * k * k)));
        m_steps.push_back(s);
    }

    void bn(const std::string& in, const std::string& out, int c) {
        Step s;
        s.type = "batchnorm";
        s.inputs = {in};
        s.output = out;
        s.channelsIn = c;
        std::uniform_real_distribution<float> u(0.9f, 1.1f);
        // Parts 0 and 3, mean and offset, fall within 0.005 of zero; parts 1 and 2, variance and
        // scale, lie between 0.9 and 1.1. The variance stays positive and the layer close to an
        // identity.
        for (int part = 0; part < 4; ++part)
            for (int k = 0; k < c; ++k) s.weights.push_back(part == 0 || part == 3 ? 0.05f * (u(m_rng) - 1.0f) : u(m_rng));
        m_steps.push_back(s);
    }

    std::string basicBlock(const std::string& x, const std::string& p, int cin, int cout, int stride) {
        conv(x, p + "c1", cin, cout, 3, stride, 1);
        bn(p + "c1", p + "n1", cout);
        step("relu", {p + "n1"}, p + "r1");
        conv(p + "r1", p + "c2", cout, cout, 3, 1, 1);
        bn(p + "c2", p + "n2", cout);
        std::string shortcut = x;
        // The add needs equal shapes on both sides. With stride 2 on a 28 x 28 map, the 3 x 3 conv
        // with pad 1 and this 1 x 1 conv without pad both give 14 x 14.
        if (stride != 1 || cin != cout) {
            conv(x, p + "dc", cin, cout, 1, stride, 0);
            bn(p + "dc", p + "dn", cout);
            shortcut = p + "dn";
        }
        step("add", {p + "n2", shortcut}, p + "sum");
        step("relu", {p + "sum"}, p + "out");
        return p + "out";
    }

    std::mt19937 m_rng;
    std::vector<Step> m_steps;
};

// Both networks, loaded once, with one random image in each layout.
struct Fixture {
    std::unique_ptr<cnn::NeuralNetwork> ours;
    cv::dnn::Net direct;
    // Same weights as direct, used as the other side of BM_Control.
    cv::dnn::Net directCopy;
    cnn::PackedData input;
    cv::Mat blob;
    // Stays false if loading fails or the outputs differ; each benchmark checks it before touching
    // the networks.
    bool ok = false;

    Fixture() {
        ResNet18 net;
        // The process id keeps concurrent runs from sharing a directory.
        const fs::path dir = fs::temp_directory_path() / ("bench_cnn_" + std::to_string(getpid()));
        fs::create_directories(dir);
        ours.reset(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        const bool loaded = ours && ours->LoadModelJSON(net.writeModel(dir));
        // Removed before the result is checked, so a failed load leaves no files behind either.
        fs::remove_all(dir);
        if (!loaded) return;
        direct = net.buildDirect();
        // Built a second time because copying a cv::dnn::Net shares its implementation, which
        // would make both sides of BM_Control one network.
        directCopy = net.buildDirect();

        benchcnn::fillRandomInput(kSize, -1.0f, 1.0f, input, blob);
        // Also gives all three networks their first pass here, keeping OpenCV's one-time layer
        // setup out of the timed loops.
        ok = benchcnn::runDirect(directCopy, blob) && benchcnn::sameOutput(*ours, input, direct, blob);
    }
};

// Built on the first call, then shared by all benchmarks in the process.
Fixture& fixture() {
    static Fixture f;
    return f;
}

using benchcnn::modeName;
using benchcnn::runDirect;
using benchcnn::setThreads;

void BM_CnnNeuralNetwork(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("networks failed to load or disagree");
    setThreads(state.range(0));
    for (auto _ : state) {
        // Created anew in each iteration, so the cost of providing the output counts as part of
        // the runtime's.
        cnn::PackedData out;
        if (!f.ours->ForwardPass(f.input, out)) return state.SkipWithError("forward pass failed");
        benchmark::DoNotOptimize(out.getMutableMemory());
    }
    state.counters["images/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(modeName(state.range(0)));
}

void BM_CvDnnDirect(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("networks failed to load or disagree");
    benchcnn::throughput(state, "images/s", [&] { return runDirect(f.direct, f.blob); });
}

// Reports the time of `a` over that of `b` beside the overhead.
void alternate(benchmark::State& state, const std::function<bool()>& a, const std::function<bool()>& b,
               const char* ratio) {
    const benchcnn::AlternateTimes t = benchcnn::alternate(state, a, b);
    // After a failed pass both times are zero and the ratio would be meaningless. With 2.1 s
    // against 2.0 s it reports 1.05, beside an overhead of 5 %.
    if (!state.error_occurred()) state.counters[ratio] = t.a / t.b;
}

// Our runtime against OpenCV directly.
void BM_Overhead(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("networks failed to load or disagree");
    alternate(
        state,
        [&] { return benchcnn::runOurs(*f.ours, f.input); },
        [&] { return runDirect(f.direct, f.blob); }, "ours/direct");
}

// The same measurement between two identical direct networks: the ratio
// that placement and noise alone give, to read BM_Overhead against.
void BM_Control(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("networks failed to load or disagree");
    alternate(
        state, [&] { return runDirect(f.directCopy, f.blob); }, [&] { return runDirect(f.direct, f.blob); },
        "copy/direct");
}

BENCHMARK(BM_CnnNeuralNetwork)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CvDnnDirect)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// An iteration here runs both passes, so the reported time is their sum; the comparison is in the
// counters. Real time is used because CPU time of the main thread would miss work done in the
// pool.
BENCHMARK(BM_Overhead)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Control)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

OVRIN_BENCHMARK_MAIN();
