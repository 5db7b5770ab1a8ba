// Aligns the faces of real photographs and video frames the way a host
// without a landmark model of its own can: the SDK's cascade detector gives
// the face box, the 68-point landmark network converted from face-api
// places the points on the box padded square and resized to 112 x 112 (as
// the package crops it), nine of them become the FeaturePoints and the
// CNN warper makes the 250 x 250 aligned face.
//
// Every photograph is also aligned under changes that keep identity
// (mirror, scale 0.8 and 1.25, rotation by +-6 degrees, brighter, darker);
// each face found there is matched back to the face of the unchanged image.
// In a video the faces of successive chosen frames are linked by position.
//
// Usage: align-faces DATA_DIR LANDMARK_MODEL VERIFIER OUTPUT_FOLDER SOURCE...
//   DATA_DIR holds face.xml (the cascade); VERIFIER is a second OpenCV
//   cascade that confirms each face box; SOURCE is GROUP=IMAGE or
//   GROUP=VIDEO#F1,F2,... (frame indices).
// Writes OUTPUT_FOLDER/<group>_<face>_<variant>.png (aligned faces, RGB
// stored as PNG), <group>_<face>_<variant>_region.png (the region of the
// image that was aligned: the face box widened by its size on each side)
// and OUTPUT_FOLDER/faces.tsv: file, identity, group, variant, then the
// nine points (x y) and the face box (x y width height), both in the
// region.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "HostAlignment.h"
#include "ImageTensor.h"
#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "descriptors/CNNWarper.h"
#include "detection/CascadeDetector.h"
#include "kyt/Image.h"
#include "lumk/ICascadeDetector.h"
#include "lumk/IFeatureSet.h"
#include "lumk/Ref.h"

