// Trains the three head-rotation regressors over the rotation estimator's
// 900 HOG features of the 100x100 face crop.
//   ovrin_train_rotation FACES.json HELD_OUT_GROUP SEED OUT_DIR
// Roll: labels are the face's own roll (from the teacher's eye line, 0
// without points) plus the in-plane rotation applied; a mirror flips the
// sign. Yaw and pitch (only when the faces carry teacher points): the
// angles fitted to the points; a mirror flips the yaw.
// Ridge regression in closed form; the ridge is chosen on held-out faces of
// the training set (four folds by face), then the model is refitted on all
// training faces. The intercept is folded into the weights: the features
// sum to 1, and the stored bias (0) is not added by the regressor.
// The figures are measured through the SDK's RotationEstimator reading the
// written files.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "TrainData.h"
#include "estimators/HOGDesriptor.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

constexpr int kFeatures = 900;
int samplesPerFace = 400;
constexpr float kTrainRotation = 32.f;  // a little wider than the range measured (30)
constexpr float kPlausible = 60.f;      // degrees of yaw or pitch

struct Set {
    std::vector<std::vector<float>> features;
    std::vector<float> roll, yaw, pitch;
    std::vector<int> face;
};

std::vector<float> hogOf(lumk::HOGDesriptor& hog, const train::Sample& s) {
    cv::Mat face;
    cv::resize(s.gray(s.box), face, cv::Size(100, 100), 0, 0, cv::INTER_NEAREST);
    return hog.computeHOG(face.data, 100, 100, ptrdiff_t(face.step[0]), 10);
}

void add(Set& set, lumk::HOGDesriptor& hog, const train::Sample& s, int face) {
    set.features.push_back(hogOf(hog, s));
    set.roll.push_back(s.roll);
    set.yaw.push_back(s.yaw);
    set.pitch.push_back(s.pitch);
    set.face.push_back(face);
}

struct Ridge {
    Eigen::VectorXd w;  // intercept folded in
};

// Sums over the samples of one fold, from which the centred normal
// equations of any union of folds follow.
struct FoldSums {
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(kFeatures, kFeatures);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(kFeatures);
    Eigen::MatrixXd cross = Eigen::MatrixXd::Zero(kFeatures, 3);  // x * label, per angle
    Eigen::Vector3d labelSum = Eigen::Vector3d::Zero();
    double n = 0;
};

std::vector<FoldSums> foldSums(const Set& set, const std::vector<int>& fold, int folds) {
    std::vector<FoldSums> sums{size_t(folds)};
    std::vector<std::vector<int>> rows{size_t(folds)};
    for (size_t i = 0; i < set.roll.size(); ++i) rows[size_t(fold[size_t(set.face[i])])].push_back(int(i));
    for (int k = 0; k < folds; ++k) {
        const std::vector<int>& r = rows[size_t(k)];
        Eigen::MatrixXd x(Eigen::Index(r.size()), kFeatures);
        Eigen::MatrixXd y(Eigen::Index(r.size()), 3);
        for (size_t i = 0; i < r.size(); ++i) {
            for (int c = 0; c < kFeatures; ++c) x(Eigen::Index(i), c) = set.features[size_t(r[i])][size_t(c)];
            y(Eigen::Index(i), 0) = set.roll[size_t(r[i])];
            y(Eigen::Index(i), 1) = set.yaw[size_t(r[i])];
            y(Eigen::Index(i), 2) = set.pitch[size_t(r[i])];
        }
        FoldSums& f = sums[size_t(k)];
        f.gram.noalias() = x.transpose() * x;
        f.sum = x.colwise().sum().transpose();
        f.cross.noalias() = x.transpose() * y;
        f.labelSum = y.colwise().sum().transpose();
        f.n = double(r.size());
    }
    return sums;
}

