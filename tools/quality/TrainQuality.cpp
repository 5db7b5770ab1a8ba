// Trains the image-quality network with libtorch on ovrin_quality_data's
// records and writes it in the cnn format.
//   ovrin_train_quality TRAIN.bin SEED EPOCHS MODEL_DIR FIXTURE.json FACES_DIR NAME...
// The network: five 3 x 3 convolutions (8, 16, 32, 64, 64 filters, no bias)
// each with batch normalisation and ReLU, 2 x 2 max pooling after the first
// four (96 -> 6), a dense layer of 32 with ReLU (written as a 6 x 6
// convolution), one output through a
// sigmoid. Trained by Adam on the binary cross-entropy against the soft
// targets (batch 64, learning rate 1e-3 falling as a cosine, weight decay
// 5e-4, dropout 0.3 before the last layer, half of each batch mirrored), on
// 4 threads with fixed seeds.
// Writes MODEL_DIR/model.json and model.weights (batch normalisation folded
// into per-channel scales), checks the written model through the SDK's cnn
// runtime against the trainer, and writes FIXTURE.json: the trainer's own
// outputs on FACES_DIR/NAME.jpg (250 x 250 aligned faces) and their copies
// blurred with Gaussian sigma 1.5, 3 and 6.

#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "NetWriter.h"
#include "QualityData.h"
#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"

namespace {

constexpr int kWidths[5] = {8, 16, 32, 64, 64};
constexpr int kPooled = 4;     // layers followed by pooling
constexpr int kFinalSide = 6;  // 96 / 2^4
constexpr int kHidden = 32;
constexpr int kBatch = 64;
constexpr double kRate = 1e-3;
const double kFixtureSigmas[] = {0.0, 1.5, 3.0, 6.0};

struct QualityNetImpl : torch::nn::Module {
    std::vector<torch::nn::Conv2d> convs;
    std::vector<torch::nn::BatchNorm2d> norms;
    torch::nn::Linear hidden{nullptr}, output{nullptr};

    QualityNetImpl() {
        int in = 1;
        for (int i = 0; i < 5; ++i) {
            convs.push_back(register_module("conv" + std::to_string(i),
                                            torch::nn::Conv2d(torch::nn::Conv2dOptions(in, kWidths[i], 3).padding(1).bias(false))));
            norms.push_back(register_module("norm" + std::to_string(i), torch::nn::BatchNorm2d(kWidths[i])));
            in = kWidths[i];
        }
        hidden = register_module("hidden", torch::nn::Linear(in * kFinalSide * kFinalSide, kHidden));
        output = register_module("output", torch::nn::Linear(kHidden, 1));
    }

