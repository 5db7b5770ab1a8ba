// Cuts square face crops for the reference check of the converted face-api
// networks: the largest face that OpenCV's frontal-face cascade finds in
// each source, widened by a fifth, resized to 150 x 150 (recognition) and
// 112 x 112 (landmarks, expression, age and gender) and written as PNG.
//
// Usage: faceapi-crops CASCADE OUTPUT_FOLDER NAME=SOURCE[#FRAME]...
//   SOURCE is an image, or a video with the frame index after '#'.
// Writes OUTPUT_FOLDER/NAME_150.png and OUTPUT_FOLDER/NAME_112.png.

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "ImageSource.h"

namespace {

// The square around the face, kept inside the image.
cv::Rect square(const cv::Rect& face, const cv::Size& size) {
    int side = int(std::max(face.width, face.height) * 1.2);
    side = std::min({side, size.width, size.height});
    const int cx = face.x + face.width / 2, cy = face.y + face.height / 2;
    const int x = std::clamp(cx - side / 2, 0, size.width - side);
    const int y = std::clamp(cy - side / 2, 0, size.height - side);
    return cv::Rect(x, y, side, side);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: faceapi-crops CASCADE OUTPUT_FOLDER NAME=SOURCE[#FRAME]...\n");
        return 2;
    }
    cv::CascadeClassifier cascade(argv[1]);
    if (cascade.empty()) {
        std::fprintf(stderr, "faceapi-crops: cannot load the cascade %s\n", argv[1]);
        return 1;
    }
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "faceapi-crops: %s is not NAME=SOURCE\n", arg.c_str());
            return 2;
        }
        const std::string name = arg.substr(0, eq);
        const cv::Mat image = eval::readImage(arg.substr(eq + 1));
        if (image.empty()) {
            std::fprintf(stderr, "faceapi-crops: cannot read %s\n", arg.c_str() + eq + 1);
            return 1;
        }
        cv::Mat gray;
        cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(gray, gray);
        std::vector<cv::Rect> faces;
        cascade.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(48, 48));
        if (faces.empty()) {
            std::fprintf(stderr, "faceapi-crops: no face in %s\n", arg.c_str() + eq + 1);
            return 1;
        }
        const cv::Rect face = *std::max_element(faces.begin(), faces.end(),
                                                [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
        const cv::Mat crop = image(square(face, image.size()));
        for (int size : {150, 112}) {
            cv::Mat out;
            cv::resize(crop, out, cv::Size(size, size), 0, 0, cv::INTER_AREA);
            const std::string file = (folder / (name + "_" + std::to_string(size) + ".png")).string();
            if (!cv::imwrite(file, out, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
                std::fprintf(stderr, "faceapi-crops: cannot write %s\n", file.c_str());
                return 1;
            }
        }
        std::printf("%s: face %d,%d %dx%d\n", name.c_str(), face.x, face.y, face.width, face.height);
    }
    return 0;
}
