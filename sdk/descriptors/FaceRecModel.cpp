/*
 * Supplies the trained tables compiled into the build, if there are any, and checks a set of
 * tables before it is used. With the data file macro defined, the arrays are included into an
 * unnamed namespace, measured against the header's dimensions and exposed through one constant
 * ModelTables; without it the accessor returns null. The check takes its tables by reference, so
 * it serves other sets as well.
 */
#include "descriptors/FaceRecModel.h"

#include <cmath>

#include "descriptors/FaceRecModelDataFile.h"

namespace lumk {
namespace frec {

#ifdef OVRIN_FACEREC_MODEL_DATA_FILE
namespace {
#include OVRIN_FACEREC_MODEL_DATA_FILE
// The readers index by the header's constants, not by the arrays' own lengths, so a data file made
// for other dimensions has to stop the build here.
static_assert(sizeof(kPCAMeanData) == sizeof(double) * kSiftDimension, "PCA mean size");
static_assert(sizeof(kPCAMatrixData) == sizeof(double) * kSiftDimension * kSiftDimension, "PCA matrix size");
static_assert(sizeof(kPriorsData) == sizeof(float) * kMixtureComponents, "mixture priors size");
static_assert(sizeof(kMeansData) == sizeof(float) * kMixtureComponents * kLocalDimension, "mixture means size");
static_assert(sizeof(kVariancesData) == sizeof(float) * kMixtureComponents * kLocalDimension, "mixture variances size");
// The order follows the members of ModelTables; priors, means and variances are all float
// pointers, so swapping them would still compile.
const ModelTables kBuiltin = {kPCAMeanData, kPCAMatrixData, kPriorsData, kMeansData, kVariancesData};
}  // namespace

const ModelTables* builtinModelTables() { return &kBuiltin; }
#else
const ModelTables* builtinModelTables() { return nullptr; }
#endif

bool validModelTables(const ModelTables& tables) {
    // Comes first because the loops below read through all five pointers.
    if (!tables.pcaMean || !tables.pcaMatrix || !tables.priors || !tables.means || !tables.variances) return false;
    for (int k = 0; k < kMixtureComponents; ++k)
        if (!std::isfinite(tables.priors[k]) || tables.priors[k] < 0.f) return false;
    // Means and variances share one layout, so a single loop covers the 512 * 66 = 33792 entries
    // of each.
    for (int i = 0; i < kMixtureComponents * kLocalDimension; ++i)
        if (!std::isfinite(tables.means[i]) || !std::isfinite(tables.variances[i]) || !(tables.variances[i] > 0.f))
            return false;
    for (int i = 0; i < kSiftDimension; ++i)
        if (!std::isfinite(tables.pcaMean[i])) return false;
    for (int i = 0; i < kSiftDimension * kSiftDimension; ++i)
        if (!std::isfinite(tables.pcaMatrix[i])) return false;
    return true;
}

}  // namespace frec
}  // namespace lumk
