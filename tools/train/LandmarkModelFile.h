#pragma once

// Writes landmark model files in the layout the SDK's reader takes
// ("flandmark_model.dat"): a text part of counts, then the little-endian
// binary part (weights, weight map, node windows, search rectangles, the
// three deformation tables).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace train {

struct ModelNode {
    int32_t windowRows = 0, windowCols = 0;
    uint8_t depth = 1;
    std::array<int32_t, 4> searchRect{};  // xmin, ymin, xmax, ymax (frame coordinates)
    std::vector<std::array<int32_t, 4>> windows;  // plane 1, left column, top row (1-based), mirror
    std::array<int32_t, 4> weightRanges{};        // unary start, end, deformation start, end (1-based)
    int32_t candidates() const { return (searchRect[2] - searchRect[0] + 1) * (searchRect[3] - searchRect[1] + 1); }
};

struct ModelFile {
    int32_t baseWidth = 0, baseHeight = 0;
    int32_t marginX = 0, marginY = 0;
    std::vector<double> weights;
    std::array<ModelNode, 8> nodes;
    // Deformation features of edge parent -> child for every parent
    // candidate: child candidates x n values. Index: child node (1..7).
    int32_t deformationLength = 0;
    std::array<std::vector<std::vector<int32_t>>, 8> deformation;
};

// False when the file cannot be written. The first weight is nudged by one
// unit in the last place if its first byte would read as white space.
bool writeModelFile(const std::string& path, ModelFile& model);

}  // namespace train
