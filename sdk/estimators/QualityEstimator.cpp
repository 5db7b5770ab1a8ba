#include "estimators/QualityEstimator.h"

#include <opencv2/imgproc.hpp>

#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr const char* kTag = "QualityEstimator";

}  // namespace

QualityEstimator* QualityEstimator::create(const char* dataDirectory) {
    return createWith(cnn::NeuralNetwork::InitializeNetwork(0, 0), networkModelPath(dataDirectory, kModelFile));
}

QualityEstimator* QualityEstimator::createWith(cnn::NeuralNetwork* network, const std::string& modelPath) {
    NetworkPtr owned(network);
    if (!owned) {
        kyt::log::error("[QualityEstimator] Failed to initialize neural network.");
        return nullptr;
    }
    if (!owned->LoadModelJSON(modelPath)) {
        kyt::log::error("[QualityEstimator] Failed to load neural network model from %s.", modelPath.c_str());
        return nullptr;
    }
    return createObject<QualityEstimator>(std::move(owned));
}

bool QualityEstimator::fillInput(const kyt::Image& face, cnn::PackedData& input) {
    const cv::Mat region = imageToMat(face, false)(cv::Rect(kInputX, kInputY, kInputSize, kInputSize));
    cv::Mat gray;
    cv::cvtColor(region, gray, cv::COLOR_RGB2GRAY);
    if (!shapeInput(kTag, input, kInputSize, kInputSize, 1)) return false;
    // Straight into the storage, whose rows run fastest: element (r, c) at
    // r + rows * c.
    float* values = input.getMutableMemory();
    for (int r = 0; r < kInputSize; ++r) {
        const uint8_t* row = gray.ptr<uint8_t>(r);
        for (int c = 0; c < kInputSize; ++c) values[r + kInputSize * c] = float(row[c]) / 255.0f;
    }
    return true;
}

Result QualityEstimator::estimate(const kyt::Image& face, float* quality) {
    return guardResult(kTag, [&] { return estimateInGuard(face, quality); });
}

Result QualityEstimator::estimateInGuard(const kyt::Image& face, float* quality) {
    const Result checked = checkAlignedFace(kTag, face, quality ? nullptr : "quality");
    if (checked != Result::Ok) return checked;

    cnn::PackedData input;
    if (!fillInput(face, input)) return Result::InternalError;
    cnn::PackedData output;
    if (!runNetwork(kTag, *m_network, input, output)) return Result::InternalError;
    *quality = output.at(0, 0, 0, 0);
    return Result::Ok;
}

}  // namespace lumk
