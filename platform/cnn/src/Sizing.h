#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"

namespace cnn {
namespace detail {

// Memory that the tensors of one pass may take together: every tensor the
// layers define, the input included, for all images of the pass. Face
// networks need far less (a ResNet on 150 x 150 x 3 or a 224 x 224 network
// stays well below 200 MB); a model file past it is hostile or broken.
constexpr int64_t kMaxTensorBytes = int64_t(1) << 30;

// Largest open input extent tried when looking for a size to check a model on.
constexpr int64_t kMaxTrialExtent = 4096;

// False, with a reason, when the known tensors among `shapes` take more than
// kMaxTensorBytes for `images` images. Checked before anything is allocated.
bool checkTensorBudget(const std::vector<TensorShape>& shapes, int64_t images, std::string& error);

// Smallest input rows and cols that every windowed layer accepts, found in
// one pass backwards through the layers (a fixed input extent stays as it
// is). Saturates above kMaxInt when no extent OpenCV can index would do.
void smallestInput(const Model& model, int64_t& rows, int64_t& cols);

// The input size a model is checked on at load: its declared size, or for
// open sizes the smallest one every layer takes. Fills the tensor shapes
// for one image and checks them against the budget. Its cost grows
// linearly with the layer count.
bool trialSize(const Model& model, int64_t& rows, int64_t& cols, std::vector<TensorShape>& shapes,
               std::string& error);

}  // namespace detail
}  // namespace cnn
