#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/RefCountedImpl.h"
#include "landmarks/NdArray.h"

namespace lumk {

// One boosted Haar-feature detector (L weak learners, S corner slots each).
struct FeatureModel {
    NdArray stumps;         // 2 x L float: threshold, weight (stage threshold for a stage end)
    NdArray haarIndexes;    // S x L int: signed 1-based corners in a window's integral image, 0 ends a list
    NdArray learnerValues;  // float, kept as stored
    NdArray mask;           // n x n int: non-zero where the detector runs
};

// One shape component: a tree over the features (node k is feature k).
struct ComponentModel {
    NdArray shape;                  // float, kept as stored
    NdArray shapeValues;            // float, kept as stored
    NdArray offsets;                // 2 x P int: dx, dy of node k from its parent
    NdArray deformationWeights;     // P float
    NdArray parents;                // P int, 1-based; below 1 marks the root
    std::vector<NdArray> children;  // list k: 1-based children of node k
    NdArray order;                  // P int, 1-based, parents before children
    double prior = 0;
};

// float64 to float32, to nearest; beyond float's range an infinity.
float narrowToFloat(double value);

// Buffer decipherer: turns the file's bytes into the plain layout in place,
// length unchanged; false when it cannot.
using ModelDecipher = bool (*)(uint8_t* data, size_t length);

// The trained data of the VGG landmark detector, read from
// "keypoints2.pdat". Read-only once created.
class FaceFeaturesModel final : public RefCountedImpl<IRefCounted> {
public:
    static constexpr const char* kFileName = "keypoints2.pdat";
    static constexpr int32_t kFeatureCount = 9;
    static constexpr size_t kMaxComponents = 3;
    // Patch side bound: the classifier's tables grow with its square.
    static constexpr int32_t kMaxPatchSize = 512;
    static constexpr int32_t kMaxWindowSize = 32767;

    // Loads "<dataDirectory>/keypoints2.pdat"; the model with one reference
    // for the caller, or null (logged).
    static FaceFeaturesModel* create(const char* dataDirectory, ModelDecipher decipher = decipherModel);

    // Reads, deciphers, parses and checks the file; logs the outcome.
    bool load(const char* path, ModelDecipher decipher = decipherModel);

    // Parses the plain layout into this (empty) model. False when a count or
    // size is negative or the layout runs past the end of the buffer; bytes
    // after the last field are ignored.
    bool parse(const uint8_t* data, size_t length);

    // Null when the model is one the classifier can run: nine features, one
    // to three well-formed trees, tables of the sizes the scalars state and
    // every index in range. Otherwise what is wrong.
    const char* inconsistency() const;

    // The file's cipher: each byte XORed with a keystream of xorshift32
    // states (little-endian) from a fixed seed. Its own inverse.
    static void applyKeystream(uint8_t* data, size_t length);
    static bool decipherModel(uint8_t* data, size_t length) {
        applyKeystream(data, length);
        return true;
    }

    std::vector<FeatureModel> features;
    std::vector<ComponentModel> components;
    int32_t featureCount = 0;
    int32_t patchSize = 0;
    int32_t patchMargin = 0;
    int32_t windowSize = 0;
    int32_t responseWeight = 0;
};

}  // namespace lumk
