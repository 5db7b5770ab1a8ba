// Builds a cnn model's layers straight as OpenCV layers, for the benchmarks
// that set our runtime beside cv::dnn. Only the layer kinds of the shipped
// networks are known here (conv with one padding for all sides and no
// groups, scale, relu, max and average pooling, zeropad, add, concat, global
// average pooling, dense, sigmoid); anything else makes the build fail, as
// does a model or weights file that cannot be read whole.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace benchcnn {

namespace detail {

// Throws what the JSON reader or OpenCV throw, and on weights too short.
inline bool buildDirectOrThrow(const std::filesystem::path& path, cv::dnn::Net& net) {
    std::ifstream in(path);
    const nlohmann::json model = nlohmann::json::parse(in);
    std::ifstream raw(path.parent_path() / model.at("weights").get<std::string>(), std::ios::binary | std::ios::ate);
    std::vector<float> weights(size_t(raw.tellg()) / 4);  // little-endian float32, as on this host
    raw.seekg(0);
    raw.read(reinterpret_cast<char*>(weights.data()), std::streamsize(weights.size() * 4));
    size_t offset = 0;
    auto blob = [&](std::vector<int> shape) {
        cv::Mat m(shape, CV_32F);
        if (m.total() > weights.size() - offset) throw std::runtime_error("the weights file is too short");
        std::memcpy(m.ptr<float>(), weights.data() + offset, m.total() * sizeof(float));
        offset += m.total();
        return m;
    };
    const std::string input = model.at("input").at("name");
    net.setInputsNames({input});
    std::map<std::string, int> ids{{input, 0}};
    std::map<std::string, int> channels{{input, model.at("input").at("channels").get<int>()}};
    for (const nlohmann::json& l : model.at("layers")) {
        const std::string type = l.at("type"), out = l.at("output");
        std::vector<std::string> inputs;
        if (l.contains("inputs"))
            inputs = l.at("inputs").get<std::vector<std::string>>();
        else
            inputs = {l.at("input").get<std::string>()};
        const int c = channels.at(inputs[0]);
        cv::dnn::LayerParams p;
        int outChannels = c;
        if (type == "conv") {
            if (!l.at("pad").is_number() || l.value("groups", 1) != 1) return false;
            p.type = "Convolution";
            p.set("kernel_size", l.at("kernel").get<int>());
            p.set("stride", l.at("stride").get<int>());
            p.set("pad", l.at("pad").get<int>());
            outChannels = l.at("filters").get<int>();
            p.set("num_output", outChannels);
            p.set("bias_term", l.at("bias").get<bool>());
            const int k = l.at("kernel").get<int>();
            p.blobs.push_back(blob({outChannels, c, k, k}));
            if (l.at("bias").get<bool>()) p.blobs.push_back(blob({1, outChannels}));
        } else if (type == "scale") {
            p.type = "Scale";
            p.set("bias_term", true);
            p.blobs.push_back(blob({1, c}));
            p.blobs.push_back(blob({1, c}));
        } else if (type == "relu") {
            p.type = "ReLU";
        } else if (type == "maxpool" || type == "avgpool") {
            if (!l.at("pad").is_number()) return false;
            p.type = "Pooling";
            p.set("pool", type == "maxpool" ? "max" : "ave");
            p.set("kernel_size", l.at("kernel").get<int>());
            p.set("stride", l.at("stride").get<int>());
            p.set("pad", l.at("pad").get<int>());
            p.set("ceil_mode", false);
        } else if (type == "zeropad") {
            p.type = "Padding";
            auto span = [&](const char* key, int i) { return l.contains(key) ? l.at(key)[size_t(i)].get<int>() : 0; };
            const int pads[] = {0, 0, span("channels", 0), span("channels", 1), span("rows", 0), span("rows", 1),
                                span("cols", 0), span("cols", 1)};
            p.set("paddings", cv::dnn::DictValue::arrayInt(pads, 8));
            outChannels = c + pads[2] + pads[3];
        } else if (type == "add") {
            p.type = "Eltwise";
            p.set("operation", "sum");
        } else if (type == "concat") {
            p.type = "Concat";
            p.set("axis", 1);
            outChannels = 0;
            for (const std::string& in : inputs) outChannels += channels.at(in);
        } else if (type == "sigmoid") {
            p.type = "Sigmoid";
        } else if (type == "globalavgpool") {
            p.type = "Pooling";
            p.set("pool", "ave");
            p.set("global_pooling", true);
        } else if (type == "dense") {
            p.type = "InnerProduct";
            outChannels = l.at("units").get<int>();
            p.set("num_output", outChannels);
            p.set("bias_term", l.at("bias").get<bool>());
            p.blobs.push_back(blob({outChannels, c}));
            if (l.at("bias").get<bool>()) p.blobs.push_back(blob({1, outChannels}));
        } else {
            return false;
        }
        const int id = net.addLayer(out, p.type, p);
        for (size_t k = 0; k < inputs.size(); ++k) net.connect(ids.at(inputs[k]), 0, id, int(k));
        ids[out] = id;
        channels[out] = outChannels;
    }
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return offset == weights.size();
}

}  // namespace detail

// False when the model cannot be built that way (see above).
inline bool buildDirect(const std::filesystem::path& path, cv::dnn::Net& net) {
    try {
        return detail::buildDirectOrThrow(path, net);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace benchcnn
