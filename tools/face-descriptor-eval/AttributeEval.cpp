// Measures the complex-attribute estimator on real photographs against the
// face-api package's own full pipeline (tools/faceapi-reference/pipeline.js:
// its detector, landmarks, crops, age-gender and expression networks).
//
// Each face the package found is aligned by the SDK's CNN warper from nine
// of the package's own 68 points (as a host with those points would do),
// and the estimator runs on the aligned face. The box that the package
// crops for its networks is carried into the aligned frame by the
// similarity that brings the nine points onto the warper's template, which
// shows where the package's framing lies in the 250 x 250 face.
//
// Usage:
//   attribute-eval prepare FOLDER NAME=IMAGE[#FRAME]...
//     writes FOLDER/NAME.png, the photographs (or frame FRAME of a video) as
//     the package's script reads them
//   attribute-eval measure DATA_DIR MODELS_DIR PIPELINE.json FOLDER HELD_OUT[,HELD_OUT...] [FACES_FOLDER]
//     DATA_DIR holds model_complex_attributes, MODELS_DIR the converted
//     age_gender and face_expression networks (run apart on each face's own
//     crop, for comparison); photographs whose name starts
//     with one of HELD_OUT are reported apart from the others (the faces the
//     framing was worked out on); FACES_FOLDER receives the aligned faces.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HostAlignment.h"
#include "ImageSource.h"
#include "ImageTensor.h"
#include "cnn/NeuralNetwork.h"
#include "descriptors/CNNWarper.h"
#include "descriptors/FaceAlignment.h"
#include "estimators/ComplexEstimator.h"
#include "lumk/Ref.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int prepare(int argc, char** argv) {
    const fs::path folder = argv[2];
    fs::create_directories(folder);
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const cv::Mat bgr = eq == std::string::npos ? cv::Mat() : eval::readImage(arg.substr(eq + 1));
        if (bgr.empty()) {
            std::fprintf(stderr, "attribute-eval: cannot read %s (NAME=IMAGE)\n", arg.c_str());
            return 1;
        }
        if (!cv::imwrite((folder / (arg.substr(0, eq) + ".png")).string(), bgr)) return 1;
    }
    return 0;
}

struct Face {
    std::string name;
    bool heldOut = false;
    // The package's values and ours: age, P(male), P(happy), P(neutral);
    // `own` from the package's networks apart on each face's own crop.
    std::array<double, 4> package{}, ours{}, own{};
    // The package's networks apart on the package's crop of the photograph,
    // and on that crop moved by 3 % of its side (right, down, left, up).
    std::array<double, 4> cut{};
    std::vector<std::array<double, 4>> moved;
    cv::Rect2d box;  // the package's crop in the aligned frame
};

// The package's crop box carried into the aligned frame by the similarity
// from the nine points to the warper's template: its centre mapped, its
// sides scaled. The package crops upright in the photograph and the
// warper turns the face upright, so a turned box's own sides, not the
// bounds of its turned corners, give the face's scale in it.
bool boxInAlignedFrame(const std::array<lumk::FeaturePoint, 9>& points, const cv::Rect2d& crop, cv::Rect2d& box) {
    std::vector<cv::Point2f> from, to;
    for (int k = 0; k < 9; ++k) {
        from.emplace_back(points[size_t(k)].x, points[size_t(k)].y);
        to.emplace_back(lumk::alignment::kCNNTemplate[k][0], lumk::alignment::kCNNTemplate[k][1]);
    }
    // Every point an inlier: a least-squares similarity.
    const cv::Mat m = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC, 1e6);
    if (m.empty()) return false;
    const double a = m.at<double>(0, 0), b = m.at<double>(1, 0), scale = std::sqrt(a * a + b * b);
    const double cx = crop.x + crop.width / 2, cy = crop.y + crop.height / 2;
    const double mx = a * cx + m.at<double>(0, 1) * cy + m.at<double>(0, 2);
    const double my = b * cx + m.at<double>(1, 1) * cy + m.at<double>(1, 2);
    const double w = crop.width * scale, h = crop.height * scale;
    box = cv::Rect2d(mx - w / 2, my - h / 2, w, h);
    return true;
}

