/*
 * Runs the sample's stages in a fixed order over one shared Context and turns the first failure
 * into exit code 1. The engine stage needs no image; without one the program ends after it with 0.
 * Otherwise the photograph is loaded, passed through the remaining stages, and the annotated
 * picture is written last.
 */
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "Sample.h"

// Usage: ovrin_sample [image [annotated.png]]
// Run it from a folder that holds "data/" (the SDK reads ./data/ovrin.conf
// and its model files from ./data).
int main(int argc, char** argv) {
    sample::Context context;
    context.imagePath = argc > 1 ? argv[1] : "";
    context.outputPath = argc > 2 ? argv[2] : "ovrin_sample.png";

    lumk::Ref<lumk::IOvrin> engine = lumk::Ref<lumk::IOvrin>::adopt(lumk::createOvrin(0));
    if (!engine) {
        std::fprintf(stderr, "createOvrin failed\n");
        return 1;
    }
    context.engine = engine.get();
    if (!sample::runEngineStage(context)) return 1;

    if (context.imagePath.empty()) {
        std::printf("No image given: nothing more to analyse.\n");
        return 0;
    }
    context.image = cv::imread(context.imagePath, cv::IMREAD_COLOR);
    if (context.image.empty()) {
        std::fprintf(stderr, "Cannot read image '%s'\n", context.imagePath.c_str());
        return 1;
    }
    // A deep copy: drawing on annotated leaves the pixels of image as they were read.
    context.annotated = context.image.clone();
    std::printf("\nImage: %s (%d x %d)\n", context.imagePath.c_str(), context.image.cols, context.image.rows);

    if (!sample::runDetectionStage(context)) return 1;
    if (!sample::runLandmarkStage(context)) return 1;
    if (!sample::runDescriptorStage(context)) return 1;
    // A missing video counts as success in this stage, so the PNG is still written.
    if (!sample::runStreamStage(context)) return 1;

    if (!cv::imwrite(context.outputPath, context.annotated)) {
        std::fprintf(stderr, "Cannot write '%s'\n", context.outputPath.c_str());
        return 1;
    }
    std::printf("\nAnnotated image written to %s\n", context.outputPath.c_str());
    return 0;
}
