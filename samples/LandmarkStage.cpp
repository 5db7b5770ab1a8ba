#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>

#include "Sample.h"

namespace sample {

// Places the nine facial points on every face with the default landmark
// detector, prints them in image pixels and draws them.
bool runLandmarkStage(Context& context) {
    using lumk::Ref;
    auto factory = Ref<lumk::IFeatureFactory>::adopt(context.engine->createFeatureFactory(0));
    if (!factory) {
        std::fprintf(stderr, "No feature factory available\n");
        return false;
    }
    std::printf("\nLandmarks:");
    const std::string model = std::string(factory->getDataDirectory()) + "/flandmark_model.dat";
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(model, ignored)) {
        std::printf(" no landmark model (%s is missing), skipped.\n", model.c_str());
        return true;
    }
    auto detector = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(lumk::FT_DEFAULT));
    auto features = Ref<lumk::IFeatureSet>::adopt(factory->createFeatureSet());
    if (!detector || !features) {
        std::printf(" the landmark detector could not be created, skipped.\n");
        return true;
    }
    if (context.faces.empty()) {
        std::printf(" no faces to place them on.\n");
        return true;
    }
    std::printf("\n");

    // The detector works on gray pixels; converting once spares it a
    // conversion per face.
    cv::Mat gray;
    cv::cvtColor(context.image, gray, cv::COLOR_BGR2GRAY);
    const kyt::Image grayImage(gray.cols, gray.rows, kyt::Format::R8, gray.data, false);

    for (size_t i = 0; i < context.faces.size(); ++i) {
        const lumk::Detection& face = context.faces[i];
        const lumk::Result result = detector->detect(grayImage, face, features.get());
        if (result == lumk::Result::ModuleNotInitialized) {
            std::printf("  the landmark model %s could not be read, skipped.\n", model.c_str());
            return true;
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
            cv::circle(context.annotated, at, 2, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_AA);
        }
        std::printf("\n");
    }
    return true;
}

}  // namespace sample
