#pragma once

// The trained tables of the recognition pipeline: the PCA of normalised
// dense SIFT vectors and the Gaussian mixture of the Fisher encoding.

#include <cstddef>

namespace lumk {
namespace frec {

constexpr int kSiftDimension = 128;
// PCA outputs kept per local vector; two position values come first.
constexpr int kPCAKept = 64;
constexpr int kLocalDimension = kPCAKept + 2;
constexpr int kMixtureComponents = 512;
constexpr int kFisherLength = 2 * kLocalDimension * kMixtureComponents;
constexpr int kDescriptorLength = 128;

// Views of the tables; the arrays live as long as the process (or, in
// tests, as long as the extractors made with them).
struct ModelTables {
    const double* pcaMean;    // kSiftDimension
    const double* pcaMatrix;  // kSiftDimension x kSiftDimension, row by row
    const float* priors;      // kMixtureComponents, summing to 1
    const float* means;       // kMixtureComponents x kLocalDimension
    const float* variances;   // kMixtureComponents x kLocalDimension, diagonal
};

// The tables compiled into this build, or null when the build carries none:
// the trained data are delivered as a file of C initialisers of
// kPCAMeanData, kPCAMatrixData, kPriorsData, kMeansData and kVariancesData,
// sdk/descriptors/FaceRecModelData.inc or the file the CMake setting
// OVRIN_FACEREC_MODEL_DATA names.
const ModelTables* builtinModelTables();

// Every pointer set, priors finite and not negative, variances finite and
// positive (the encoding divides by them).
bool validModelTables(const ModelTables& tables);

}  // namespace frec
}  // namespace lumk
