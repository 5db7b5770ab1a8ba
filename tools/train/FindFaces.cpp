// Finds the faces of the training and test images with the SDK's default
// detector (the cascade detector over data/face.xml, default settings) and
// writes their boxes. Usage:
//   ovrin_find_faces DATA_DIR OUT.json [--held-out GROUP] group=kind=image[#i,j,...] [group=kind=video@step ...]
// A video entry takes every step-th frame; "#i,j" keeps only those
// detections of the image (in the detector's order): the others are not faces.
// An index written "d3" names the DPM detector's detection 3 instead (the
// SDK's DPMDetector, default settings but a threshold of 0.1): a face the
// cascade misses, turned or tilted. Its box is brought to the cascade's framing by the mean relation
// between the two detectors' boxes of the listed faces that both find on the
// still images (printed; the held-out group takes no part), so that every box
// frames a face as the default detector does.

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

// Lower than the DPM detector's default (0.3), which misses the faces that
// look down or aside; every pick is checked on the face sheet.
constexpr float kDpmThreshold = 0.1f;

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

double overlap(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area();
    return inter / (double(a.area()) + double(b.area()) - inter);
}

// A DPM box in the cascade's framing: centre offset and sides relative to
// the DPM box's side.
struct Framing {
    double dx = 0, dy = 0, w = 1, h = 1;
    int pairs = 0;
    cv::Rect apply(const cv::Rect& d) const {
        const double side = d.width, cx = d.x + d.width * 0.5 + dx * side, cy = d.y + d.height * 0.5 + dy * side;
        const double bw = w * side, bh = h * side;
        return cv::Rect(int(std::lround(cx - bw * 0.5)), int(std::lround(cy - bh * 0.5)), int(std::lround(bw)),
                        int(std::lround(bh)));
    }
};

struct Entry {
    train::Face proto;
    std::vector<int> keep, keepDpm;  // empty keep and keepDpm: every cascade detection
    int step = 0;
};

