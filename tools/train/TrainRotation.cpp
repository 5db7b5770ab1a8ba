// Trains the three head-rotation regressors over the rotation estimator's
// 900 HOG features of the 100x100 face crop.
//   ovrin_train_rotation FACES.json HELD_OUT_GROUP SEED OUT_DIR [--leave-out group@frame:x,y ...]
//                        [--predictions OUT.json]
// Roll: labels are the face's own roll (from the teacher's eye line, 0
// without points) plus the in-plane rotation applied; a mirror flips the
// sign. Yaw and pitch (only when the faces carry teacher points): the
// angles fitted to the points; a mirror flips the yaw.
// --leave-out names faces whose teacher points went astray (by the group,
// the video frame or -1, and the box corner); a name that matches no face
// stops the tool, so the same faces are left out wherever it runs.
// Ridge regression in closed form, the samples of photographed faces
// weighted by a factor over those of drawn ones. The ridge and the factor
// are chosen per angle by the error on photographs left out of the fit one
// at a time, then the model is refitted on all training faces. The
// intercept is folded into the weights: the features sum to 1, and the
// stored bias (0) is not added by the regressor.
// Figures: each training photograph's faces predicted by the model fitted
// without that photograph, and the held-out group through the SDK's
// RotationEstimator reading the written files, each beside the best
// constant guess. --predictions writes the former per face, for a check
// against another reference.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "TrainData.h"
#include "estimators/HOGDesriptor.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

constexpr int kFeatures = 900;
constexpr int kAngles = 3;  // roll, yaw, pitch
const char* const kNames[kAngles] = {"roll", "yaw", "pitch"};
int samplesPerFace = 400;
constexpr float kTrainRotation = 32.f;  // a little wider than the range measured (30)
constexpr float kPlausible = 60.f;      // degrees of yaw or pitch

struct Set {
    std::vector<std::vector<float>> features;
    std::vector<std::array<float, kAngles>> labels;
    std::vector<int> face;
    std::vector<bool> original;  // the face as detected, not augmented
};

std::vector<float> hogOf(lumk::HOGDesriptor& hog, const train::Sample& s) {
    cv::Mat face;
    cv::resize(s.gray(s.box), face, cv::Size(100, 100), 0, 0, cv::INTER_NEAREST);
    return hog.computeHOG(face.data, 100, 100, ptrdiff_t(face.step[0]), 10);
}

void add(Set& set, lumk::HOGDesriptor& hog, const train::Sample& s, int face, bool original) {
    set.features.push_back(hogOf(hog, s));
    set.labels.push_back({s.roll, s.yaw, s.pitch});
    set.face.push_back(face);
    set.original.push_back(original);
}

// The faces left out of a fit together: one photograph, or all the drawn
// faces. Its sums give the normal equations of any union of units.
struct Unit {
    bool photo = false;
    std::vector<int> rows;  // samples
    Eigen::MatrixXd gram;
    Eigen::VectorXd sum;
    Eigen::MatrixXd cross;  // x * label, per angle
    Eigen::VectorXd labelSum;
    double n = 0;
};

void computeSums(const Set& set, Unit& u) {
    Eigen::MatrixXd x(Eigen::Index(u.rows.size()), kFeatures);
    Eigen::MatrixXd y(Eigen::Index(u.rows.size()), kAngles);
    for (size_t i = 0; i < u.rows.size(); ++i) {
        const size_t r = size_t(u.rows[i]);
        for (int c = 0; c < kFeatures; ++c) x(Eigen::Index(i), c) = set.features[r][size_t(c)];
        for (int a = 0; a < kAngles; ++a) y(Eigen::Index(i), a) = set.labels[r][size_t(a)];
    }
    u.gram.noalias() = x.transpose() * x;
    u.sum = x.colwise().sum().transpose();
    u.cross.noalias() = x.transpose() * y;
    u.labelSum = y.colwise().sum().transpose();
    u.n = double(u.rows.size());
}

// One regressor per angle, as stored: float weights, the intercept folded in.
using Model = std::array<std::vector<float>, kAngles>;

