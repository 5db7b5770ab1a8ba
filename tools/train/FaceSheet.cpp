// Draws the faces of a face list as a contact sheet, with their list index
// and, when known, the teacher's points: a check by eye of boxes and labels.
// Usage: ovrin_face_sheet FACES.json OUT.png [cell side]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "TrainData.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FACES.json OUT.png [cell]\n", argv[0]);
        return 2;
    }
    const std::vector<train::Face> faces = train::loadFaces(argv[1]);
    const int cell = argc > 3 ? std::atoi(argv[3]) : 128;
    const int columns = argc > 4 ? std::atoi(argv[4]) : 10, rows = int(faces.size() + columns - 1) / columns;
    cv::Mat sheet(std::max(rows, 1) * cell, columns * cell, CV_8UC3, cv::Scalar::all(0));
    train::ImageCache cache;
    for (size_t i = 0; i < faces.size(); ++i) {
        const train::Face& f = faces[i];
        const cv::Mat& gray = cache.gray(f);
        // The box grown by a quarter on every side.
        const cv::Rect grown(f.box.x - f.box.width / 4, f.box.y - f.box.height / 4, f.box.width * 3 / 2,
                             f.box.height * 3 / 2);
        cv::Mat crop;
        cv::Mat padded;
        cv::copyMakeBorder(gray, padded, cell * 4, cell * 4, cell * 4, cell * 4, cv::BORDER_CONSTANT);
        cv::resize(padded(grown + cv::Point(cell * 4, cell * 4)), crop, cv::Size(cell, cell));
        cv::Mat colour;
        cv::cvtColor(crop, colour, cv::COLOR_GRAY2BGR);
        const float sx = float(cell) / float(grown.width), sy = float(cell) / float(grown.height);
        const auto map = [&](cv::Point2f p) { return cv::Point(int((p.x - grown.x) * sx), int((p.y - grown.y) * sy)); };
        cv::rectangle(colour, map(cv::Point2f(f.box.tl())), map(cv::Point2f(f.box.br())), cv::Scalar(0, 255, 0));
        for (size_t k = 0; k < f.points.size(); ++k) {
            const bool key = k == 36 || k == 39 || k == 42 || k == 45 || k == 30 || k == 48 || k == 54;
            cv::circle(colour, map(f.points[k]), key ? 2 : 1, key ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 200, 0),
                       -1);
        }
        cv::putText(colour, std::to_string(i) + " " + f.group, cv::Point(2, 12), cv::FONT_HERSHEY_PLAIN, 0.8,
                    cv::Scalar(0, 255, 255));
        colour.copyTo(sheet(cv::Rect(int(i % columns) * cell, int(i / columns) * cell, cell, cell)));
    }
    cv::imwrite(argv[2], sheet);
    return 0;
}
