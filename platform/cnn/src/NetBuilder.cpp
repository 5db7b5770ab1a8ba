#include "NetBuilder.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace cnn {
namespace detail {
namespace {

using cv::dnn::LayerParams;

// A blob of the given shape holding `count` floats from `data`.
cv::Mat blob(std::vector<int> shape, const float* data) {
    // The matrix owns its memory and a new one is continuous, so a single copy fills it. The
    // caller must provide as many floats as the shape multiplies out to; nothing here checks that.
    cv::Mat m(shape, CV_32F);
    std::memcpy(m.ptr<float>(), data, m.total() * sizeof(float));
    return m;
}

cv::Mat row(int64_t count, const float* data) { return blob({1, int(count)}, data); }

// Equal padding on both sides goes out as pad_h and pad_w, anything else as four separate sides.
// Only pooling reaches the second form, since buildNet clears a convolution's padding when its
// sides differ.
void setWindow(LayerParams& p, const LayerSpec& layer) {
    p.set("kernel_h", int(layer.kernelRows));
    p.set("kernel_w", int(layer.kernelCols));
    p.set("stride_h", int(layer.strideRows));
    p.set("stride_w", int(layer.strideCols));
    if (layer.padRows == layer.padRowsEnd && layer.padCols == layer.padColsEnd) {
        p.set("pad_h", int(layer.padRows));
        p.set("pad_w", int(layer.padCols));
    } else {
        p.set("pad_t", int(layer.padRows));
        p.set("pad_b", int(layer.padRowsEnd));
        p.set("pad_l", int(layer.padCols));
        p.set("pad_r", int(layer.padColsEnd));
    }
}

// OpenCV's padding step: zeros before and after channels, rows and cols.
LayerParams zeroPadding(const std::string& name, int64_t channels, int64_t channelsEnd, int64_t rows, int64_t rowsEnd,
                        int64_t cols, int64_t colsEnd) {
    LayerParams p;
    p.name = name;
    p.type = "Padding";
    // Pairs of before and after for each axis of the images x channels x rows x cols blob; the
    // leading 0, 0 leaves the images alone. One extra row below and one extra column at the right
    // give {0, 0, 0, 0, 0, 1, 0, 1}.
    const int paddings[] = {0, 0, int(channels), int(channelsEnd), int(rows), int(rowsEnd), int(cols), int(colsEnd)};
    p.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
    p.set("value", 0.0f);
    return p;
}

// Dense weights arrive with their inputs in our storage order (rows
// fastest, then columns, then channels); OpenCV flattens channels x rows x
// cols with columns fastest.
cv::Mat denseWeights(const LayerSpec& layer, const TensorShape& in, const float* data) {
    // Each unit's row of weights is reordered on its own. With 2 rows, 3 columns and one channel,
    // the weight for row 1, column 0 is src[1] and moves to dst[3], while row 0, column 1 moves
    // from src[2] to dst[1].
    const int64_t rows = in.rows, cols = in.cols, channels = in.channels;
    const int64_t inputs = rows * cols * channels;
    cv::Mat m(int(layer.units), int(inputs), CV_32F);
    for (int64_t u = 0; u < layer.units; ++u) {
        const float* src = data + u * inputs;
        float* dst = m.ptr<float>(int(u));
        for (int64_t ch = 0; ch < channels; ++ch)
            for (int64_t c = 0; c < cols; ++c)
                for (int64_t r = 0; r < rows; ++r) dst[(ch * rows + r) * cols + c] = src[r + rows * (c + cols * ch)];
    }
    return m;
}

// Whether `real`, a resolved path, lies below the real path of `folder`, so
// that no symbolic link carries a model's weights in from elsewhere.
bool insideFolder(const std::filesystem::path& real, const std::string& folder) {
    // Compares whole path components rather than characters, so /models/ab does not count as lying
    // below /models/a. A folder that cannot be resolved gives false, and so does a path equal to
    // the folder itself, since at least one component must remain.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto r = real.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++r)
        if (r == real.end() || *r != *b) return false;
    return r != real.end();
}

}  // namespace

// A model without weights succeeds with an empty vector and touches no file. After a failed read
// the vector may hold partial data, so callers must use it only when this returns true.
bool readWeights(const Model& model, std::vector<float>& weights, std::string& error) {
    weights.clear();
    if (model.weightTotal == 0) return true;
    const std::string& path = model.weightsPath;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    const std::uintmax_t size = ec ? 0 : std::filesystem::file_size(real, ec);
    if (ec) {
        error = "cannot read the weights file " + path;
        return false;
    }
    if (!insideFolder(real, model.folder)) {
        error = "the weights file " + path + " leads out of the model's folder";
        return false;
    }
    // The exact size is required before the vector is allocated, so a file that does not belong to
    // the model costs no memory. A model of 1000 floats needs 4000 bytes.
    const uint64_t needed = uint64_t(model.weightTotal) * sizeof(float);
    if (size != needed) {
        error = "the weights file " + path + " holds " + std::to_string(size) + " bytes, but the layers need " +
                std::to_string(needed) + " (" + std::to_string(model.weightTotal) + " floats)";
        return false;
    }
    // Read through the checked real path, not through the link.
    std::ifstream in(real, std::ios::binary);
    weights.resize(size_t(model.weightTotal));
    in.read(reinterpret_cast<char*>(weights.data()), std::streamsize(needed));
    // A failed open also ends here, because reading from an unopened stream sets its fail state.
    if (!in || in.gcount() != std::streamsize(needed)) {
        error = "cannot read the weights file " + path;
        return false;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The file is little-endian, so each value's bytes are reversed on a big-endian host: 1.0f
    // arrives as 0x0000803F and becomes 0x3F800000. The memcpy calls move the bits without
    // breaking aliasing rules.
    for (float& w : weights) {
        uint32_t bits;
        std::memcpy(&bits, &w, 4);
        bits = __builtin_bswap32(bits);
        std::memcpy(&w, &bits, 4);
    }
#endif
    return true;
}

bool buildNet(const Model& model, const std::vector<float>& weights, cv::dnn::Net& net, std::string& outputLayer,
              std::string& error) {
    // OpenCV creates the lock of its layer registry lazily, unsynchronised,
    // when the first layer instance is made (at a network's first pass).
    // Making one instance once, here, publishes it before any network of
    // ours can run, so networks on different threads never race there.
    static std::once_flag registryReady;
    std::call_once(registryReady, [] {
        LayerParams relu;
        cv::dnn::LayerFactory::createLayerInstance("ReLU", relu);
    });
    net = cv::dnn::Net();
    net.setInputsNames({model.tensorNames[0]});
    // OpenCV layer and output index that produce each tensor.
    std::vector<int> producer(model.tensorNames.size(), 0);

    for (size_t i = 0; i < model.layers.size(); ++i) {
        const LayerSpec& layer = model.layers[i];
        const TensorShape& in = model.shapes[size_t(layer.inputs[0])];
        const float* w = weights.data() + layer.weightOffset;
        const std::string name = "layer" + std::to_string(i);
        LayerParams p;
        p.name = name;
        int previous = producer[size_t(layer.inputs[0])];

        switch (layer.kind) {
            case LayerKind::Convolution: {
                p.type = "Convolution";
                if (padsUnevenly(layer)) {
                    // OpenCV's convolution pads both sides alike; padding
                    // that differs is added by a zero padding step before.
                    LayerParams pad = zeroPadding(name + "_pad", 0, 0, layer.padRows, layer.padRowsEnd,
                                                  layer.padCols, layer.padColsEnd);
                    const int id = net.addLayer(pad.name, pad.type, pad);
                    net.connect(previous, 0, id, 0);
                    previous = id;
                    LayerSpec unpadded = layer;
                    unpadded.padRows = unpadded.padRowsEnd = unpadded.padCols = unpadded.padColsEnd = 0;
                    setWindow(p, unpadded);
                } else {
                    setWindow(p, layer);
                }
                p.set("num_output", int(layer.filters));
                p.set("group", int(layer.groups));
                p.set("bias_term", layer.bias);
                const int perGroup = int(in.channels / layer.groups);
                p.blobs.push_back(
                    blob({int(layer.filters), perGroup, int(layer.kernelRows), int(layer.kernelCols)}, w));
                if (layer.bias) p.blobs.push_back(row(layer.filters, w + p.blobs[0].total()));
                break;
            }
            case LayerKind::BatchNorm: {
                const int64_t c = in.channels;
                for (int64_t k = 0; k < c; ++k) {
                    const float variance = w[c + k];
                    if (!(variance >= 0.0f) || !std::isfinite(variance)) {
                        error = layerLabel(model, i) + ": variance " + std::to_string(variance) + " of channel " +
                                std::to_string(k) + " is not a finite non-negative number";
                        return false;
                    }
                }
                p.type = "BatchNorm";
                p.set("has_weight", true);
                p.set("has_bias", true);
                p.set("use_global_stats", true);
                p.set("eps", float(layer.eps));
                for (int part = 0; part < 4; ++part) p.blobs.push_back(row(c, w + part * c));
                break;
            }
            case LayerKind::ReLU: p.type = "ReLU"; break;
            case LayerKind::PReLU:
                p.type = "PReLU";
                p.blobs.push_back(row(in.channels, w));
                break;
            case LayerKind::Scale:
                p.type = "Scale";
                p.set("bias_term", true);
                p.set("axis", 1);
                p.blobs.push_back(row(in.channels, w));
                p.blobs.push_back(row(in.channels, w + in.channels));
                break;
            case LayerKind::ZeroPad:
                p = zeroPadding(name, layer.padChannels, layer.padChannelsEnd, layer.padRows, layer.padRowsEnd,
                                layer.padCols, layer.padColsEnd);
                break;
            case LayerKind::Crop: {
                // OpenCV's slice: an end of INT_MAX runs to the last
                // element, a negative one stops that many before it.
                p.type = "Slice";
                const int begin[] = {0, 0, int(layer.padRows), int(layer.padCols)};
                const auto end = [](int64_t after) { return after == 0 ? INT_MAX : -int(after); };
                const int ends[] = {INT_MAX, INT_MAX, end(layer.padRowsEnd), end(layer.padColsEnd)};
                p.set("begin", cv::dnn::DictValue::arrayInt(begin, 4));
                p.set("end", cv::dnn::DictValue::arrayInt(ends, 4));
                break;
            }
            case LayerKind::Resize:
                // Bilinear, sampling the input at r x rows in / rows out
                // (likewise columns), clamped to the last row and column.
                p.type = "Resize";
                p.set("interpolation", "bilinear");
                p.set("height", int(layer.sizeRows));
                p.set("width", int(layer.sizeCols));
                p.set("align_corners", false);
                p.set("half_pixel_centers", false);
                break;
            case LayerKind::MaxPool:
            case LayerKind::AvgPool:
                p.type = "Pooling";
                p.set("pool", layer.kind == LayerKind::MaxPool ? "max" : "ave");
                setWindow(p, layer);
                p.set("ceil_mode", false);
                p.set("ave_pool_padded_area", layer.countPad);
                break;
            case LayerKind::GlobalAvgPool:
                p.type = "Pooling";
                p.set("pool", "ave");
                p.set("global_pooling", true);
                break;
            case LayerKind::Dense:
                p.type = "InnerProduct";
                p.set("num_output", int(layer.units));
                p.set("bias_term", layer.bias);
                p.set("axis", 1);
                if (in.flat || in.rows == 1 || in.cols == 1)
                    p.blobs.push_back(blob({int(layer.units), int(in.channels * in.rows * in.cols)}, w));
                else
                    p.blobs.push_back(denseWeights(layer, in, w));
                if (layer.bias) p.blobs.push_back(row(layer.units, w + p.blobs[0].total()));
                break;
            case LayerKind::Flatten:
                // Flattening keeps our storage order; OpenCV's blob has
                // columns fastest, so rows and columns change places first.
                // With one row or one column both orders agree.
                if (flattenReorders(in)) {
                    LayerParams permute;
                    permute.name = name + "_order";
                    permute.type = "Permute";
                    const int order[] = {0, 1, 3, 2};
                    permute.set("order", cv::dnn::DictValue::arrayInt(order, 4));
                    const int id = net.addLayer(permute.name, permute.type, permute);
                    net.connect(previous, 0, id, 0);
                    previous = id;
                }
                p.type = "Flatten";
                p.set("axis", 1);
                p.set("end_axis", -1);
                break;
            case LayerKind::Add:
                p.type = "Eltwise";
                p.set("operation", "sum");
                break;
            case LayerKind::Concat:
                p.type = "Concat";
                p.set("axis", 1);
                break;
            case LayerKind::L2Norm:
                p.type = "Normalize";
                p.set("p", 2.0f);
                p.set("eps", float(layer.eps));
                p.set("across_spatial", true);
                break;
            case LayerKind::Sigmoid: p.type = "Sigmoid"; break;
            case LayerKind::Softmax:
                p.type = "Softmax";
                p.set("axis", 1);
                break;
        }

        const int id = net.addLayer(name, p.type, p);
        if (id < 0) {
            error = layerLabel(model, i) + ": OpenCV refused the layer";
            return false;
        }
        net.connect(previous, 0, id, 0);
        for (size_t k = 1; k < layer.inputs.size(); ++k) net.connect(producer[size_t(layer.inputs[k])], 0, id, int(k));
        producer[size_t(layer.output)] = id;
    }
    // Tensor ids follow layer order: tensor k + 1 is the output of layer k.
    outputLayer = "layer" + std::to_string(model.output - 1);
    return true;
}

}  // namespace detail
}  // namespace cnn
