#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Sample.h"

namespace sample {

namespace {

struct LandmarkKind {
    lumk::FeatureDetectorType type;
    const char* title;      // heading of the printout
    const char* modelName;  // what the model is called in messages
    const char* fileName;   // the model file in the data directory
    cv::Scalar colour;      // of the drawn points
};

// The FL model's confidence of a detection taken as a face. Its scale puts
// 0.5 between faces and other crops; real faces score 0.8 and more
// (held-out photograph: 10th percentile 0.81), crops without a face mostly
// about 0.2, but a patterned background such as window blinds reaches 0.53.
constexpr double kFaceConfidence = 0.6;

// Points as large as the face allows, so that they show on large faces.
int pointRadius(const lumk::Detection& face) { return std::max(2, face.rect.width / 70); }

// What one detector kind placed: per face the confidence (negative where
// no points were placed) and the points in image pixels.
struct Placed {
    cv::Scalar colour;
    std::vector<double> confidences;
    std::vector<std::vector<cv::Point>> points;
};

// Places the nine facial points on every face with one detector kind and
// prints them in image pixels. Gives nothing when the detector could not
// run.
Placed placePoints(Context& context, lumk::IFeatureFactory* factory, const LandmarkKind& kind,
                   const kyt::Image& grayImage) {
    using lumk::Ref;
    std::printf("\n%s:", kind.title);
    const std::string model = std::string(factory->getDataDirectory()) + "/" + kind.fileName;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(model, ignored)) {
        std::printf(" no %s (%s is missing), skipped.\n", kind.modelName, model.c_str());
        return {};
    }
    auto detector = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(kind.type));
    auto features = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    if (!detector || !features) {
        std::printf(" the landmark detector could not be created, skipped.\n");
        return {};
    }
    if (context.faces.empty()) {
        std::printf(" no faces to place them on.\n");
        return {};
    }
    std::printf("\n");

    Placed placed{kind.colour, std::vector<double>(context.faces.size(), -1.0),
                  std::vector<std::vector<cv::Point>>(context.faces.size())};
    for (size_t i = 0; i < context.faces.size(); ++i) {
        const lumk::Detection& face = context.faces[i];
        const lumk::Result result = detector->detect(grayImage, face, features.get());
        if (result == lumk::Result::ModuleNotInitialized) {
            std::printf("  the %s %s could not be read, skipped.\n", kind.modelName, model.c_str());
            return {};
        }
        if (!result.isOk()) {
            std::printf("  #%zu  no landmarks (%s)\n", i + 1, result.what());
            continue;
        }
        placed.confidences[i] = double(features->getConfidence());
        std::printf("  #%zu  confidence %.2f  points", i + 1, placed.confidences[i]);
        for (int32_t k = 0; k < features->getFeatureCount(); ++k) {
            const lumk::FeaturePoint p = features->getFeature(k);
            const cv::Point at(face.rect.x + p.x, face.rect.y + p.y);
            std::printf(" (%d, %d)", at.x, at.y);
            placed.points[i].push_back(at);
        }
        std::printf("\n");
    }
    return placed;
}

// The points of the faces that are kept (every face when kept is empty).
void drawPoints(Context& context, const Placed& placed, const std::vector<bool>& kept) {
    for (size_t i = 0; i < placed.points.size(); ++i) {
        if (!kept.empty() && !kept[i]) continue;
        for (const cv::Point& at : placed.points[i])
            cv::circle(context.annotated, at, pointRadius(context.faces[i]), placed.colour, cv::FILLED, cv::LINE_AA);
    }
}

// The VGG confidence of every kept face, in the VGG points' colour below
// its box.
void drawConfidences(Context& context, const Placed& placed, const std::vector<bool>& kept) {
    for (size_t i = 0; i < placed.points.size(); ++i) {
        if ((!kept.empty() && !kept[i]) || placed.points[i].empty()) continue;
        const lumk::Rect& r = context.faces[i].rect;
        const double size = std::max(0.45, r.width / 250.0);
        char text[32];
        std::snprintf(text, sizeof text, "VGG %.2f", placed.confidences[i]);
        const cv::Point at(r.x, r.y + r.height + int(18 * size));
        cv::putText(context.annotated, text, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(0, 0, 0), int(3 * size) + 1,
                    cv::LINE_AA);
        cv::putText(context.annotated, text, at, cv::FONT_HERSHEY_SIMPLEX, size, placed.colour, std::max(1, int(size)),
                    cv::LINE_AA);
    }
}