bool parse(const std::string& arg, Entry& e) {
    const size_t e1 = arg.find('='), e2 = arg.find('=', e1 + 1);
    if (e1 == std::string::npos || e2 == std::string::npos) return false;
    e.proto.group = arg.substr(0, e1);
    e.proto.kind = arg.substr(e1 + 1, e2 - e1 - 1);
    std::string path = arg.substr(e2 + 1);
    const size_t hash = path.rfind('#');
    if (hash != std::string::npos) {
        for (size_t p = hash + 1; p < path.size();) {
            const bool dpm = path[p] == 'd';
            (dpm ? e.keepDpm : e.keep).push_back(std::atoi(path.c_str() + p + (dpm ? 1 : 0)));
            const size_t comma = path.find(',', p);
            p = comma == std::string::npos ? path.size() : comma + 1;
        }
        path = path.substr(0, hash);
    }
    const size_t at = path.rfind('@');
    if (at != std::string::npos) {
        e.step = std::atoi(path.c_str() + at + 1);
        path = path.substr(0, at);
    }
    e.proto.image = path;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DATA_DIR OUT.json [--held-out GROUP] group=kind=path[@step][#i,j,dk,...] ...\n",
                     argv[0]);
        return 2;
    }
    lumk::Ref<lumk::CascadeDetector> detector =
        lumk::Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(argv[1], "face.xml"));
    if (!detector || !detector->isLoaded()) {
        std::fprintf(stderr, "cannot load %s/face.xml\n", argv[1]);
        return 1;
    }
    std::vector<Entry> entries;
    bool anyDpm = false;
    std::string heldOut;
    int first = 3;
    if (argc > 4 && std::string(argv[3]) == "--held-out") {
        heldOut = argv[4];
        first = 5;
    }
    for (int a = first; a < argc; ++a) {
        Entry e;
        if (!parse(argv[a], e)) {
            std::fprintf(stderr, "bad entry %s\n", argv[a]);
            return 2;
        }
        anyDpm = anyDpm || !e.keepDpm.empty();
        entries.push_back(e);
    }
    train::ImageCache cache;

    lumk::Ref<lumk::DPMDetector> dpm;
    Framing framing;
    if (anyDpm) {
        dpm = lumk::Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(argv[1]));
        if (!dpm || !dpm->isLoaded()) {
            std::fprintf(stderr, "cannot load %s/%s\n", argv[1], lumk::DPMDetector::kModelFile);
            return 1;
        }
        lumk::IDPMDetector::Settings settings = dpm->getSettings();
        settings.threshold = kDpmThreshold;
        dpm->setSettings(settings);
        // The relation of the two detectors' boxes, over the listed cascade
        // faces that the DPM detector finds too (overlap 0.5 or more).
        double sx = 0, sy = 0, sw = 0, sh = 0;
        for (const Entry& e : entries) {
            if (e.step > 0 || e.proto.group == heldOut) continue;
            const cv::Mat& gray = cache.gray(e.proto);
            const std::vector<cv::Rect> cascade = detect(*detector, gray), boxes = detect(*dpm, gray);
            const bool all = e.keep.empty() && e.keepDpm.empty();
            for (const cv::Rect& d : boxes)
                for (size_t i = 0; i < cascade.size(); ++i) {
                    const cv::Rect& c = cascade[i];
                    if (!all && std::find(e.keep.begin(), e.keep.end(), int(i)) == e.keep.end()) continue;
                    if (overlap(c, d) < 0.5) continue;
                    const double side = d.width;
                    sx += (c.x + c.width * 0.5 - d.x - d.width * 0.5) / side;
                    sy += (c.y + c.height * 0.5 - d.y - d.height * 0.5) / side;
                    sw += c.width / side;
                    sh += c.height / side;
                    ++framing.pairs;
                }
        }
        if (framing.pairs == 0) {
            std::fprintf(stderr, "no face that both detectors find: the DPM boxes cannot be framed\n");
            return 1;
        }
        const double n = framing.pairs;
        framing.dx = sx / n, framing.dy = sy / n, framing.w = sw / n, framing.h = sh / n;
        std::printf(
            "DPM boxes framed as the cascade's from %d faces both find: centre moved by (%.3f, %.3f), "
            "sides x %.3f, %.3f of the DPM side\n",
            framing.pairs, framing.dx, framing.dy, framing.w, framing.h);
    }

    std::vector<train::Face> faces;
    for (Entry& e : entries) {
        std::vector<int> frames{-1};
        if (e.step > 0) {
            cv::VideoCapture video(e.proto.image);
            const int total = int(video.get(cv::CAP_PROP_FRAME_COUNT));
            frames.clear();
            for (int f = 0; f < total; f += e.step) frames.push_back(f);
        }
        const bool all = e.keep.empty() && e.keepDpm.empty();
        int found = 0;
        for (int frame : frames) {
            train::Face proto = e.proto;
            proto.frame = frame;
            const cv::Mat& gray = cache.gray(proto);
            const std::vector<cv::Rect> boxes = detect(*detector, gray);
            for (size_t i = 0; i < boxes.size(); ++i) {
                if (!all && std::find(e.keep.begin(), e.keep.end(), int(i)) == e.keep.end()) continue;
                train::Face face = proto;
                face.box = boxes[i];
                faces.push_back(face);
                ++found;
            }
            if (e.keepDpm.empty()) continue;
            const std::vector<cv::Rect> more = detect(*dpm, gray);
            for (int i : e.keepDpm) {
                if (i < 0 || size_t(i) >= more.size()) {
                    std::fprintf(stderr, "%s: the DPM detector found %zu faces, no d%d\n", e.proto.image.c_str(),
                                 more.size(), i);
                    return 1;
                }
                train::Face face = proto;
                face.box = framing.apply(more[size_t(i)]) & cv::Rect(0, 0, gray.cols, gray.rows);
                faces.push_back(face);
                ++found;
            }
        }
        std::printf("%-10s %-6s %3d faces  %s\n", e.proto.group.c_str(), e.proto.kind.c_str(), found,
                    e.proto.image.c_str());
    }
    train::saveFaces(argv[2], faces);
    return 0;
}
