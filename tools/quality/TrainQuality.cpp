// Trains the image-quality network with libtorch on ovrin_quality_data's
// records and writes it in the cnn format.
//   ovrin_train_quality RECORDS_DIR SEED EPOCHS RANK_WEIGHT AVERAGE FOLDS MODEL_DIR FIXTURE.json FACES_DIR NAME...
// The network: five 3 x 3 convolutions (8, 16, 32, 64, 64 filters, no bias)
// each with batch normalisation and ReLU, 2 x 2 max pooling after the first
// four (96 -> 6), a dense layer of 32 with ReLU (written as a 6 x 6
// convolution), one output through a sigmoid. Trained by Adam (batch 64,
// learning rate 1e-3 falling as a cosine, weight decay 5e-4, dropout 0.3
// before the last layer, half of each batch mirrored), on 4 threads with
// fixed seeds. Each batch is 32 pairs of records of one source face (one
// variant): a degraded record with a record of the same kind or the clean
// face, or the clean face with a degraded one. The loss is the binary
// cross-entropy against the soft targets plus RANK_WEIGHT times the pairs'
// ranking loss, log(1 + exp(-(z_better - z_worse))) on the logits, over
// the pairs whose targets differ by more than 0.02: the order of two
// strengths of one face is learnt apart from the person. With AVERAGE > 0
// the network kept is the running average of the weights (and batch
// statistics) with that decay per batch, steadier than the last batch's.
// With FOLDS (RECORDS_DIR/folds.txt gives them), the same training runs
// first once per identity fold, without the fold's photographed people, and
// is measured on their probe records (probe.bin, probe-ladders.bin) after
// every epoch; the out-of-fold logits of the last epoch fit a calibration
// z' = a z + b (least binary cross-entropy against the targets, motion blur
// left out), which the final network, trained on every record, takes into
// its last layer. MODEL_DIR "-" stops after the folds.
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
#include <cstring>
#include <fstream>
#include <memory>
#include <map>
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

using Crop = std::array<uint8_t, quality::kCropSize * quality::kCropSize>;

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