// Weighted ridge fit of every angle on all units but skip (none when skip <
// 0); the samples of photographs count photoWeight times.
Model fit(const std::vector<Unit>& units, double lambda, double photoWeight, int skip) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(kFeatures, kFeatures);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(kFeatures);
    Eigen::MatrixXd cross = Eigen::MatrixXd::Zero(kFeatures, kAngles);
    Eigen::VectorXd labelSum = Eigen::VectorXd::Zero(kAngles);
    double n = 0;
    for (int k = 0; k < int(units.size()); ++k) {
        if (k == skip) continue;
        const Unit& u = units[size_t(k)];
        const double c = u.photo ? photoWeight : 1.0;
        a += c * u.gram;
        sum += c * u.sum;
        cross += c * u.cross;
        labelSum += c * u.labelSum;
        n += c * u.n;
    }
    const Eigen::VectorXd mean = sum / n;
    const Eigen::VectorXd labelMean = labelSum / n;
    a -= n * mean * mean.transpose();
    const Eigen::MatrixXd b = cross - n * mean * labelMean.transpose();
    // Features are a few thousandths each: the ridge is scaled by the mean
    // diagonal so that the grid means the same for every fit.
    a.diagonal().array() += lambda * a.trace() / kFeatures;
    const Eigen::MatrixXd w = a.ldlt().solve(b);
    Model model;
    for (int k = 0; k < kAngles; ++k) {
        const double intercept = labelMean(k) - mean.dot(w.col(k));
        model[size_t(k)].resize(kFeatures);
        for (int c = 0; c < kFeatures; ++c) model[size_t(k)][size_t(c)] = float(w(c, k) + intercept);
    }
    return model;
}

// As the estimator's regressor computes it (single precision, index order;
// the bias 0 is not added).
float predict(const std::vector<float>& w, const std::vector<float>& f) {
    float s = 0.f;
    for (size_t c = 0; c < w.size(); ++c) s += w[c] * f[c];
    return s;
}

bool writeRegressor(const std::string& path, const std::vector<float>& w) {
    std::ofstream out(path, std::ios::binary);
    const int32_t n = kFeatures;
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(reinterpret_cast<const char*>(w.data()), std::streamsize(4 * w.size()));
    const float bias = 0.f;
    out.write(reinterpret_cast<const char*>(&bias), 4);
    return bool(out);
}

struct Errors {
    double sum = 0, max = 0;
    int n = 0;
    void add(double e) {
        sum += std::fabs(e);
        max = std::max(max, std::fabs(e));
        ++n;
    }
    double mae() const { return n ? sum / n : 0; }
};

struct LeaveOut {
    std::string group;
    int frame = -1, x = 0, y = 0;
    bool used = false;
};

