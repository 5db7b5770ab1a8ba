// Finds the faces of the training and test images with the SDK's default
// detector (the cascade detector over data/face.xml, default settings) and
// writes their boxes. Usage:
//   ovrin_find_faces DATA_DIR OUT.json group=kind=image[#i,j,...] [group=kind=video@step ...]
// A video entry takes every step-th frame; "#i,j" keeps only those
// detections of the image (in the detector's order): the others are not faces.
// A path written "dpm:path" is searched by the DPM detector (data directory's
// face_dpm_baseline_frontal.txt, default settings) in place of the cascade.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "TrainData.h"
#include "detection/CascadeDetector.h"
#include "detection/DPMDetector.h"
#include "kyt/Image.h"

namespace {

std::vector<cv::Rect> detect(lumk::IDetector& detector, const cv::Mat& gray) {
    cv::Mat g = gray.isContinuous() ? gray : gray.clone();
    const kyt::Image image(g.cols, g.rows, kyt::Format::R8, g.data, false);
    std::vector<lumk::Detection> found(256);
    int32_t count = int32_t(found.size());
    if (!detector.detect(image, lumk::Rect(0, 0, g.cols, g.rows), found.data(), &count).isOk()) return {};
    std::vector<cv::Rect> boxes;
    for (int32_t i = 0; i < count; ++i) {
        const lumk::Rect& r = found[size_t(i)].rect;
        boxes.emplace_back(r.x, r.y, r.width, r.height);
    }
    // The detector's order depends on its threads: sort, so that indices
    // name the same faces on every run.
    std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::make_tuple(a.x, a.y, a.width) < std::make_tuple(b.x, b.y, b.width);
    });
    return boxes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT.json group=kind=path[@step] ...\n", argv[0]);
        return 2;
    }
    lumk::Ref<lumk::CascadeDetector> detector = lumk::Ref<lumk::CascadeDetector>::adopt(
        lumk::CascadeDetector::create(argv[1], "face.xml"));
    if (!detector || !detector->isLoaded()) {
        std::fprintf(stderr, "cannot load %s/face.xml\n", argv[1]);
        return 1;
    }
    lumk::Ref<lumk::DPMDetector> dpm;
    std::vector<train::Face> faces;
    train::ImageCache cache;
    for (int a = 3; a < argc; ++a) {
        const std::string arg = argv[a];
        const size_t e1 = arg.find('='), e2 = arg.find('=', e1 + 1);
        if (e1 == std::string::npos || e2 == std::string::npos) {
            std::fprintf(stderr, "bad entry %s\n", arg.c_str());
            return 2;
        }
        train::Face proto;
        proto.group = arg.substr(0, e1);
        proto.kind = arg.substr(e1 + 1, e2 - e1 - 1);
        std::string path = arg.substr(e2 + 1);
        std::vector<int> keep;
        const size_t hash = path.rfind('#');
        if (hash != std::string::npos) {
            for (size_t p = hash + 1; p < path.size();) {
                keep.push_back(std::atoi(path.c_str() + p));
                const size_t comma = path.find(',', p);
                p = comma == std::string::npos ? path.size() : comma + 1;
            }
            path = path.substr(0, hash);
        }
        int step = 0;
        const size_t at = path.rfind('@');
        if (at != std::string::npos) {
            step = std::atoi(path.c_str() + at + 1);
            path = path.substr(0, at);
        }
        lumk::IDetector* use = detector.get();
        if (path.rfind("dpm:", 0) == 0) {
            path = path.substr(4);
            if (!dpm) dpm = lumk::Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(argv[1]));
            if (!dpm || !dpm->isLoaded()) {
                std::fprintf(stderr, "cannot load %s/%s\n", argv[1], lumk::DPMDetector::kModelFile);
                return 1;
            }
            use = dpm.get();
        }
        proto.image = path;
        std::vector<int> frames{-1};
        if (step > 0) {
            cv::VideoCapture video(path);
            const int total = int(video.get(cv::CAP_PROP_FRAME_COUNT));
            frames.clear();
            for (int f = 0; f < total; f += step) frames.push_back(f);
        }
        int found = 0;
        for (int frame : frames) {
            proto.frame = frame;
            const cv::Mat& gray = cache.gray(proto);
            const std::vector<cv::Rect> boxes = detect(*use, gray);
            for (size_t i = 0; i < boxes.size(); ++i) {
                if (!keep.empty() && std::find(keep.begin(), keep.end(), int(i)) == keep.end()) continue;
                const cv::Rect& box = boxes[i];
                train::Face face = proto;
                face.box = box;
                faces.push_back(face);
                ++found;
            }
        }
        std::printf("%-10s %-6s %3d faces  %s\n", proto.group.c_str(), proto.kind.c_str(), found, path.c_str());
    }
    train::saveFaces(argv[2], faces);
    return 0;
}
