// An independent check of the teacher and of the rotation regressors:
// dlib's 68-point shape predictor (from libdlib-data; used only for this
// comparison, never for training) on the same detector boxes.
//   ovrin_dlib_check PREDICTOR.dat FACES.json HELD_OUT_GROUP [PREDICTIONS.json DATA_DIR...]
// Prints the mean disagreement of its points with the teacher's over the
// seven FL points in outer-eye distances, and the mean offset (dlib -
// teacher). With the rotation trainer's predictions (each training
// photograph's faces by the fit without it) and one or more data
// directories holding rotation regressors (the shipped ones, an earlier
// set), it fits head angles to dlib's points as the teacher's labels are
// fitted (solvePnP on the same generic face, roll from the eye line) and
// compares with them the teacher's own angles, those predictions and each
// directory's regressors run through the SDK's RotationEstimator (on the
// held-out faces in the mirrored photograph too), beside two constant
// guesses: the best one for those faces (the median of dlib's angles) and
// the training labels' median.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "TrainData.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {

// yaw, pitch, roll
using Angles = std::array<double, 3>;
const char* const kNames[3] = {"yaw", "pitch", "roll"};

struct Column {
    std::vector<double> error[3], reference[3];
    double bias[3] = {};
    void add(const Angles& value, const Angles& ref) {
        for (int a = 0; a < 3; ++a) {
            error[a].push_back(std::fabs(value[size_t(a)] - ref[size_t(a)]));
            reference[a].push_back(ref[size_t(a)]);
            bias[a] += value[size_t(a)] - ref[size_t(a)];
        }
    }
};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

Angles anglesOf(const std::vector<cv::Point2f>& points, cv::Size image) {
    float yaw = 0, pitch = 0;
    train::headAngles(points, image, yaw, pitch);
    return {yaw, pitch, train::rollOfPoints(points)};
}

// dlib's 68 points on the detector box.
std::vector<cv::Point2f> dlibPointsOf(const dlib::shape_predictor& predictor, const cv::Mat& gray,
                                      const cv::Rect& box) {
    dlib::cv_image<unsigned char> image(cvIplImage(gray));
    const dlib::full_object_detection shape =
        predictor(image, dlib::rectangle(box.x, box.y, box.x + box.width - 1, box.y + box.height - 1));
    std::vector<cv::Point2f> points;
    for (unsigned k = 0; k < shape.num_parts(); ++k)
        points.emplace_back(float(shape.part(k).x()), float(shape.part(k).y()));
    return points;
}

