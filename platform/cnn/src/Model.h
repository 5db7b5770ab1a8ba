#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cnn {
namespace detail {

enum class LayerKind {
    Convolution,
    BatchNorm,
    ReLU,
    PReLU,
    MaxPool,
    AvgPool,
    GlobalAvgPool,
    Dense,
    Flatten,
    Add,
    Concat,
    L2Norm,
    Sigmoid,
    Softmax,
    Scale,
    ZeroPad,
    Crop,
    Resize,
};

// A spatial size that the input leaves open until the forward pass.
constexpr int64_t kFree = -1;

// Shape of one tensor of one image. A flat tensor is a vector of `channels`
// values (OpenCV's 2-D blob); any other is channels x rows x cols.
struct TensorShape {
    bool flat = false;
    int64_t channels = 0;
    int64_t rows = 1;  // kFree while unknown
    int64_t cols = 1;  // kFree while unknown
};

struct LayerSpec {
    LayerKind kind = LayerKind::ReLU;
    std::string type;         // as written in the model
    std::vector<int> inputs;  // tensor ids, in order
    int output = 0;           // tensor id
    int64_t kernelRows = 1, kernelCols = 1;
    int64_t strideRows = 1, strideCols = 1;
    // Padding before (top, left) and after (bottom, right) the input;
    // convolution, pooling and zero padding. For cropping: the rows and
    // columns removed before and after.
    int64_t padRows = 0, padCols = 0;
    int64_t padRowsEnd = 0, padColsEnd = 0;
    int64_t padChannels = 0, padChannelsEnd = 0;  // zero padding only
    int64_t sizeRows = 0, sizeCols = 0;           // resizing: the output extent
    int64_t filters = 0;  // convolution
    int64_t groups = 1;   // convolution
    int64_t units = 0;    // dense
    bool bias = true;     // convolution, dense
    bool countPad = true; // average pooling
    double eps = 0.0;     // batch normalisation, L2 normalisation
    // Set while the model is checked: the floats this layer takes from the
    // weights file and where they start.
    int64_t weightCount = 0;
    int64_t weightOffset = 0;
};

struct Model {
    std::vector<std::string> tensorNames;  // id 0 is the input
    int64_t inputChannels = 0;
    int64_t inputRows = kFree;
    int64_t inputCols = kFree;
    std::vector<LayerSpec> layers;
    int output = 0;
    std::string folder;       // the model file's folder, as named
    std::string weightsPath;  // resolved against the model's folder; empty without weights
    int64_t weightTotal = 0;
    std::vector<TensorShape> shapes;  // per tensor, from the declared input size
};

// Reads and checks a JSON model: structure, names, parameter ranges,
// shapes for the declared input size and the weight count of every layer.
bool parseModel(const std::string& path, Model& model, std::string& error);

// Shapes of every tensor for `images` images of rows x cols (kFree where
// still open). False, with a reason, when a layer cannot take its input or
// a tensor grows past what OpenCV can index.
bool inferShapes(const Model& model, int64_t images, int64_t rows, int64_t cols, std::vector<TensorShape>& shapes,
                 std::string& error);

// Whether a convolution pads its sides unevenly: the network then runs a
// zero padding step of its own before it.
bool padsUnevenly(const LayerSpec& layer);

// Whether flattening `in` moves values in the network's own blob order: the
// network then runs a reordering step of its own before it.
bool flattenReorders(const TensorShape& in);

// The tensor of the step that the network runs on its own before `layer`
// (see padsUnevenly and flattenReorders) for the input `in`; false when
// there is none. Its extents stay open where the input's are.
bool hiddenStep(const LayerSpec& layer, const TensorShape& in, TensorShape& step);

// The layer's description for messages: layer index and type.
std::string layerLabel(const Model& model, size_t index);

}  // namespace detail
}  // namespace cnn