// Ridge fit of one angle on every fold but skip (all when skip < 0).
Ridge fit(const std::vector<FoldSums>& sums, int angle, double lambda, int skip) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(kFeatures, kFeatures);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(kFeatures), cross = Eigen::VectorXd::Zero(kFeatures);
    double labelSum = 0, n = 0;
    for (int k = 0; k < int(sums.size()); ++k) {
        if (k == skip) continue;
        a += sums[size_t(k)].gram;
        sum += sums[size_t(k)].sum;
        cross += sums[size_t(k)].cross.col(angle);
        labelSum += sums[size_t(k)].labelSum(angle);
        n += sums[size_t(k)].n;
    }
    const Eigen::VectorXd mean = sum / n;
    const double labelMean = labelSum / n;
    a -= n * mean * mean.transpose();
    const Eigen::VectorXd b = cross - n * mean * labelMean;
    // Features are a few thousandths each: the ridge is scaled by the mean
    // diagonal so that the grid means the same for every angle.
    const double scale = a.trace() / kFeatures;
    a.diagonal().array() += lambda * scale;
    Ridge model;
    model.w = a.ldlt().solve(b);
    const double intercept = labelMean - mean.dot(model.w);
    model.w.array() += intercept;
    return model;
}

double predict(const Ridge& m, const std::vector<float>& f) {
    double s = 0;
    for (int c = 0; c < kFeatures; ++c) s += m.w(c) * f[size_t(c)];
    return s;
}

