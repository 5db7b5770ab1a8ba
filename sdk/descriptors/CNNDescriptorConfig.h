#pragma once

#include <cstdint>
#include <string>

namespace lumk {
namespace descriptors {

// The first CNN model version with a configuration file.
constexpr int32_t kMinCNNModelVersion = 40;

// "<data directory>/cnndescriptor_<version>.conf"; empty for versions below
// the first supported one.
std::string getCNNDescriptorConfigPath(const std::string& dataDirectory, int32_t version);

}  // namespace descriptors
}  // namespace lumk
