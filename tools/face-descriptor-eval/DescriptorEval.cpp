// Measures the CNN descriptor on aligned faces (align-faces output): the
// crop of the aligned face that the part network sees, the quantisation's
// distortion of distances, and the Platt scaling of the matcher.
//
// Every face carries an identity; two faces of one identity are a genuine
// pair (the same face under a change that keeps identity, or the same
// person in another video frame), faces of two identities an impostor
// pair. One group (a photograph) is held out of every choice and fit and
// reported on its own.
//
// Usage:
//   descriptor-eval grid  MODEL_FOLDER FACES_FOLDER HOLDOUT_GROUP
//     extracts with a grid of crops and prints EER and rank-1 per crop
//   descriptor-eval final MODEL_FOLDER FACES_FOLDER HOLDOUT_GROUP X Y SIDE
//     for the crop (X, Y, SIDE) of the aligned face: distortion, Platt
//     fits for L2 and L1 and the figures of the fit set and the held-out
//     group
// MODEL_FOLDER is the part network's folder (model.json, model.weights).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "FaceEval.h"
#include "ImageTensor.h"
#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/DescriptorFactory.h"
#include "descriptors/DescriptorMatchers.h"
#include "descriptors/Descriptors.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

namespace fs = std::filesystem;
using eval::eer;
using eval::logLoss;
using eval::Pair;
using eval::pairsOf;
using eval::plattFit;
using eval::rank1;
using eval::Sets;
using eval::split;
using lumk::Ref;

struct Face : eval::FaceEntry {
    cv::Mat rgb;  // 250 x 250
};

std::vector<Face> loadFaces(const fs::path& folder) {
    std::vector<Face> faces;
    for (eval::FaceEntry& entry : eval::loadFaceList(folder)) {
        Face f;
        static_cast<eval::FaceEntry&>(f) = std::move(entry);
        const cv::Mat bgr = cv::imread((folder / f.file).string(), cv::IMREAD_COLOR);
        if (bgr.rows != 250 || bgr.cols != 250) continue;
        cv::cvtColor(bgr, f.rgb, cv::COLOR_BGR2RGB);
        faces.push_back(std::move(f));
    }
    return faces;
}

// The crop (x, y, side) of the aligned face as the extractor's part and
// centre rectangles: the part is resized to 250 x 250 and the 150 x 150
// centre window cut from it, so the part's side is side x 250 / 150.
struct Crop {
    int x, y, side;
    std::array<int, 4> part, centre;
    bool valid = false;
};

Crop makeCrop(int x, int y, int side) {
    Crop c{x, y, side, {}, {}};
    const int partSide = int(std::lrint(side * 250.0 / 150.0));
    if (partSide > 250 || side > 150) return c;
    const int px = std::clamp(x - (partSide - side) / 2, 0, 250 - partSide);
    const int py = std::clamp(y - (partSide - side) / 2, 0, 250 - partSide);
    const int qx = int(std::lrint((x - px) * 250.0 / partSide)), qy = int(std::lrint((y - py) * 250.0 / partSide));
    if (qx < 0 || qy < 0 || qx + 150 > 250 || qy + 150 > 250) return c;
    c.part = {px, py, partSide, partSide};
    c.centre = {qx, qy, 150, 150};
    c.valid = true;
    return c;
}

std::string configXml(const Crop& c, const std::string& platt) {
    char text[2048];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\"?>\n<settings>\n"
                  "\t<section name=\"descriptor\">\n"
                  "\t\t<param name=\"numNetworks\" type=\"Value::Int1\" x=\"1\"/>\n"
                  "\t\t<param name=\"partLength\" type=\"Value::Int1\" x=\"256\"/>\n"
                  "\t\t<param name=\"centerROI\" type=\"Value::Int4\" x=\"%d\" y=\"%d\" z=\"%d\" w=\"%d\"/>\n"
                  "\t\t<param name=\"mean\" type=\"Value::Float3\" x=\"%.9g\" y=\"%.9g\" z=\"%.9g\"/>\n"
                  "\t\t<param name=\"sigma\" type=\"Value::Float3\" x=\"1\" y=\"1\" z=\"1\"/>\n"
                  "\t</section>\n"
                  "\t<section name=\"network_0\">\n"
                  "\t\t<param name=\"index\" type=\"Value::Int1\" x=\"0\"/>\n"
                  "\t\t<param name=\"ROI\" type=\"Value::Int4\" x=\"%d\" y=\"%d\" z=\"%d\" w=\"%d\"/>\n"
                  "\t</section>\n%s</settings>\n",
                  c.centre[0], c.centre[1], c.centre[2], c.centre[3], double(122.782f / 255.f),
                  double(117.001f / 255.f), double(104.298f / 255.f), c.part[0], c.part[1], c.part[2], c.part[3],
                  platt.c_str());
    return text;
}

