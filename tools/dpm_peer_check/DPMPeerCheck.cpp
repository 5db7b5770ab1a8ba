// Measures a DPM face model against dlib's frontal face detector, the peer
// whose filters the shipped model carries, on every n-th frame of a video.
//
// Usage: dpm_peer_check [--data DIR] [--video FILE] [--step N]
//                       [--offsets a,b,...] [--photo FILE]... [--verbose]
// Photographs given with --photo are measured the same way, apart from the
// video's frames.
//
// The DPM detector runs once per frame and input kind (gray, colour) with
// threshold 0, so every candidate that passes its other filters comes back
// with its converted score. Moving all biases of the model by one offset d
// moves every raw score by d and nothing else that decides what is
// reported (the raw candidate threshold lies far below the reporting one),
// so a detection is reported with offset d exactly when its raw score plus
// d converts to at least the default threshold. The raw score is recovered
// from the converted one by inverting the conversion.
//
// A detection matches a peer face when their boxes overlap by at least
// half (intersection over union); each peer face is matched once, strongest
// detection first. A detection left over is "misplaced" when it holds the
// centre of a peer face (the same face found at another scale or shift),
// else "extra": a false positive or a face that the peer missed (--verbose
// lists them to look at).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "detection/DPMDetector.h"
#include "lumk/Ref.h"

