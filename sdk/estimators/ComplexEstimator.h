#pragma once

#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "engine/RefCountedImpl.h"
#include "estimators/NetworkEstimator.h"
#include "lumk/IEstimators.h"

namespace lumk {

// Four attributes of an aligned face from a network over its centred
// 224x224 square.
class ComplexEstimator final : public PublicObjectImpl<IComplexEstimator> {
public:
    static constexpr const char* kModelFile = "/model_complex_attributes/model.json";
    static constexpr int kInputSize = 224;
    static constexpr int kInputOrigin = 13;  // (250 - 224) / 2
    static constexpr int kOutputCount = 4;

    // Null, without a log of its own, when the network cannot be set up.
    static ComplexEstimator* create(const char* dataDirectory);
    // Takes ownership of network (which may be null) and loads the model
    // from modelPath into it.
    static ComplexEstimator* createWith(cnn::NeuralNetwork* network, const std::string& modelPath);

    explicit ComplexEstimator(NetworkPtr network) : m_network(std::move(network)) {}

    Result estimate(const kyt::Image& face, ComplexAttributes& attributes) override;

    // The 224x224x3 input of a checked aligned face: bytes scaled by 1/256,
    // normalised per channel in R, G, B order.
    static bool fillInput(const kyt::Image& face, cnn::PackedData& input);

private:
    Result estimateInGuard(const kyt::Image& face, ComplexAttributes& attributes);

    NetworkPtr m_network;
};

}  // namespace lumk
