// The training tools' face-features model writer against the SDK's reader:
// a model read from a file written by the tests' own writer, written again
// by the tools' writer, reads back cell for cell, through the enciphered
// file as well.

#include <gtest/gtest.h>

#include <cstring>

#include "FaceFeaturesModelFile.h"
#include "engine/ObjectBlock.h"
#include "lumk/Ref.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"

namespace {

using lumk::FaceFeaturesModel;
using lumk::NdArray;
using lumk::Ref;

// The check on parse is a non-fatal EXPECT because gtest's ASSERT macros need a function returning
// void. After a failed parse the model is still returned, so callers run on with it.
Ref<FaceFeaturesModel> parsed(const std::vector<uint8_t>& plain) {
    auto m = Ref<FaceFeaturesModel>::adopt(lumk::createObject<FaceFeaturesModel>());
    EXPECT_TRUE(m->parse(plain.data(), plain.size()));
    return m;
}

// Checks shape first, then content. A failed ASSERT returns from this helper only, so the caller
// goes on to its next array and one run can report several differing arrays.
void expectSame(const NdArray& a, const NdArray& b, const char* what) {
    ASSERT_EQ(a.ndims(), b.ndims()) << what;
    for (int32_t i = 0; i < a.ndims(); ++i) ASSERT_EQ(a.dim(i), b.dim(i)) << what;
    ASSERT_EQ(a.total(), b.total()) << what;
    // Empty arrays end here with their shapes compared, so memcmp is not handed pointers to no
    // data. Cells are compared as 32-bit patterns: a float cell would have to match bit for bit,
    // and 0.0 against -0.0 would fail.
    if (a.total() > 0) {
        EXPECT_EQ(std::memcmp(a.ints(), b.ints(), size_t(a.total()) * 4), 0) << what;
    }
}

// The list sizes are asserted before each loop because the index runs over a and is used on b as
// well.
void expectSameModel(const FaceFeaturesModel& a, const FaceFeaturesModel& b) {
    ASSERT_EQ(a.features.size(), b.features.size());
    for (size_t f = 0; f < a.features.size(); ++f) {
        expectSame(a.features[f].stumps, b.features[f].stumps, "stumps");
        expectSame(a.features[f].haarIndexes, b.features[f].haarIndexes, "Haar indexes");
        expectSame(a.features[f].learnerValues, b.features[f].learnerValues, "learner values");
        expectSame(a.features[f].mask, b.features[f].mask, "mask");
    }
    ASSERT_EQ(a.components.size(), b.components.size());
    for (size_t k = 0; k < a.components.size(); ++k) {
        const lumk::ComponentModel &x = a.components[k], &y = b.components[k];
        expectSame(x.shape, y.shape, "shape");
        expectSame(x.shapeValues, y.shapeValues, "shape values");
        expectSame(x.offsets, y.offsets, "offsets");
        expectSame(x.deformationWeights, y.deformationWeights, "deformation weights");
        expectSame(x.parents, y.parents, "parents");
        expectSame(x.order, y.order, "order");
        // Exact equality, no tolerance: a prior of 0.1 narrowed to float32 on the way would come
        // back as about 0.1000000015 and fail.
        EXPECT_EQ(x.prior, y.prior);
        ASSERT_EQ(x.children.size(), y.children.size());
        for (size_t c = 0; c < x.children.size(); ++c) expectSame(x.children[c], y.children[c], "children");
    }
    EXPECT_EQ(a.featureCount, b.featureCount);
    EXPECT_EQ(a.patchSize, b.patchSize);
    EXPECT_EQ(a.patchMargin, b.patchMargin);
    EXPECT_EQ(a.windowSize, b.windowSize);
    EXPECT_EQ(a.responseWeight, b.responseWeight);
}

TEST(FaceFeaturesModelFile, WrittenModelReadsBackCellForCell) {
    // Star components: children lists of nine, eight of them empty; a prior
    // that float32 cannot hold.
    ovrin_test::FFModelSpec spec = ovrin_test::randomModel(7);
    spec.components[1].prior = 0.1;
    const Ref<FaceFeaturesModel> first = parsed(ovrin_test::plainFaceFeaturesModel(spec));
    // Stops here if the source model is already inconsistent, so a later mismatch points at the
    // writer under test.
    ASSERT_EQ(first->inconsistency(), nullptr);
    const std::vector<uint8_t> rewritten = train::plainFaceFeaturesModel(*first);
    const Ref<FaceFeaturesModel> second = parsed(rewritten);
    expectSameModel(*first, *second);
    // Nothing written beyond the five scalars.
    ovrin_test::FFLayout layout;
    // Run again only to fill the layout; the returned bytes are dropped. Comparing sizes catches
    // surplus bytes that a comparison of the parsed fields cannot show.
    ovrin_test::plainFaceFeaturesModel(spec, &layout);
    EXPECT_EQ(rewritten.size(), layout.end);
}

TEST(FaceFeaturesModelFile, EncipheredFileLoadsThroughTheSdksReader) {
    const ovrin_test::TempDir dir;
    const Ref<FaceFeaturesModel> model = parsed(ovrin_test::plainFaceFeaturesModel(ovrin_test::randomModel(3)));
    // The reader is given only the folder, so the file must carry the name kFileName.
    ASSERT_TRUE(train::writeFaceFeaturesModelFile(dir.str() + "/" + FaceFeaturesModel::kFileName, *model));
    const auto loaded = Ref<FaceFeaturesModel>::adopt(FaceFeaturesModel::create(dir.str().c_str()));
    ASSERT_TRUE(loaded);
    expectSameModel(*model, *loaded);
}

// The parent folder does not exist, so the file cannot be created and the writer must say so
// through its return value.
TEST(FaceFeaturesModelFile, UnwritablePathIsReported) {
    const Ref<FaceFeaturesModel> model = parsed(ovrin_test::plainFaceFeaturesModel(ovrin_test::randomModel(3)));
    EXPECT_FALSE(train::writeFaceFeaturesModelFile("/nonexistent-directory/keypoints2.pdat", *model));
}

}  // namespace
