#pragma once

// Numeric core of the face-features classifier: boosted Haar responses over
// the patch's integral image, squared distance transforms and the tree
// inference of one shape component. n is the patch side, F the feature
// count; (row, column) indexes are 0-based, grid positions and cell indexes
// 1-based where stated.

#include <cstdint>

#include "landmarks/FaceFeaturesModel.h"
#include "landmarks/NdArray.h"

namespace lumk {

// Scratch and result of one shape component.
struct ComponentWorkArea {
    NdArray messages;      // n x n x F float: slice c, least subtree cost of node c per parent position
    NdArray argminLookup;  // n x n x F int: slice c, 1-based cell of node c's best position per parent position
    NdArray positions;     // 2 x F int: column c, 1-based grid column X and row Y of node c
    NdArray totalCost;     // n x n float
    NdArray dtValues;      // n x n float
    NdArray dtArgmin;      // n x n int
    float score = 0;
    int32_t sizedPatch = 0;
    int32_t sizedFeatures = 0;
};

// Corner indexes into one window's (windowSize + 1)-row integral image,
// moved to the same corners in the (n + 1)-row integral image of the patch
// for a window at its origin. Same shape as haarIndexes; 0 stays 0.
NdArray moveWindowIndexes(const NdArray& haarIndexes, int32_t windowSize, int32_t n);

// Boosted response of one feature at every patch position into the n x n
// response (already sized): minus infinity where the mask is 0, where the
// window does not fit or where a stage rejects it.
void featureResponse(const NdArray& integralImage, const NdArray& windowOffsets, const NdArray& stumps,
                     const NdArray& mask, int32_t n, int32_t windowSize, NdArray& response);

// value(r, c) = min over (r', c') of f(r', c') + (r - r')^2 + (c - c')^2 over
// an R x C column-major array, with the 1-based cell of a minimiser.
// Non-finite inputs count as +-1e10 (NaN as -1e10).
void distanceTransform2D(const float* f, int32_t rows, int32_t cols, float* values, int32_t* minimisers);

// One dimension: value[q] = min over p of f[p] + (q - p)^2 with the
// 0-based minimiser; v needs m entries, z m + 1.
void distanceTransform1D(const float* f, int32_t m, float* values, int32_t* minimisers, int32_t* v, float* z);

// Best placement of the component's tree over the n x n x F unary costs:
// fills work.score (log prior minus least total cost) and work.positions.
// The component must be consistent with F (FaceFeaturesModel::inconsistency).
void inferComponent(const ComponentModel& component, const NdArray& costVolume, int32_t n, int32_t featureCount,
                    ComponentWorkArea& work);

}  // namespace lumk
