#pragma once

// The sample host program runs in stages, one per area of the SDK. Each
// stage lives in a file of its own and reads and extends the context.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lumk/Ovrin.h"

namespace sample {

struct Context {
    lumk::IOvrin* engine = nullptr;   // borrowed
    std::string imagePath;            // photograph to analyse
    std::string outputPath;           // annotated PNG to write
    cv::Mat image;                    // the photograph, BGR
    cv::Mat annotated;                // what gets written to outputPath
    std::vector<lumk::Detection> faces;
};

// Each stage prints what it found; false stops the program with an error.
bool runEngineStage(Context& context);
bool runDetectionStage(Context& context);
bool runLandmarkStage(Context& context);
bool runDescriptorStage(Context& context);
bool runStreamStage(Context& context);

}  // namespace sample
