/*
 * Builds the configuration file's path: version 40 gives "/cnndescriptor_40.conf" after the
 * directory, version 39 an empty string.
 */
#include "descriptors/CNNDescriptorConfig.h"

namespace lumk {
namespace descriptors {

std::string getCNNDescriptorConfigPath(const std::string& dataDirectory, int32_t version) {
    if (version < kMinCNNModelVersion) return std::string();
    return dataDirectory + "/cnndescriptor_" + std::to_string(version) + ".conf";
}

}  // namespace descriptors
}  // namespace lumk
