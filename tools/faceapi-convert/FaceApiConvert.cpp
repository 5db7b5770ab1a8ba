// Converts the networks of the npm package @vladmandic/face-api (MIT) from
// their TensorFlow.js weights manifests to our `cnn` model format. Each
// network is rebuilt layer for layer as the package's TypeScript runs it.
// The input normalisation stays outside the network, where the package
// does it too: (byte - mean) / 255 per channel, RGB, with the mean below.
//
// Usage: faceapi-convert NETWORK MANIFEST OUTPUT_FOLDER [--split-signs]
//   NETWORK: recognition | landmark68 | expression | agegender
//   --split-signs (recognition only): the output becomes ReLU(e) followed by
//   ReLU(-e), 256 non-negative values, for consumers that quantise to
//   unsigned bytes.
//        faceapi-convert complex AGEGENDER_MANIFEST EXPRESSION_MANIFEST OUTPUT_FOLDER [--framing TOP LEFT SIDE]
//   composes the age-gender and expression networks into the complex
//   attribute estimator's network (see complexAttributes below); --framing
//   puts the networks' square elsewhere in the estimator's input, for
//   measuring other framings.
// Writes OUTPUT_FOLDER/model.json and OUTPUT_FOLDER/model.weights.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetWriter.h"
#include "WeightsManifest.h"

