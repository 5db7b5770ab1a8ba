// The HOG pipeline's compiled-in tables and the shipped metric file have
// the documented shapes and properties (docs/model-files.md): orthonormal
// PCA axes, a mean of normalised square-rooted SIFT vectors, mixture priors
// summing to 1, variances on or above the training floor, positions inside
// the window, and a metric of 128 rows of one Fisher vector with id 2001.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "descriptors/FaceRecMetric.h"
#include "descriptors/FaceRecModel.h"
#include "lumk/Ref.h"
#include "support/RealFaces.h"

namespace {

namespace frec = lumk::frec;

// The variance floor the mixture was trained with.
constexpr float kVarianceFloor = 1e-4f;

TEST(DescriptorsHOGModelTest, CompiledInTablesHaveTheDocumentedProperties) {
    const frec::ModelTables* tables = frec::builtinModelTables();
    ASSERT_NE(tables, nullptr) << "this build carries no HOG recognition tables";
    ASSERT_TRUE(frec::validModelTables(*tables));

    const int n = frec::kSiftDimension;
    double worst = 0;
    for (int r = 0; r < n; ++r)
        for (int s = r; s < n; ++s) {
            double dot = 0;
            for (int k = 0; k < n; ++k) dot += tables->pcaMatrix[r * n + k] * tables->pcaMatrix[s * n + k];
            worst = std::max(worst, std::fabs(dot - (r == s ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-12) << "PCA rows are not orthonormal";

    // The mean of vectors of unit length with entries in [0, 1].
    double squares = 0;
    for (int k = 0; k < n; ++k) {
        EXPECT_GE(tables->pcaMean[k], 0.0);
        EXPECT_LE(tables->pcaMean[k], 1.0);
        squares += tables->pcaMean[k] * tables->pcaMean[k];
    }
    EXPECT_LE(std::sqrt(squares), 1.0);
    EXPECT_GT(std::sqrt(squares), 0.5);

    double total = 0;
    for (int c = 0; c < frec::kMixtureComponents; ++c) {
        EXPECT_GT(tables->priors[c], 0.f) << c;
        total += double(tables->priors[c]);
    }
    EXPECT_NEAR(total, 1.0, 1e-5);

    float smallest = 1e30f;
    for (int c = 0; c < frec::kMixtureComponents; ++c)
        for (int d = 0; d < frec::kLocalDimension; ++d) {
            const int i = c * frec::kLocalDimension + d;
            smallest = std::min(smallest, tables->variances[i]);
            // Positions are x / width - 0.5 and y / height - 0.5.
            if (d < 2) {
                EXPECT_GE(tables->means[i], -0.5f) << c;
                EXPECT_LE(tables->means[i], 0.5f) << c;
            }
        }
    EXPECT_GE(smallest, kVarianceFloor);
}

TEST(DescriptorsHOGModelTest, ShippedMetricProjectsOneFisherVectorTo128Values) {
    const std::filesystem::path path = ovrin_test::sourceDir() / "data/fmetric002001.bin";
    auto metric = lumk::Ref<frec::Metric>::adopt(frec::Metric::create(path.string()));
    ASSERT_TRUE(metric);
    EXPECT_EQ(metric->id(), 2001);
    EXPECT_EQ(metric->rows(), frec::kDescriptorLength);
    EXPECT_EQ(metric->cols(), frec::kFisherLength);
    EXPECT_EQ(std::filesystem::file_size(path), 12u + uint64_t(frec::kDescriptorLength) * frec::kFisherLength * 4u);
    size_t zero = 0;
    for (size_t i = 0; i < size_t(metric->rows()) * size_t(metric->cols()); ++i) {
        ASSERT_TRUE(std::isfinite(metric->data()[i])) << i;
        zero += metric->data()[i] == 0.f;
    }
    EXPECT_LT(zero, size_t(metric->cols()));
}

}  // namespace
