/*
 * Builds 32-bit type ids and lists them as constants. The constants are written as literals; the
 * two assertions at the end tie two of them to the byte layout of makeTypeId at compile time.
 */
#pragma once

#include <cstdint>

namespace lumk {

// A type id: two family letters in bytes 0 and 1, the variant in byte 2 and
// the role (0 object, 1 batch, 2 extractor, 3 matcher, 4 warper) in byte 3.
constexpr uint32_t makeTypeId(char first, char second, uint32_t variant, uint32_t role) {
    // Going through uint8_t keeps a negative char from setting the higher bytes, and the masks
    // keep a large variant out of the role byte: variant 0x101 ends up as 1.
    return uint32_t(uint8_t(first)) | (uint32_t(uint8_t(second)) << 8) | ((variant & 0xFFu) << 16) |
           ((role & 0xFFu) << 24);
}

namespace TypeId {
constexpr uint32_t SettingsProvider = 0x00005243;
constexpr uint32_t Ovrin = 0x00015243;
constexpr uint32_t RotationEstimator = 0x00005345;
constexpr uint32_t BlurEstimator = 0x00015345;
constexpr uint32_t EstimatorFactory = 0x00025345;
constexpr uint32_t ComplexEstimator = 0x00035345;
constexpr uint32_t BlackWhiteEstimator = 0x00045345;
constexpr uint32_t QualityEstimator = 0x00055345;
constexpr uint32_t CascadeDetector = 0x00005444;
constexpr uint32_t DPMDetector = 0x00015444;
constexpr uint32_t KLBPDetector = 0x00025444;
constexpr uint32_t DetectorFactory = 0x00035444;
constexpr uint32_t VGGFeatureDetector = 0x00007066;
constexpr uint32_t FLFeatureDetector = 0x00017066;
constexpr uint32_t FeatureSet = 0x00027066;
constexpr uint32_t FeatureFactory = 0x00037066;
constexpr uint32_t HOGDescriptor = 0x00007064;
// Shares its low three bytes, 0x007064, with HOGDescriptor and differs only in the role, 1.
constexpr uint32_t HOGDescriptorBatch = 0x01007064;
constexpr uint32_t HOGDescriptorExtractor = 0x02007064;
constexpr uint32_t HOGDescriptorMatcher = 0x03007064;
constexpr uint32_t CNNDescriptor = 0x00017064;
constexpr uint32_t CNNDescriptorBatch = 0x01017064;
constexpr uint32_t CNNDescriptorExtractor = 0x02017064;
constexpr uint32_t CNNDescriptorMatcher = 0x03017064;
constexpr uint32_t CNNWarper = 0x04017064;
constexpr uint32_t DescriptorFactory = 0x00027064;
constexpr uint32_t StreamManager = 0x0000524D;
constexpr uint32_t StreamManagerTrack = 0x0001524D;
constexpr uint32_t ManagerFactory = 0x0003524D;
}  // namespace TypeId

// 'C' is 0x43 and 'R' is 0x52, so the first letter comes last in the literal 0x00015243.
static_assert(makeTypeId('C', 'R', 1, 0) == TypeId::Ovrin, "type id layout");
static_assert(makeTypeId('d', 'p', 1, 4) == TypeId::CNNWarper, "type id layout");

}  // namespace lumk