namespace faceapi {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

int64_t filtersOf(const WeightTensor& filter) {
    if (filter.shape.size() != 4) fail("a filter must have four dimensions");
    return filter.shape[3];
}

// --- face recognition: residual network over 150 x 150 ---------------------

// Convolution with bias, the per-channel scale layer and optionally ReLU,
// from PREFIX/conv/{filters,bias} and PREFIX/scale/{weights,biases}.
std::string convScale(NetWriter& net, const WeightsManifest& m, const std::string& in, const std::string& prefix,
                      int64_t stride, Padding padding, bool relu) {
    const WeightTensor& filter = m.at(prefix + "/conv/filters");
    const int64_t units = filtersOf(filter);
    const std::string c = net.conv(in, prefix + "/conv", filter, &m.get(prefix + "/conv/bias", {units}), stride, padding);
    const std::string s = net.scale(c, prefix + "/scale", m.get(prefix + "/scale/weights", {units}).values,
                                    m.get(prefix + "/scale/biases", {units}).values);
    return relu ? net.unary("relu", s, prefix + "/relu") : s;
}

std::string residual(NetWriter& net, const WeightsManifest& m, const std::string& x, const std::string& prefix) {
    const std::string a = convScale(net, m, x, prefix + "/conv1", 1, Padding::Same, true);
    const std::string b = convScale(net, m, a, prefix + "/conv2", 1, Padding::Same, false);
    return net.unary("relu", net.join("add", {b, x}, prefix + "/sum"), prefix + "/out");
}

// The strided block: its shortcut is a 2 x 2 average of the input, given
// zero channels when the block widens, and the main branch gets a zero row
// and column at the bottom and right when it comes out one smaller.
std::string residualDown(NetWriter& net, const WeightsManifest& m, const std::string& x, const std::string& prefix) {
    const std::string a = convScale(net, m, x, prefix + "/conv1", 2, Padding::Valid, true);
    std::string b = convScale(net, m, a, prefix + "/conv2", 1, Padding::Same, false);
    std::string pooled = net.pool("avgpool", x, prefix + "/shortcut", 2, 2, Padding::Valid);
    const NetWriter::Shape bs = net.shape(b), ps = net.shape(pooled);
    if (bs.rows != ps.rows || bs.cols != ps.cols) {
        if (ps.rows != bs.rows + 1 || ps.cols != bs.cols + 1) fail(prefix + ": unexpected branch sizes");
        b = net.zeropad(b, prefix + "/conv2/grown", 1, 1, 0);
    }
    if (bs.channels != ps.channels) {
        if (bs.channels != 2 * ps.channels) fail(prefix + ": unexpected branch widths");
        pooled = net.zeropad(pooled, prefix + "/shortcut/widened", 0, 0, ps.channels);
    }
    return net.unary("relu", net.join("add", {pooled, b}, prefix + "/sum"), prefix + "/out");
}

NetWriter recognition(const WeightsManifest& m, bool splitSigns, std::string& output) {
    NetWriter net("image", 3, 150, 150);
    std::string x = convScale(net, m, "image", "conv32_down", 2, Padding::Valid, true);
    x = net.pool("maxpool", x, "pool", 3, 2, Padding::Valid);
    for (const char* block : {"conv32_1", "conv32_2", "conv32_3"}) x = residual(net, m, x, block);
    x = residualDown(net, m, x, "conv64_down");
    for (const char* block : {"conv64_1", "conv64_2", "conv64_3"}) x = residual(net, m, x, block);
    x = residualDown(net, m, x, "conv128_down");
    for (const char* block : {"conv128_1", "conv128_2"}) x = residual(net, m, x, block);
    x = residualDown(net, m, x, "conv256_down");
    for (const char* block : {"conv256_1", "conv256_2"}) x = residual(net, m, x, block);
    x = residualDown(net, m, x, "conv256_down_out");
    x = net.unary("globalavgpool", x, "mean");
    output = net.dense(x, "embedding", m.get("fc", {256, 128}), nullptr);
    if (splitSigns) {
        const std::string negative = net.scale(output, "embedding/negated", std::vector<float>(128, -1.0f),
                                               std::vector<float>(128, 0.0f));
        output = net.join("concat",
                          {net.unary("relu", output, "embedding/positive_part"),
                           net.unary("relu", negative, "embedding/negative_part")},
                          "embedding/split");
    }
    return net;
}

// --- the 112 x 112 feature extractor of the landmark and expression nets ---

// TensorFlow's separable convolution: depthwise with the stride and "same"
// padding, then a pointwise convolution with the bias.
std::string separable(NetWriter& net, const WeightsManifest& m, const std::string& in, const std::string& prefix,
                      int64_t stride) {
    const std::string d = net.depthwise(in, prefix + "/depthwise", m.at(prefix + "/depthwise_filter"), stride, Padding::Same);
    const WeightTensor& pointwise = m.at(prefix + "/pointwise_filter");
    return net.conv(d, prefix + "/pointwise", pointwise, &m.get(prefix + "/bias", {filtersOf(pointwise)}), 1,
                    Padding::Valid);
}

std::string denseBlock4(NetWriter& net, const WeightsManifest& m, const std::string& x, const std::string& prefix,
                        bool first) {
    std::string out1;
    if (first) {
        const WeightTensor& filter = m.at(prefix + "/conv0/filters");
        out1 = net.conv(x, prefix + "/conv0", filter, &m.get(prefix + "/conv0/bias", {filtersOf(filter)}), 2,
                        Padding::Same);
    } else {
        out1 = separable(net, m, x, prefix + "/conv0", 2);
    }
    out1 = net.unary("relu", out1, prefix + "/conv0/relu");
    const std::string out2 = separable(net, m, out1, prefix + "/conv1", 1);
    const std::string in3 = net.unary("relu", net.join("add", {out1, out2}, prefix + "/sum2"), prefix + "/in3");
    const std::string out3 = separable(net, m, in3, prefix + "/conv2", 1);
    const std::string in4 = net.unary("relu", net.join("add", {out1, out2, out3}, prefix + "/sum3"), prefix + "/in4");
    const std::string out4 = separable(net, m, in4, prefix + "/conv3", 1);
    return net.unary("relu", net.join("add", {out1, out2, out3, out4}, prefix + "/sum4"), prefix + "/out");
}

std::string faceFeatures(NetWriter& net, const WeightsManifest& m, const std::string& input) {
    std::string x = denseBlock4(net, m, input, "dense0", true);
    for (const char* block : {"dense1", "dense2", "dense3"}) x = denseBlock4(net, m, x, block, false);
    return net.pool("avgpool", x, "features", 7, 2, Padding::Valid);
}

NetWriter landmark68(const WeightsManifest& m, std::string& output) {
    NetWriter net("image", 3, 112, 112);
    const std::string features = faceFeatures(net, m, "image");
    output = net.dense(features, "landmarks", m.get("fc/weights", {256, 136}), &m.get("fc/bias", {136}));
    return net;
}

// The seven expression probabilities: neutral, happy, sad, angry, fearful,
// disgusted, surprised.
std::string expressionOutputs(NetWriter& net, const WeightsManifest& m, const std::string& input) {
    const std::string features = faceFeatures(net, m, input);
    const std::string scores = net.dense(features, "scores", m.get("fc/weights", {256, 7}), &m.get("fc/bias", {7}));
    return net.unary("softmax", scores, "expressions");
}

NetWriter expression(const WeightsManifest& m, std::string& output) {
    NetWriter net("image", 3, 112, 112);
    output = expressionOutputs(net, m, "image");
    return net;
}

// --- age and gender: the tiny Xception over 112 x 112 ----------------------

std::string biasedConv(NetWriter& net, const WeightsManifest& m, const std::string& in, const std::string& prefix,
                       int64_t stride) {
    const WeightTensor& filter = m.at(prefix + "/filters");
    return net.conv(in, prefix, filter, &m.get(prefix + "/bias", {filtersOf(filter)}), stride, Padding::Same);
}

std::string reductionBlock(NetWriter& net, const WeightsManifest& m, const std::string& x, const std::string& prefix,
                           bool activateInput) {
    std::string out = activateInput ? net.unary("relu", x, prefix + "/in") : x;
    out = separable(net, m, out, prefix + "/separable_conv0", 1);
    out = separable(net, m, net.unary("relu", out, prefix + "/separable_conv0/relu"), prefix + "/separable_conv1", 1);
    out = net.pool("maxpool", out, prefix + "/pool", 3, 2, Padding::Same);
    const std::string expansion = biasedConv(net, m, x, prefix + "/expansion_conv", 2);
    return net.join("add", {out, expansion}, prefix + "/out");
}

std::string mainBlock(NetWriter& net, const WeightsManifest& m, const std::string& x, const std::string& prefix) {
    std::string out = separable(net, m, net.unary("relu", x, prefix + "/in"), prefix + "/separable_conv0", 1);
    out = separable(net, m, net.unary("relu", out, prefix + "/separable_conv0/relu"), prefix + "/separable_conv1", 1);
    out = separable(net, m, net.unary("relu", out, prefix + "/separable_conv1/relu"), prefix + "/separable_conv2", 1);
    return net.join("add", {out, x}, prefix + "/out");
}

// Age in years, P(male), P(female).
std::string ageGenderOutputs(NetWriter& net, const WeightsManifest& m, const std::string& input) {
    std::string x = net.unary("relu", biasedConv(net, m, input, "entry_flow/conv_in", 2), "entry_flow/conv_in/relu");
    x = reductionBlock(net, m, x, "entry_flow/reduction_block_0", false);
    x = reductionBlock(net, m, x, "entry_flow/reduction_block_1", true);
    x = mainBlock(net, m, x, "middle_flow/main_block_0");
    x = mainBlock(net, m, x, "middle_flow/main_block_1");
    x = reductionBlock(net, m, x, "exit_flow/reduction_block", true);
    x = net.unary("relu", separable(net, m, x, "exit_flow/separable_conv", 1), "exit_flow/relu");
    const std::string pooled = net.pool("avgpool", x, "features", 7, 2, Padding::Valid);
    const std::string age = net.dense(pooled, "age", m.get("fc/age/weights", {512, 1}), &m.get("fc/age/bias", {1}));
    const std::string gender =
        net.dense(pooled, "gender/scores", m.get("fc/gender/weights", {512, 2}), &m.get("fc/gender/bias", {2}));
    return net.join("concat", {age, net.unary("softmax", gender, "gender")}, "age_gender");
}

NetWriter ageGender(const WeightsManifest& m, std::string& output) {
    NetWriter net("image", 3, 112, 112);
    output = ageGenderOutputs(net, m, "image");
    return net;
}

// --- the complex attributes: both networks on the estimator's input --------

// Where, in the estimator's 224 x 224 input (the aligned face from x, y 13),
// the square lies that both networks see at 112 x 112: its top row, left
// column and side. See docs/model-files.md for how it was worked out.
struct Framing {
    int64_t top = 0, left = 0, side = 0;
};

const Framing kPackageFraming = {50, 26, 172};

// The estimator gives the 224 x 224 centre of the aligned face as
// (byte / 256 - mean[c]) / std[c] with ImageNet's mean and deviation. A
// per-channel scale turns that back into bytes and on into the face-api
// networks' own (byte - meanRgb[c]) / 255; the framing's square is cut out
// and resized to their 112 x 112 as the package resizes its crops
// (TensorFlow's resizeBilinear without aligned corners or half-pixel
// centres); both run on it, and a dense layer of ones and zeros picks four
// outputs in the order that the estimator's record reads as age, P(male),
// P(happy), P(neutral) (it takes rows 0, 2, 3, 1): rows age, P(neutral),
// P(male), P(happy).
NetWriter complexAttributes(const WeightsManifest& ageGenderWeights, const WeightsManifest& expressionWeights,
                            const Framing& framing, std::string& output) {
    const double imagenetMean[3] = {0.485f, 0.456f, 0.406f}, imagenetStd[3] = {0.229f, 0.224f, 0.225f};
    const double faceApiMean[3] = {122.782, 117.001, 104.298};
    std::vector<float> factors(3), shifts(3);
    for (int c = 0; c < 3; ++c) {
        factors[size_t(c)] = float(imagenetStd[c] * 256.0 / 255.0);
        shifts[size_t(c)] = float((imagenetMean[c] * 256.0 - faceApiMean[c]) / 255.0);
    }
    constexpr int64_t kInput = 224;
    NetWriter net("image", 3, kInput, kInput);
    const std::string square =
        net.crop("image", "framing", framing.top, kInput - framing.top - framing.side, framing.left,
                 kInput - framing.left - framing.side);
    const std::string resized = net.resize(square, "framing/112", 112, 112);
    const std::string input = net.scale(resized, "faceapi_input", factors, shifts);
    net.setPrefix("agegender/");
    const std::string ageGenderOut = ageGenderOutputs(net, ageGenderWeights, input);
    net.setPrefix("expression/");
    const std::string expressionOut = expressionOutputs(net, expressionWeights, input);
    net.setPrefix("");
    const std::string joined = net.join("concat", {ageGenderOut, expressionOut}, "all_outputs");
    // TensorFlow's [inputs, units] layout: value k of `joined` feeds unit u
    // with weight pick[k * 4 + u].
    const int64_t picked[4] = {0, 3, 1, 4};  // age, neutral, male, happy in `joined`
    WeightTensor pick{{10, 4}, std::vector<float>(40, 0.0f)};
    for (int u = 0; u < 4; ++u) pick.values[size_t(picked[u] * 4 + u)] = 1.0f;
    output = net.dense(joined, "attributes", pick, nullptr);
    return net;
}

int usage() {
    std::fprintf(stderr,
                 "usage: faceapi-convert recognition|landmark68|expression|agegender MANIFEST OUTPUT_FOLDER "
                 "[--split-signs]\n"
                 "       faceapi-convert complex AGEGENDER_MANIFEST EXPRESSION_MANIFEST OUTPUT_FOLDER "
                 "[--framing TOP LEFT SIDE]\n");
    return 2;
}

int composeComplex(const char* ageGenderPath, const char* expressionPath, const char* folder,
                   const Framing& framing) {
    const WeightsManifest ageGenderWeights(ageGenderPath), expressionWeights(expressionPath);
    std::string output;
    NetWriter net = complexAttributes(ageGenderWeights, expressionWeights, framing, output);
    for (const WeightsManifest* m : {&ageGenderWeights, &expressionWeights}) {
        const std::vector<std::string> unused = m->unused();
        if (!unused.empty()) fail("the network leaves tensor " + unused.front() + " of a manifest unused");
    }
    net.write(folder, "model.json", "model.weights", output);
    std::printf("complex: 4 output values\n");
    return 0;
}

}  // namespace
}  // namespace faceapi