namespace {

using lumk::FeaturePoint;
using lumk::Ref;

struct Variant {
    const char* name;
    enum Kind { Same, Mirror, Scale, Rotate, Bright } kind;
    double amount;
};

const Variant kVariants[] = {
    {"orig", Variant::Same, 0},       {"mirror", Variant::Mirror, 0}, {"scale080", Variant::Scale, 0.8},
    {"scale125", Variant::Scale, 1.25}, {"rotp6", Variant::Rotate, 6}, {"rotm6", Variant::Rotate, -6},
    {"bright", Variant::Bright, 40},  {"dark", Variant::Bright, -40},
};

// The changed image and the affine map from the original to it.
cv::Mat applyVariant(const cv::Mat& rgb, const Variant& v, cv::Matx23d& map) {
    map = cv::Matx23d(1, 0, 0, 0, 1, 0);
    cv::Mat out;
    switch (v.kind) {
        case Variant::Same: return rgb.clone();
        case Variant::Mirror:
            cv::flip(rgb, out, 1);
            map = cv::Matx23d(-1, 0, rgb.cols - 1, 0, 1, 0);
            return out;
        case Variant::Scale:
            cv::resize(rgb, out, cv::Size(), v.amount, v.amount, cv::INTER_LINEAR);
            map = cv::Matx23d(v.amount, 0, 0, 0, v.amount, 0);
            return out;
        case Variant::Rotate: {
            const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(rgb.cols / 2.f, rgb.rows / 2.f), v.amount, 1.0);
            cv::warpAffine(rgb, out, m, rgb.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            map = cv::Matx23d(m.ptr<double>(0)[0], m.ptr<double>(0)[1], m.ptr<double>(0)[2], m.ptr<double>(1)[0],
                              m.ptr<double>(1)[1], m.ptr<double>(1)[2]);
            return out;
        }
        case Variant::Bright: rgb.convertTo(out, -1, 1.0, v.amount); return out;
    }
    return out;
}

class Aligner {
public:
    bool open(const std::string& dataDir, const std::string& landmarkModel, const std::string& verifier) {
        if (!m_verifier.load(verifier)) return false;
        m_detector = Ref<lumk::CascadeDetector>::adopt(lumk::CascadeDetector::create(dataDir.c_str(), "face.xml"));
        m_warper = Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
        m_landmarks.reset(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        if (!m_detector || !m_detector->isLoaded() || !m_warper || !m_landmarks) return false;
        lumk::SizeHint hint;
        hint.minSize = {60, 60};
        hint.maxSize = {4000, 4000};
        m_detector->setSizeHint(hint);
        lumk::ICascadeDetector::Settings settings;
        settings.scaleFactor = 1.1f;
        settings.minNeighbours = 6;
        m_detector->setSettings(settings);
        return m_landmarks->LoadModelJSON(landmarkModel);
    }

    std::vector<lumk::Rect> detect(const cv::Mat& rgb) {
        kyt::Image image(rgb.cols, rgb.rows, kyt::Format::R8G8B8, const_cast<uint8_t*>(rgb.data), false);
        std::vector<lumk::Detection> found(64);
        int32_t count = int32_t(found.size());
        const lumk::Rect roi(0, 0, rgb.cols, rgb.rows);
        if (m_detector->detect(image, roi, found.data(), &count) != lumk::Result::Ok) return {};
        std::vector<lumk::Rect> boxes;
        for (int32_t i = 0; i < count; ++i)
            if (confirmed(rgb, found[size_t(i)].rect)) boxes.push_back(found[size_t(i)].rect);
        // The detector's order varies from run to run; faces are numbered
        // left to right.
        std::sort(boxes.begin(), boxes.end(), [](const lumk::Rect& a, const lumk::Rect& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        return boxes;
    }

    // The 68 points in image coordinates: the box padded square (centred,
    // zeros), resized to 112 x 112, (byte - mean) / 255.
    std::vector<cv::Point2f> landmarks(const cv::Mat& rgb, const lumk::Rect& box) {
        const cv::Rect inside = cv::Rect(box.x, box.y, box.width, box.height) & cv::Rect(0, 0, rgb.cols, rgb.rows);
        const int side = std::max(inside.width, inside.height);
        cv::Mat square(side, side, CV_8UC3, cv::Scalar::all(0));
        const int ox = (side - inside.width) / 2, oy = (side - inside.height) / 2;
        rgb(inside).copyTo(square(cv::Rect(ox, oy, inside.width, inside.height)));
        cv::Mat small;
        cv::resize(square, small, cv::Size(112, 112), 0, 0, cv::INTER_LINEAR);
        const float mean[3] = {122.782f, 117.001f, 104.298f};
        cnn::PackedData in = eval::imageTensor(
            112, 112, [&](int r, int c, int k) { return (float(small.at<cv::Vec3b>(r, c)[k]) - mean[k]) / 255.f; });
        cnn::PackedData out;
        if (!m_landmarks->ForwardPass(in, out) || out.count() != 136) return {};
        std::vector<cv::Point2f> points(68);
        for (int p = 0; p < 68; ++p)
            points[size_t(p)] = cv::Point2f(float(inside.x - ox) + out.at(2 * p, 0, 0, 0) * float(side),
                                            float(inside.y - oy) + out.at(2 * p + 1, 0, 0, 0) * float(side));
        return points;
    }

    cv::Mat align(const cv::Mat& region, const std::array<FeaturePoint, 9>& points) {
        return eval::alignRegion(*m_warper, region, points);
    }

private:
    // A second, independently trained cascade must find a face of about the
    // same place and size around the box: it removes the first one's false
    // detections (badges, blinds, blurred background).
    bool confirmed(const cv::Mat& rgb, const lumk::Rect& box) {
        const cv::Rect face(box.x, box.y, box.width, box.height);
        const cv::Rect around = cv::Rect(face.x - face.width / 2, face.y - face.height / 2, 2 * face.width,
                                         2 * face.height) & cv::Rect(0, 0, rgb.cols, rgb.rows);
        cv::Mat gray;
        cv::cvtColor(rgb(around), gray, cv::COLOR_RGB2GRAY);
        std::vector<cv::Rect> found;
        m_verifier.detectMultiScale(gray, found, 1.1, 3, 0, cv::Size(face.width * 2 / 3, face.height * 2 / 3),
                                    cv::Size(face.width * 3 / 2, face.height * 3 / 2));
        for (cv::Rect r : found) {
            r += around.tl();
            if ((r & face).area() > face.area() / 2) return true;
        }
        return false;
    }

    cv::CascadeClassifier m_verifier;
    Ref<lumk::CascadeDetector> m_detector;
    Ref<lumk::CNNWarper> m_warper;
    std::unique_ptr<cnn::NeuralNetwork> m_landmarks;
};

cv::Mat readRgb(const std::string& path, int frame) {
    cv::Mat bgr;
    if (frame < 0) {
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } else {
        cv::VideoCapture video(path);
        for (int i = 0; i <= frame; ++i)
            if (!video.read(bgr)) return cv::Mat();
    }
    if (bgr.empty()) return bgr;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Point2d centre(const lumk::Rect& r) { return cv::Point2d(r.x + r.width / 2.0, r.y + r.height / 2.0); }

struct Output {
    std::filesystem::path folder;
    std::ofstream list;
    Aligner* aligner;

    // Aligns the face in box; false when the points leave the int16 range
    // or the warp fails.
    bool write(const cv::Mat& rgb, const lumk::Rect& box, const std::string& identity, const std::string& group,
               const std::string& variant) {
        const std::vector<cv::Point2f> all = aligner->landmarks(rgb, box);
        if (all.empty()) return false;
        const cv::Rect region = eval::alignmentRegion(cv::Rect(box.x, box.y, box.width, box.height), rgb.size());
        std::array<FeaturePoint, 9> points;
        if (!eval::ninePoints(all, region, points)) return false;
        const cv::Mat face = aligner->align(rgb(region), points);
        if (face.empty()) return false;
        const std::string file = identity + "_" + variant + ".png";
        cv::Mat bgr;
        cv::cvtColor(face, bgr, cv::COLOR_RGB2BGR);
        cv::imwrite((folder / file).string(), bgr);
        cv::cvtColor(rgb(region), bgr, cv::COLOR_RGB2BGR);
        cv::imwrite((folder / (identity + "_" + variant + "_region.png")).string(), bgr);
        list << file << '\t' << identity << '\t' << group << '\t' << variant;
        for (const FeaturePoint& p : points) list << '\t' << p.x << ' ' << p.y;
        list << '\t' << box.x - region.x << ' ' << box.y - region.y << ' ' << box.width << ' ' << box.height;
        list << '\n';
        return true;
    }
};

void alignPhotograph(Output& out, const std::string& group, const cv::Mat& rgb) {
    const std::vector<lumk::Rect> faces = out.aligner->detect(rgb);
    int kept = 0;
    for (const Variant& v : kVariants) {
        cv::Matx23d map;
        const cv::Mat changed = applyVariant(rgb, v, map);
        // Back from the changed image to the original.
        cv::Matx23d back;
        cv::invertAffineTransform(map, back);
        for (const lumk::Rect& box : out.aligner->detect(changed)) {
            const cv::Point2d c = centre(box);
            const cv::Point2d o(back(0, 0) * c.x + back(0, 1) * c.y + back(0, 2),
                                back(1, 0) * c.x + back(1, 1) * c.y + back(1, 2));
            int best = -1;
            double bestDistance = 1e30;
            for (size_t f = 0; f < faces.size(); ++f) {
                const double d = cv::norm(o - centre(faces[f]));
                if (d < bestDistance) bestDistance = d, best = int(f);
            }
            if (best < 0 || bestDistance > 0.25 * faces[size_t(best)].width) continue;
            char identity[256];
            std::snprintf(identity, sizeof identity, "%s_f%02d", group.c_str(), best);
            kept += out.write(changed, box, identity, group, v.name) ? 1 : 0;
        }
    }
    std::printf("%s: %zu faces, %d aligned faces with the changed images\n", group.c_str(), faces.size(), kept);
}

// A small gray thumbnail: frames of one shot differ little in it.
cv::Mat thumbnail(const cv::Mat& rgb) {
    cv::Mat gray, small;
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    cv::resize(gray, small, cv::Size(32, 32), 0, 0, cv::INTER_AREA);
    return small;
}

// Faces are linked from one chosen frame to the next by position within a
// shot; a cut (the thumbnail changes by more than 30 grey levels on
// average) starts a new shot, whose faces get identities of their own
// (named by shot and track; which shots show the same person is said by
// the caller, see descriptor-eval).
void alignVideo(Output& out, const std::string& group, const std::string& path, const std::vector<int>& frames) {
    std::vector<std::pair<lumk::Rect, int>> tracks;  // last box, identity number
    int identities = 0, kept = 0, shot = -1;
    cv::Mat previous;
    for (int frame : frames) {
        const cv::Mat rgb = readRgb(path, frame);
        if (rgb.empty()) continue;
        const cv::Mat small = thumbnail(rgb);
        if (previous.empty() || cv::norm(small, previous, cv::NORM_L1) / double(small.total()) > 30.0) {
            ++shot;
            tracks.clear();
        }
        previous = small;
        std::vector<std::pair<lumk::Rect, int>> next;
        for (const lumk::Rect& box : out.aligner->detect(rgb)) {
            int id = -1;
            for (const auto& t : tracks)
                if (cv::norm(centre(box) - centre(t.first)) < 0.5 * t.first.width) id = t.second;
            if (id < 0) id = identities++;
            next.emplace_back(box, id);
            char identity[256], variant[32];
            std::snprintf(identity, sizeof identity, "%s_s%02d_f%02d", group.c_str(), shot, id);
            std::snprintf(variant, sizeof variant, "frame%03d", frame);
            kept += out.write(rgb, box, identity, group, variant) ? 1 : 0;
        }
        tracks = next;
    }
    std::printf("%s: %d shots, %d tracks, %d aligned faces\n", group.c_str(), shot + 1, identities, kept);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: align-faces DATA_DIR LANDMARK_MODEL VERIFIER OUTPUT_FOLDER "
                             "GROUP=SOURCE[#F1,F2...]...\n");
        return 2;
    }
    Aligner aligner;
    if (!aligner.open(argv[1], argv[2], argv[3])) {
        std::fprintf(stderr, "align-faces: cannot load the cascade in %s, the landmark model %s or the verifier %s\n",
                     argv[1], argv[2], argv[3]);
        return 1;
    }
    Output out{argv[4], {}, &aligner};
    std::filesystem::create_directories(out.folder);
    out.list.open(out.folder / "faces.tsv");
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        const std::string group = arg.substr(0, eq), source = arg.substr(eq + 1);
        const size_t hash = source.rfind('#');
        if (hash == std::string::npos) {
            const cv::Mat rgb = readRgb(source, -1);
            if (rgb.empty()) {
                std::fprintf(stderr, "align-faces: cannot read %s\n", source.c_str());
                return 1;
            }
            alignPhotograph(out, group, rgb);
        } else {
            std::vector<int> frames;
            std::stringstream list(source.substr(hash + 1));
            for (std::string f; std::getline(list, f, ',');) frames.push_back(std::atoi(f.c_str()));
            alignVideo(out, group, source.substr(0, hash), frames);
        }
    }
    return 0;
}