torch::Tensor cropTensor(const Crop& crop) {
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

float trainerQuality(QualityNet& net, const Crop& crop) {
    torch::NoGradGuard guard;
    return torch::sigmoid(net->forward(cropTensor(crop))).item<float>();
}

float runtimeQuality(cnn::NeuralNetwork& net, const Crop& crop) {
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




torch::Tensor bytesOf(const std::vector<quality::Record>& records) {
    torch::Tensor bytes = torch::empty({int64_t(records.size()), 1, quality::kCropSize, quality::kCropSize}, torch::kUInt8);
    for (size_t i = 0; i < records.size(); ++i)
        std::memcpy(bytes[int64_t(i)].data_ptr<uint8_t>(), records[i].crop.data(), records[i].crop.size());
    return bytes;
}

// The network's logits of every record, in eval mode.
std::vector<double> logitsOf(QualityNet& net, const torch::Tensor& bytes) {
    torch::NoGradGuard guard;
    net->eval();
    std::vector<double> out;
    for (int64_t b = 0; b < bytes.size(0); b += 256) {
        const torch::Tensor x = bytes.slice(0, b, std::min<int64_t>(b + 256, bytes.size(0))).to(torch::kFloat32).div(255.0f);
        const torch::Tensor z = net->forward(x).contiguous();
        out.insert(out.end(), z.data_ptr<float>(), z.data_ptr<float>() + z.size(0));
    }
    return out;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Records to measure on, with the logits given to them.
struct Probe {
    std::vector<quality::Record> records, ladders;
    std::vector<double> logits, ladderLogits;
};

// Spearman per kind and over all degraded records, the share of faces along
// whose blur, JPEG and noise ladders the estimate falls all the way, the
// median estimate of clean faces and of those whose descriptor no longer
// matches (similarity below 0.5). One line, a = z * scale + shift.
std::string measure(const Probe& p, double scale = 1, double shift = 0) {
    char buffer[512];
    std::string line;
    std::map<int, std::pair<std::vector<double>, std::vector<double>>> byKind;
    std::vector<double> all, allTarget, clean, unmatched;
    for (size_t i = 0; i < p.records.size(); ++i) {
        const quality::Record& r = p.records[i];
        const double q = sigmoid(p.logits[i] * scale + shift);
        if (r.kind == quality::kClean) clean.push_back(q);
        if (r.similarity < 0.5f) unmatched.push_back(q);
        if (r.kind == quality::kClean) continue;
        byKind[r.kind].first.push_back(q), byKind[r.kind].second.push_back(r.target);
        all.push_back(q), allTarget.push_back(r.target);
    }
    double sum = 0;
    for (const auto& [kind, v] : byKind) {
        const double rho = quality::spearman(v.first, v.second);
        sum += rho;
        std::snprintf(buffer, sizeof buffer, " %.2f", rho);
        line += buffer;
    }
    std::snprintf(buffer, sizeof buffer, " | all %.3f mean %.3f |", quality::spearman(all, allTarget),
                  sum / double(std::max<size_t>(byKind.size(), 1)));
    line += buffer;
    // Ladders: sample 0 the clean face, then 1-3 blur, 4-7 JPEG, 8-10 noise.
    const std::vector<std::vector<int>> chains = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 8, 9, 10}};
    std::map<std::pair<int, int>, std::map<int, double>> byFace;
    for (size_t i = 0; i < p.ladders.size(); ++i)
        byFace[{p.ladders[i].face, p.ladders[i].variant}][p.ladders[i].sample] = p.ladderLogits[i];
    for (const std::vector<int>& chain : chains) {
        int n = 0, falling = 0;
        for (const auto& [key, values] : byFace) {
            bool complete = true, ok = true;
            for (int s : chain) complete &= values.count(s) != 0;
            if (!complete) continue;
            for (size_t k = 1; k < chain.size(); ++k) ok &= values.at(chain[k]) < values.at(chain[k - 1]);
            ++n, falling += ok;
        }
        std::snprintf(buffer, sizeof buffer, " %3.0f%%", 100.0 * falling / std::max(n, 1));
        line += buffer;
    }
    std::snprintf(buffer, sizeof buffer, " | clean %.3f unmatched %.3f (%zu)", quality::median(clean), quality::median(unmatched),
                  unmatched.size());
    return line + buffer;
}

// Least binary cross-entropy of sigmoid(a z + b) against the targets
// (Newton's method).
void calibrate(const std::vector<double>& z, const std::vector<double>& t, double& a, double& b) {
    a = 1, b = 0;
    for (int it = 0; it < 100; ++it) {
        double ga = 0, gb = 0, haa = 0, hab = 0, hbb = 0;
        for (size_t i = 0; i < z.size(); ++i) {
            const double p = sigmoid(a * z[i] + b), w = std::max(p * (1 - p), 1e-9);
            ga += (p - t[i]) * z[i], gb += p - t[i];
            haa += w * z[i] * z[i], hab += w * z[i], hbb += w;
        }
        const double det = haa * hbb - hab * hab;
        if (!(det > 0)) break;
        const double da = (hbb * ga - hab * gb) / det, db = (haa * gb - hab * ga) / det;
        a -= da, b -= db;
        if (std::fabs(da) + std::fabs(db) < 1e-12) break;
    }
}

struct Training {
    const std::vector<quality::Record>* records;
    torch::Tensor bytes, targets;
    int epochs;
    double rankWeight;
    double average;  // decay of the running average of the weights; 0: none
    uint32_t seed;
};

// ema = d ema + (1 - d) net over the parameters and the batch normalisation
// statistics.
void blend(QualityNet& ema, QualityNet& net, double d) {
    torch::NoGradGuard guard;
    const auto p = net->parameters(), q = ema->parameters();
    for (size_t i = 0; i < p.size(); ++i) q[i].mul_(d).add_(p[i], 1.0 - d);
    const auto b = net->buffers(), c = ema->buffers();
    for (size_t i = 0; i < b.size(); ++i) {
        if (b[i].is_floating_point())
            c[i].mul_(d).add_(b[i], 1.0 - d);
        else
            c[i].copy_(b[i]);
    }
}

// Trains a new network on the records `use` (indices); after each epoch
// `after(epoch, net)` with the network as it will be returned: the running
// average of its weights when one is asked for.
template <class After>
QualityNet trainNetwork(const Training& t, const std::vector<size_t>& use, After after) {
    const std::vector<quality::Record>& records = *t.records;
    torch::manual_seed(t.seed);
    QualityNet net, ema;
    blend(ema, net, 0.0);
    int64_t steps = 0;
    torch::optim::Adam optimiser(net->parameters(), torch::optim::AdamOptions(kRate).weight_decay(5e-4));
    std::mt19937 rng(t.seed);
    // Partners: per source face (face, variant) its records by kind.
    std::map<std::pair<int, int>, std::map<int, std::vector<size_t>>> units;
    for (size_t i : use) units[{records[i].face, records[i].variant}][records[i].kind].push_back(i);
    std::vector<std::vector<size_t>> partners(records.size());
    for (size_t i : use) {
        const auto& unit = units[{records[i].face, records[i].variant}];
        std::vector<size_t>& p = partners[i];
        for (const auto& [kind, members] : unit)
            if (records[i].kind == quality::kClean ? kind != quality::kClean
                                                    : kind == records[i].kind || kind == quality::kClean)
                for (size_t j : members)
                    if (j != i) p.push_back(j);
    }
    std::vector<size_t> anchors;
    for (size_t i : use)
        if (!partners[i].empty()) anchors.push_back(i);
    constexpr int kPairs = kBatch / 2;
    const int64_t perEpoch = int64_t(use.size()) / kBatch;  // batches: as many images as records
    for (int epoch = 0; epoch < t.epochs; ++epoch) {
        const double rate = kRate * 0.5 * (1.0 + std::cos(M_PI * epoch / t.epochs));
        for (auto& group : optimiser.param_groups()) static_cast<torch::optim::AdamOptions&>(group.options()).lr(rate);
        std::shuffle(anchors.begin(), anchors.end(), rng);
        net->train();
        double loss = 0, rankLoss = 0;
        size_t next = 0;
        for (int64_t b = 0; b < perEpoch; ++b) {
            std::vector<int64_t> pick(kBatch);
            for (int k = 0; k < kPairs; ++k) {
                const size_t a = anchors[next++ % anchors.size()];
                const std::vector<size_t>& p = partners[a];
                pick[size_t(k)] = int64_t(a);
                pick[size_t(k + kPairs)] = int64_t(p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)]);
            }
            const torch::Tensor index = torch::from_blob(pick.data(), {kBatch}, torch::kInt64).clone();
            torch::Tensor x = t.bytes.index_select(0, index).to(torch::kFloat32).div(255.0f);
            // Half the faces mirrored: the crop is centred on the face to a
            // pixel, and its quality does not change.
            const torch::Tensor flip = torch::rand({kBatch, 1, 1, 1}) < 0.5;
            x = torch::where(flip, x.flip({3}), x);
            const torch::Tensor y = t.targets.index_select(0, index);
            optimiser.zero_grad();
            const torch::Tensor logits = net->forward(x);
            torch::Tensor l = torch::binary_cross_entropy_with_logits(logits, y);
            loss += l.item<double>();
            if (t.rankWeight > 0) {
                const torch::Tensor ya = y.slice(0, 0, kPairs), yb = y.slice(0, kPairs, kBatch);
                const torch::Tensor za = logits.slice(0, 0, kPairs), zb = logits.slice(0, kPairs, kBatch);
                const torch::Tensor sign = torch::sign(ya - yb), counted = ((ya - yb).abs() > 0.02).to(torch::kFloat32);
                const torch::Tensor r =
                    (torch::softplus(-sign * (za - zb)) * counted).sum() / counted.sum().clamp_min(1.0f);
                rankLoss += r.item<double>();
                l = l + t.rankWeight * r;
            }
            l.backward();
            optimiser.step();
            ++steps;
            if (t.average > 0) blend(ema, net, std::min(t.average, double(steps + 1) / double(steps + 10)));
        }
        std::printf("  epoch %2d  rate %.2e  loss %.4f  ranking %.4f\n", epoch + 1, rate, loss / double(perEpoch),
                    rankLoss / double(perEpoch));
        std::fflush(stdout);
        QualityNet& out = t.average > 0 ? ema : net;
        after(epoch, out);
        net->train();
    }
    QualityNet& out = t.average > 0 ? ema : net;
    out->eval();
    return out;
}

