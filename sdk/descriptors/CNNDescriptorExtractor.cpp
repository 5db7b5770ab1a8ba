/*
 * Turns a face into descriptor bytes by running several neural networks, each on its own region of
 * the aligned face. create reads the configuration and loads the networks, and hands out an
 * extractor only when all of that succeeded. extract converts the image to R8G8B8, lets the warper
 * align it and passes the result to extractWarped, which can also be called directly with an
 * aligned face. There the colours are normalised once, runParts fills one slice of bytes per
 * network, and the descriptor is written only after every part succeeded. extract needs setWarper
 * first; extractWarped does not.
 */
#include "descriptors/CNNDescriptorExtractor.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <opencv2/imgproc.hpp>

#include "cnn/NeuralNetwork.h"
#include "cnn/PackedData.h"
#include "descriptors/CNNDescriptorConfig.h"
#include "descriptors/DescriptorCommon.h"
#include "descriptors/Descriptors.h"
#include "descriptors/ExtractorChecks.h"
#include "descriptors/FaceAlignment.h"
#include "engine/Boundary.h"
#include "engine/ImageInterop.h"
#include "engine/ObjectBlock.h"
#include "engine/SettingsAccess.h"
#include "kyt/Log.h"
#include "lumk/Settings.h"
#include "lumk/core/Config.h"