bool estimate(lumk::RotationEstimator& estimator, const cv::Mat& gray, const cv::Rect& box, Angles& angles) {
    cv::Mat g = gray.isContinuous() ? gray : gray.clone();
    const kyt::Image pixels(g.cols, g.rows, kyt::Format::R8, g.data, false);
    float yaw = 0, pitch = 0, roll = 0;
    if (!estimator.estimate(pixels, lumk::Rect(box.x, box.y, box.width, box.height), &yaw, &pitch, &roll).isOk())
        return false;
    angles = {yaw, pitch, roll};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PREDICTOR.dat FACES.json HELD_OUT_GROUP [PREDICTIONS.json [DATA_DIR]]\n",
                     argv[0]);
        return 2;
    }
    dlib::shape_predictor predictor;
    dlib::deserialize(argv[1]) >> predictor;
    const std::vector<train::Face> faces = train::loadFaces(argv[2]);
    const std::string heldOut = argv[3];
    nlohmann::json predictions;
    Angles trainingConstant{};
    if (argc > 4) {
        std::ifstream in(argv[4]);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[4]);
            return 1;
        }
        const nlohmann::json doc = nlohmann::json::parse(in);
        predictions = doc.at("faces");
        for (int a = 0; a < 3; ++a) trainingConstant[size_t(a)] = doc.at("trainingConstant")[size_t(a)].get<double>();
        if (predictions.size() != faces.size()) {
            std::fprintf(stderr, "%s holds %zu faces, %s %zu\n", argv[4], predictions.size(), argv[2], faces.size());
            return 1;
        }
    }
    struct Regressors {
        std::string name;
        lumk::Ref<lumk::RotationEstimator> estimator;
    };
    std::vector<Regressors> regressors;
    for (int a = 5; a < argc; ++a) {
        Regressors r{std::string("regressors in ") + argv[a],
                     lumk::Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(argv[a]))};
        if (!r.estimator || !r.estimator->isReady()) {
            std::fprintf(stderr, "no rotation regressors in %s\n", argv[a]);
            return 1;
        }
        regressors.push_back(std::move(r));
    }
    train::ImageCache cache;
    const int points[7] = {36, 39, 42, 45, 30, 48, 54};
    struct Sum {
        double error = 0;
        cv::Point2d offset;
        int n = 0;
    };
    std::map<std::string, Sum> sums;
    // Per set of faces: the teacher's angles, the regressors' and
    // those fitted without the face's photograph, each against dlib's.
    std::map<std::string, std::map<std::string, Column>> columns;
    for (size_t i = 0; i < faces.size(); ++i) {
        const train::Face& f = faces[i];
        if (f.points.empty()) continue;
        const cv::Mat& gray = cache.gray(f);
        const std::vector<cv::Point2f> dlibPoints = dlibPointsOf(predictor, gray, f.box);
        const double eye = cv::norm(f.points[36] - f.points[45]);
        double e = 0;
        cv::Point2d offset;
        for (int k : points) {
            const cv::Point2d d(cv::Point2d(dlibPoints[size_t(k)]) - cv::Point2d(f.points[size_t(k)]));
            e += cv::norm(d) / eye / 7.0;
            offset += d / eye / 7.0;
        }
        const std::string key =
            f.group == heldOut ? "held-out " + heldOut : (f.kind == "drawn" ? "drawn" : "training photos");
        Sum& s = sums[key];
        s.error += e;
        s.offset += offset;
        ++s.n;

        if (predictions.is_null()) continue;
        const nlohmann::json& p = predictions[i];
        if (p.at("group").get<std::string>() != f.group || p.at("box")[0].get<int>() != f.box.x ||
            p.at("box")[1].get<int>() != f.box.y) {
            std::fprintf(stderr, "prediction %zu is not of face %zu\n", i, i);
            return 1;
        }
        const std::string role = p.at("role").get<std::string>();
        if (role == "left out") continue;
        const Angles reference = anglesOf(dlibPoints, gray.size());
        const Angles teacher = anglesOf(f.points, gray.size());
        const auto read = [](const nlohmann::json& v) {
            return Angles{v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
        };
        const std::string set = role == "held-out" ? "held-out " + heldOut
                                : role == "photo"  ? "training photographs"
                                                   : "drawn faces";
        columns[set]["teacher's angles"].add(teacher, reference);
        if (p.contains("fittedWithout"))
            columns[set]["regressors fitted without the photograph"].add(read(p.at("fittedWithout")), reference);
        // The held-out faces in the mirrored photograph too: turned the
        // other way, with dlib's own points on them.
        cv::Mat flipped;
        const cv::Rect mirroredBox(gray.cols - f.box.x - f.box.width, f.box.y, f.box.width, f.box.height);
        Angles mirroredReference{};
        if (role == "held-out") {
            cv::flip(gray, flipped, 1);
            mirroredReference = anglesOf(dlibPointsOf(predictor, flipped, mirroredBox), flipped.size());
            std::printf(
                "%s face at %d,%d: yaw, pitch, roll from dlib's points %.1f %.1f %.1f (mirrored %.1f %.1f "
                "%.1f), teacher's %.1f %.1f %.1f\n",
                f.group.c_str(), f.box.x, f.box.y, reference[0], reference[1], reference[2], mirroredReference[0],
                mirroredReference[1], mirroredReference[2], teacher[0], teacher[1], teacher[2]);
        }
        for (Regressors& r : regressors) {
            Angles angles{}, mirrored{};
            if (!estimate(*r.estimator, gray, f.box, angles) ||
                (role == "held-out" && !estimate(*r.estimator, flipped, mirroredBox, mirrored))) {
                std::fprintf(stderr, "%s failed on face %zu\n", r.name.c_str(), i);
                return 1;
            }
            columns[set][r.name].add(angles, reference);
            if (role == "held-out") columns[set + ", mirrored"][r.name].add(mirrored, mirroredReference);
        }
    }
    for (const auto& [key, s] : sums)
        std::printf(
            "dlib vs teacher, %-18s n=%-3d mean disagreement %.4f of the outer eye distance, mean offset (%.3f, "
            "%.3f)\n",
            key.c_str(), s.n, s.error / s.n, s.offset.x / s.n, s.offset.y / s.n);
    if (predictions.is_null()) return 0;
    std::printf(
        "head angles against those fitted to dlib's points, faces as detected: mean absolute error (mean signed "
        "error) in degrees:\n");
    for (const auto& [set, byColumn] : columns) {
        const Column& any = byColumn.begin()->second;
        std::printf("  %s, n=%zu\n    %-42s", set.c_str(), any.error[0].size(), "best constant (median of dlib's)");
        for (int a = 0; a < 3; ++a)
            std::printf("  %s %5.2f         ", kNames[a],
                        train::meanAbsoluteError(any.reference[a], train::median(any.reference[a])));
        std::printf("\n    %-42s", "training constant (median of the labels)");
        for (int a = 0; a < 3; ++a)
            std::printf("  %s %5.2f         ", kNames[a],
                        train::meanAbsoluteError(any.reference[a], trainingConstant[size_t(a)]));
        std::printf("\n");
        for (const auto& [name, c] : byColumn) {
            std::printf("    %-42s", name.c_str());
            for (int a = 0; a < 3; ++a)
                std::printf("  %s %5.2f (%+6.2f)", kNames[a], mean(c.error[a]), c.bias[a] / double(c.error[a].size()));
            std::printf("\n");
        }
    }
    return 0;
}