    // N x 1 x 96 x 96 -> N logits.
    torch::Tensor forward(torch::Tensor x) {
        for (size_t i = 0; i < convs.size(); ++i) {
            x = torch::relu(norms[i]->forward(convs[i]->forward(x)));
            if (int(i) < kPooled) x = torch::max_pool2d(x, 2);
        }
        x = torch::relu(hidden->forward(x.flatten(1)));
        x = torch::dropout(x, 0.3, is_training());
        return output->forward(x).squeeze(1);
    }
};
TORCH_MODULE(QualityNet);

torch::Tensor cropTensor(const std::array<uint8_t, quality::kCropSize * quality::kCropSize>& crop) {
    // The estimator's float(byte) / 255.
    return torch::from_blob(const_cast<uint8_t*>(crop.data()), {1, 1, quality::kCropSize, quality::kCropSize},
                            torch::kUInt8)
        .to(torch::kFloat32)
        .div(255.0f);
}

// Conv weights [o][i][y][x] as TensorFlow's HWIO, which the writer takes.
faceapi::WeightTensor hwio(const torch::Tensor& w) {
    const torch::Tensor c = w.contiguous();
    const int64_t o = c.size(0), in = c.size(1), kh = c.size(2), kw = c.size(3);
    faceapi::WeightTensor t;
    t.shape = {kh, kw, in, o};
    t.values.resize(size_t(o * in * kh * kw));
    const float* p = c.data_ptr<float>();
    for (int64_t a = 0; a < o; ++a)
        for (int64_t b = 0; b < in; ++b)
            for (int64_t y = 0; y < kh; ++y)
                for (int64_t x = 0; x < kw; ++x)
                    t.values[size_t(((y * kw + x) * in + b) * o + a)] = p[((a * in + b) * kh + y) * kw + x];
    return t;
}

// Dense weights [units][inputs] as TensorFlow's [inputs][units].
faceapi::WeightTensor denseWeights(const torch::Tensor& w) {
    const torch::Tensor c = w.contiguous();
    const int64_t units = c.size(0), inputs = c.size(1);
    faceapi::WeightTensor t;
    t.shape = {inputs, units};
    t.values.resize(size_t(units * inputs));
    const float* p = c.data_ptr<float>();
    for (int64_t k = 0; k < inputs; ++k)
        for (int64_t u = 0; u < units; ++u) t.values[size_t(k * units + u)] = p[u * inputs + k];
    return t;
}

faceapi::WeightTensor vector1d(const torch::Tensor& v) {
    const torch::Tensor c = v.contiguous();
    faceapi::WeightTensor t;
    t.shape = {c.size(0)};
    t.values.assign(c.data_ptr<float>(), c.data_ptr<float>() + c.size(0));
    return t;
}

void writeModel(QualityNet& net, const std::string& folder) {
    faceapi::NetWriter w("gray", 1, quality::kCropSize, quality::kCropSize);
    std::string x = "gray";
    for (size_t i = 0; i < net->convs.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        x = w.conv(x, "conv" + n, hwio(net->convs[i]->weight), nullptr, 1, faceapi::Padding::Same);
        // Batch normalisation at inference: x * scale + shift per channel.
        const auto& bn = net->norms[i];
        const int64_t c = bn->running_mean.size(0);
        std::vector<float> scales(static_cast<size_t>(c)), shifts(static_cast<size_t>(c));
        for (int64_t k = 0; k < c; ++k) {
            const double s = double(bn->weight[k].item<float>()) /
                             std::sqrt(double(bn->running_var[k].item<float>()) + bn->options.eps());
            scales[size_t(k)] = float(s);
            shifts[size_t(k)] = float(double(bn->bias[k].item<float>()) - double(bn->running_mean[k].item<float>()) * s);
        }
        x = w.scale(x, "norm" + n, scales, shifts);
        x = w.unary("relu", x, "relu" + n);
        if (int(i) < kPooled) x = w.pool("maxpool", x, "pool" + n, 2, 2, faceapi::Padding::Valid);
    }
    // The hidden layer over the last 64 x 6 x 6 tensor as a 6 x 6 convolution
    // to 1 x 1: torch flattens channels, rows, columns, the order of its
    // filters, so the weights keep their order and no flatten is needed.
    const faceapi::WeightTensor hb = vector1d(net->hidden->bias), ob = vector1d(net->output->bias);
    x = w.conv(x, "hidden", hwio(net->hidden->weight.reshape({kHidden, kWidths[4], kFinalSide, kFinalSide})), &hb, 1,
               faceapi::Padding::Valid);
    x = w.unary("relu", x, "hidden_relu");
    x = w.dense(x, "logit", denseWeights(net->output->weight), &ob);
    x = w.unary("sigmoid", x, "quality");
    w.write(folder, "model.json", "model.weights", x);
}

float trainerQuality(QualityNet& net, const std::array<uint8_t, quality::kCropSize * quality::kCropSize>& crop) {
    torch::NoGradGuard guard;
    return torch::sigmoid(net->forward(cropTensor(crop))).item<float>();
}

float runtimeQuality(cnn::NeuralNetwork& net, const std::array<uint8_t, quality::kCropSize * quality::kCropSize>& crop) {
    cnn::PackedData in, out;
    cnn::PackedDataDimensions d;
    d.rows = d.cols = quality::kCropSize;
    d.channels = d.images = 1;
    in.initWithGeom(false, d, false, 0.f);
    for (int r = 0; r < quality::kCropSize; ++r)
        for (int c = 0; c < quality::kCropSize; ++c)
            in.at(r, c, 0, 0) = float(crop[size_t(r * quality::kCropSize + c)]) / 255.0f;
    if (!net.ForwardPass(in, out) || out.count() != 1) return std::nanf("");
    return out.at(0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: %s TRAIN.bin SEED EPOCHS MODEL_DIR FIXTURE.json FACES_DIR NAME...\n", argv[0]);
        return 2;
    }
    const std::vector<quality::Record> records = quality::readRecords(argv[1]);
    const uint32_t seed = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const int epochs = std::atoi(argv[3]);
    const std::string modelDir = argv[4], fixturePath = argv[5], facesDir = argv[6];
    at::set_num_threads(4);
    at::set_num_interop_threads(1);
    torch::manual_seed(seed);

    const int64_t n = int64_t(records.size());
    torch::Tensor bytes = torch::empty({n, 1, quality::kCropSize, quality::kCropSize}, torch::kUInt8);
    torch::Tensor targets = torch::empty({n}, torch::kFloat32);
    for (int64_t i = 0; i < n; ++i) {
        std::memcpy(bytes[i].data_ptr<uint8_t>(), records[size_t(i)].crop.data(), records[size_t(i)].crop.size());
        targets[i] = records[size_t(i)].target;
    }
    std::printf("%lld training records\n", (long long)n);

    QualityNet net;
    torch::optim::Adam optimiser(net->parameters(), torch::optim::AdamOptions(kRate).weight_decay(5e-4));
    std::mt19937 rng(seed);
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        const double rate = kRate * 0.5 * (1.0 + std::cos(M_PI * epoch / epochs));
        for (auto& group : optimiser.param_groups()) static_cast<torch::optim::AdamOptions&>(group.options()).lr(rate);
        std::shuffle(order.begin(), order.end(), rng);
        const torch::Tensor index = torch::from_blob(order.data(), {n}, torch::kInt64);
        net->train();
        double loss = 0, absError = 0;
        for (int64_t b = 0; b + kBatch <= n; b += kBatch) {
            const torch::Tensor pick = index.slice(0, b, b + kBatch);
            torch::Tensor x = bytes.index_select(0, pick).to(torch::kFloat32).div(255.0f);
            // Half the faces mirrored: the crop is centred on the face to a
            // pixel, and its quality does not change.
            const torch::Tensor flip = torch::rand({kBatch, 1, 1, 1}) < 0.5;
            x = torch::where(flip, x.flip({3}), x);
            const torch::Tensor y = targets.index_select(0, pick);
            optimiser.zero_grad();
            const torch::Tensor logits = net->forward(x);
            const torch::Tensor l = torch::binary_cross_entropy_with_logits(logits, y);
            l.backward();
            optimiser.step();
            loss += l.item<double>() * kBatch;
            absError += (torch::sigmoid(logits) - y).abs().sum().item<double>();
        }
        std::printf("epoch %2d  rate %.2e  loss %.4f  mean absolute error %.4f\n", epoch + 1, rate, loss / double(n),
                    absError / double(n));
        std::fflush(stdout);
    }
    net->eval();

