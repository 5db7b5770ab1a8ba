#include "cnn/NeuralNetwork.h"

#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "CheckedMath.h"
#include "Model.h"
#include "NetBuilder.h"
#include "Sizing.h"
#include "kyt/Log.h"

namespace cnn {
namespace {

using detail::kFree;
using detail::Model;
using detail::TensorShape;

std::string dimensionText(const PackedDataDimensions& d) {
    return std::to_string(d.rows) + " x " + std::to_string(d.cols) + " x " + std::to_string(d.channels) + " x " +
           std::to_string(d.images);
}

// Transposes each of `planes` row-major rows x cols float planes. Our
// storage keeps a channel plane with rows fastest, which is a row-major
// cols x rows matrix; OpenCV's NCHW plane is row-major rows x cols.
void transposePlanes(const float* src, int64_t rows, int64_t cols, int64_t planes, float* dst) {
    const int64_t plane = rows * cols;
    for (int64_t p = 0; p < planes; ++p) {
        // cv::Mat has no constructor for const data, hence the cast; this header is only read
        // from.
        const cv::Mat from(int(rows), int(cols), CV_32F, const_cast<float*>(src + p * plane));
        // This header already has the size and type cv::transpose wants, so the result is written
        // straight into dst instead of a new allocation. The two buffers must not overlap.
        cv::Mat to(int(cols), int(rows), CV_32F, dst + p * plane);
        cv::transpose(from, to);
    }
}

// What the exception in flight says; called only inside a catch block.
std::string currentError() {
    // Rethrows the current exception to sort it by type. The specific types must come before
    // std::exception, their common base, or their own messages would never be used.
    try {
        throw;
    } catch (const cv::Exception& e) {
        return std::string("OpenCV: ") + e.what();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

// The OpenCV blob shape of a tensor for `images` images.
std::vector<int> blobShape(const TensorShape& s, int64_t images) {
    if (s.flat) return {int(images), int(s.channels)};
    return {int(images), int(s.channels), int(s.rows), int(s.cols)};
}

class Network final : public NeuralNetwork {
public:
    bool LoadModelJSON(const std::string& path) override;
    bool ForwardPass(const PackedData& input, PackedData& output) override;

private:
    bool load(const std::string& path, std::string& error);
    bool checkInput(const PackedDataDimensions& d, std::string& error);
    // Runs the network on m_input; the result stays valid until the next run.
    cv::Mat run();
    void unload();

    // Set only once the trial pass has succeeded; ForwardPass refuses to run without it.
    bool m_loaded = false;
    Model m_model;
    cv::dnn::Net m_net;
    std::string m_outputLayer;
    cv::Mat m_input;                    // reused between passes
    std::vector<TensorShape> m_shapes;  // of the current pass
};

void Network::unload() {
    // Cleared first, so that an exception further down still leaves the network refusing passes.
    m_loaded = false;
    m_model = Model();
    m_net = cv::dnn::Net();
    m_outputLayer.clear();
    m_input.release();
    m_shapes.clear();
}

bool Network::LoadModelJSON(const std::string& path) {
    std::string error;
    bool loaded = false;
    try {
        // The previous model goes before the new one is read, so a failed load leaves no model at
        // all.
        unload();
        loaded = load(path, error);
    } catch (...) {
        error = currentError();
    }
    if (!loaded) {
        kyt::log::error("[NeuralNetwork] Failed to load model from %s: %s.", path.c_str(), error.c_str());
        // load may have installed the new model before its trial pass failed, so the members are
        // cleared again. An exception here is swallowed to keep the result a plain false.
        try {
            unload();
        } catch (...) {
        }
    }
    return loaded;
}

bool Network::load(const std::string& path, std::string& error) {
    Model model;
    if (!detail::parseModel(path, model, error)) return false;
    // Sized, and held to the memory budget, before anything is allocated.
    int64_t rows = 0, cols = 0;
    std::vector<TensorShape> trialShapes;
    if (!detail::trialSize(model, rows, cols, trialShapes, error)) return false;
    cv::dnn::Net net;
    std::string outputLayer;
    {
        // The file's floats go once the layers hold their own copies.
        std::vector<float> weights;
        if (!detail::readWeights(model, weights, error)) return false;
        if (!detail::buildNet(model, weights, net, outputLayer, error)) return false;
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

    m_model = std::move(model);
    m_net = net;
    m_outputLayer = outputLayer;
    m_shapes = std::move(trialShapes);

    // One pass on zeros proves the network runnable and lets OpenCV settle
    // its layer fusion and buffers now rather than on the first real pass.
    m_input.create(blobShape({false, m_model.inputChannels, rows, cols}, 1), CV_32F);
    m_input.setTo(0.0f);
    const cv::Mat out = run();
    const std::vector<int> expected = blobShape(m_shapes[size_t(m_model.output)], 1);
    if (out.type() != CV_32F || out.dims != int(expected.size()) || !std::equal(expected.begin(), expected.end(), out.size.p)) {
        error = "OpenCV's output shape differs from the model's";
        return false;
    }
    m_loaded = true;
    return true;
}

cv::Mat Network::run() {
    m_net.setInput(m_input);
    return m_net.forward(m_outputLayer);
}

bool Network::checkInput(const PackedDataDimensions& d, std::string& error) {
    int64_t total = 0;
    if (!detail::elementCount({d.rows, d.cols, d.channels, d.images}, detail::kMaxBlobElements, total)) {
        error = "its size is invalid or too large";
        return false;
    }
    if (d.channels != m_model.inputChannels || (m_model.inputRows != kFree && d.rows != m_model.inputRows) ||
        (m_model.inputCols != kFree && d.cols != m_model.inputCols)) {
        auto dim = [](int64_t v) { return v == kFree ? std::string("any") : std::to_string(v); };
        error = "the model takes " + dim(m_model.inputRows) + " x " + dim(m_model.inputCols) + " x " +
                std::to_string(m_model.inputChannels) + " x any";
        return false;
    }
    return detail::inferShapes(m_model, d.images, d.rows, d.cols, m_shapes, error) &&
           detail::checkMemoryBudget(m_model, m_shapes, d.images, error);
}

bool Network::ForwardPass(const PackedData& input, PackedData& output) {
    // The input is read in full before the output is touched, so both may
    // even be the same tensor.
    if (!m_loaded) {
        output.clear();
        kyt::log::error("[NeuralNetwork] Forward pass without a loaded model.");
        return false;
    }
    // Copied by value: clearing the output also clears the input when both are the same tensor,
    // and the dimensions are still needed afterwards.
    const PackedDataDimensions d = input.dims;
    std::string error;
    if (input.empty()) {
        output.clear();
        kyt::log::error("[NeuralNetwork] Input tensor is empty.");
        return false;
    }
    int64_t total = 0;
    // transposePlanes reads as many floats as the dimensions promise, so they must agree with the
    // real storage first.
    if (!detail::elementCount({d.rows, d.cols, d.channels, d.images}, detail::kMaxTensorElements, total) ||
        total != input.count()) {
        output.clear();
        kyt::log::error("[NeuralNetwork] Input dimensions %s do not match its storage of %lld elements.",
                        dimensionText(d).c_str(), (long long)input.count());
        return false;
    }
    try {
        if (!checkInput(d, error)) {
            output.clear();
            kyt::log::error("[NeuralNetwork] Input of %s (rows x cols x channels x images) does not fit: %s.",
                            dimensionText(d).c_str(), error.c_str());
            return false;
        }
        const std::vector<int> inShape = blobShape({false, d.channels, d.rows, d.cols}, d.images);
        // Memory is allocated again only when the shape differs from the last pass.
        m_input.create(inShape, CV_32F);
        // Rows and columns are swapped in the call because our plane reads as a row-major cols x
        // rows matrix. In a 2 x 3 plane, row 1, column 0 moves from index 1 to index 3. Channels
        // and images keep their order, so they simply count as more planes.
        transposePlanes(input.getMemory(), d.cols, d.rows, d.channels * d.images, m_input.ptr<float>());
        const cv::Mat out = run();

        const TensorShape& shape = m_shapes[size_t(m_model.output)];
        const std::vector<int> expected = blobShape(shape, d.images);
        // The result is read below through one plain pointer, which needs continuous memory.
        if (out.type() != CV_32F || !out.isContinuous() || out.dims != int(expected.size()) ||
            !std::equal(expected.begin(), expected.end(), out.size.p)) {
            output.clear();
            kyt::log::error("[NeuralNetwork] Forward pass gave an output of an unexpected shape.");
            return false;
        }
        PackedDataDimensions od;
        // A flat result becomes one column per image: 128 values for 4 images give 128 x 1 x 1 x
        // 4.
        od.rows = shape.flat ? shape.channels : shape.rows;
        od.cols = shape.flat ? 1 : shape.cols;
        od.channels = shape.flat ? 1 : shape.channels;
        od.images = d.images;
        if (!output.initWithGeom(false, od, false, 0.0f)) return false;
        // Flat values lie one image after another in both layouts, so they need no transposing.
        if (shape.flat)
            std::copy(out.ptr<float>(), out.ptr<float>() + out.total(), output.getMutableMemory());
        else
            transposePlanes(out.ptr<float>(), od.rows, od.cols, od.channels * od.images, output.getMutableMemory());
        return true;
    } catch (...) {
        error = currentError();
    }
    output.clear();
    kyt::log::error("[NeuralNetwork] Forward pass failed: %s.", error.c_str());
    return false;
}

}  // namespace

NeuralNetwork::~NeuralNetwork() = default;

// Returns a network without a model, which the caller owns and must delete, or nullptr on failure.
// LoadModelJSON has to succeed before the first forward pass.
NeuralNetwork* NeuralNetwork::InitializeNetwork(DeviceMode mode, int device) {
    if (mode.code() != DeviceMode::CPU || device != 0) {
        kyt::log::error("[NeuralNetwork] Unsupported device mode %d with device %d; only the CPU (0, 0) is available.",
                        mode.code(), device);
        return nullptr;
    }
    try {
        return new Network();
    } catch (const std::exception&) {
        kyt::log::error("[NeuralNetwork] Out of memory.");
        return nullptr;
    }
}

}  // namespace cnn
