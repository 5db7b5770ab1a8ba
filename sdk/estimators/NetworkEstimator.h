#pragma once

// What the two network estimators share: the checks of the aligned face,
// the model path, the input tensor shape and the forward pass.

#include <memory>
#include <string>

#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "kyt/Image.h"
#include "lumk/Result.h"

namespace lumk {

// The CNN warper's output: 250x250 Format::R8G8B8.
constexpr int kAlignedFaceSize = 250;

// Refuses anything but an aligned face, logging with the class tag: an
// invalid image, then another format, then (when missingOutput names an
// output parameter that is null) the missing output, then another size.
Result checkAlignedFace(const char* tag, const kyt::Image& face, const char* missingOutput = nullptr);

// The data directory followed by the model's own path, joined as written.
std::string networkModelPath(const char* dataDirectory, const char* modelFile);

// Gives the tensor storage for one image of rows x cols x channels; logs
// with the class tag when it cannot.
bool shapeInput(const char* tag, cnn::PackedData& input, int rows, int cols, int channels);

// Runs the network; logs "[tag] INetwork forward pass failed." on failure.
bool runNetwork(const char* tag, cnn::NeuralNetwork& network, const cnn::PackedData& input, cnn::PackedData& output);

using NetworkPtr = std::unique_ptr<cnn::NeuralNetwork>;

}  // namespace lumk