    writeModel(net, modelDir);
    std::unique_ptr<cnn::NeuralNetwork> runtime(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (!runtime || !runtime->LoadModelJSON(modelDir + "/model.json")) {
        std::fprintf(stderr, "the written model does not load\n");
        return 1;
    }
    double worst = 0;
    for (size_t i = 0; i < records.size(); i += std::max<size_t>(1, records.size() / 200))
        worst = std::max(worst, double(std::fabs(trainerQuality(net, records[i].crop) - runtimeQuality(*runtime, records[i].crop))));
    std::printf("written model against the trainer on 200 training inputs: largest difference %.3g\n", worst);
    if (!(worst < 1e-5)) return 1;

    nlohmann::json faces = nlohmann::json::array();
    for (int a = 7; a < argc; ++a) {
        const cv::Mat bgr = cv::imread(facesDir + "/" + argv[a] + ".jpg", cv::IMREAD_COLOR);
        if (bgr.rows != 250 || bgr.cols != 250) {
            std::fprintf(stderr, "cannot read the aligned face %s\n", argv[a]);
            return 1;
        }
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        for (double sigma : kFixtureSigmas) {
            cv::Mat face = rgb.clone();
            if (sigma > 0) cv::GaussianBlur(rgb, face, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
            std::array<uint8_t, quality::kCropSize * quality::kCropSize> crop{};
            if (!quality::qualityCrop(face, crop)) return 1;
            const float q = trainerQuality(net, crop);
            faces.push_back({{"name", argv[a]}, {"sigma", sigma}, {"quality", double(q)}});
            std::printf("  %-12s sigma %.1f  quality %.6f (runtime %.6f)\n", argv[a], sigma, double(q),
                        double(runtimeQuality(*runtime, crop)));
        }
    }
    std::ofstream(fixturePath) << nlohmann::json{{"faces", faces}}.dump(1) << "\n";
    return 0;
}
