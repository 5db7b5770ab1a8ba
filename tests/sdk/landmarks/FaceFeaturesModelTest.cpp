/*
 * Checks how FaceFeaturesModel reads a stored model and when it refuses one, together with the
 * NdArray container that holds its fields. Model tests start from one small valid spec, change it,
 * and either hand the plain bytes to parse() or write the stored file and go through create().
 * Refusal has two stages: parse() returns false when bytes run out or a size is negative, and
 * inconsistency() returns a reason when the parsed fields contradict each other. create() turns
 * either into null plus log messages, so tests that count messages clear the capture before each
 * new case.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/ObjectBlock.h"
#include "landmarks/FaceFeaturesModel.h"
#include "lumk/Ref.h"
#include "sdk/landmarks/FaceFeaturesModelWriter.h"
#include "support/LogCapture.h"

namespace {

using namespace ovrin_test;
using lumk::FaceFeaturesModel;
using lumk::NdArray;
using lumk::Ref;

using ModelRef = Ref<FaceFeaturesModel>;

// The valid starting point for the model tests: nine features, a patch side of 12 and a window
// side of 2. That window has a 3 x 3 integral image, so a corner index may be at most 9 in
// magnitude.
FFModelSpec baseSpec() { return forcedModel(12, 2, kForcedCells, 1.0); }

// Callers expect this text exactly once per refused load, whatever the cause; the detailed reason
// is a separate message.
std::string failedMessage(const std::string& path) { return "[FaceFeaturesModel] Failed to load model from \"" + path + "\""; }

// Parses an exact-size heap copy, so that any read past the end is caught
// by the address sanitizer.
bool parses(const std::vector<uint8_t>& bytes, size_t length, FaceFeaturesModel& model) {
    // Length 0 still gets one byte of storage, while parse() is told 0.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (length) std::memcpy(copy.get(), bytes.data(), length);
    // True means only that the layout could be read; whether the fields agree is a separate
    // question for inconsistency().
    return model.parse(copy.get(), length);
}

// adopt() takes over the reference the new object starts with, so the Ref frees it without a
// manual release.
ModelRef freshModel() { return ModelRef::adopt(lumk::createObject<FaceFeaturesModel>()); }

TEST(LandmarksNdArray, ColumnMajorStridesAndDeepCopies) {
    NdArray a;
    EXPECT_TRUE(a.empty());
    a.allocate({3, 4, 2});
    EXPECT_EQ(a.ndims(), 3);
    EXPECT_EQ(a.total(), 24);
    // Each stride is the product of the dimensions before it: 1, then 3, then 3 * 4 = 12.
    EXPECT_EQ(a.stride(0), 1);
    EXPECT_EQ(a.stride(1), 3);
    EXPECT_EQ(a.stride(2), 12);
    // Row 1, column 2, plane 1 lands at 1 * 1 + 2 * 3 + 1 * 12 = 19.
    EXPECT_EQ(a.cell(1, 2, 1), 1u + 6u + 12u);
    // Every cell holds its own index, so a changed or misplaced value shows at once.
    for (int32_t i = 0; i < a.total(); ++i) a.floats()[i] = float(i);

    // The write to b must leave cell 5 of a at 5; a shared buffer would show -1 in both.
    NdArray b(a);
    b.floats()[5] = -1.f;
    EXPECT_EQ(a.floats()[5], 5.f);
    EXPECT_EQ(b.dim(1), 4);

    // A move leaves the source empty and carries the -1 written above with it.
    NdArray moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.floats()[5], -1.f);

    // Allocating with no dimensions drops the 24 cells held so far, and copying such an array must
    // work too.
    a.allocate({});
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.total(), 0);
    NdArray none;
    none.copy(a);
    EXPECT_TRUE(none.empty());

    NdArray zero;
    // A zero dimension is a legal shape: both dimensions are kept, though there are no cells.
    zero.allocate({0, 7});
    EXPECT_EQ(zero.ndims(), 2);
    EXPECT_EQ(zero.total(), 0);

    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty array. Both
    // bad shapes must throw instead, and leave the array empty as it was.
    EXPECT_THROW(a.allocate({2, -1}), std::length_error);
    EXPECT_THROW(a.allocate({65536, 65536}), std::length_error);
    EXPECT_TRUE(a.empty());
}

TEST(LandmarksFaceFeaturesModel, KeystreamIsFixedAndItsOwnInverse) {
    // First keystream bytes: xorshift32 (13, 17, 5) from 0x6b707432, little-endian.
    std::vector<uint8_t> bytes(8, 0);
    // XOR with zero bytes leaves the keystream itself in the buffer. The second call gets back to
    // zeros only because the stream restarts from its seed on every call.
    FaceFeaturesModel::applyKeystream(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xe9, 0xdf, 0x36, 0xdb, 0x0c, 0x0e, 0xb4, 0x19}));
    FaceFeaturesModel::applyKeystream(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
}

TEST(LandmarksFaceFeaturesModel, LoadsEveryFieldAsStored) {
    FFModelSpec spec = baseSpec();
    spec.features[3].stumps.values = {0.1, -2.5};
    // Three slots for one learner, with -9 the furthest corner a window of 2 permits. The sign
    // must survive loading.
    spec.features[3].haarIndexes = {{3, 1}, {7, -9, 0}};
    // 1e300 is beyond the float range, so narrowing gives an infinity of the same sign; 1/3 is
    // rounded to the nearest float.
    spec.features[3].learnerValues = {{3}, {1e300, -1e300, 1.0 / 3.0}};
    spec.components[0].prior = 0.3;
    spec.components[0].shapeValues = {{2}, {0.7, -0.2}};
    spec.components[0].deformationWeights.values[2] = 0.01;
    spec.patchMargin = -4;
    spec.responseWeight = 7;
    spec.trailing = {1, 2, 3, 4, 5, 6, 7};  // ignored

    TempDir dir;
    const std::string path = writeFaceFeaturesModel(dir, spec);
    LogCapture log;
    const ModelRef model = ModelRef::adopt(FaceFeaturesModel::create(dir.str().c_str()));
    // Must be an ASSERT: the lines below dereference the model.
    ASSERT_TRUE(model);
    EXPECT_TRUE(log.contains("[FaceFeaturesModel] Loaded model from \"" + path + "\""));
    // create() hands over its single reference and adopt() adds none; a count of 2 here would mean
    // a leak.
    EXPECT_EQ(model->getRefCount(), 1);

    ASSERT_EQ(model->features.size(), 9u);
    const lumk::FeatureModel& f = model->features[3];
    EXPECT_EQ(f.stumps.floats()[0], 0.1f);  // narrowed to the nearest float
    EXPECT_EQ(f.stumps.floats()[1], -2.5f);
    ASSERT_EQ(f.haarIndexes.dim(0), 3);
    EXPECT_EQ(f.haarIndexes.ints()[1], -9);
    EXPECT_EQ(f.learnerValues.floats()[0], INFINITY);
    EXPECT_EQ(f.learnerValues.floats()[1], -INFINITY);
    EXPECT_EQ(f.learnerValues.floats()[2], float(1.0 / 3.0));
    EXPECT_EQ(f.mask.ints()[4 + 9 * 12], 1);  // its cell (4, 9)
    // Cells sit at row + column * 12, so this is one column to the left of the set cell. Together
    // the two checks catch swapped rows and columns.
    EXPECT_EQ(f.mask.ints()[4 + 8 * 12], 0);

    ASSERT_EQ(model->components.size(), 1u);
    const lumk::ComponentModel& c = model->components[0];
    // Compared with the double 0.3; a prior narrowed to float and widened again would differ.
    EXPECT_EQ(c.prior, 0.3);  // stays float64
    EXPECT_EQ(c.shape.dim(0), 2);
    EXPECT_EQ(c.shape.floats()[3], 1.f);
    EXPECT_EQ(c.shapeValues.floats()[0], 0.7f);
    EXPECT_EQ(c.deformationWeights.floats()[2], 0.01f);
    // An offset is the node's cell minus its parent's, here node 0 against node 5. X comes first,
    // and the cells are stored as (row, column), hence index 1 before index 0.
    EXPECT_EQ(c.offsets.ints()[0], kForcedCells[0][1] - kForcedCells[5][1]);
    EXPECT_EQ(c.offsets.ints()[1], kForcedCells[0][0] - kForcedCells[5][0]);
    // Node numbers are stored 1-based, with 0 for no parent: node 5 is the root, and node 0 names
    // it as 6.
    EXPECT_EQ(c.parents.ints()[5], 0);
    EXPECT_EQ(c.parents.ints()[0], 6);
    EXPECT_EQ(c.order.ints()[0], 6);
    ASSERT_EQ(c.children.size(), 9u);
    // The root lists the other eight nodes. A leaf still has a list of its own, one-dimensional
    // and of length 0.
    EXPECT_EQ(c.children[5].total(), 8);
    EXPECT_EQ(c.children[0].ndims(), 1);
    EXPECT_EQ(c.children[0].total(), 0);

    EXPECT_EQ(model->featureCount, 9);
    EXPECT_EQ(model->patchSize, 12);
    EXPECT_EQ(model->patchMargin, -4);
    EXPECT_EQ(model->windowSize, 2);
    EXPECT_EQ(model->responseWeight, 7);
}

TEST(LandmarksFaceFeaturesModel, MissingEmptyOrUnreadableFilesGiveNull) {
    LogCapture log;
    TempDir dir;
    const std::string path = (dir.fsPath() / "keypoints2.pdat").string();
    // The directory exists but holds no model file yet.
    EXPECT_EQ(FaceFeaturesModel::create(dir.str().c_str()), nullptr);
    EXPECT_EQ(log.count(failedMessage(path)), 1u);

    // An empty file fails before the decipherer is asked.
    writeFile(path, {});
    // A static can be used by the lambda without a capture. It outlives the test body, so it is
    // reset in case the test is repeated in one process.
    static int calls;
    calls = 0;
    // Reports success, so a null result cannot be blamed on the decipherer.
    const auto counting = [](uint8_t*, size_t) {
        ++calls;
        return true;
    };
    log.clear();
    EXPECT_EQ(FaceFeaturesModel::create(dir.str().c_str(), counting), nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.count(failedMessage(path)), 1u);

    // A decipherer that reports failure.
    writeFaceFeaturesModel(dir, baseSpec());
    log.clear();
    // The file on disk is valid, so only the false returned here can cause the refusal.
    EXPECT_EQ(FaceFeaturesModel::create(dir.str().c_str(), [](uint8_t*, size_t) { return false; }), nullptr);
    EXPECT_EQ(log.count(failedMessage(path)), 1u);

    // The plain layout is not the stored form.
    writeFile(path, plainFaceFeaturesModel(baseSpec()));
    log.clear();
    EXPECT_EQ(FaceFeaturesModel::create(dir.str().c_str()), nullptr);
    EXPECT_EQ(log.count(failedMessage(path)), 1u);

    // A directory whose path does not fit is reported in full.
    const std::string longDirectory = dir.str() + "/" + std::string(1100, 'd');
    log.clear();
    EXPECT_EQ(FaceFeaturesModel::create(longDirectory.c_str()), nullptr);
    // The whole 1100-character name must appear; a message built from a shortened path would not
    // match.
    EXPECT_EQ(log.count(failedMessage(longDirectory + "/keypoints2.pdat")), 1u);
}

TEST(LandmarksFaceFeaturesModel, EmptyRecordListsLeaveTheParseOnTrack) {
    // No features: the components and scalars still parse; the model is
    // then refused as inconsistent.
    FFModelSpec noFeatures = baseSpec();
    // Only the records go; the stored feature count stays 9, and that mismatch is what
    // inconsistency() reports.
    noFeatures.features.clear();
    ModelRef model = freshModel();
    const std::vector<uint8_t> a = plainFaceFeaturesModel(noFeatures);
    ASSERT_TRUE(parses(a, a.size(), *model));
    EXPECT_TRUE(model->features.empty());
    // Fields after the empty list show that the read position is still right: one byte too many or
    // too few would garble them.
    EXPECT_EQ(model->components.size(), 1u);
    EXPECT_EQ(model->patchSize, 12);
    EXPECT_STREQ(model->inconsistency(), "feature records do not match the feature count");

    FFModelSpec noComponents = baseSpec();
    noComponents.components.clear();
    // Each parse gets a new object, so nothing from the previous one can satisfy the checks.
    model = freshModel();
    const std::vector<uint8_t> b = plainFaceFeaturesModel(noComponents);
    ASSERT_TRUE(parses(b, b.size(), *model));
    EXPECT_EQ(model->features.size(), 9u);
    EXPECT_TRUE(model->components.empty());
    EXPECT_EQ(model->windowSize, 2);
    EXPECT_STREQ(model->inconsistency(), "component count is not 1 to 3");

    FFModelSpec noChildren = baseSpec();
    // The node order must still be read correctly with no children lists present; the refusal
    // comes later, since 0 lists cannot serve 9 features.
    noChildren.components[0].children.clear();
    model = freshModel();
    const std::vector<uint8_t> c = plainFaceFeaturesModel(noChildren);
    ASSERT_TRUE(parses(c, c.size(), *model));
    EXPECT_TRUE(model->components[0].children.empty());
    EXPECT_EQ(model->components[0].order.total(), 9);
    EXPECT_STREQ(model->inconsistency(), "fewer children lists than features");
}

TEST(LandmarksFaceFeaturesModel, TruncationAnywhereIsRefused) {
    FFLayout layout;
    const std::vector<uint8_t> bytes = plainFaceFeaturesModel(baseSpec(), &layout);
    // The recorded end must equal the byte count, or the field positions used for the cuts below
    // could not be relied on.
    ASSERT_EQ(bytes.size(), layout.end);
    {
        // The control case: the full bytes parse and are consistent, so every refusal below is due
        // to the missing tail.
        ModelRef whole = freshModel();
        ASSERT_TRUE(parses(bytes, bytes.size(), *whole));
        EXPECT_EQ(whole->inconsistency(), nullptr);
    }
    // Tries every length from 0 to one byte short of the whole, which also cuts inside numbers and
    // not just between fields.
    for (size_t length = 0; length < bytes.size(); ++length) {
        ModelRef model = freshModel();
        ASSERT_FALSE(parses(bytes, length, *model)) << "prefix of " << length << " bytes";
    }

    // Through the file, cut at the start of every field.
    TempDir dir;
    const std::string path = (dir.fsPath() / "keypoints2.pdat").string();
    LogCapture log;
    for (size_t cut : layout.fields) {
        if (cut == 0) continue;  // an empty file, covered above
        SCOPED_TRACE(cut);
        writeFaceFeaturesFile(dir, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        log.clear();
        // A cut at a field's start removes that field and everything after it, leaving the earlier
        // ones intact.
        EXPECT_EQ(FaceFeaturesModel::create(dir.str().c_str()), nullptr);
        EXPECT_EQ(log.count(failedMessage(path)), 1u);
        EXPECT_TRUE(log.contains("[FaceFeaturesModel] Model is truncated or holds a negative size."));
    }
}

// One way to spoil the valid spec, and the refusal it must cause.
struct BadModel {
    const char* name;
    // A std::function rather than a plain pointer, because some of the table's lambdas capture
    // chainAt.
    std::function<void(FFModelSpec&)> breakIt;
    // Must match the text from inconsistency() without the closing full stop, which the loop adds.
    const char* reason;  // null: refused by the parse
};

TEST(LandmarksFaceFeaturesModel, BrokenCountsAndIndexesAreRefused) {
    // The explicit return type matters: a deduced one would be a copy, and edits to it would never
    // reach the spec. At least one component must exist.
    const auto chainAt = [](FFModelSpec& s) -> FFComponentSpec& { return s.components[0]; };
    // The rows with a null reason have counts or dimensions that are negative or ask for more than
    // the file holds. The others parse, then break one rule each. Limits are probed just outside:
    // corner -10 where 9 is the largest, child 0 and child 10 for nodes 1 to 9, patch size 0 and
    // 513. INT_MIN is a case of its own because its magnitude does not fit in 32 bits.
    const BadModel cases[] = {
        {"negative feature count", [](FFModelSpec& s) { s.featureRecords = -1; }, nullptr},
        {"huge feature count", [](FFModelSpec& s) { s.featureRecords = INT_MAX; }, nullptr},
        {"negative component count", [](FFModelSpec& s) { s.componentRecords = -1; }, nullptr},
        {"huge component count", [](FFModelSpec& s) { s.componentRecords = INT_MAX; }, nullptr},
        {"negative dimension", [](FFModelSpec& s) { s.features[0].stumps.dims = {2, -1}; }, nullptr},
        {"dimensions beyond the file", [](FFModelSpec& s) { s.features[0].stumps.dims = {65536, 65536}; }, nullptr},
        {"negative 1-D length", [](FFModelSpec& s) { s.features[2].learnerValues.dims = {-1}; }, nullptr},
        {"negative children count", [&](FFModelSpec& s) { chainAt(s).childrenCount = -1; }, nullptr},
        {"huge children count", [&](FFModelSpec& s) { chainAt(s).childrenCount = INT_MAX; }, nullptr},
        {"negative children list", [&](FFModelSpec& s) { chainAt(s).children[5].dims = {-8}; }, nullptr},
        {"stumps of three rows",
         [](FFModelSpec& s) { s.features[1].stumps = {{3, 1}, {0, 1, 2}}; }, "stumps must have two rows"},
        {"learner counts differ",
         [](FFModelSpec& s) { s.features[1].haarIndexes = {{1, 2}, {1, 1}}; },
         "stumps and Haar indexes differ in learner count"},
        {"no Haar slots", [](FFModelSpec& s) { s.features[1].haarIndexes = {{0, 1}, {}}; },
         "Haar index lists are empty"},
        {"corner past the window", [](FFModelSpec& s) { s.features[8].haarIndexes.values[1] = -10; },
         "Haar index outside the window"},
        {"most negative corner", [](FFModelSpec& s) { s.features[8].haarIndexes.values[0] = INT_MIN; },
         "Haar index outside the window"},
        {"mask of another size",
         [](FFModelSpec& s) { s.features[4].mask = {{12, 11}, std::vector<int32_t>(132, 1)}; },
         "mask is not patch-sized"},
        {"offsets for eight nodes",
         [&](FFModelSpec& s) {
             // Dimensions and values shrink together, 2 * 8 = 16, so the record stays readable and
             // the consistency check is what refuses it.
             chainAt(s).offsets.dims = {2, 8};
             chainAt(s).offsets.values.resize(16);
         },
         "offsets are not 2 x feature count"},
        {"eight weights",
         [&](FFModelSpec& s) {
             // Again the length and the values agree with each other, but not with the nine
             // features.
             chainAt(s).deformationWeights = {{8}, std::vector<double>(8, 1.0)};
         },
         "deformation weights do not match the feature count"},
        {"ten parents", [&](FFModelSpec& s) { chainAt(s).parents = {{10}, {6, 6, 6, 6, 6, 0, 6, 6, 6, 6}}; },
         "parents do not match the feature count"},
        {"eight children lists", [&](FFModelSpec& s) { chainAt(s).children.resize(8); },
         "fewer children lists than features"},
        {"child 0", [&](FFModelSpec& s) { chainAt(s).children[5].values[0] = 0; }, "child index out of range"},
        {"child 10", [&](FFModelSpec& s) { chainAt(s).children[5].values[0] = 10; }, "child index out of range"},
        {"order twice the same node", [&](FFModelSpec& s) { chainAt(s).order.values[2] = chainAt(s).order.values[1]; },
         "node order is not a permutation"},
        {"order past the nodes", [&](FFModelSpec& s) { chainAt(s).order.values[8] = 10; },
         "node order is not a permutation"},
        {"order starting at a leaf",
         [&](FFModelSpec& s) { std::swap(chainAt(s).order.values[0], chainAt(s).order.values[1]); },
         "node order does not start at the root"},
        {"two roots", [&](FFModelSpec& s) { chainAt(s).parents.values[0] = 0; }, "more than one root"},
        {"parent 10", [&](FFModelSpec& s) { chainAt(s).parents.values[0] = 10; }, "parent index out of range"},
        {"child before its parent",
         [&](FFModelSpec& s) {
             // order is 6, 1, 2, ...: node 1 now hangs from node 2, which comes later.
             chainAt(s).parents.values[0] = 2;
         },
         "a node comes before its parent"},
        {"eight features of nine", [](FFModelSpec& s) { s.features.pop_back(); },
         "feature records do not match the feature count"},
        {"feature count 8",
         [](FFModelSpec& s) { s.featureCount = 8; }, "feature count is not 9"},
        {"four components",
         [](FFModelSpec& s) { s.components.resize(4, s.components[0]); }, "component count is not 1 to 3"},
        {"patch size 0", [](FFModelSpec& s) { s.patchSize = 0; }, "patch size out of range"},
        {"patch size 513", [](FFModelSpec& s) { s.patchSize = 513; }, "patch size out of range"},
        {"margin eats the patch", [](FFModelSpec& s) { s.patchMargin = 6; }, "patch margin leaves no patch"},
        {"negative window", [](FFModelSpec& s) { s.windowSize = -1; }, "window size out of range"},
        {"window past the bound", [](FFModelSpec& s) { s.windowSize = 32768; }, "window size out of range"},
    };
    TempDir dir;
    const std::string path = (dir.fsPath() / "keypoints2.pdat").string();
    LogCapture log;
    for (const BadModel& c : cases) {
        SCOPED_TRACE(c.name);
        // A new spec for every row keeps one breakage from carrying over into the next.
        FFModelSpec spec = baseSpec();
        c.breakIt(spec);
        writeFaceFeaturesModel(dir, spec);
        log.clear();
        // Adopted even though null is expected, so a model accepted by mistake is still released.
        const ModelRef model = ModelRef::adopt(FaceFeaturesModel::create(dir.str().c_str()));
        EXPECT_FALSE(model);
        EXPECT_EQ(log.count(failedMessage(path)), 1u);
        // Picks the message of the stage that should refuse, so a row caught by the wrong check
        // fails too.
        const std::string detail = c.reason ? "[FaceFeaturesModel] Model is inconsistent: " + std::string(c.reason) + "."
                                            : "[FaceFeaturesModel] Model is truncated or holds a negative size.";
        EXPECT_TRUE(log.contains(detail));
    }

    // A margin far below zero only shrinks the patch scale.
    FFModelSpec wide = baseSpec();
    // Negating or doubling INT_MIN overflows a 32-bit int, so this loads only if the margin check
    // copes with that extreme.
    wide.patchMargin = INT_MIN;
    writeFaceFeaturesModel(dir, wide);
    EXPECT_TRUE(ModelRef::adopt(FaceFeaturesModel::create(dir.str().c_str())));
}

}  // namespace