bool parseLeaveOut(const char* arg, LeaveOut& l) {
    const char* at = std::strchr(arg, '@');
    if (!at) return false;
    l.group.assign(arg, at);
    return std::sscanf(at + 1, "%d:%d,%d", &l.frame, &l.x, &l.y) == 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s FACES.json HELD_OUT_GROUP SEED OUT_DIR [--leave-out group@frame:x,y ...] "
                     "[--predictions OUT.json]\n",
                     argv[0]);
        return 2;
    }
    const std::vector<train::Face> faces = train::loadFaces(argv[1]);
    const std::string heldOut = argv[2];
    const uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string outDir = argv[4];
    std::vector<LeaveOut> leaveOut;
    std::string predictionsPath;
    for (int a = 5; a < argc; ++a) {
        if (std::strcmp(argv[a], "--leave-out") == 0 && a + 1 < argc) {
            for (++a; a < argc && std::strncmp(argv[a], "--", 2) != 0; ++a) {
                LeaveOut l;
                if (!parseLeaveOut(argv[a], l)) {
                    std::fprintf(stderr, "bad face name %s (group@frame:x,y)\n", argv[a]);
                    return 2;
                }
                leaveOut.push_back(l);
            }
            --a;
        } else if (std::strcmp(argv[a], "--predictions") == 0 && a + 1 < argc) {
            predictionsPath = argv[++a];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[a]);
            return 2;
        }
    }
    bool withPoints = true;
    for (const train::Face& f : faces) withPoints = withPoints && !f.points.empty();
    const int angles = withPoints ? kAngles : 1;

    // Eigen sizes the blocks of its matrix products by the processor's
    // caches, which changes the order of the sums (the last bits of the
    // double-precision normal equations); fixed sizes give the same sums on
    // every machine.
    Eigen::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024);

    train::ImageCache cache;
    lumk::HOGDesriptor hog;
    std::mt19937 rng(seed);
    // Box jitter milder than the landmark model's: the regressors read the
    // whole box, and the detector's boxes vary little on one face (x 1.15
    // and 6 % gave lower roll and yaw errors on the photographs left out
    // than x 1.05 and 3 %, and x 1.25 and 10 % was no better).
    train::AugmentOptions options;
    options.maxRotation = kTrainRotation;
    options.minScale = 1.f / 1.15f;
    options.maxScale = 1.15f;
    options.maxShift = 0.06f;
    // Overrides for experiments.
    if (const char* v = std::getenv("ROT_SAMPLES")) samplesPerFace = std::atoi(v);
    if (const char* v = std::getenv("ROT_BOX_SCALE")) {
        options.maxScale = float(std::atof(v));
        options.minScale = 1.f / options.maxScale;
    }
    if (const char* v = std::getenv("ROT_BOX_SHIFT")) options.maxShift = float(std::atof(v));
    if (const char* v = std::getenv("ROT_PHOTOMETRIC")) options.photometric = std::atoi(v) != 0;
    if (const char* v = std::getenv("ROT_MAX_ROTATION")) options.maxRotation = float(std::atof(v));

    // Units: every training photograph on its own, the drawn faces together.
    Set trainSet;
    std::vector<Unit> units;
    std::map<std::string, int> photoUnit;
    std::vector<int> unitOf(faces.size(), -1);
    int trainFaces = 0, drawnFaces = 0, drawnUnit = -1;
    for (size_t i = 0; i < faces.size(); ++i) {
        const train::Face& f = faces[i];
        if (f.group == heldOut) continue;
        bool listed = false;
        for (LeaveOut& l : leaveOut)
            if (l.group == f.group && l.frame == f.frame && l.x == f.box.x && l.y == f.box.y) listed = l.used = true;
        if (listed) {
            std::printf("left out as listed: %s frame %d face at %d,%d (fitted yaw %.1f, pitch %.1f)\n",
                        f.group.c_str(), f.frame, f.box.x, f.box.y, double(f.yaw), double(f.pitch));
            continue;
        }
        if (withPoints && (std::fabs(f.yaw) > kPlausible || std::fabs(f.pitch) > kPlausible))
            std::printf("check: %s frame %d face at %d,%d has fitted yaw %.1f, pitch %.1f (kept)\n", f.group.c_str(),
                        f.frame, f.box.x, f.box.y, double(f.yaw), double(f.pitch));
        int u;
        if (f.kind == "photo") {
            auto it = photoUnit.find(f.group);
            if (it == photoUnit.end()) {
                it = photoUnit.emplace(f.group, int(units.size())).first;
                units.emplace_back();
                units.back().photo = true;
            }
            u = it->second;
        } else {
            if (drawnUnit < 0) {
                drawnUnit = int(units.size());
                units.emplace_back();
            }
            u = drawnUnit;
            ++drawnFaces;
        }
        unitOf[i] = u;
        ++trainFaces;
        const cv::Mat& gray = cache.gray(f);
        const float baseRoll = withPoints ? train::rollOfPoints(f.points) : 0.f;
        units[size_t(u)].rows.push_back(int(trainSet.labels.size()));
        add(trainSet, hog, train::original(f, gray, baseRoll), int(i), true);
        for (int k = 0; k < samplesPerFace; ++k) {
            units[size_t(u)].rows.push_back(int(trainSet.labels.size()));
            add(trainSet, hog, train::augment(f, gray, baseRoll, options, rng), int(i), false);
        }
    }
    for (const LeaveOut& l : leaveOut)
        if (!l.used) {
            std::fprintf(stderr, "no face %s@%d:%d,%d to leave out: the face list is not the one expected\n",
                         l.group.c_str(), l.frame, l.x, l.y);
            return 1;
        }
    std::printf("training: %d faces (%zu photographs, %d drawn faces), %zu samples; teacher points: %s\n", trainFaces,
                photoUnit.size(), drawnFaces, trainSet.labels.size(), withPoints ? "yes" : "no (roll only)");
    for (Unit& u : units) computeSums(trainSet, u);

    // Ridge and photograph weight per angle, by the mean error on the
    // samples of each photograph fitted without it.
    const double ridges[] = {0.01, 0.03, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0};
    const double photoWeights[] = {1.0, 4.0, 16.0, 64.0, 256.0};
    double best[kAngles][2] = {}, bestError[kAngles];
    std::fill(bestError, bestError + kAngles, 1e300);
    std::printf("error on photographs left out one at a time (all their samples), by photograph weight and ridge:\n");
    for (double weight : photoWeights)
        for (double lambda : ridges) {
            Errors e[kAngles];
            for (int k = 0; k < int(units.size()); ++k) {
                if (!units[size_t(k)].photo) continue;
                const Model m = fit(units, lambda, weight, k);
                for (int r : units[size_t(k)].rows)
                    for (int a = 0; a < angles; ++a)
                        e[a].add(predict(m[size_t(a)], trainSet.features[size_t(r)]) -
                                 trainSet.labels[size_t(r)][size_t(a)]);
            }
            std::printf("  weight %-3g ridge %-5g", weight, lambda);
            for (int a = 0; a < angles; ++a) {
                std::printf("  %s %.2f", kNames[a], e[a].mae());
                if (e[a].mae() < bestError[a]) {
                    bestError[a] = e[a].mae();
                    best[a][0] = lambda;
                    best[a][1] = weight;
                }
            }
            std::printf("\n");
        }

    // Each angle's final regressor, and each photograph's faces predicted by
    // the same settings fitted without that photograph.
    const char* files[kAngles] = {lumk::RotationEstimator::kRollFile, lumk::RotationEstimator::kYawFile,
                                  lumk::RotationEstimator::kPitchFile};
    std::vector<std::array<float, kAngles>> leftOutPrediction(faces.size());
    for (int a = 0; a < angles; ++a) {
        const Model m = fit(units, best[a][0], best[a][1], -1);
        const std::string path = outDir + "/" + files[a];
        if (!writeRegressor(path, m[size_t(a)])) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: photograph weight %g, ridge %g (error on photographs left out %.2f) -> %s\n", kNames[a],
                    best[a][1], best[a][0], bestError[a], path.c_str());
        for (int k = 0; k < int(units.size()); ++k) {
            if (!units[size_t(k)].photo) continue;
            const Model without = fit(units, best[a][0], best[a][1], k);
            for (int r : units[size_t(k)].rows)
                if (trainSet.original[size_t(r)])
                    leftOutPrediction[size_t(trainSet.face[size_t(r)])][size_t(a)] =
                        predict(without[size_t(a)], trainSet.features[size_t(r)]);
        }
    }

    // Figures through the SDK's estimator on the files just written.
    lumk::Ref<lumk::RotationEstimator> estimator =
        lumk::Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(outDir.c_str()));
    const auto estimate = [&](const train::Sample& s, std::array<float, kAngles>& out) {
        cv::Mat g = s.gray.isContinuous() ? s.gray : s.gray.clone();
        const kyt::Image image(g.cols, g.rows, kyt::Format::R8, g.data, false);
        const lumk::Rect rect(s.box.x, s.box.y, s.box.width, s.box.height);
        return estimator->estimate(image, rect, withPoints ? &out[1] : nullptr, withPoints ? &out[2] : nullptr, &out[0])
            .isOk();
    };

    // The faces as detected: each against its label, beside the best
    // constant for those faces.
    std::vector<std::array<float, kAngles>> shipped(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        const train::Face& f = faces[i];
        const float baseRoll = withPoints ? train::rollOfPoints(f.points) : 0.f;
        if (!estimate(train::original(f, cache.gray(f), baseRoll), shipped[i])) {
            std::fprintf(stderr, "the estimator failed on face %zu\n", i);
            return 1;
        }
    }
    const auto labelsOf = [&](const train::Face& f) {
        return std::array<float, kAngles>{withPoints ? train::rollOfPoints(f.points) : 0.f, f.yaw, f.pitch};
    };
    // The constant a regressor without features would learn: the median of
    // the training labels.
    std::array<double, kAngles> trainingConstant{};
    for (int a = 0; a < angles; ++a) {
        std::vector<double> v;
        for (const auto& l : trainSet.labels) v.push_back(l[size_t(a)]);
        trainingConstant[size_t(a)] = train::median(v);
    }
    const auto report = [&](const char* label, auto&& select,
                            const std::vector<std::array<float, kAngles>>& predicted) {
        Errors e[kAngles], fixed[kAngles];
        std::vector<double> values[kAngles];
        double bias[kAngles] = {};
        for (size_t i = 0; i < faces.size(); ++i) {
            if (!select(i)) continue;
            const std::array<float, kAngles> l = labelsOf(faces[i]);
            for (int a = 0; a < angles; ++a) {
                e[a].add(predicted[i][size_t(a)] - l[size_t(a)]);
                fixed[a].add(trainingConstant[size_t(a)] - l[size_t(a)]);
                values[a].push_back(l[size_t(a)]);
                bias[a] += predicted[i][size_t(a)] - l[size_t(a)];
            }
        }
        std::printf("  %s, n=%d\n", label, e[0].n);
        for (int a = 0; a < angles; ++a)
            std::printf("    %-5s %5.2f (mean signed %+6.2f)  best constant %5.2f  training constant %5.2f\n",
                        kNames[a], e[a].mae(), bias[a] / std::max(1, e[a].n),
                        train::meanAbsoluteError(values[a], train::median(values[a])), fixed[a].mae());
    };
    const auto isHeldOut = [&](size_t i) { return faces[i].group == heldOut; };
    const auto isLeftOutPhoto = [&](size_t i) { return unitOf[i] >= 0 && units[size_t(unitOf[i])].photo; };
    const auto isDrawn = [&](size_t i) { return unitOf[i] >= 0 && !units[size_t(unitOf[i])].photo; };
    std::printf(
        "faces as detected, mean absolute error in degrees against the teacher's angles; best constant: the "
        "median of those faces' angles; training constant: the median of the training samples' (yaw %.2f, "
        "pitch %.2f, roll %.2f):\n",
        trainingConstant[1], trainingConstant[2], trainingConstant[0]);
    report(("held-out " + heldOut + ", shipped files").c_str(), isHeldOut, shipped);
    report("training photographs, each by the fit without its photograph", isLeftOutPhoto, leftOutPrediction);
    report("training photographs, shipped files", isLeftOutPhoto, shipped);
    report("training drawn faces, shipped files", isDrawn, shipped);

    std::mt19937 testRng(seed + 1);
    // Rotations alone (the box turned with the face, as a detector would
    // place it), and rotations with the full box and photometric jitter.
    train::AugmentOptions rotations;
    rotations.maxRotation = 30.f;
    rotations.minScale = rotations.maxScale = 1.f;
    rotations.maxShift = 0.f;
    rotations.photometric = false;
    train::AugmentOptions jittered;
    jittered.maxRotation = 30.f;
    const auto measure = [&](const std::string& label, auto&& select, const train::AugmentOptions& testOptions) {
        Errors e[kAngles];
        for (size_t i = 0; i < faces.size(); ++i) {
            if (!select(i)) continue;
            const train::Face& f = faces[i];
            const cv::Mat& gray = cache.gray(f);
            const float baseRoll = withPoints ? train::rollOfPoints(f.points) : 0.f;
            for (int k = 0; k < 100; ++k) {
                const train::Sample s = train::augment(f, gray, baseRoll, testOptions, testRng);
                std::array<float, kAngles> p{};
                if (!estimate(s, p)) continue;
                const float err[kAngles] = {p[0] - s.roll, p[1] - s.yaw, p[2] - s.pitch};
                for (int a = 0; a < angles; ++a) e[a].add(err[a]);
            }
        }
        std::printf("%-22s [%d samples]", label.c_str(), e[0].n);
        for (int a = 0; a < angles; ++a) std::printf("  %s MAE %.2f (max %.1f)", kNames[a], e[a].mae(), e[a].max);
        std::printf("\n");
    };
    std::printf("through RotationEstimator, faces turned in-plane within +-30 degrees, mirrored at random:\n");
    measure("held-out " + heldOut, isHeldOut, rotations);
    measure("training photographs", isLeftOutPhoto, rotations);
    measure("training drawn faces", isDrawn, rotations);
    std::printf("the same with box jitter (size 0.8-1.25, shift 10%%), brightness, contrast, gamma and blur:\n");
    measure("held-out " + heldOut, isHeldOut, jittered);
    measure("training photographs", isLeftOutPhoto, jittered);
    measure("training drawn faces", isDrawn, jittered);

    if (!predictionsPath.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (size_t i = 0; i < faces.size(); ++i) {
            const train::Face& f = faces[i];
            nlohmann::json j;
            j["group"] = f.group;
            j["frame"] = f.frame;
            j["box"] = {f.box.x, f.box.y, f.box.width, f.box.height};
            j["role"] = isHeldOut(i) ? "held-out" : isLeftOutPhoto(i) ? "photo" : isDrawn(i) ? "drawn" : "left out";
            if (isLeftOutPhoto(i))  // yaw, pitch, roll
                j["fittedWithout"] = {leftOutPrediction[i][1], leftOutPrediction[i][2], leftOutPrediction[i][0]};
            list.push_back(j);
        }
        std::ofstream out(predictionsPath);
        const nlohmann::json constant = {trainingConstant[1], trainingConstant[2], trainingConstant[0]};
        out << nlohmann::json{{"faces", list}, {"trainingConstant", constant}}.dump(1) << "\n";
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", predictionsPath.c_str());
            return 1;
        }
    }
    return 0;
}