namespace lumk {

using namespace descriptors;

namespace {

constexpr const char* kTag = "CNNDescriptorExtractor";
// Edge length of the square aligned face: regions are checked against it, and each part is scaled
// to it.
constexpr int kFrame = alignment::kAlignedSize;

Rect rectValue(ISettingsProvider& config, const char* section, const char* key) {
    const Value v = config.getValue(section, key);
    // A value of another type is not an error here; the caller gets a default Rect and judges it
    // with insideFrame.
    if (!v.is(Value::Int4)) return Rect();
    return Rect(v.asInt(0), v.asInt(1), v.asInt(2), v.asInt(3));
}

// Whatever its type, the first three payload words as float32.
void threeFloats(ISettingsProvider& config, const char* section, const char* key, double* out) {
    const Value v = config.getValue(section, key);
    for (int c = 0; c < 3; ++c) out[c] = double(v.asFloat(c));
    // out must have room for four doubles. loadConfig copies the whole array into m_mean or
    // m_sigma, so the fourth is set too.
    out[3] = 0.0;
}

// Inside the aligned face. A negative extent is refused too: its end could
// still land inside the frame.
bool insideFrame(const Rect& r) {
    // The far edge is exclusive and may equal kFrame, so a region covering the whole face passes.
    // Zero extents pass as well; runParts turns those down later. Sums are taken in 64 bits so
    // that they cannot overflow.
    const auto within = [](int64_t v) { return v >= 0 && v <= kFrame; };
    return within(r.x) && within(r.y) && within(r.width) && within(r.height) && within(int64_t(r.x) + r.width) &&
           within(int64_t(r.y) + r.height);
}

// Low 8 bits of value x 256 truncated toward zero; values without an
// integer (NaN, infinities) give 0.
uint8_t quantize(float value) {
    // The test is negated so that NaN, which fails every comparison, also returns 0. The bound
    // lies just below 2^63, which keeps the cast to int64_t defined. Examples: 0.5 gives 128;
    // -0.25 gives -64, whose low byte is 192.
    const float scaled = value * 256.f;
    if (!(std::fabs(scaled) < 9.0e18f)) return 0;
    return uint8_t(uint64_t(int64_t(scaled)) & 0xFFu);
}

// The index picks the model folder, so index 3 reads
// "model_facepart3_resnet18_tesselv3/model.json". It comes from the configuration and need not
// equal the part's position there.
std::string partModelPath(const std::string& dataDirectory, int32_t index) {
    return dataDirectory + "/model_facepart" + std::to_string(index) + "_resnet18_tesselv3/model.json";
}

}  // namespace

CNNDescriptorExtractor* CNNDescriptorExtractor::create(const std::string& dataDirectory, int32_t version) {
    if (version < kMinCNNModelVersion) {
        kyt::log::error("[CNNDescriptorExtractor] Unsupported model version %d requested.", version);
        return nullptr;
    }
    Ref<CNNDescriptorExtractor> extractor =
        Ref<CNNDescriptorExtractor>::adopt(createObjectNoThrow<CNNDescriptorExtractor>());
    if (!extractor) {
        kyt::log::error("[CNNDescriptorExtractor] Out of memory.");
        return nullptr;
    }
    const bool loaded = guardValue(kTag, false, [&] { return extractor->loadConfig(dataDirectory, version); });
    if (!loaded) {
        extractor->clearConfig();
        return nullptr;
    }
    // Hands the reference held by the local Ref to the caller, who has to release it. On the
    // failure paths above, the Ref drops it instead.
    return extractor.detach();
}

CNNDescriptorExtractor::~CNNDescriptorExtractor() { clearConfig(); }

// The networks are raw pointers owned by this object, so they are deleted before the vector is
// emptied. Loading starts with this call, and the destructor ends with it. The warper is not part
// of the configuration and stays set.
void CNNDescriptorExtractor::clearConfig() {
    for (cnn::NeuralNetwork* network : m_networks) delete network;
    m_networks.clear();
    m_parts.clear();
    m_center = Rect();
    std::memset(m_mean, 0, sizeof(m_mean));
    std::memset(m_sigma, 0, sizeof(m_sigma));
    m_partLength = 0;
    m_version = 0;
}

bool CNNDescriptorExtractor::loadConfig(const std::string& dataDirectory, int32_t version) {
    clearConfig();
    const std::string path = getCNNDescriptorConfigPath(dataDirectory, version);
    if (path.empty()) {
        kyt::log::error("[CNNDescriptorExtractor] Refused to load CNN descriptor config for unsupported version %d.",
                        version);
        return false;
    }
    Ref<ISettingsProvider> config = Ref<ISettingsProvider>::adopt(Config::create(path.c_str()));
    if (!config) {
        kyt::log::error("[CNNDescriptorExtractor] Failed to load CNN descriptor config from %s.", path.c_str());
        return false;
    }

    const int32_t numNetworks = readInt(config.get(), "descriptor", "numNetworks", 0);
    if (numNetworks < 1 || numNetworks > kMaxNetworks) {
        kyt::log::error("[CNNDescriptorExtractor] Incorrect number of networks specified: %d.", numNetworks);
        return false;
    }
    const Rect center = rectValue(*config, "descriptor", "centerROI");
    if (!insideFrame(center)) {
        kyt::log::error("[CNNDescriptorExtractor] Incorrect center ROI specified: [%d,%d,%d,%d].", center.x, center.y,
                        center.width, center.height);
        return false;
    }
    double mean[4], sigma[4];
    threeFloats(*config, "descriptor", "mean", mean);
    threeFloats(*config, "descriptor", "sigma", sigma);
    const int32_t partLength = readInt(config.get(), "descriptor", "partLength", 0);
    if (partLength < 1) {
        kyt::log::error("[CNNDescriptorExtractor] Incorrect part length specified: %d.", partLength);
        return false;
    }
    // Multiplied in 64 bits so that a huge partLength cannot wrap and slip through. With a
    // 1024-byte buffer, 8 networks of 128 bytes just fit, while 8 of 129 need 1032 and are
    // refused. extractWarped and runParts rely on this limit and do not check it again.
    if (int64_t(numNetworks) * partLength > int64_t(kCNNLength)) {
        kyt::log::error(
            "[CNNDescriptorExtractor] Given number of networks (%d) with given part size (%d) won't fit in "
            "descriptor memory buffer (%d bytes).",
            numNetworks, partLength, int(kCNNLength));
        return false;
    }

    // The members are filled only once the general section has been checked. A failure in a part
    // below has to undo them, hence the clearConfig calls in the loop.
    m_version = version;
    m_partLength = uint32_t(partLength);
    m_center = center;
    std::memcpy(m_mean, mean, sizeof(mean));
    std::memcpy(m_sigma, sigma, sizeof(sigma));
    kyt::log::debug("[CNNDescriptorExtractor] Configuration:");
    kyt::log::debug("[CNNDescriptorExtractor]     version   : %d", m_version);
    kyt::log::debug("[CNNDescriptorExtractor]     partLength: %d", partLength);
    kyt::log::debug("[CNNDescriptorExtractor]     centerROI : [%d,%d,%d,%d]", center.x, center.y, center.width,
                    center.height);
    kyt::log::debug("[CNNDescriptorExtractor]     mean      : [%f,%f,%f]", mean[0], mean[1], mean[2]);
    kyt::log::debug("[CNNDescriptorExtractor]    sigma     : [%f,%f,%f]", sigma[0], sigma[1], sigma[2]);

    m_networks.reserve(size_t(numNetworks));
    m_parts.reserve(size_t(numNetworks));
    // Position p ties together m_networks[p], m_parts[p] and the p-th slice of descriptor bytes,
    // so both vectors must grow in step. Changing the order of the sections changes the
    // descriptor's layout.
    for (int32_t part = 0; part < numNetworks; ++part) {
        const std::string section = "network_" + std::to_string(part);
        const int32_t index = readInt(config.get(), section.c_str(), "index", 0);
        if (index < 0 || index > kMaxNetworkIndex) {
            kyt::log::error("[CNNDescriptorExtractor] Incorrect part network index %d specified for part %d.", index,
                            part);
            clearConfig();
            return false;
        }
        const Rect roi = rectValue(*config, section.c_str(), "ROI");
        if (!insideFrame(roi)) {
            kyt::log::error("[CNNDescriptorExtractor] Incorrect part network ROI specified: [%d,%d,%d,%d] for part %d.",
                            roi.x, roi.y, roi.width, roi.height, part);
            clearConfig();
            return false;
        }
        const std::string modelPath = partModelPath(dataDirectory, index);
        cnn::NeuralNetwork* network = cnn::NeuralNetwork::InitializeNetwork(cnn::DeviceMode(0), 0);
        if (!network || !network->LoadModelJSON(modelPath)) {
            kyt::log::error("[CNNDescriptorExtractor] Failed to load part network %d (index: %d) from %s.", part, index,
                            modelPath.c_str());
            // This network has not joined m_networks yet, so clearConfig does not free it and it
            // needs a delete of its own, which does nothing when it is null.
            clearConfig();
            delete network;
            return false;
        }
        m_networks.push_back(network);
        m_parts.push_back(roi);
        kyt::log::debug("[CNNDescriptorExtractor] Part [%d] configuration:", part);
        kyt::log::debug("[CNNDescriptorExtractor]     index: %d", index);
        kyt::log::debug("[CNNDescriptorExtractor]     roi  : [%d,%d,%d,%d]", roi.x, roi.y, roi.width, roi.height);
        kyt::log::debug("[CNNDescriptorExtractor]     path : %s", modelPath.c_str());
    }
    return true;
}

// A warper of the wrong type is logged and dropped, and the one set before stays in use. Null
// skips the type test.
void CNNDescriptorExtractor::setWarper(IWarper* warper) {
    if (warper && warper->getType() != ICNNWarper::kTypeId) {
        kyt::log::error("[CNNDescriptorExtractor] Attempting to set an image warper of inappropriate type.");
        return;
    }
    m_warper = Ref<IWarper>::acquire(warper);
}

Result CNNDescriptorExtractor::extract(const kyt::Image& image, const Detection& detection, const IFeatureSet* features,
                                       IDescriptor* descriptor) {
    return guardResult(kTag, [&]() -> Result {
        if (!m_warper) {
            kyt::log::error("[CNNDescriptorExtractor] Image warper is null or invalid.");
            return Result::ModuleNotInitialized;
        }
        if (!image.isValid()) {
            kyt::log::error("[CNNDescriptorExtractor] Image is invalid.");
            return Result::InvalidInput;
        }
        kyt::Image converted;
        const kyt::Image* rgb = imageInFormat(kTag, image, kyt::Format::R8G8B8, "R8G8B8", converted);
        if (!rgb) return Result::InternalError;
        kyt::Image warped;
        const Result warpResult = m_warper->warp(*rgb, detection, features, warped);
        if (!warpResult.isOk()) {
            kyt::log::error("[CNNDescriptorExtractor] Failed to warp input image.");
            return warpResult;
        }
        // The warper's output goes through the same format and size checks as a face passed in
        // directly.
        return static_cast<ICNNDescriptorExtractor*>(this)->extractWarped(warped, descriptor);
    });
}

Result CNNDescriptorExtractor::extractWarped(const kyt::Image& warped, IDescriptor* descriptor) {
    return guardResult(kTag, [&]() -> Result {
        if (!warped.isValid()) {
            kyt::log::error("[CNNDescriptorExtractor] Image is invalid.");
            return Result::InvalidInput;
        }
        if (warped.getFormat() != kyt::Format::R8G8B8) {
            kyt::log::error("[CNNDescriptorExtractor] Invalid input image format %d; should be R8G8B8 (%d).",
                            int(warped.getFormat()), int(kyt::Format::R8G8B8));
            return Result::InvalidInput;
        }
        if (warped.getWidth() != kFrame || warped.getHeight() != warped.getWidth()) {
            kyt::log::error("[CNNDescriptorExtractor] Wrong image size after warping (%dx%d); should be (%dx%d).",
                            warped.getWidth(), warped.getHeight(), kFrame, kFrame);
            return Result::InvalidInput;
        }
        CNNDescriptor* target = checkedDescriptor<CNNDescriptor>(kTag, descriptor);
        if (!target) return Result::InvalidInput;
        if (m_networks.empty()) {
            kyt::log::error("[CNNDescriptorExtractor] Neural network is not loaded.");
            return Result::ModuleNotInitialized;
        }

        const cv::Mat normalised = normaliseColours(warped);

        // Written aside, so that a failed part leaves the descriptor as it
        // was.
        uint8_t bytes[kCNNLength];
        if (!runParts(normalised, bytes)) return Result::InternalError;
        // Copies only the slices that runParts filled; the rest of bytes was never initialised.
        // Two networks with a partLength of 64 write the first 128 bytes and leave the
        // descriptor's remaining values alone.
        std::memcpy(target->values(), bytes, size_t(m_partLength) * m_networks.size());
        target->setVersion(uint32_t(m_version));
        // The runtime keeps no cached buffers to release after a run.
        return Result::Ok;
    });
}

cv::Mat CNNDescriptorExtractor::normaliseColours(const kyt::Image& face) const {
    // Written out rather than left to OpenCV's scaled conversion, which
    // multiplies by 1/255 and so differs from the division in the last bit
    // for about half the byte values.
    const cv::Mat pixels = imageToMat(face, false);
    // Narrowed before use: with double operands the subtraction and division below would be done
    // in double and could round differently.
    const float mean[3] = {float(m_mean[0]), float(m_mean[1]), float(m_mean[2])};
    const float sigma[3] = {float(m_sigma[0]), float(m_sigma[1]), float(m_sigma[2])};
    cv::Mat normalised(pixels.rows, pixels.cols, CV_32FC3);
    for (int r = 0; r < pixels.rows; ++r) {
        const uint8_t* in = pixels.ptr<uint8_t>(r);
        float* out = normalised.ptr<float>(r);
        // The three channels are interleaved, so i % 3 names the channel. With mean 0.5 and sigma
        // 0.5, a byte of 51 becomes 0.2 and then -0.6.
        for (int i = 0; i < 3 * pixels.cols; ++i) {
            const int c = i % 3;
            out[i] = (float(in[i]) / 255.f - mean[c]) / sigma[c];
        }
    }
    return normalised;
}

// Parts run in parallel, one per task at the finest split. They share the normalised face for
// reading, and each writes only its own slice of bytes, so the success flag is the only thing that
// needs to be atomic. A failed part does not stop the others, so each failure gets logged.
bool CNNDescriptorExtractor::runParts(const cv::Mat& normalised, uint8_t* bytes) {
    const int count = int(m_networks.size());
    std::atomic<bool> complete{true};
    tbb::parallel_for(tbb::blocked_range<int>(0, count, 1), [&](const tbb::blocked_range<int>& range) {
        for (int p = range.begin(); p != range.end(); ++p) {
            const Rect& part = m_parts[size_t(p)];
            if (part.width < 1 || part.height < 1 || m_center.width < 1 || m_center.height < 1) {
                kyt::log::error("[CNNDescriptorExtractor] Part %d or the centre region is empty.", p);
                complete = false;
                continue;
            }
            cv::Mat resized;
            // The region is stretched to the full square whatever its proportions. The centre
            // region is therefore measured in the resized part, not in the original face.
            cv::resize(normalised(cv::Rect(part.x, part.y, part.width, part.height)), resized, cv::Size(kFrame, kFrame),
                       0, 0, cv::INTER_LINEAR);
            const cv::Mat cut = resized(cv::Rect(m_center.x, m_center.y, m_center.width, m_center.height));

            cnn::PackedData input, output;
            cnn::PackedDataDimensions dims;
            dims.rows = cut.rows;
            dims.cols = cut.cols;
            dims.channels = 3;
            dims.images = 1;
            if (!input.initWithGeom(false, dims, false, 0.0f)) {
                kyt::log::error("[CNNDescriptorExtractor] Failed to allocate the input of part %d.", p);
                complete = false;
                continue;
            }
            float* planes = input.getMutableMemory();
            const size_t plane = size_t(cut.rows) * size_t(cut.cols);
            // Converts OpenCV's interleaved rows into separate channel planes stored column by
            // column. For a cut of 4 rows and 5 columns, a plane holds 20 values; row 1, column 2,
            // channel 1 is read from row[7] and stored at 1 + 4 * 2 + 20 = 29.
            for (int r = 0; r < cut.rows; ++r) {
                const float* row = cut.ptr<float>(r);
                for (int c = 0; c < cut.cols; ++c)
                    for (int ch = 0; ch < 3; ++ch)
                        planes[size_t(r) + size_t(cut.rows) * size_t(c) + plane * size_t(ch)] = row[3 * c + ch];
            }
            if (!m_networks[size_t(p)]->ForwardPass(input, output)) {
                kyt::log::error("[CNNDescriptorExtractor] Forward pass of part network %d failed.", p);
                complete = false;
                continue;
            }

            float* values = output.getMutableMemory();
            const int64_t n = output.count();
            // The length is taken over the whole output, even when only its first partLength
            // values are kept. Outputs 3 and 4 have length 5 and become 0.6 and 0.8, which
            // quantize stores as 153 and 204.
            float squares = 0.f;
            for (int64_t k = 0; k < n; ++k) squares += values[k] * values[k];
            const float norm = std::sqrt(squares);
            // An all-zero output has no direction; it stays zero.
            if (norm > 0.f)
                for (int64_t k = 0; k < n; ++k) values[k] /= norm;
            // A longer output is cut to its first partLength values; a shorter one would make the
            // copy below read past its end.
            if (n < int64_t(m_partLength)) {
                kyt::log::error("[CNNDescriptorExtractor] Part length (%d) exceeds NN output length (%d).",
                                int(m_partLength), int(n));
                complete = false;
                continue;
            }
            // Without this test a bad output would pass as a result, since quantize turns NaN into
            // 0 and dividing a finite value by an infinite length gives 0 too.
            if (!std::isfinite(norm)) {
                kyt::log::error("[CNNDescriptorExtractor] Part network %d gave values that are not finite.", p);
                complete = false;
                continue;
            }
            // Part 2 with a partLength of 64 starts at byte 128.
            uint8_t* target = bytes + size_t(p) * m_partLength;
            for (uint32_t k = 0; k < m_partLength; ++k) target[k] = quantize(values[k]);
        }
    });
    // parallel_for returns only when all the parts are done, so the flag is final here.
    return complete;
}

}  // namespace lumk
