#pragma once

#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "engine/RefCountedImpl.h"
#include "estimators/NetworkEstimator.h"
#include "lumk/IEstimators.h"

namespace lumk {

// Image quality of an aligned face from a network over a gray 96x96 patch
// around the eyes and nose.
class QualityEstimator final : public PublicObjectImpl<IQualityEstimator> {
public:
    static constexpr const char* kModelFile = "/model_image_quality/model.json";
    static constexpr int kInputSize = 96;
    static constexpr int kInputX = 78;
    static constexpr int kInputY = 95;

    // Null, with an error logged, when the network cannot be set up.
    static QualityEstimator* create(const char* dataDirectory);
    // Takes ownership of network (which may be null) and loads the model
    // from modelPath into it.
    static QualityEstimator* createWith(cnn::NeuralNetwork* network, const std::string& modelPath);

    explicit QualityEstimator(NetworkPtr network) : m_network(std::move(network)) {}

    Result estimate(const kyt::Image& face, float* quality) override;

    // The 96x96x1 input of a checked aligned face: gray bytes / 255.
    static bool fillInput(const kyt::Image& face, cnn::PackedData& input);

private:
    Result estimateInGuard(const kyt::Image& face, float* quality);

    NetworkPtr m_network;
};

}  // namespace lumk
