// Labels every face of a face list with the teacher's 68 points: the
// 68-point landmark network of the npm package @vladmandic/face-api (MIT),
// converted to the cnn format and run through this project's cnn runtime.
// Input as the package prepares it: the face box (square here) cut from the
// RGB image and resized to 112 x 112, (byte - mean) / 255 per channel;
// outputs are x, y pairs relative to the box.
//
// The teacher's box is the detector's box scaled about its centre and
// shifted down by a fraction of its side. Both are chosen here by the
// teacher's own stability: the setting under which its points move least
// when the box is jittered by a few per cent (training faces only).
// Yaw and pitch come from the points through a generic 3D face shape
// (cv::solvePnP), decomposed with the roll outermost so that in-plane
// rotations leave them unchanged; positive yaw: the nose points to the
// image right; positive pitch: the face looks up.
//   ovrin_teacher_points MODEL.json FACES.json OUT.json HELD_OUT_GROUP

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "TrainData.h"
#include "cnn/NeuralNetwork.h"

namespace {

const float kMeanRgb[3] = {122.782f, 117.001f, 104.298f};
constexpr int kInput = 112;
constexpr int kThreads = 4;

// 68 points in image coordinates for a square box (x, y, side, as floats).
std::vector<cv::Point2f> runTeacher(cnn::NeuralNetwork& net, const cv::Mat& bgr, cv::Point2f corner, float side) {
    // The box in whole pixels, zeros outside the image, reduced to 112 x 112
    // by pixel areas (the package's canvas path scales smoothly as well).
    const int x0 = int(std::lround(corner.x)), y0 = int(std::lround(corner.y)), n = int(std::lround(side));
    cv::Mat crop(n, n, bgr.type(), cv::Scalar::all(0));
    const cv::Rect inside = cv::Rect(x0, y0, n, n) & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.area() > 0) bgr(inside).copyTo(crop(inside - cv::Point(x0, y0)));
    cv::Mat face;
    cv::resize(crop, face, cv::Size(kInput, kInput), 0, 0, n > kInput ? cv::INTER_AREA : cv::INTER_LINEAR);
    corner = cv::Point2f(float(x0), float(y0));
    side = float(n);
    cnn::PackedData in, out;
    in.initWithGeom(false, {kInput, kInput, 3, 1}, false, 0.f);
    for (int r = 0; r < kInput; ++r)
        for (int c = 0; c < kInput; ++c) {
            const cv::Vec3b p = face.at<cv::Vec3b>(r, c);
            for (int ch = 0; ch < 3; ++ch) in.at(r, c, ch, 0) = (float(p[2 - ch]) - kMeanRgb[ch]) / 255.f;
        }
    if (!net.ForwardPass(in, out) || out.count() < 136) throw std::runtime_error("the teacher's forward pass failed");
    std::vector<cv::Point2f> points(train::kTeacherPoints);
    for (int k = 0; k < train::kTeacherPoints; ++k)
        points[size_t(k)] = corner + cv::Point2f(out.at(2 * k, 0, 0, 0), out.at(2 * k + 1, 0, 0, 0)) * side;
    return points;
}

struct BoxSetting {
    float scale = 1.f, shift = 0.f;
};

void teacherBox(const cv::Rect& box, BoxSetting s, float jitterX, float jitterY, float jitterScale, cv::Point2f& corner,
                float& side) {
    const float w = float(box.width);
    side = w * s.scale * jitterScale;
    const cv::Point2f centre(float(box.x) + w * 0.5f + jitterX * w, float(box.y) + float(box.height) * 0.5f +
                                                                        (s.shift + jitterY) * w);
    corner = centre - cv::Point2f(side * 0.5f, side * 0.5f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MODEL.json FACES.json OUT.json HELD_OUT_GROUP\n", argv[0]);
        return 2;
    }
    // OpenCV's network layers pick their kernels by the processor's features
    // and split their sums by the number of threads: either changed the
    // teacher's points in the last bits (1e-4 pixels) from one machine to
    // the next. Plain kernels on a fixed number of threads give the same
    // points wherever the same OpenCV runs.
    cv::setUseOptimized(false);
    cv::setNumThreads(kThreads);
    std::unique_ptr<cnn::NeuralNetwork> net(cnn::NeuralNetwork::InitializeNetwork(cnn::DeviceMode::CPU, 0));
    if (!net || !net->LoadModelJSON(argv[1])) {
        std::fprintf(stderr, "cannot load the teacher %s\n", argv[1]);
        return 1;
    }
    std::vector<train::Face> faces = train::loadFaces(argv[2]);
    const std::string heldOut = argv[4];
    train::ImageCache cache;

    // The teacher's box: least movement of its points under box jitter.
    std::uniform_real_distribution<float> jitter(-0.04f, 0.04f);
    BoxSetting best;
    double bestSpread = 1e300;
    std::vector<float> scales = {1.0f, 1.1f, 1.2f, 1.3f, 1.4f}, shifts = {-0.05f, 0.f, 0.05f, 0.1f, 0.15f};
    if (const char* fixed = std::getenv("TEACHER_BOX")) {  // "scale,shift": no search
        scales = {float(std::atof(fixed))};
        shifts = {float(std::atof(std::strchr(fixed, ',') + 1))};
    }
    for (float scale : scales)
        for (float shift : shifts) {
            const BoxSetting s{scale, shift};
            std::mt19937 rng(5);  // the same jitters for every setting
            double spread = 0;
            int n = 0;
            for (const train::Face& f : faces) {
                if (f.group == heldOut) continue;
                const cv::Mat& bgr = cache.colour(f);
                std::vector<std::vector<cv::Point2f>> runs;
                for (int k = 0; k < 6; ++k) {
                    cv::Point2f corner;
                    float side;
                    teacherBox(f.box, s, jitter(rng), jitter(rng), 1.f + jitter(rng), corner, side);
                    runs.push_back(runTeacher(*net, bgr, corner, side));
                }
                const std::array<cv::Point2f, 9> first = train::ninePoints(runs[0]);
                const double eye = cv::norm(first[0] - first[3]);
                for (int q = 0; q < train::kTeacherPoints; ++q) {
                    cv::Point2f mean(0, 0);
                    for (const auto& r : runs) mean += r[size_t(q)] / float(runs.size());
                    for (const auto& r : runs) spread += cv::norm(r[size_t(q)] - mean) / eye;
                    n += int(runs.size());
                }
            }
            spread /= n;
            std::printf("  teacher box scale %.2f shift %.2f: point spread under jitter %.4f of the eye distance\n",
                        double(scale), double(shift), spread);
            if (spread < bestSpread) {
                bestSpread = spread;
                best = s;
            }
        }
    std::printf("teacher box: detector box scaled by %.2f, shifted down by %.2f of its side\n", double(best.scale),
                double(best.shift));

    for (train::Face& f : faces) {
        const cv::Mat& bgr = cache.colour(f);
        cv::Point2f corner;
        float side;
        teacherBox(f.box, best, 0.f, 0.f, 1.f, corner, side);
        f.points = runTeacher(*net, bgr, corner, side);
        train::headAngles(f.points, bgr.size(), f.yaw, f.pitch);
        std::printf("  %-12s box %4d %4d %4d  roll %6.1f  yaw %6.1f  pitch %6.1f\n", f.group.c_str(), f.box.x, f.box.y,
                    f.box.width, double(train::rollOfPoints(f.points)), double(f.yaw), double(f.pitch));
    }
    train::saveFaces(argv[3], faces);
    return 0;
}
