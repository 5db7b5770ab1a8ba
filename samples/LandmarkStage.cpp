#include <cstdio>
#include <filesystem>
#include <string>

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

// Places the nine facial points on every face with one detector kind,
// prints them in image pixels and draws them.
void placePoints(Context& context, lumk::IFeatureFactory* factory, const LandmarkKind& kind,
                 const kyt::Image& grayImage) {
    using lumk::Ref;
    std::printf("\n%s:", kind.title);
    const std::string model = std::string(factory->getDataDirectory()) + "/" + kind.fileName;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(model, ignored)) {
        std::printf(" no %s (%s is missing), skipped.\n", kind.modelName, model.c_str());
        return;
    }
    auto detector = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(kind.type));
    auto features = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    if (!detector || !features) {
        std::printf(" the landmark detector could not be created, skipped.\n");
        return;
    }
    if (context.faces.empty()) {
        std::printf(" no faces to place them on.\n");
        return;
    }
    std::printf("\n");

    for (size_t i = 0; i < context.faces.size(); ++i) {
        const lumk::Detection& face = context.faces[i];
        const lumk::Result result = detector->detect(grayImage, face, features.get());
        if (result == lumk::Result::ModuleNotInitialized) {
            std::printf("  the %s %s could not be read, skipped.\n", kind.modelName, model.c_str());
            return;
        }
        if (!result.isOk()) {
            std::printf("  #%zu  no landmarks (%s)\n", i + 1, result.what());
            continue;
        }
        std::printf("  #%zu  confidence %.2f  points", i + 1, double(features->getConfidence()));
        for (int32_t k = 0; k < features->getFeatureCount(); ++k) {
            const lumk::FeaturePoint p = features->getFeature(k);
            const cv::Point at(face.rect.x + p.x, face.rect.y + p.y);
            std::printf(" (%d, %d)", at.x, at.y);
            cv::circle(context.annotated, at, 2, kind.colour, cv::FILLED, cv::LINE_AA);
        }
        std::printf("\n");
    }
}

}  // namespace

// Landmarks of every face with the FL detector, then with the VGG detector,
// each when its model file is present.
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

    placePoints(context, factory.get(),
                {lumk::FT_FL, "Landmarks", "landmark model", "flandmark_model.dat", cv::Scalar(0, 0, 255)}, grayImage);
    placePoints(context, factory.get(),
                {lumk::FT_VGG, "VGG landmarks", "face-features model", "keypoints2.pdat", cv::Scalar(0, 255, 0)},
                grayImage);
    return true;
}

}  // namespace sample
