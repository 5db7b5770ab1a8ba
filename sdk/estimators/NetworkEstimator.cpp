#include "estimators/NetworkEstimator.h"

#include "kyt/Log.h"

namespace lumk {

Result checkAlignedFace(const char* tag, const kyt::Image& face, const char* missingOutput) {
    if (!face.isValid()) {
        kyt::log::error("[%s] Image is invalid.", tag);
        return Result::InvalidInput;
    }
    if (face.getFormat() != kyt::Format::R8G8B8) {
        kyt::log::error("[%s] Invalid input image format %d; should be R8G8B8 (%d).", tag, face.getFormat().code(),
                        int(kyt::Format::R8G8B8));
        return Result::InvalidInput;
    }
    if (missingOutput) {
        kyt::log::error("[%s] Output parameter %s is null.", tag, missingOutput);
        return Result::InvalidInput;
    }
    if (face.getWidth() != kAlignedFaceSize || face.getHeight() != kAlignedFaceSize) {
        kyt::log::error("[%s] Wrong image size after warping (%dx%d); should be (%dx%d).", tag, face.getWidth(),
                        face.getHeight(), kAlignedFaceSize, kAlignedFaceSize);
        return Result::InvalidInput;
    }
    return Result::Ok;
}

std::string networkModelPath(const char* dataDirectory, const char* modelFile) {
    return std::string(dataDirectory ? dataDirectory : "") + modelFile;
}

bool shapeInput(const char* tag, cnn::PackedData& input, int rows, int cols, int channels) {
    cnn::PackedDataDimensions dimensions;
    dimensions.rows = rows;
    dimensions.cols = cols;
    dimensions.channels = channels;
    dimensions.images = 1;
    if (input.initWithGeom(false, dimensions, false, 0.0f)) return true;
    kyt::log::error("[%s] Failed to allocate the input tensor.", tag);
    return false;
}

bool runNetwork(const char* tag, cnn::NeuralNetwork& network, const cnn::PackedData& input, cnn::PackedData& output) {
    if (network.ForwardPass(input, output)) return true;
    kyt::log::error("[%s] INetwork forward pass failed.", tag);
    return false;
}

}  // namespace lumk
