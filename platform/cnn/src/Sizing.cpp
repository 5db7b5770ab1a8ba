#include "Sizing.h"

#include <algorithm>
#include <limits>

#include "CheckedMath.h"

namespace cnn {
namespace detail {
namespace {

// Past any extent OpenCV can index; every step of the backward pass clamps
// to it, so no product or sum below can overflow.
constexpr int64_t kBeyond = int64_t(std::numeric_limits<int32_t>::max()) + 1;

// Branches joined by `add` or `concat` may agree only on some extents (a
// pooling by 2 beside a padded stride-2 convolution agrees on even ones),
// so a few extents above the smallest one are tried as well.
constexpr int64_t kTrialAttempts = 16;

// Smallest input extent of `layer` along one axis whose output extent is at
// least `output`.
int64_t smallestLayerInput(const LayerSpec& layer, bool rowsAxis, int64_t output) {
    switch (layer.kind) {
        case LayerKind::Convolution:
        case LayerKind::MaxPool:
        case LayerKind::AvgPool: {
            const int64_t kernel = rowsAxis ? layer.kernelRows : layer.kernelCols;
            const int64_t stride = rowsAxis ? layer.strideRows : layer.strideCols;
            const int64_t pad = rowsAxis ? layer.padRows + layer.padRowsEnd : layer.padCols + layer.padColsEnd;
            // (in + pad - kernel) / stride + 1 >= output, pad on both sides together
            const int64_t in = (output - 1) * stride + kernel - pad;
            return std::min(std::max<int64_t>(in, 1), kBeyond);
        }
        case LayerKind::ZeroPad: {
            const int64_t pad = rowsAxis ? layer.padRows + layer.padRowsEnd : layer.padCols + layer.padColsEnd;
            return std::max<int64_t>(output - pad, 1);
        }
        case LayerKind::Crop: {
            const int64_t cut = rowsAxis ? layer.padRows + layer.padRowsEnd : layer.padCols + layer.padColsEnd;
            return std::min(output + cut, kBeyond);
        }
        // The output extent does not follow the input's.
        case LayerKind::GlobalAvgPool:
        case LayerKind::Resize:
        case LayerKind::Dense:
        case LayerKind::Flatten: return 1;
        default: return output;
    }
}

}  // namespace

bool networkFloats(const Model& model, const std::vector<TensorShape>& shapes, int64_t images, int64_t limit,
                   int64_t& floats) {
    // The weight count is a sum of blobs below 2^31 over at most 65536 layers.
    int64_t total = 3 * model.weightTotal;
    // Adds `times` x the elements of `s` for every image; unknown shapes
    // add nothing.
    auto add = [&](const TensorShape& s, int64_t times, int64_t perImage) {
        if (s.channels == kFree || s.rows == kFree || s.cols == kFree) return true;
        int64_t elements = 0;
        return elementCount({times, perImage, s.channels, s.rows, s.cols}, limit, elements) &&
               !__builtin_add_overflow(total, elements, &total) && total <= limit;
    };
    if (total > limit || !add(shapes[0], 2, images)) return false;
    for (const LayerSpec& layer : model.layers) {
        const TensorShape& in = shapes[size_t(layer.inputs[0])];
        const TensorShape& out = shapes[size_t(layer.output)];
        TensorShape step;
        if (!add(out, 1, images) || (hiddenStep(layer, in, step) && !add(step, 1, images))) return false;
        switch (layer.kind) {
            case LayerKind::MaxPool:
            case LayerKind::Softmax:
                if (!add(out, 1, images)) return false;
                break;
            case LayerKind::L2Norm:
                if (!add(in, 2, images)) return false;
                break;
            case LayerKind::GlobalAvgPool:
                if (!add(in, 1, images)) return false;
                break;
            default: break;
        }
    }
    if (!add(shapes[size_t(model.output)], 1, images)) return false;
    floats = total;
    return true;
}

bool checkMemoryBudget(const Model& model, const std::vector<TensorShape>& shapes, int64_t images,
                       std::string& error) {
    int64_t floats = 0;
    if (networkFloats(model, shapes, images, kMaxNetworkBytes / int64_t(sizeof(float)), floats)) return true;
    error = "the network needs more than " + std::to_string(kMaxNetworkBytes) + " bytes for " +
            std::to_string(images) + " image(s)";
    return false;
}

void smallestInput(const Model& model, int64_t& rows, int64_t& cols) {
    // The smallest extent each tensor must have for the layers after it.
    std::vector<int64_t> needRows(model.tensorNames.size(), 1), needCols(model.tensorNames.size(), 1);
    for (size_t i = model.layers.size(); i-- > 0;) {
        const LayerSpec& layer = model.layers[i];
        const int64_t r = smallestLayerInput(layer, true, needRows[size_t(layer.output)]);
        const int64_t c = smallestLayerInput(layer, false, needCols[size_t(layer.output)]);
        for (int id : layer.inputs) {
            needRows[size_t(id)] = std::max(needRows[size_t(id)], r);
            needCols[size_t(id)] = std::max(needCols[size_t(id)], c);
        }
    }
    rows = model.inputRows != kFree ? model.inputRows : needRows[0];
    cols = model.inputCols != kFree ? model.inputCols : needCols[0];
}

bool trialSize(const Model& model, int64_t& rows, int64_t& cols, std::vector<TensorShape>& shapes,
               std::string& error) {
    const bool open = model.inputRows == kFree || model.inputCols == kFree;
    smallestInput(model, rows, cols);
    if (!open) return inferShapes(model, 1, rows, cols, shapes, error) && checkMemoryBudget(model, shapes, 1, error);
    const auto tooLarge = [&] {
        return (model.inputRows == kFree && rows > kMaxTrialExtent) ||
               (model.inputCols == kFree && cols > kMaxTrialExtent);
    };
    if (tooLarge()) {
        error = "no input size up to " + std::to_string(kMaxTrialExtent) + " fits every layer";
        return false;
    }
    std::string first;
    const int64_t smallestRows = rows, smallestCols = cols;
    for (int64_t attempt = 0; attempt < kTrialAttempts && !tooLarge(); ++attempt) {
        std::string reason;
        if (inferShapes(model, 1, rows, cols, shapes, reason)) return checkMemoryBudget(model, shapes, 1, error);
        if (first.empty()) first = reason;
        if (model.inputRows == kFree) ++rows;
        if (model.inputCols == kFree) ++cols;
    }
    error = "no input size fits every layer (at the smallest, " + std::to_string(smallestRows) + " x " +
            std::to_string(smallestCols) + ": " + first + ")";
    return false;
}

}  // namespace detail
}  // namespace cnn
