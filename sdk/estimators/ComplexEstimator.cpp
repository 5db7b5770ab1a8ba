/*
 * Runs a neural network on the centre of an aligned face and stores four of its outputs as
 * attributes. The create functions load the model before the object exists, so an estimator made
 * through them has a loaded network. An estimate then checks the face, fills the input, runs the
 * network, checks the output's size and copies the values in record order.
 */
#include "estimators/ComplexEstimator.h"

#include <cstdint>

#include "engine/Boundary.h"
#include "engine/ObjectBlock.h"
#include "kyt/Log.h"

namespace lumk {
namespace {

constexpr const char* kTag = "ComplexEstimator";
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr float kByteScale = 0.00390625f;  // 1/256, as the network was trained

// Record position of each network output row: the record holds rows 0, 2, 3, 1.
constexpr int kOutputRowOfValue[ComplexEstimator::kOutputCount] = {0, 2, 3, 1};

}  // namespace

ComplexEstimator* ComplexEstimator::create(const char* dataDirectory) {
    return createWith(cnn::NeuralNetwork::InitializeNetwork(0, 0), networkModelPath(dataDirectory, kModelFile));
}

ComplexEstimator* ComplexEstimator::createWith(cnn::NeuralNetwork* network, const std::string& modelPath) {
    // Ownership is taken before anything can fail, so a failed load also disposes of the network.
    NetworkPtr owned(network);
    if (!owned || !owned->LoadModelJSON(modelPath)) return nullptr;
    return createObject<ComplexEstimator>(std::move(owned));
}

bool ComplexEstimator::fillInput(const kyt::Image& face, cnn::PackedData& input) {
    if (!shapeInput(kTag, input, kInputSize, kInputSize, 3)) return false;
    for (int r = 0; r < kInputSize; ++r) {
        // Skips 13 rows and 13 pixels, or 39 bytes, so rows and columns 13 to 236 are used. This
        // relies on three bytes per pixel, hence the need for a face that was checked beforehand.
        const auto* row = static_cast<const uint8_t*>(face.getScanLine(kInputOrigin + r)) + kInputOrigin * 3;
        // A byte of 128 in channel 0 becomes 0.5, then (0.5 - 0.485) / 0.229, about 0.066.
        for (int c = 0; c < kInputSize; ++c)
            for (int k = 0; k < 3; ++k) input.at(r, c, k, 0) = (float(row[c * 3 + k]) * kByteScale - kMean[k]) / kStd[k];
    }
    return true;
}

Result ComplexEstimator::estimate(const kyt::Image& face, ComplexAttributes& attributes) {
    return guardResult(kTag, [&] { return estimateInGuard(face, attributes); });
}

Result ComplexEstimator::estimateInGuard(const kyt::Image& face, ComplexAttributes& attributes) {
    const Result checked = checkAlignedFace(kTag, face);
    if (checked != Result::Ok) return checked;

    cnn::PackedData input;
    if (!fillInput(face, input)) return Result::InternalError;
    cnn::PackedData output;
    if (!runNetwork(kTag, *m_network, input, output)) return Result::InternalError;
    // A network with fewer output rows would leave attributes unread.
    const cnn::PackedDataDimensions& d = output.dims;
    if (d.rows < kOutputCount || d.cols < 1 || d.channels < 1 || d.images < 1) {
        kyt::log::error("[ComplexEstimator] Network output of %lld x %lld x %lld x %lld has fewer than %d rows.",
                        (long long)d.rows, (long long)d.cols, (long long)d.channels, (long long)d.images,
                        kOutputCount);
        return Result::InternalError;
    }
    // values[1] comes from row 2, values[2] from row 3 and values[3] from row 1. The earlier
    // returns leave attributes untouched.
    for (int i = 0; i < kOutputCount; ++i) attributes.values[i] = output.at(kOutputRowOfValue[i], 0, 0, 0);
    return Result::Ok;
}

}  // namespace lumk