int main(int argc, char** argv) {
    using namespace faceapi;
    const std::string network = argc > 1 ? argv[1] : "";
    if (network == "complex") {
        // Another framing than the shipped one, for measuring.
        Framing framing = kPackageFraming;
        if (argc == 9 && std::strcmp(argv[5], "--framing") == 0) {
            framing.top = std::atoll(argv[6]);
            framing.left = std::atoll(argv[7]);
            framing.side = std::atoll(argv[8]);
        } else if (argc != 5) {
            return usage();
        }
        try {
            return composeComplex(argv[2], argv[3], argv[4], framing);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "faceapi-convert: %s\n", e.what());
            return 1;
        }
    }
    if (argc != 4 && argc != 5) return usage();
    const bool splitSigns = argc == 5 && std::strcmp(argv[4], "--split-signs") == 0;
    if (argc == 5 && !splitSigns) return usage();
    if (splitSigns && network != "recognition") {
        std::fprintf(stderr, "faceapi-convert: --split-signs applies to the recognition network only\n");
        return 2;
    }
    try {
        const WeightsManifest manifest(argv[2]);
        std::string output;
        NetWriter net = network == "recognition"  ? recognition(manifest, splitSigns, output)
                        : network == "landmark68" ? landmark68(manifest, output)
                        : network == "expression" ? expression(manifest, output)
                        : network == "agegender"  ? ageGender(manifest, output)
                                                  : (fail("unknown network " + network), NetWriter("", 0, 0, 0));
        const std::vector<std::string> unused = manifest.unused();
        if (!unused.empty()) fail("the network leaves tensor " + unused.front() + " of the manifest unused");
        net.write(argv[3], "model.json", "model.weights", output);
        const NetWriter::Shape& s = net.shape(output);
        std::printf("%s: %lld output values\n", network.c_str(), (long long)(s.channels * s.rows * s.cols));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "faceapi-convert: %s\n", e.what());
        return 1;
    }
    return 0;
}
