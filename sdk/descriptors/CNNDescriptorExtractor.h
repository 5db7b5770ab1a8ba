#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/RefCountedImpl.h"
#include "lumk/IDescriptorExtractor.h"
#include "lumk/Ref.h"

namespace cnn {
class NeuralNetwork;
}

namespace lumk {

// 1024 bytes per face from up to sixteen part networks over the face its
// CNN warper aligns. Parts, their regions and their share of the bytes come
// from the CNN descriptor configuration of the model version.
class CNNDescriptorExtractor final : public PublicObjectImpl<ICNNDescriptorExtractor> {
public:
    static constexpr int32_t kMaxNetworks = 16;
    static constexpr int32_t kMaxNetworkIndex = 15;

    // Null (logged) for a version below 40 or a configuration that cannot
    // be loaded in full.
    static CNNDescriptorExtractor* create(const std::string& dataDirectory, int32_t version);

    CNNDescriptorExtractor() = default;
    ~CNNDescriptorExtractor() override;

    Result extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                   IDescriptor* descriptor) override;
    void setWarper(IWarper* warper) override;
    IWarper* getWarper() override { return m_warper.get(); }
    Result extractWarped(const kyt::Image& warped, IDescriptor* descriptor) override;

    size_t networkCount() const { return m_networks.size(); }
    const std::vector<Rect>& partRects() const { return m_parts; }
    const Rect& centerRect() const { return m_center; }
    const double* mean() const { return m_mean; }
    const double* sigma() const { return m_sigma; }
    uint32_t partLength() const { return m_partLength; }
    int32_t modelVersion() const { return m_version; }

    // The colours of an R8G8B8 face as float32 in the image's channel order:
    // each byte divided by 255, less the channel's mean, divided by its
    // sigma, each step one float32 operation.
    cv::Mat normaliseColours(const kyt::Image& face) const;

private:
    bool loadConfig(const std::string& dataDirectory, int32_t version);
    void clearConfig();
    // Runs every part on the normalised face into bytes; false when any
    // part could not be written.
    bool runParts(const cv::Mat& normalised, uint8_t* bytes);

    std::vector<cnn::NeuralNetwork*> m_networks;
    std::vector<Rect> m_parts;
    Rect m_center;
    double m_mean[4] = {};
    double m_sigma[4] = {};
    uint32_t m_partLength = 0;
    int32_t m_version = 0;
    Ref<IWarper> m_warper;
};

}  // namespace lumk
