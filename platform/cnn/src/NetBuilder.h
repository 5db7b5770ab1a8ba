#pragma once

#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "Model.h"

namespace cnn {
namespace detail {

// Reads the model's weights file, which must hold exactly the floats its
// layers take (little-endian float32).
bool readWeights(const Model& model, std::vector<float>& weights, std::string& error);

// Builds the checked model as an OpenCV network, the way OpenCV's own
// importers do: one layer with its parameters and weight blobs per step,
// connected by tensor. `outputLayer` names the layer to forward to. May
// throw cv::Exception or std::bad_alloc.
bool buildNet(const Model& model, const std::vector<float>& weights, cv::dnn::Net& net, std::string& outputLayer,
              std::string& error);

}  // namespace detail
}  // namespace cnn