std::vector<int> readFolds(const std::string& path, size_t faces) {
    std::vector<int> fold(faces, -1);
    std::ifstream in(path);
    size_t face;
    int k;
    std::string group;
    while (in >> face >> k >> group)
        if (face < faces) fold[face] = k;
    return fold;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 11) {
        std::fprintf(stderr, "usage: %s RECORDS_DIR SEED EPOCHS RANK_WEIGHT AVERAGE FOLDS MODEL_DIR FIXTURE.json FACES_DIR NAME...\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<quality::Record> records = quality::readRecords(dir + "/train.bin");
    Training t;
    t.records = &records;
    t.seed = uint32_t(std::strtoul(argv[2], nullptr, 10));
    t.epochs = std::atoi(argv[3]);
    t.rankWeight = std::atof(argv[4]);
    t.average = std::atof(argv[5]);
    const int folds = std::atoi(argv[6]);
    const std::string modelDir = argv[7], fixturePath = argv[8], facesDir = argv[9];
    at::set_num_threads(4);
    at::set_num_interop_threads(1);

    t.bytes = bytesOf(records);
    t.targets = torch::empty({int64_t(records.size())}, torch::kFloat32);
    for (size_t i = 0; i < records.size(); ++i) t.targets[int64_t(i)] = records[i].target;
    size_t faces = 0;
    for (const quality::Record& r : records) faces = std::max(faces, size_t(r.face) + 1);
    std::printf("%zu training records, ranking weight %g, weight average %g, %d epochs\n", records.size(), t.rankWeight,
                t.average, t.epochs);

    double scale = 1, shift = 0;
    if (folds > 0) {
        Probe all;
        const std::vector<quality::Record> probe = quality::readRecords(dir + "/probe.bin"),
                                           probeLadders = quality::readRecords(dir + "/probe-ladders.bin");
        for (const quality::Record& r : probe) faces = std::max(faces, size_t(r.face) + 1);
        const std::vector<int> foldOf = readFolds(dir + "/folds.txt", faces);
        // Out-of-fold logits of every probe record after each epoch.
        std::vector<std::vector<double>> byEpoch(size_t(t.epochs), std::vector<double>(probe.size())),
            laddersByEpoch(size_t(t.epochs), std::vector<double>(probeLadders.size()));
        for (int k = 0; k < folds; ++k) {
            std::vector<size_t> use, probeIn, laddersIn;
            for (size_t i = 0; i < records.size(); ++i)
                if (foldOf[records[i].face] != k) use.push_back(i);
            Probe p;
            for (size_t i = 0; i < probe.size(); ++i)
                if (foldOf[probe[i].face] == k) probeIn.push_back(i), p.records.push_back(probe[i]);
            for (size_t i = 0; i < probeLadders.size(); ++i)
                if (foldOf[probeLadders[i].face] == k) laddersIn.push_back(i), p.ladders.push_back(probeLadders[i]);
            const torch::Tensor pb = bytesOf(p.records), lb = bytesOf(p.ladders);
            std::printf("fold %d: %zu training records, %zu probe records\n", k, use.size(), p.records.size());
            trainNetwork(t, use, [&](int epoch, QualityNet& net) {
                p.logits = logitsOf(net, pb), p.ladderLogits = logitsOf(net, lb);
                for (size_t i = 0; i < probeIn.size(); ++i) byEpoch[size_t(epoch)][probeIn[i]] = p.logits[i];
                for (size_t i = 0; i < laddersIn.size(); ++i) laddersByEpoch[size_t(epoch)][laddersIn[i]] = p.ladderLogits[i];
                std::printf("    fold %d epoch %2d:%s\n", k, epoch + 1, measure(p).c_str());
                std::fflush(stdout);
            });
        }
        all.records = probe, all.ladders = probeLadders;
        std::printf("out of fold (Spearman per kind: %s ... | ladders blur, JPEG, noise | medians):\n",
                    quality::kindName(quality::kGaussianBlur));
        for (int e = 0; e < t.epochs; ++e) {
            all.logits = byEpoch[size_t(e)], all.ladderLogits = laddersByEpoch[size_t(e)];
            std::printf("  epoch %2d:%s\n", e + 1, measure(all).c_str());
        }
        std::vector<double> z, target;
        for (size_t i = 0; i < probe.size(); ++i)
            if (probe[i].kind != quality::kMotionBlur) z.push_back(all.logits[i]), target.push_back(probe[i].target);
        calibrate(z, target, scale, shift);
        std::printf("calibration z' = %.4f z %+.4f; out of fold then:%s\n", scale, shift,
                    measure(all, scale, shift).c_str());
        std::fflush(stdout);
    }
    if (modelDir == "-") return 0;

    std::vector<size_t> every(records.size());
    std::iota(every.begin(), every.end(), 0);
    std::printf("final network on every training record:\n");
    QualityNet net = trainNetwork(t, every, [](int, QualityNet&) {});
    {
        // The calibration taken into the last layer.
        torch::NoGradGuard guard;
        net->output->weight.mul_(scale);
        net->output->bias.mul_(scale).add_(shift);
    }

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

    nlohmann::json fixture = nlohmann::json::array();
    for (int a = 10; a < argc; ++a) {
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
            Crop crop{};
            if (!quality::qualityCrop(face, crop)) return 1;
            const float q = trainerQuality(net, crop);
            fixture.push_back({{"name", argv[a]}, {"sigma", sigma}, {"quality", double(q)}});
            std::printf("  %-12s sigma %.1f  quality %.6f (runtime %.6f)\n", argv[a], sigma, double(q),
                        double(runtimeQuality(*runtime, crop)));
        }
    }
    std::ofstream(fixturePath) << nlohmann::json{{"faces", fixture}}.dump(1) << "\n";
    return 0;
}