// A data directory holding the part network and a configuration.
class DataDir {
public:
    explicit DataDir(const fs::path& model) {
        m_path = fs::temp_directory_path() / ("descriptor-eval-" + std::to_string(::getpid()));
        fs::create_directories(m_path / "model_facepart0_resnet18_tesselv3");
        for (const char* f : {"model.json", "model.weights"})
            fs::copy_file(model / f, m_path / "model_facepart0_resnet18_tesselv3" / f,
                          fs::copy_options::overwrite_existing);
    }
    ~DataDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    void writeConfig(const std::string& xml) const { std::ofstream(m_path / "cnndescriptor_40.conf") << xml; }
    std::string path() const { return m_path.string(); }

private:
    fs::path m_path;
};

using Bytes = std::array<uint8_t, 1024>;

std::vector<Bytes> extractAll(const DataDir& data, const std::vector<Face>& faces) {
    auto extractor = Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::CNNDescriptorExtractor::create(data.path(), 40));
    auto factory = Ref<lumk::DescriptorFactory>::adopt(lumk::DescriptorFactory::create());
    if (!extractor || !factory) {
        std::fprintf(stderr, "descriptor-eval: cannot create the extractor\n");
        std::exit(1);
    }
    auto descriptor = Ref<lumk::IDescriptor>::adopt(factory->createDescriptor(lumk::DT_CNN));
    std::vector<Bytes> out;
    for (const Face& f : faces) {
        kyt::Image image(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(f.rgb.data), false);
        Bytes b{};
        if (extractor->extractWarped(image, descriptor.get()) == lumk::Result::Ok) {
            const uint8_t* v = static_cast<lumk::CNNDescriptor*>(descriptor.get())->values();
            std::copy(v, v + 1024, b.begin());
        }
        out.push_back(b);
    }
    return out;
}

// The matcher's L1 distance: sqrt(sum of absolute byte differences / 256).
double l1(const Bytes& a, const Bytes& b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += std::abs(int(a[i]) - int(b[i]));
    return std::sqrt(s / 256.0);
}

// The same by the L2 distance of the quantised descriptors.
std::pair<int, int> rank1(const std::vector<Face>& faces, const std::vector<size_t>& set,
                          const std::vector<Bytes>& d) {
    return rank1<Face>(faces, set, [&](size_t a, size_t b) { return eval::byteL2Distance(d[a], d[b]); });
}

std::vector<double> distances(const std::vector<Pair>& pairs, const std::vector<Bytes>& d, bool useL1 = false) {
    std::vector<double> out;
    for (const Pair& p : pairs) out.push_back(useL1 ? l1(d[p.a], d[p.b]) : eval::byteL2Distance(d[p.a], d[p.b]));
    return out;
}

void summary(const char* name, const std::vector<Face>& faces, const std::vector<size_t>& set,
             const std::vector<Bytes>& d) {
    const std::vector<Pair> pairs = pairsOf(faces, set);
    const std::vector<double> dist = distances(pairs, d);
    const auto [e, t] = eer(pairs, dist);
    const auto [hits, probes] = rank1(faces, set, d);
    size_t genuine = 0;
    double gsum = 0, isum = 0, gmax = 0, imin = 1e30;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].same) ++genuine, gsum += dist[i], gmax = std::max(gmax, dist[i]);
        else isum += dist[i], imin = std::min(imin, dist[i]);
    }
    std::map<std::string, int> ids;
    for (size_t i : set) ids[faces[i].identity]++;
    std::printf("%s: %zu faces, %zu identities, %zu genuine / %zu impostor pairs; EER %.4f at L2 %.4f; rank-1 %d/%d; "
                "genuine mean %.4f max %.4f, impostor mean %.4f min %.4f\n",
                name, set.size(), ids.size(), genuine, pairs.size() - genuine, e, t, hits, probes,
                gsum / double(std::max<size_t>(genuine, 1)), gmax,
                isum / double(std::max<size_t>(pairs.size() - genuine, 1)), imin);
}