// The package's networks apart on a side x side square whose pixel (y, x)
// is pixel(y, x, channel), resized to 112 x 112 as the package does
// (TensorFlow's resizeBilinear, no aligned corners, no half-pixel centres).
template <class Pixel>
bool runApart(cnn::NeuralNetwork& ageGender, cnn::NeuralNetwork& expression, int side, Pixel pixel,
              std::array<double, 4>& values) {
    const float mean[3] = {122.782f, 117.001f, 104.298f};
    const double ratio = double(side) / 112.0;
    cnn::PackedData input = eval::imageTensor(112, 112, [&](int r, int c, int k) {
        const double sy = r * ratio, sx = c * ratio;
        const int ya = int(sy), xa = int(sx), yb = std::min(ya + 1, side - 1), xb = std::min(xa + 1, side - 1);
        const double top = pixel(ya, xa, k) + (pixel(ya, xb, k) - pixel(ya, xa, k)) * (sx - xa);
        const double bottom = pixel(yb, xa, k) + (pixel(yb, xb, k) - pixel(yb, xa, k)) * (sx - xa);
        return (float(top + (bottom - top) * (sy - ya)) - mean[k]) / 255.f;
    });
    cnn::PackedData ag, ex;
    if (!ageGender.ForwardPass(input, ag) || !expression.ForwardPass(input, ex)) return false;
    values = {ag.at(0, 0, 0, 0), ag.at(1, 0, 0, 0), ex.at(1, 0, 0, 0), ex.at(0, 0, 0, 0)};
    return true;
}

// The face's own crop of the aligned face: the box rounded, pixels outside
// the aligned face black.
bool ownCrop(cnn::NeuralNetwork& ageGender, cnn::NeuralNetwork& expression, const cv::Mat& aligned,
             const cv::Rect2d& box, std::array<double, 4>& values) {
    const int x0 = int(std::lrint(box.x)), y0 = int(std::lrint(box.y));
    const int side = int(std::lrint(std::max(box.width, box.height)));
    return runApart(ageGender, expression, side, [&](int y, int x, int k) -> float {
        const int ay = y0 + y, ax = x0 + x;
        return ay < 0 || ax < 0 || ay >= 250 || ax >= 250 ? 0.f : float(aligned.at<cv::Vec3b>(ay, ax)[k]);
    }, values);
}