// The point colours of the detectors that placed points, in the top right
// corner on a dark band.
void drawPointLegend(cv::Mat& canvas, const std::vector<std::pair<const char*, const Placed*>>& kinds) {
    std::vector<std::pair<const char*, const Placed*>> shown;
    for (const auto& k : kinds)
        if (!k.second->points.empty()) shown.push_back(k);
    if (shown.empty()) return;
    const int rowHeight = 18, width = std::min(canvas.cols, 120);
    const int height = std::min(canvas.rows, rowHeight * int(shown.size()) + 8);
    cv::Mat band = canvas(cv::Rect(canvas.cols - width, 0, width, height));
    band *= 0.35;
    for (size_t k = 0; k < shown.size(); ++k) {
        const int x = canvas.cols - width + 6, y = 6 + rowHeight * int(k);
        cv::circle(canvas, cv::Point(x + 6, y + 8), 5, shown[k].second->colour, cv::FILLED, cv::LINE_AA);
        cv::putText(canvas, shown[k].first, cv::Point(x + 18, y + 13), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    }
}

// Keeps the detections on which the FL points were placed with a face's
// confidence, numbered from the left of the photograph, prints them with
// their head angles and writes each one's number beside its box. The later
// stages work on these faces only.
void keepFaces(Context& context, const std::vector<double>& confidences) {
    std::vector<size_t> kept, dropped;
    for (size_t i = 0; i < context.faces.size(); ++i)
        (confidences[i] >= kFaceConfidence ? kept : dropped).push_back(i);
    std::stable_sort(kept.begin(), kept.end(),
                     [&](size_t a, size_t b) { return context.faces[a].rect.x < context.faces[b].rect.x; });

    std::printf("\nFaces (landmark confidence %.2f or more), numbered from the left: %zu\n", kFaceConfidence,
                kept.size());
    std::vector<lumk::Detection> faces;
    for (size_t n = 0; n < kept.size(); ++n) {
        const lumk::Detection& d = context.faces[kept[n]];
        std::printf("  face %zu = #%zu  (%d, %d, %d x %d)  yaw %.1f  pitch %.1f  roll %.1f  confidence %.2f\n", n + 1,
                    kept[n] + 1, d.rect.x, d.rect.y, d.rect.width, d.rect.height, double(d.yaw), double(d.pitch),
                    double(d.roll), confidences[kept[n]]);
        const double size = std::max(0.6, d.rect.width / 120.0);
        const cv::Point at(d.rect.x + int(4 * size), d.rect.y + d.rect.height - int(6 * size));
        const std::string label = std::to_string(n + 1);
        cv::putText(context.annotated, label, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(0, 0, 0),
                    int(4 * size), cv::LINE_AA);
        cv::putText(context.annotated, label, at, cv::FONT_HERSHEY_SIMPLEX, size, cv::Scalar(0, 255, 255),
                    std::max(1, int(2 * size)), cv::LINE_AA);
        faces.push_back(d);
    }
    if (!dropped.empty()) {
        std::printf("  not taken as faces:");
        for (size_t i : dropped) {
            if (confidences[i] < 0) std::printf(" #%zu (no points)", i + 1);
            else std::printf(" #%zu (%.2f)", i + 1, confidences[i]);
        }
        std::printf("\n");
    }
    context.faces = faces;
}

}  // namespace

// Landmarks of every face with the FL detector, then with the VGG detector,
// each when its model file is present. With the FL model, only the
// detections it places its points on confidently stay faces.
bool runLandmarkStage(Context& context) {
    using lumk::Ref;
    auto factory = Ref<lumk::IFeatureFactory>::adopt(context.engine->createFeatureFactory(0));
    if (!factory) {
        std::fprintf(stderr, "No feature factory available\n");
        return false;
    }
    // The detectors work on gray pixels; converting once spares them a
    // conversion per face.
    cv::Mat gray;
    cv::cvtColor(context.image, gray, cv::COLOR_BGR2GRAY);
    const kyt::Image grayImage(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);

    const Placed fl = placePoints(
        context, factory.get(),
        {lumk::FT_FL, "Landmarks", "landmark model", "flandmark_model.dat", cv::Scalar(0, 0, 255)}, grayImage);
    const Placed vgg = placePoints(
        context, factory.get(),
        {lumk::FT_VGG, "VGG landmarks", "face-features model", "keypoints2.pdat", cv::Scalar(0, 255, 0)},
        grayImage);
    // Points are drawn on the faces that stay faces only.
    std::vector<bool> kept;
    for (double c : fl.confidences) kept.push_back(c >= kFaceConfidence);
    drawPoints(context, fl, kept);
    drawPoints(context, vgg, kept);
    drawConfidences(context, vgg, kept);
    drawPointLegend(context.annotated, {{"FL points", &fl}, {"VGG points", &vgg}});
    if (!fl.confidences.empty()) keepFaces(context, fl.confidences);
    return true;
}

}  // namespace sample
