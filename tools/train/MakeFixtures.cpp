// Cuts the small real face crops the model tests keep, with what the tests
// compare against: the teacher's seven FL points, the angles that the
// shipped regressors give on the crop, and the landmark baseline: the mean
// training shape relative to the box (the faces outside the held-out group,
// each also mirrored), which a landmark model must beat on every face.
//   ovrin_make_fixtures FACES.json DATA_DIR OUT_DIR HELD_OUT_GROUP name=face_index ... [name=image@x,y,side ...]
// A face crop is the detector's box grown by a quarter on every side, scaled
// so that the box is kBoxSide pixels wide; an image entry cuts a square
// without a face (for the confidence). Writes OUT_DIR/NAME.png (gray) and
// OUT_DIR/faces.json.

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "TrainData.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Image.h"
#include "lumk/Ref.h"

namespace {
constexpr int kBoxSide = 64;
const int kFLPoints[7] = {36, 39, 42, 45, 30, 48, 54};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s FACES.json DATA_DIR OUT_DIR HELD_OUT_GROUP name=index|name=image@x,y,side ...\n",
                     argv[0]);
        return 2;
    }
    const std::vector<train::Face> faces = train::loadFaces(argv[1]);
    const std::string heldOut = argv[4];
    std::array<cv::Point2d, 7> meanShape{};
    int shapes = 0;
    for (const train::Face& f : faces) {
        if (f.points.empty() || f.group == heldOut) continue;
        for (int mirror = 0; mirror < 2; ++mirror)
            for (size_t k = 0; k < 7; ++k) {
                const int index = mirror ? train::mirroredIndex()[size_t(kFLPoints[k])] : kFLPoints[k];
                const cv::Point2f& q = f.points[size_t(index)];
                const double x = mirror ? double(2 * f.box.x + f.box.width) - q.x : q.x;
                meanShape[k] += cv::Point2d((x - f.box.x) / f.box.width, (q.y - f.box.y) / f.box.height);
            }
        ++shapes;
    }
    nlohmann::json shape = nlohmann::json::array();
    for (const cv::Point2d& p : meanShape) shape.push_back({p.x / (2.0 * shapes), p.y / (2.0 * shapes)});
    lumk::Ref<lumk::RotationEstimator> estimator =
        lumk::Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(argv[2]));
    const std::string out = argv[3];
    train::ImageCache cache;
    nlohmann::json list = nlohmann::json::array();
    for (int a = 5; a < argc; ++a) {
        const std::string arg = argv[a];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq), what = arg.substr(eq + 1);
        nlohmann::json j;
        j["name"] = name;
        cv::Mat crop;
        cv::Rect box;
        const size_t at = what.find('@');
        if (at != std::string::npos) {
            train::Face f;
            f.image = what.substr(0, at);
            int x = 0, y = 0, side = 0;
            std::sscanf(what.c_str() + at + 1, "%d,%d,%d", &x, &y, &side);
            cv::resize(cache.gray(f)(cv::Rect(x, y, side, side)), crop, cv::Size(kBoxSide * 3 / 2, kBoxSide * 3 / 2), 0,
                       0, cv::INTER_AREA);
            box = cv::Rect(kBoxSide / 4, kBoxSide / 4, kBoxSide, kBoxSide);
            j["face"] = false;
        } else {
            const train::Face& f = faces[size_t(std::atoi(what.c_str()))];
            const double s = double(kBoxSide) / f.box.width;
            const int w = int(std::lround(f.box.width * 1.5 * s)), h = int(std::lround(f.box.height * 1.5 * s));
            const cv::Point2d corner(f.box.x - f.box.width * 0.25, f.box.y - f.box.height * 0.25);
            const cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, -corner.x * s, 0, s, -corner.y * s);
            cv::Mat blurred;
            cv::GaussianBlur(cache.gray(f), blurred, cv::Size(0, 0), 0.5 / s);
            cv::warpAffine(blurred, crop, m, cv::Size(w, h), cv::INTER_AREA, cv::BORDER_REPLICATE);
            box = cv::Rect(int(std::lround((f.box.x - corner.x) * s)), int(std::lround((f.box.y - corner.y) * s)),
                           int(std::lround(f.box.width * s)), int(std::lround(f.box.height * s)));
            nlohmann::json pts = nlohmann::json::array();
            for (int k : kFLPoints)
                pts.push_back({(f.points[size_t(k)].x - corner.x) * s, (f.points[size_t(k)].y - corner.y) * s});
            j["teacher"] = pts;
            j["group"] = f.group;
            j["face"] = true;
        }
        j["box"] = {box.x, box.y, box.width, box.height};
        cv::Mat g = crop.clone();
        const kyt::Image image(g.cols, g.rows, kyt::Format::R8, g.data, false);
        float yaw = 0, pitch = 0, roll = 0;
        if (estimator->estimate(image, lumk::Rect(box.x, box.y, box.width, box.height), &yaw, &pitch, &roll).isOk())
            j["angles"] = {yaw, pitch, roll};
        cv::imwrite(out + "/" + name + ".png", crop, {cv::IMWRITE_PNG_COMPRESSION, 9});
        list.push_back(j);
        std::printf("%-12s %dx%d box %d %d %d %d  yaw %.2f pitch %.2f roll %.2f\n", name.c_str(), crop.cols, crop.rows,
                    box.x, box.y, box.width, box.height, double(yaw), double(pitch), double(roll));
    }
    std::ofstream(out + "/faces.json") << nlohmann::json{{"crops", list}, {"meanShape", shape}}.dump(1) << "\n";
    return 0;
}
