#pragma once

#include <string>

#include "cnn/Export.h"
#include "cnn/PackedData.h"

namespace cnn {

// Where a network runs: a small value type holding the code. This runtime
// runs every network on the CPU, through OpenCV's optimised backend.
class DeviceMode {
public:
    enum Type : int {
        CPU = 0,
    };

    constexpr DeviceMode() : m_code(CPU) {}
    constexpr DeviceMode(Type type) : m_code(type) {}
    // Any code is kept as it is, so the runtime can refuse unknown ones.
    constexpr DeviceMode(int code) : m_code(code) {}

    constexpr int code() const { return m_code; }

private:
    int m_code;
};

// One loaded network. Owned by its creator through a single pointer and
// deleted through the virtual destructor. Networks share no state, so
// different networks may run ForwardPass on different threads at once; one
// network serves one thread at a time.
class CNN_API NeuralNetwork {
public:
    // A new network without a model, owned by the caller, or null. The only
    // device is the CPU, device index 0.
    static NeuralNetwork* InitializeNetwork(DeviceMode mode, int device);

    virtual ~NeuralNetwork();
    NeuralNetwork(const NeuralNetwork&) = delete;
    NeuralNetwork& operator=(const NeuralNetwork&) = delete;

    // Loads a JSON model (docs/cnn-model-format.md) and its weights file and
    // checks the network end to end. True when it is loaded and runnable;
    // after a false return the network holds no model.
    virtual bool LoadModelJSON(const std::string& path) = 0;

    // Runs the network on `input` (rows x cols x channels x images, as the
    // model's input takes them). On success `output` is given the network's
    // own output shape and values; on failure false is returned and
    // `output` is left empty.
    virtual bool ForwardPass(const PackedData& input, PackedData& output) = 0;

protected:
    NeuralNetwork() = default;
};

}  // namespace cnn