namespace {

struct Found {
    cv::Rect box;
    float score = 0.f;
    double raw = 0.0;
};

struct FrameResult {
    int index = 0;
    std::vector<cv::Rect> peer;
    std::vector<Found> gray;
    std::vector<Found> colour;
};

struct Tally {
    int peerFaces = 0;
    int matched = 0;
    int misplaced = 0;
    int extra = 0;
    double overlapSum = 0.0;
};

double overlapOf(const cv::Rect& a, const cv::Rect& b) {
    const double inter = (a & b).area();
    const double uni = double(a.area()) + double(b.area()) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// Inverse of the detector's conversion p = 1 / (1 + exp(A raw / 10 + B)).
double rawOf(float p, const lumk::IDPMDetector::Settings& s) {
    if (p >= 1.f) return 1e9;
    return 10.0 * (std::log(1.0 / double(p) - 1.0) - double(s.plattB)) / double(s.plattA);
}

std::vector<Found> runDPM(lumk::DPMDetector& detector, const cv::Mat& mat, kyt::Format format) {
    const lumk::IDPMDetector::Settings& settings = detector.getSettings();
    std::vector<lumk::Detection> detections(512);
    int32_t count = int32_t(detections.size());
    const kyt::Image image(mat.cols, mat.rows, format, mat.data, false);
    std::vector<Found> found;
    if (!detector.detect(image, lumk::Rect(0, 0, mat.cols, mat.rows), detections.data(), &count).isOk()) return found;
    for (int32_t i = 0; i < count; ++i) {
        const lumk::Detection& d = detections[size_t(i)];
        found.push_back({cv::Rect(d.rect.x, d.rect.y, d.rect.width, d.rect.height), d.score, rawOf(d.score, settings)});
    }
    return found;
}

// Reported detections (raw + offset converts to at least threshold) matched
// against the peer's faces.
void tally(const std::vector<cv::Rect>& peer, const std::vector<Found>& found, double offset,
           const lumk::IDPMDetector::Settings& s, Tally& t, int frame, const char* kind, bool verbose) {
    std::vector<Found> reported;
    for (const Found& f : found) {
        const float p = lumk::plattScore(float(f.raw + offset), s.plattA, s.plattB);
        if (p >= s.threshold) reported.push_back(f);
    }
    std::sort(reported.begin(), reported.end(), [](const Found& a, const Found& b) { return a.raw > b.raw; });
    std::vector<bool> taken(peer.size(), false);
    t.peerFaces += int(peer.size());
    for (const Found& f : reported) {
        int best = -1;
        double bestOverlap = 0.5;
        for (size_t k = 0; k < peer.size(); ++k) {
            const double o = overlapOf(f.box, peer[k]);
            if (!taken[k] && o >= bestOverlap) {
                best = int(k);
                bestOverlap = o;
            }
        }
        if (best >= 0) {
            taken[size_t(best)] = true;
            ++t.matched;
            t.overlapSum += bestOverlap;
        } else {
            const bool holdsPeerCentre = std::any_of(peer.begin(), peer.end(), [&](const cv::Rect& r) {
                return f.box.contains(cv::Point(r.x + r.width / 2, r.y + r.height / 2));
            });
            ++(holdsPeerCentre ? t.misplaced : t.extra);
            if (verbose)
                std::printf("    frame %d %s: %s (%d, %d, %dx%d) p %.3f raw %.3f\n", frame, kind,
                            holdsPeerCentre ? "misplaced" : "extra", f.box.x, f.box.y, f.box.width, f.box.height,
                            double(lumk::plattScore(float(f.raw + offset), s.plattA, s.plattB)), f.raw + offset);
        }
    }
    if (verbose)
        for (size_t k = 0; k < peer.size(); ++k)
            if (!taken[k])
                std::printf("    frame %d %s: missed peer face (%d, %d, %dx%d)\n", frame, kind, peer[k].x, peer[k].y,
                            peer[k].width, peer[k].height);
}

std::vector<double> parseOffsets(const std::string& text) {
    std::vector<double> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data = "./data";
    std::string video = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
    int step = 5;
    std::vector<double> offsets = {0.0};
    bool verbose = false;
    std::vector<std::string> photos;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--data" && hasValue) data = argv[++i];
        else if (arg == "--video" && hasValue) video = argv[++i];
        else if (arg == "--step" && hasValue) step = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--offsets" && hasValue) offsets = parseOffsets(argv[++i]);
        else if (arg == "--photo" && hasValue) photos.push_back(argv[++i]);
        else if (arg == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--data DIR] [--video FILE] [--step N] [--offsets a,b,...] [--photo FILE]... [--verbose]\n",
                         argv[0]);
            return 2;
        }
    }

    auto detector = lumk::Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(data.c_str()));
    if (!detector || !detector->isLoaded()) {
        std::fprintf(stderr, "no DPM model in %s\n", data.c_str());
        return 1;
    }
    lumk::IDPMDetector::Settings all = detector->getSettings();
    const lumk::IDPMDetector::Settings defaults = all;
    all.threshold = 0.f;
    detector->setSettings(all);

    cv::VideoCapture capture(video);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", video.c_str());
        return 1;
    }
    dlib::frontal_face_detector peer = dlib::get_frontal_face_detector();
    const auto measure = [&](const cv::Mat& picture, int index) {
        FrameResult r;
        r.index = index;
        const cv::Mat colour = picture.clone();
        cv::Mat gray;
        cv::cvtColor(colour, gray, cv::COLOR_BGR2GRAY);
        for (const dlib::rectangle& d : peer(dlib::cv_image<dlib::bgr_pixel>(colour)))
            r.peer.emplace_back(int(d.left()), int(d.top()), int(d.width()), int(d.height()));
        r.gray = runDPM(*detector, gray, kyt::Format::R8);
        r.colour = runDPM(*detector, colour, kyt::Format::B8G8R8);
        return r;
    };
    std::vector<FrameResult> frames;
    cv::Mat frame;
    for (int index = 0; capture.read(frame); ++index)
        if (index % step == 0) frames.push_back(measure(frame, index));
    std::vector<FrameResult> stills;
    for (size_t i = 0; i < photos.size(); ++i) {
        const cv::Mat photo = cv::imread(photos[i], cv::IMREAD_COLOR);
        if (photo.empty()) {
            std::fprintf(stderr, "cannot read %s\n", photos[i].c_str());
            return 1;
        }
        stills.push_back(measure(photo, int(i)));
        if (verbose) std::printf("photo %zu: %s\n", i, photos[i].c_str());
    }
    const auto peerFaces = [](const std::vector<FrameResult>& set) {
        int n = 0;
        for (const FrameResult& f : set) n += int(f.peer.size());
        return n;
    };
    std::printf("%zu frames (every %d-th of %s), peer faces %d\n", frames.size(), step, video.c_str(), peerFaces(frames));
    if (!stills.empty()) std::printf("%zu photographs, peer faces %d\n", stills.size(), peerFaces(stills));

    std::printf("%8s | %-40s | %-40s\n", "offset", "gray: matched/peer misplaced extra IoU",
                "colour: matched/peer misplaced extra IoU");
    const auto row = [](const Tally& t) {
        std::printf("%4d/%-4d %9d %6d %6.3f          ", t.matched, t.peerFaces, t.misplaced, t.extra,
                    t.matched ? t.overlapSum / t.matched : 0.0);
    };
    for (const std::vector<FrameResult>* set : {&frames, &stills}) {
        if (set->empty()) continue;
        std::printf("%s\n", set == &frames ? "video frames" : "photographs");
        for (const double offset : offsets) {
            Tally gray, colour;
            if (verbose) std::printf("offset %+.3f\n", offset);
            for (const FrameResult& f : *set) {
                tally(f.peer, f.gray, offset, defaults, gray, f.index, "gray", verbose);
                tally(f.peer, f.colour, offset, defaults, colour, f.index, "colour", verbose);
            }
            std::printf("%+8.3f | ", offset);
            row(gray);
            std::printf("| ");
            row(colour);
            std::printf("\n");
        }
    }
    return 0;
}