bool writeRegressor(const std::string& path, const Ridge& m) {
    std::ofstream out(path, std::ios::binary);
    const int32_t n = kFeatures;
    out.write(reinterpret_cast<const char*>(&n), 4);
    for (int c = 0; c < kFeatures; ++c) {
        const float w = float(m.w(c));
        out.write(reinterpret_cast<const char*>(&w), 4);
    }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FACES.json HELD_OUT_GROUP SEED OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::vector<train::Face> faces = train::loadFaces(argv[1]);
    const std::string heldOut = argv[2];
    const uint32_t seed = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string outDir = argv[4];
    bool withPoints = true;
    for (const train::Face& f : faces) withPoints = withPoints && !f.points.empty();

    train::ImageCache cache;
    lumk::HOGDesriptor hog;
    std::mt19937 rng(seed);
    // Box jitter milder than the landmark model's: the regressors read the
    // whole box, and the cascade detector's boxes vary little on one face.
    train::AugmentOptions options;
    options.maxRotation = kTrainRotation;
    options.minScale = 1.f / 1.05f;
    options.maxScale = 1.05f;
    options.maxShift = 0.03f;
    // Overrides for experiments.
    if (const char* v = std::getenv("ROT_SAMPLES")) samplesPerFace = std::atoi(v);
    if (const char* v = std::getenv("ROT_BOX_SCALE")) {
        options.maxScale = float(std::atof(v));
        options.minScale = 1.f / options.maxScale;
    }
    if (const char* v = std::getenv("ROT_BOX_SHIFT")) options.maxShift = float(std::atof(v));
    if (const char* v = std::getenv("ROT_PHOTOMETRIC")) options.photometric = std::atoi(v) != 0;
    if (const char* v = std::getenv("ROT_MAX_ROTATION")) options.maxRotation = float(std::atof(v));

    Set trainSet;
    std::vector<int> fold(faces.size(), -1);
    int trainFaces = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        const train::Face& f = faces[i];
        if (f.group == heldOut) continue;
        // Angles this far out mean the teacher's points went astray (small,
        // blurred faces in the background): such a face teaches nothing.
        if (withPoints && (std::fabs(f.yaw) > kPlausible || std::fabs(f.pitch) > kPlausible)) {
            std::printf("left out: %s face at %d,%d (yaw %.1f, pitch %.1f)\n", f.group.c_str(), f.box.x, f.box.y,
                        double(f.yaw), double(f.pitch));
            continue;
        }
        fold[i] = trainFaces++ % 4;
        const cv::Mat& gray = cache.gray(f);
        const float baseRoll = withPoints ? train::rollOfPoints(f.points) : 0.f;
        add(trainSet, hog, train::original(f, gray, baseRoll), int(i));
        for (int k = 0; k < samplesPerFace; ++k) add(trainSet, hog, train::augment(f, gray, baseRoll, options, rng), int(i));
    }
    std::printf("training: %d faces, %zu samples; teacher points: %s\n", trainFaces, trainSet.roll.size(),
                withPoints ? "yes" : "no (roll only)");

    const char* names[3] = {"roll", "yaw", "pitch"};
    const char* files[3] = {lumk::RotationEstimator::kRollFile, lumk::RotationEstimator::kYawFile,
                            lumk::RotationEstimator::kPitchFile};
    const std::vector<float>* labels[3] = {&trainSet.roll, &trainSet.yaw, &trainSet.pitch};
    const double grid[] = {1e-3, 3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0, 3.0, 10.0, 30.0};
    const std::vector<FoldSums> sums = foldSums(trainSet, fold, 4);
    for (int a = 0; a < (withPoints ? 3 : 1); ++a) {
        double bestLambda = grid[0], bestError = 1e300;
        for (double lambda : grid) {
            Errors e;
            for (int k = 0; k < 4; ++k) {
                const Ridge m = fit(sums, a, lambda, k);
                for (size_t i = 0; i < trainSet.roll.size(); ++i)
                    if (fold[size_t(trainSet.face[i])] == k)
                        e.add(predict(m, trainSet.features[i]) - (*labels[a])[i]);
            }
            std::printf("  %-5s ridge %-7g cross-validated MAE %.2f\n", names[a], lambda, e.mae());
            if (e.mae() < bestError) {
                bestError = e.mae();
                bestLambda = lambda;
            }
        }
        const Ridge m = fit(sums, a, bestLambda, -1);
        const std::string path = outDir + "/" + files[a];
        if (!writeRegressor(path, m)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: ridge %g (cross-validated MAE %.2f) -> %s\n", names[a], bestLambda, bestError, path.c_str());
    }

    // Figures through the SDK's estimator on the files just written.
    lumk::Ref<lumk::RotationEstimator> estimator =
        lumk::Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(outDir.c_str()));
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
        Errors e[3], original[3];
        for (const train::Face& f : faces) {
            if (!select(f)) continue;
            const cv::Mat& gray = cache.gray(f);
            const float baseRoll = withPoints ? train::rollOfPoints(f.points) : 0.f;
            for (int k = 0; k <= 100; ++k) {
                const train::Sample s = k == 0 ? train::original(f, gray, baseRoll)
                                               : train::augment(f, gray, baseRoll, testOptions, testRng);
                cv::Mat g = s.gray.isContinuous() ? s.gray : s.gray.clone();
                const kyt::Image image(g.cols, g.rows, kyt::Format::R8, g.data, false);
                float yaw = 0, pitch = 0, roll = 0;
                const lumk::Rect rect(s.box.x, s.box.y, s.box.width, s.box.height);
                if (!estimator->estimate(image, rect, withPoints ? &yaw : nullptr, withPoints ? &pitch : nullptr, &roll)
                         .isOk())
                    continue;
                const double err[3] = {roll - s.roll, yaw - s.yaw, pitch - s.pitch};
                for (int a = 0; a < 3; ++a) (k == 0 ? original[a] : e[a]).add(err[a]);
            }
        }
        std::printf("%-22s roll MAE %.2f (max %.1f)", label.c_str(), e[0].mae(), e[0].max);
        if (withPoints)
            std::printf("  yaw MAE %.2f (max %.1f)  pitch MAE %.2f (max %.1f)", e[1].mae(), e[1].max, e[2].mae(),
                        e[2].max);
        std::printf("  [%d samples; unaugmented faces: roll %.2f", e[0].n, original[0].mae());
        if (withPoints) std::printf(" yaw %.2f pitch %.2f", original[1].mae(), original[2].mae());
        std::printf("]\n");
    };
    const auto heldOutFaces = [&](const train::Face& f) { return f.group == heldOut; };
    const auto used = [&](const train::Face& f) { return fold[size_t(&f - faces.data())] >= 0; };
    const auto trainingPhotos = [&](const train::Face& f) { return used(f) && f.kind == "photo"; };
    const auto trainingDrawn = [&](const train::Face& f) { return used(f) && f.kind == "drawn"; };
    std::printf("measured through RotationEstimator, faces turned in-plane within +-30 degrees, mirrored at random:\n");
    measure("held-out " + heldOut, heldOutFaces, rotations);
    measure("training photos", trainingPhotos, rotations);
    measure("training drawn faces", trainingDrawn, rotations);
    std::printf("the same with box jitter (size 0.8-1.25, shift 10%%), brightness, contrast, gamma and blur:\n");
    measure("held-out " + heldOut, heldOutFaces, jittered);
    measure("training photos", trainingPhotos, jittered);
    measure("training drawn faces", trainingDrawn, jittered);
    return 0;
}
