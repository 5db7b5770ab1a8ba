// An independent check of the teacher: dlib's 68-point shape predictor
// (from libdlib-data; used only for this comparison, never for training)
// on the same detector boxes. Prints the mean disagreement over the seven
// FL points in outer-eye distances, and the mean offset (dlib - teacher).
//   ovrin_dlib_check PREDICTOR.dat FACES.json HELD_OUT_GROUP

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <opencv2/core.hpp>

#include "TrainData.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PREDICTOR.dat FACES.json HELD_OUT_GROUP\n", argv[0]);
        return 2;
    }
    dlib::shape_predictor predictor;
    dlib::deserialize(argv[1]) >> predictor;
    const std::vector<train::Face> faces = train::loadFaces(argv[2]);
    const std::string heldOut = argv[3];
    train::ImageCache cache;
    const int points[7] = {36, 39, 42, 45, 30, 48, 54};
    struct Sum {
        double error = 0;
        cv::Point2d offset;
        int n = 0;
    };
    std::map<std::string, Sum> sums;
    for (const train::Face& f : faces) {
        if (f.points.empty()) continue;
        const cv::Mat& gray = cache.gray(f);
        dlib::cv_image<unsigned char> image(cvIplImage(gray));
        const dlib::full_object_detection shape = predictor(
            image, dlib::rectangle(f.box.x, f.box.y, f.box.x + f.box.width - 1, f.box.y + f.box.height - 1));
        const double eye = cv::norm(f.points[36] - f.points[45]);
        double e = 0;
        cv::Point2d offset;
        for (int k : points) {
            const cv::Point2d d(double(shape.part(unsigned(k)).x()) - f.points[size_t(k)].x,
                                double(shape.part(unsigned(k)).y()) - f.points[size_t(k)].y);
            e += cv::norm(d) / eye / 7.0;
            offset += d / eye / 7.0;
        }
        const std::string key = f.group == heldOut ? "held-out " + heldOut : (f.kind == "drawn" ? "drawn" : "training photos");
        Sum& s = sums[key];
        s.error += e;
        s.offset += offset;
        ++s.n;
    }
    for (const auto& [key, s] : sums)
        std::printf("dlib vs teacher, %-18s n=%-3d mean disagreement %.4f of the outer eye distance, mean offset (%.3f, %.3f)\n",
                    key.c_str(), s.n, s.error / s.n, s.offset.x / s.n, s.offset.y / s.n);
    return 0;
}