// The package's own crop of the photograph, as its code cuts it: the box
// clipped at the image's borders and floored, padded square with black
// (the odd column or row after), resized to 112 x 112.
bool packageCrop(cnn::NeuralNetwork& ageGender, cnn::NeuralNetwork& expression, const cv::Mat& rgb,
                 const cv::Rect2d& box, std::array<double, 4>& values) {
    const double x = std::max(box.x, 0.0), y = std::max(box.y, 0.0);
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    const int w = int(std::floor(std::min(box.x + box.width - x, rgb.cols - x)));
    const int h = int(std::floor(std::min(box.y + box.height - y, rgb.rows - y)));
    if (w < 1 || h < 1) return false;
    const int side = std::max(w, h), diff = side - std::min(w, h);
    const int before = diff - int(std::floor(diff * 0.5 + 0.5));  // JavaScript's Math.round after
    const int ox = w < h ? before : 0, oy = h < w ? before : 0;
    return runApart(ageGender, expression, side, [&](int py, int px, int k) -> float {
        const int sy = py - oy, sx = px - ox;
        return sy < 0 || sx < 0 || sy >= h || sx >= w ? 0.f : float(rgb.at<cv::Vec3b>(iy + sy, ix + sx)[k]);
    }, values);
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

double deviation(const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return v.size() > 1 ? std::sqrt(s / double(v.size() - 1)) : 0;
}

void summarise(const char* title, const std::vector<Face>& faces, double baselineAge) {
    std::vector<double> x0, y0, w, h, age, signedAge, male, happy, neutral, baseline, ownAge, cutAge, movedAge;
    int genderAgree = 0, happyAgree = 0, ownGender = 0, movedGender = 0, movedCount = 0;
    for (const Face& f : faces) {
        x0.push_back(f.box.x), y0.push_back(f.box.y), w.push_back(f.box.width), h.push_back(f.box.height);
        age.push_back(std::fabs(f.ours[0] - f.package[0]));
        signedAge.push_back(f.ours[0] - f.package[0]);
        baseline.push_back(std::fabs(baselineAge - f.package[0]));
        male.push_back(std::fabs(f.ours[1] - f.package[1]));
        happy.push_back(std::fabs(f.ours[2] - f.package[2]));
        neutral.push_back(std::fabs(f.ours[3] - f.package[3]));
        genderAgree += (f.ours[1] > 0.5) == (f.package[1] > 0.5);
        ownAge.push_back(std::fabs(f.own[0] - f.package[0]));
        ownGender += (f.own[1] > 0.5) == (f.package[1] > 0.5);
        cutAge.push_back(std::fabs(f.cut[0] - f.package[0]));
        for (const auto& m : f.moved) {
            movedAge.push_back(std::fabs(m[0] - f.package[0]));
            movedGender += (m[1] > 0.5) == (f.package[1] > 0.5);
            ++movedCount;
        }
        happyAgree += (f.ours[2] > 0.5) == (f.package[2] > 0.5);
    }
    const double worstAge = age.empty() ? 0 : *std::max_element(age.begin(), age.end());
    std::printf("%s: %zu faces\n", title, faces.size());
    if (faces.empty()) return;
    std::printf("  the package's crop in the aligned frame: x %.1f (sd %.1f), y %.1f (sd %.1f), width %.1f (sd %.1f), "
                "height %.1f (sd %.1f)\n",
                mean(x0), deviation(x0), mean(y0), deviation(y0), mean(w), deviation(w), mean(h), deviation(h));
    std::printf("  age: mean difference %.2f years (largest %.2f, ours minus the package's %+.2f on average)", mean(age),
                worstAge, mean(signedAge));
    if (baselineAge > 0) std::printf("; the other faces' mean age, %.1f years: %.2f", baselineAge, mean(baseline));
    std::printf("\n");
    std::printf("  gender agrees on %d of %zu faces; P(male) mean difference %.3f\n", genderAgree, faces.size(),
                mean(male));
    std::printf("  P(happy) mean difference %.3f, happy (> 0.5) agrees on %d of %zu; P(neutral) mean difference %.3f\n",
                mean(happy), happyAgree, faces.size(), mean(neutral));
    std::printf("  the package's networks on each face's own crop of the aligned face: age %.2f years, gender agrees "
                "on %d\n",
                mean(ownAge), ownGender);
    std::printf("  the package's networks on its own crop of the photograph: age %.4f years; that crop moved by 3 %% "
                "of its side: age %.2f years, gender agrees on %d of %d\n",
                mean(cutAge), mean(movedAge), movedGender, movedCount);
}

int measure(int argc, char** argv) {
    const std::string dataDir = argv[2];
    std::ifstream in(argv[4]);
    const fs::path folder = argv[5];
    std::vector<std::string> heldOut;
    std::stringstream list(argv[6]);
    for (std::string p; std::getline(list, p, ',');) heldOut.push_back(p);
    const fs::path facesFolder = argc > 7 ? fs::path(argv[7]) : fs::path();
    if (!facesFolder.empty()) fs::create_directories(facesFolder);

    json pipeline;
    try {
        pipeline = json::parse(in);
    } catch (const json::exception& e) {
        std::fprintf(stderr, "attribute-eval: cannot read %s: %s\n", argv[4], e.what());
        return 1;
    }
    auto estimator = lumk::Ref<lumk::ComplexEstimator>::adopt(lumk::ComplexEstimator::create(dataDir.c_str()));
    auto warper = lumk::Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    std::unique_ptr<cnn::NeuralNetwork> ageGender(cnn::NeuralNetwork::InitializeNetwork(0, 0)),
        expression(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    const fs::path models = argv[3];
    if (!estimator || !warper || !ageGender || !expression ||
        !ageGender->LoadModelJSON((models / "age_gender" / "model.json").string()) ||
        !expression->LoadModelJSON((models / "face_expression" / "model.json").string())) {
        std::fprintf(stderr, "attribute-eval: no complex-attribute estimator in %s or no networks in %s\n",
                     dataDir.c_str(), models.string().c_str());
        return 1;
    }
    std::vector<Face> fit, held;
    for (const json& photo : pipeline.at("photos")) {
        const std::string file = photo.at("file").get<std::string>();
        const cv::Mat bgr = cv::imread((folder / file).string(), cv::IMREAD_COLOR);
        if (bgr.empty()) {
            std::fprintf(stderr, "attribute-eval: cannot read %s\n", (folder / file).string().c_str());
            return 1;
        }
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const std::string stem = fs::path(file).stem().string();
        bool isHeldOut = false;
        for (const std::string& p : heldOut) isHeldOut = isHeldOut || stem.rfind(p, 0) == 0;
        int index = 0;
        for (const json& f : photo.at("faces")) {
            Face face;
            char name[256];
            std::snprintf(name, sizeof name, "%s_f%02d", stem.c_str(), index++);
            face.name = name;
            face.heldOut = isHeldOut;
            std::vector<cv::Point2f> points68;
            for (const json& p : f.at("landmarks")) points68.emplace_back(p[0].get<float>(), p[1].get<float>());
            const auto d = f.at("detection").get<std::vector<double>>();
            const auto a = f.at("aligned").get<std::vector<double>>();
            const cv::Rect region =
                eval::alignmentRegion(cv::Rect(int(d[0]), int(d[1]), int(d[2]), int(d[3])), rgb.size());
            std::array<lumk::FeaturePoint, 9> points;
            if (!eval::ninePoints(points68, region, points)) continue;
            const cv::Mat aligned = eval::alignRegion(*warper, rgb(region), points);
            if (aligned.empty() ||
                !boxInAlignedFrame(points, cv::Rect2d(a[0] - region.x, a[1] - region.y, a[2], a[3]), face.box))
                continue;
            const kyt::Image image(250, 250, kyt::Format::R8G8B8, const_cast<uint8_t*>(aligned.data), false);
            lumk::ComplexAttributes attributes;
            if (estimator->estimate(image, attributes) != lumk::Result::Ok) return 1;
            for (int k = 0; k < 4; ++k) face.ours[size_t(k)] = attributes.values[k];
            if (!ownCrop(*ageGender, *expression, aligned, face.box, face.own)) return 1;
            const cv::Rect2d crop(a[0], a[1], a[2], a[3]);
            if (!packageCrop(*ageGender, *expression, rgb, crop, face.cut)) return 1;
            const double step = 0.03 * std::max(crop.width, crop.height);
            for (const cv::Point2d shift : {cv::Point2d(step, 0), {0, step}, {-step, 0}, {0, -step}}) {
                face.moved.emplace_back();
                if (!packageCrop(*ageGender, *expression, rgb, crop + shift, face.moved.back())) return 1;
            }
            const double pGender = f.at("genderProbability").get<double>();
            const bool male = f.at("gender").get<std::string>() == "male";
            const json& e = f.at("expressions");
            face.package = {f.at("age").get<double>(), male ? pGender : 1.0 - pGender, e.at("happy").get<double>(),
                            e.at("neutral").get<double>()};
            if (!facesFolder.empty()) {
                cv::Mat out;
                cv::cvtColor(aligned, out, cv::COLOR_RGB2BGR);
                cv::imwrite((facesFolder / (face.name + ".png")).string(), out);
            }
            std::printf("%-14s %s package age %5.1f P(male) %.3f happy %.3f neutral %.3f | ours %5.1f %.3f %.3f %.3f | "
                        "crop x %.1f y %.1f %.1f x %.1f\n",
                        face.name.c_str(), isHeldOut ? "held out" : "fit     ", face.package[0], face.package[1],
                        face.package[2], face.package[3], face.ours[0], face.ours[1], face.ours[2], face.ours[3],
                        face.box.x, face.box.y, face.box.width, face.box.height);
            (isHeldOut ? held : fit).push_back(face);
        }
    }
    // The trivial baseline: the package's mean age on the other faces.
    std::vector<double> fitAges;
    for (const Face& f : fit) fitAges.push_back(f.package[0]);
    const double baselineAge = mean(fitAges);
    summarise("faces the framing was worked out on", fit, baselineAge);
    summarise("held-out faces", held, baselineAge);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc >= 4) return prepare(argc, argv);
    if (mode == "measure" && argc >= 7) return measure(argc, argv);
    std::fprintf(stderr,
                 "usage: attribute-eval prepare FOLDER NAME=IMAGE[#FRAME]...\n"
                 "       attribute-eval measure DATA_DIR MODELS_DIR PIPELINE.json FOLDER HELD_OUT[,HELD_OUT...] "
                 "[FACES_FOLDER]\n");
    return 2;
}