// The part network's float output on the extractor's own crop, turned back
// into the unit embedding e / |e| (the network gives ReLU(e), ReLU(-e)).
std::vector<std::vector<double>> floatEmbeddings(const fs::path& model, const Crop& c, const std::vector<Face>& faces) {
    std::unique_ptr<cnn::NeuralNetwork> net(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (!net || !net->LoadModelJSON((model / "model.json").string())) std::exit(1);
    const double mean[3] = {double(122.782f / 255.f), double(117.001f / 255.f), double(104.298f / 255.f)};
    std::vector<std::vector<double>> out;
    for (const Face& f : faces) {
        cv::Mat normalised;
        f.rgb.convertTo(normalised, CV_32FC3, 1.0 / 255.0);
        normalised -= cv::Scalar(mean[0], mean[1], mean[2]);
        cv::Mat part, resized;
        part = normalised(cv::Rect(c.part[0], c.part[1], c.part[2], c.part[3]));
        cv::resize(part, resized, cv::Size(250, 250), 0, 0, cv::INTER_LINEAR);
        const cv::Mat window = resized(cv::Rect(c.centre[0], c.centre[1], 150, 150));
        cnn::PackedData in =
            eval::imageTensor(150, 150, [&](int r, int col, int k) { return window.at<cv::Vec3f>(r, col)[k]; });
        cnn::PackedData result;
        net->ForwardPass(in, result);
        const int n = int(result.count()) / 2;
        std::vector<double> e(static_cast<size_t>(n));
        double norm = 0;
        for (int k = 0; k < n; ++k) {
            e[size_t(k)] = double(result.at(k, 0, 0, 0)) - double(result.at(k + n, 0, 0, 0));
            norm += e[size_t(k)] * e[size_t(k)];
        }
        for (double& v : e) v /= std::sqrt(norm);
        out.push_back(e);
    }
    return out;
}

int grid(const fs::path& model, const std::vector<Face>& faces, const std::string& holdout) {
    DataDir data(model);
    const Sets sets = split(faces, holdout);
    std::printf("crop x y side | part ROI | centre ROI | fit-set EER, rank-1, genuine / impostor mean L2\n");
    for (int side : {120, 135, 150})
        for (int dy : {-16, -8, 0, 8, 16})
            for (int dx : {-8, 0, 8}) {
                const int x = 50 + dx + (150 - side) / 2, y = 74 + dy + (150 - side) / 2;
                const Crop c = makeCrop(x, y, side);
                if (!c.valid) continue;
                data.writeConfig(configXml(c, ""));
                const std::vector<Bytes> d = extractAll(data, faces);
                const std::vector<Pair> pairs = pairsOf(faces, sets.fit);
                const std::vector<double> dist = distances(pairs, d);
                const auto [e, t] = eer(pairs, dist);
                const auto [hits, probes] = rank1(faces, sets.fit, d);
                double g = 0, im = 0;
                size_t ng = 0;
                for (size_t i = 0; i < pairs.size(); ++i) (pairs[i].same ? (++ng, g) : im) += dist[i];
                std::printf("%3d %3d %3d | %d %d %d %d | %d %d %d %d | %.4f %3d/%d %.4f %.4f\n", x, y, side, c.part[0],
                            c.part[1], c.part[2], c.part[3], c.centre[0], c.centre[1], c.centre[2], c.centre[3], e,
                            hits, probes, g / double(ng), im / double(pairs.size() - ng));
                std::fflush(stdout);
            }
    return 0;
}

int final(const fs::path& model, const std::vector<Face>& faces, const std::string& holdout, int x, int y, int side) {
    DataDir data(model);
    const Crop c = makeCrop(x, y, side);
    if (!c.valid) return 2;
    data.writeConfig(configXml(c, ""));
    const std::vector<Bytes> d = extractAll(data, faces);
    const Sets sets = split(faces, holdout);
    std::printf("crop %d %d %d: part ROI [%d,%d,%d,%d], centre ROI [%d,%d,%d,%d]\n", x, y, side, c.part[0], c.part[1],
                c.part[2], c.part[3], c.centre[0], c.centre[1], c.centre[2], c.centre[3]);
    summary("fit set", faces, sets.fit, d);
    summary("held out", faces, sets.held, d);
    std::vector<size_t> all(faces.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    summary("all faces", faces, all, d);

    // Distortion: quantised descriptor distance (L2, as the matcher) against
    // the float distance of the unit embeddings.
    const std::vector<std::vector<double>> e = floatEmbeddings(model, c, faces);
    const std::vector<Pair> allPairs = pairsOf(faces, all);
    // Three distances per pair: float (unit embeddings), split (the unit
    // embedding's ReLU(e), ReLU(-e) in float) and quantised (the matcher's
    // L2 on the bytes); their ratios, over all pairs and over the pairs at
    // least 0.2 apart, where thresholds lie.
    struct Ratio {
        double sum = 0, worst = 0;
        size_t n = 0;
        void add(double r) { sum += r - 1, worst = std::max(worst, std::fabs(r - 1)), ++n; }
    } splitAll, splitFar, quantAll, quantFar, totalAll, totalFar;
    double worstAbs = 0, maxLength = 0, minLength = 1e9;
    for (const Pair& p : allPairs) {
        double f = 0, sp = 0;
        for (size_t k = 0; k < e[p.a].size(); ++k) {
            const double x = e[p.a][k], y = e[p.b][k];
            f += (x - y) * (x - y);
            sp += (std::max(x, 0.0) - std::max(y, 0.0)) * (std::max(x, 0.0) - std::max(y, 0.0)) +
                  (std::max(-x, 0.0) - std::max(-y, 0.0)) * (std::max(-x, 0.0) - std::max(-y, 0.0));
        }
        f = std::sqrt(f);
        sp = std::sqrt(sp);
        const double q = eval::byteL2Distance(d[p.a], d[p.b]);
        worstAbs = std::max(worstAbs, std::fabs(q - f));
        splitAll.add(sp / f), quantAll.add(q / sp), totalAll.add(q / f);
        if (f >= 0.2) splitFar.add(sp / f), quantFar.add(q / sp), totalFar.add(q / f);
    }
    const auto show = [](const char* name, const Ratio& all, const Ratio& far) {
        std::printf("    %-20s all pairs: mean %+.4f worst %.4f | pairs >= 0.2 apart (%zu): mean %+.4f worst %.4f\n",
                    name, all.sum / double(all.n), all.worst, far.n, far.sum / double(far.n), far.worst);
    };
    std::printf("distortion over %zu pairs (ratio - 1):\n", allPairs.size());
    show("split / float", splitAll, splitFar);
    show("quantised / split", quantAll, quantFar);
    show("quantised / float", totalAll, totalFar);
    for (const Bytes& b : d) {
        double s = 0;
        for (uint8_t v : b) s += double(v) * double(v);
        maxLength = std::max(maxLength, std::sqrt(s) / 256.0);
        minLength = std::min(minLength, std::sqrt(s) / 256.0);
    }
    std::printf("    worst absolute difference quantised - float %.4f; quantised descriptor lengths %.4f to %.4f\n",
                worstAbs, minLength, maxLength);
    // The same figures from the float embeddings, for comparison.
    const auto floatDistance = [&](size_t a, size_t b) {
        double f = 0;
        for (size_t k = 0; k < e[a].size(); ++k) f += (e[a][k] - e[b][k]) * (e[a][k] - e[b][k]);
        return std::sqrt(f);
    };
    for (const auto& [name, set] : {std::make_pair("fit set", sets.fit), std::make_pair("held out", sets.held)}) {
        const std::vector<Pair> pairs = pairsOf(faces, set);
        std::vector<double> fd;
        for (const Pair& p : pairs) fd.push_back(floatDistance(p.a, p.b));
        const auto [hits, probes] = rank1<Face>(faces, set, floatDistance);
        std::printf("    float embeddings, %s: EER %.4f, rank-1 %d/%d\n", name, eer(pairs, fd).first, hits, probes);
    }

    // Platt scaling on the fit set, per distance.
    const std::vector<Pair> fitPairs = pairsOf(faces, sets.fit), heldPairs = pairsOf(faces, sets.held);
    for (bool useL1 : {false, true}) {
        const std::vector<double> fd = distances(fitPairs, d, useL1), hd = distances(heldPairs, d, useL1);
        const auto [a, b] = plattFit(fitPairs, fd);
        const auto [fe, ft] = eer(fitPairs, fd);
        const auto [he, ht] = eer(heldPairs, hd);
        std::printf("%s: A %.6f B %.6f (similarity 0.5 at %.4f); balanced log-loss fit %.4f held %.4f; EER fit %.4f "
                    "at %.4f, held %.4f at %.4f\n",
                    useL1 ? "L1" : "L2", a, b, -b / a, logLoss(fitPairs, fd, a, b), logLoss(heldPairs, hd, a, b), fe,
                    ft, he, ht);
        // Calibration on the held-out group: mean similarity per class.
        double gs = 0, is = 0;
        size_t ng = 0;
        for (size_t i = 0; i < heldPairs.size(); ++i) {
            const double s = 1.0 / (1.0 + std::exp(a * hd[i] + b));
            (heldPairs[i].same ? (++ng, gs) : is) += s;
        }
        std::printf("    held-out mean similarity: genuine %.4f, impostor %.4f\n", gs / double(std::max<size_t>(ng, 1)),
                    is / double(std::max<size_t>(heldPairs.size() - ng, 1)));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: descriptor-eval grid|final MODEL_FOLDER FACES_FOLDER HOLDOUT_GROUP [X Y SIDE]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::vector<Face> faces = loadFaces(argv[3]);
    if (faces.empty()) {
        std::fprintf(stderr, "descriptor-eval: no faces in %s\n", argv[3]);
        return 1;
    }
    if (mode == "grid") return grid(argv[2], faces, argv[4]);
    if (mode == "final" && argc == 8) return final(argv[2], faces, argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                                                   std::atoi(argv[7]));
    return 2;
}
