#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Model.h"

namespace cnn {
namespace detail {

// Memory that a network may take at its peak, at load and in every pass:
// its weights and every tensor of a pass with the runtime's own copies and
// scratch (see networkFloats), for all images of the pass. Face networks
// need far less (a ResNet on 150 x 150 x 3 or a 224 x 224 network stays
// well below 200 MB); a model file past it is hostile or broken.
constexpr int64_t kMaxNetworkBytes = int64_t(1) << 30;

// Largest open input extent tried when looking for a size to check a model on.
constexpr int64_t kMaxTrialExtent = 4096;

// Floats that the network holds at its peak in a pass over `images` images
// with the tensor shapes `shapes` (known ones only), as measured on OpenCV's
// CPU backend: three times the weights (the file's floats, the layers' own
// copies and the packed or transposed copy a layer may make), twice the
// input (ours in OpenCV's order and OpenCV's own), every layer's output and
// that of every step the network adds on its own (zero padding, reordering),
// the scratch of the layers that keep some (max pooling's indices,
// softmax's sums, L2 normalisation twice its input, global pooling its
// input) and the copy of the output handed back. Blobs that OpenCV shares
// are counted apart, so the real peak lies at or below it. False when the
// count passes `limit`.
bool networkFloats(const Model& model, const std::vector<TensorShape>& shapes, int64_t images, int64_t limit,
                   int64_t& floats);

// False, with a reason, when the network would take more than
// kMaxNetworkBytes (networkFloats) for `images` images. Checked before
// anything is allocated.
bool checkMemoryBudget(const Model& model, const std::vector<TensorShape>& shapes, int64_t images,
                       std::string& error);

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
