/*
 * Tests the complex and quality estimators from image to result, with small networks written to
 * temporary directories. The first tests look at the tensor that fillInput builds; the next run
 * whole estimates and compare them with plain reference calculations, including the order in which
 * output rows become attributes. The remaining ones cover refused images, failed passes,
 * unsuitable output shapes and models that cannot be loaded. Failures are checked by result code,
 * by log text and by outputs that must keep a preset value, so a log capture has to be started
 * just before the call it observes.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cnn/NeuralNetwork.h"
#include "estimators/ComplexEstimator.h"
#include "estimators/QualityEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/estimators/NetworkFiles.h"
#include "support/LogCapture.h"

using lumk::ComplexAttributes;
using lumk::ComplexEstimator;
using lumk::QualityEstimator;
using lumk::Ref;
using lumk::Result;
using ovrin_test::NetworkFile;
using ovrin_test::TempDir;

namespace {

// The directory object goes out of scope on return, so the estimator must have read everything it
// needs by the time create returns. A failed load comes back as an empty Ref, which callers assert
// on.
Ref<ComplexEstimator> complexFrom(const NetworkFile& net) {
    TempDir dir("complex_net");
    net.write(dir.file(ovrin_test::kComplexFolder));
    return Ref<ComplexEstimator>::adopt(ComplexEstimator::create(dir.path().c_str()));
}

Ref<QualityEstimator> qualityFrom(const NetworkFile& net) {
    TempDir dir("quality_net");
    net.write(dir.file(ovrin_test::kQualityFolder));
    return Ref<QualityEstimator>::adopt(QualityEstimator::create(dir.path().c_str()));
}

// Whole messages are returned, so a caller can either count them or compare the complete text.
std::vector<std::string> linesStartingWith(const ovrin_test::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& text : log.texts())
        if (text.compare(0, prefix.size(), prefix) == 0) out.push_back(text);
    return out;
}

::testing::AssertionResult hasShape(const cnn::PackedData& t, int rows, int cols, int channels) {
    const cnn::PackedDataDimensions& d = t.dims;
    // The element count is checked besides the dimensions, so a tensor whose storage disagrees
    // with its stated shape fails too. A 224 x 224 x 3 input has to hold 150528 elements.
    if (d.rows == rows && d.cols == cols && d.channels == channels && d.images == 1 &&
        t.count() == int64_t(rows) * cols * channels)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "shape " << d.rows << " x " << d.cols << " x " << d.channels << " x "
                                         << d.images << ", " << t.count() << " elements";
}

// A preset no test network produces as a real answer; any write by a failed estimate shows. -7 is
// exact in float, so it can be compared with EXPECT_EQ.
const ComplexAttributes kUntouched{{-7.f, -7.f, -7.f, -7.f}};

void expectUntouched(const ComplexAttributes& a) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.values[i], -7.f) << "value " << i;
}

}  // namespace

// ---- input tensors ----

TEST(EstimatorsComplex, InputIsTheCentredSquareBy256NormalisedPerChannel) {
    kyt::Image face = ovrin_test::randomImage(3);
    // The 224-pixel square is centred in 250 pixels, so it starts at (250 - 224) / 2 = 13 and this
    // pixel becomes tensor element (0, 0). The reference is computed later from the changed image.
    ovrin_test::pixelOf(face, 13, 13)[0] = 128;
    cnn::PackedData input;
    ASSERT_TRUE(ComplexEstimator::fillInput(face, input));
    ASSERT_TRUE(hasShape(input, 224, 224, 3));

    // 128 / 256 is 0.5 exactly, in single precision throughout.
    EXPECT_EQ(input.at(0, 0, 0, 0), (0.5f - 0.485f) / 0.229f);
    const std::vector<double> expected = ovrin_test::complexReference(face);
    double worst = 0.0;
    // Only the largest deviation is kept, giving one failure message instead of up to 150528. The
    // reference has to list its elements in the tensor's storage order for this index to match.
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(input.getMemory()[i] - expected[i]));
    // Float rounding stays near 1e-7; 1/255 for 1/256, a swapped channel or
    // a shifted square move elements by 1e-2 and more.
    EXPECT_LT(worst, 2e-6);
}

TEST(EstimatorsQuality, InputIsTheGrayPatchBy255) {
    kyt::Image face = ovrin_test::randomImage(4);
    // Pure red becomes 76 in RGB-to-gray (0.299 x 255); read as BGR it would be 29.
    uint8_t* first = ovrin_test::pixelOf(face, 78, 95);
    // The weights for blue and red differ, 0.114 against 0.299, which is what makes a swapped
    // channel order visible: 0.114 x 255 rounds to 29.
    first[0] = 255, first[1] = 0, first[2] = 0;
    // Adding 95 to both starting coordinates reaches the last pixel of the 96 x 96 patch. Together
    // the two marked pixels pin its position and its size.
    uint8_t* white = ovrin_test::pixelOf(face, 78 + 95, 95 + 95);
    white[0] = white[1] = white[2] = 255;

    cnn::PackedData input;
    ASSERT_TRUE(QualityEstimator::fillInput(face, input));
    ASSERT_TRUE(hasShape(input, 96, 96, 1));
    EXPECT_EQ(input.at(0, 0, 0, 0), 76.f / 255.f);
    EXPECT_EQ(input.at(95, 95, 0, 0), 1.0f);

    const std::vector<double> expected = ovrin_test::qualityReference(face);
    int mismatches = 0;
    // Exact equality is possible here because each element is a whole gray level divided by 255.
    // The reference is rounded to float first, as a double quotient would otherwise differ from
    // the stored value.
    for (size_t i = 0; i < expected.size(); ++i) mismatches += input.getMemory()[i] != float(expected[i]);
    EXPECT_EQ(mismatches, 0);
}

// ---- outputs through real networks ----

// Each unit picks one tensor element and adds its own bias, so the
// attributes show where each element came from and which row went where.
TEST(EstimatorsComplex, FeedsTheTensorAndReadsRowsZeroTwoThreeOne) {
    // Names the tensor element, by row, column and channel, that one output unit copies, and the
    // bias added to it.
    struct Pick {
        int r, c, k;
        float bias;
    };
    // Elements (223, 0) and (0, 223) would change places if rows and columns were mixed up. The
    // biases lie 10 apart while normalised red runs only from about -2.12 to 2.23, so a value
    // tells which unit it came from.
    const Pick picks[4] = {{0, 0, 0, 10.f}, {223, 0, 1, 20.f}, {5, 7, 2, 30.f}, {0, 223, 0, 40.f}};
    const size_t inputs = size_t(224) * 224 * 3;
    std::vector<float> weights(4 * inputs, 0.f), biases;
    for (int u = 0; u < 4; ++u) {
        // Weights are laid out unit after unit, each with one weight for each of the 150528
        // inputs, so unit 3 starts at 451584. Within a unit, the position follows the tensor's
        // storage order rather than the order r, c, k.
        weights[u * inputs + ovrin_test::storageIndex(picks[u].r, picks[u].c, picks[u].k, 224, 224)] = 1.f;
        biases.push_back(picks[u].bias);
    }
    NetworkFile net(3, 224, 224);
    net.dense(weights, biases);
    auto estimator = complexFrom(net);
    ASSERT_TRUE(estimator);

    const kyt::Image face = ovrin_test::randomImage(5);
    const std::vector<double> tensor = ovrin_test::complexReference(face);
    double unit[4];
    for (int u = 0; u < 4; ++u)
        unit[u] = picks[u].bias + tensor[ovrin_test::storageIndex(picks[u].r, picks[u].c, picks[u].k, 224, 224)];

    ComplexAttributes attributes;
    ovrin_test::LogCapture log;
    ASSERT_EQ(estimator->estimate(face, attributes), Result::Ok);
    EXPECT_TRUE(log.empty());
    // Maps an attribute to its output row: value 1 is read from row 2 and so lies near 30, while
    // value 3 is read from row 1 and lies near 20.
    const int rowOf[4] = {0, 2, 3, 1};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(attributes.values[i], unit[rowOf[i]], 1e-5) << "value " << i;
}

TEST(EstimatorsComplex, OutputsOneToFourTenthsReadZeroThreeFourTwo) {
    NetworkFile net(3, 224, 224);
    // All weights are zero, so the outputs equal the biases whatever the face. The 12 weights are
    // 4 units times the 3 channels left by pooling.
    net.layer({{"type", "globalavgpool"}}).dense(std::vector<float>(12, 0.f), {0.1f, 0.2f, 0.3f, 0.4f});
    auto estimator = complexFrom(net);
    ASSERT_TRUE(estimator);
    ComplexAttributes attributes;
    ASSERT_EQ(estimator->estimate(ovrin_test::randomImage(6), attributes), Result::Ok);
    EXPECT_FLOAT_EQ(attributes.values[0], 0.1f);
    EXPECT_FLOAT_EQ(attributes.values[1], 0.3f);
    EXPECT_FLOAT_EQ(attributes.values[2], 0.4f);
    EXPECT_FLOAT_EQ(attributes.values[3], 0.2f);
}

TEST(EstimatorsComplex, PooledNetworkMatchesThePlainReference) {
    const ovrin_test::PooledComplexNet net(11);
    auto estimator = complexFrom(net.file);
    ASSERT_TRUE(estimator);
    // Two faces go through one estimator, so a result left over from the first pass would be
    // caught in the second.
    for (unsigned seed : {1u, 2u}) {
        const kyt::Image face = ovrin_test::randomImage(seed);
        const std::vector<double> unit = net.expected(face);
        ComplexAttributes attributes;
        ASSERT_EQ(estimator->estimate(face, attributes), Result::Ok);
        EXPECT_NEAR(attributes.values[0], unit[0], 1e-4);
        // The reference lists the units in network order, hence the same 0, 2, 3, 1 selection for
        // the four attributes.
        EXPECT_NEAR(attributes.values[1], unit[2], 1e-4);
        EXPECT_NEAR(attributes.values[2], unit[3], 1e-4);
        EXPECT_NEAR(attributes.values[3], unit[1], 1e-4);
    }
}

TEST(EstimatorsQuality, DenseNetworkMatchesThePlainReference) {
    const ovrin_test::DenseQualityNet net(12);
    auto estimator = qualityFrom(net.file);
    ASSERT_TRUE(estimator);
    EXPECT_EQ(estimator->getType(), 0x00055345u);
    EXPECT_EQ(estimator->getRefCount(), 1);
    for (unsigned seed : {1u, 2u}) {
        const kyt::Image face = ovrin_test::randomImage(seed);
        float quality = -7.f;
        ovrin_test::LogCapture log;
        ASSERT_EQ(estimator->estimate(face, &quality), Result::Ok);
        // A successful estimate has to be silent, the network runtime included.
        EXPECT_TRUE(log.empty());
        EXPECT_NEAR(quality, net.expected(face), 1e-4);
    }
}

// ---- refusals ----

struct FaceCase {
    // Describes the case in failure output through SCOPED_TRACE.
    const char* what;
    // A width of 0 selects a default-constructed image instead of one with these dimensions.
    int width, height;
    kyt::Format format;
    bool nullQuality;
    // Null skips the complex estimator: it returns its attributes through a reference, so the
    // cases with a null output do not apply to it.
    const char* complexError;  // after "[ComplexEstimator] "
    const char* qualityError;  // after "[QualityEstimator] "
};

// Where two things are wrong at once, the expected message fixes the order of the checks: valid
// image, format, output pointer, size. A null output with a BGR image reports the format, but with
// a 250 x 251 image it reports the output.
const FaceCase kRefused[] = {
    {"no image", 0, 0, kyt::Format::Unknown, false, "Image is invalid.", "Image is invalid."},
    {"BGR", 250, 250, kyt::Format::B8G8R8, false, "Invalid input image format 3; should be R8G8B8 (4).",
     "Invalid input image format 3; should be R8G8B8 (4)."},
    {"RGBX", 250, 250, kyt::Format::R8G8B8X8, false, "Invalid input image format 2; should be R8G8B8 (4).",
     "Invalid input image format 2; should be R8G8B8 (4)."},
    {"gray", 250, 250, kyt::Format::R8, false, "Invalid input image format 5; should be R8G8B8 (4).",
     "Invalid input image format 5; should be R8G8B8 (4)."},
    {"one row more", 250, 251, kyt::Format::R8G8B8, false,
     "Wrong image size after warping (250x251); should be (250x250).",
     "Wrong image size after warping (250x251); should be (250x250)."},
    {"one column less", 249, 250, kyt::Format::R8G8B8, false,
     "Wrong image size after warping (249x250); should be (250x250).",
     "Wrong image size after warping (249x250); should be (250x250)."},
    {"small", 100, 100, kyt::Format::R8G8B8, false, "Wrong image size after warping (100x100); should be (250x250).",
     "Wrong image size after warping (100x100); should be (250x250)."},
    // The missing output comes after the format check and before the size.
    {"null output, aligned face", 250, 250, kyt::Format::R8G8B8, true, nullptr,
     "Output parameter quality is null."},
    {"null output, wrong size", 250, 251, kyt::Format::R8G8B8, true, nullptr, "Output parameter quality is null."},
    {"null output, wrong format", 250, 250, kyt::Format::B8G8R8, true, nullptr,
     "Invalid input image format 3; should be R8G8B8 (4)."},
    {"null output, no image", 0, 0, kyt::Format::Unknown, true, nullptr, "Image is invalid."},
};

// One pair of estimators handles the whole table, so an earlier refusal must not influence a later
// one.
TEST(EstimatorsNetworks, RefuseAnythingButAnAlignedFace) {
    auto complex = complexFrom(ovrin_test::PooledComplexNet(1).file);
    auto quality = qualityFrom(ovrin_test::DenseQualityNet(2).file);
    ASSERT_TRUE(complex && quality);
    for (const FaceCase& c : kRefused) {
        SCOPED_TRACE(c.what);
        const kyt::Image face = c.width ? kyt::Image(c.width, c.height, c.format) : kyt::Image();
        if (c.complexError) {
            ovrin_test::LogCapture log;
            ComplexAttributes attributes = kUntouched;
            EXPECT_EQ(complex->estimate(face, attributes), Result::InvalidInput);
            expectUntouched(attributes);
            // Exactly one message also shows that the refusal comes before the network is run, and
            // that checking stops at the first fault found.
            ASSERT_EQ(log.messages().size(), 1u);
            EXPECT_EQ(log.messages()[0].text, std::string("[ComplexEstimator] ") + c.complexError);
            EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
        }
        // The capture used for the complex estimator ended with its block, so this one holds the
        // quality estimator's messages alone.
        ovrin_test::LogCapture log;
        float value = -7.f;
        EXPECT_EQ(quality->estimate(face, c.nullQuality ? nullptr : &value), Result::InvalidInput);
        // Meaningful where the address was passed; in the null cases the variable is never handed
        // over and keeps its value anyway.
        EXPECT_EQ(value, -7.f);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].text, std::string("[QualityEstimator] ") + c.qualityError);
        EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
    }
}

// Networks that load but cannot take the estimators' input: the runtime
// refuses the pass.
TEST(EstimatorsNetworks, FailedForwardPassIsAnInternalErrorAndLeavesOutputs) {
    // Global pooling makes the dense layer independent of the image size, so the number of
    // channels is what does not fit: 1 where the complex estimator supplies 3, and below 3 where
    // the quality estimator supplies 1. Such models still load, and the mismatch appears only when
    // a pass is run.
    NetworkFile oneChannel(1, 224, 224);
    oneChannel.layer({{"type", "globalavgpool"}}).dense({1.f, 1.f, 1.f, 1.f}, {0.f, 0.f, 0.f, 0.f});
    auto complex = complexFrom(oneChannel);
    NetworkFile threeChannels(3, 96, 96);
    threeChannels.layer({{"type", "globalavgpool"}}).dense({1.f, 1.f, 1.f}, {0.f});
    auto quality = qualityFrom(threeChannels);
    ASSERT_TRUE(complex && quality);

    const kyt::Image face = ovrin_test::randomImage(7);
    {
        ovrin_test::LogCapture log;
        ComplexAttributes attributes = kUntouched;
        EXPECT_EQ(complex->estimate(face, attributes), Result::InternalError);
        expectUntouched(attributes);
        // Counts just the estimator's line, which leaves room for messages the runtime writes
        // about the refused pass.
        EXPECT_EQ(log.count("[ComplexEstimator] INetwork forward pass failed."), 1u);
    }
    ovrin_test::LogCapture log;
    float value = -7.f;
    EXPECT_EQ(quality->estimate(face, &value), Result::InternalError);
    EXPECT_EQ(value, -7.f);
    EXPECT_EQ(log.count("[QualityEstimator] INetwork forward pass failed."), 1u);
}

// Four attributes need four output rows; fewer would read past the output.
TEST(EstimatorsComplex, OutputWithFewerThanFourRowsIsAnInternalError) {
    NetworkFile threeRows(3, 224, 224);
    threeRows.layer({{"type", "globalavgpool"}}).dense(std::vector<float>(9, 0.5f), {0.f, 0.f, 0.f});
    // Four values, but as channels of one spatial position.
    NetworkFile fourChannels(3, 224, 224);
    // The 16 values are 4 filters times 3 input channels, plus 4 biases. Pooling then leaves 1 x 1
    // x 4, which has enough elements but a single row, so a check on the element count alone would
    // let it through.
    fourChannels.layer({{"type", "conv"}, {"filters", 4}, {"kernel", 1}}, std::vector<float>(16, 0.5f))
        .layer({{"type", "globalavgpool"}});
    const struct {
        // Refers to the networks declared above, which outlive the table.
        const NetworkFile& net;
        const char* error;
    } cases[] = {
        {threeRows, "[ComplexEstimator] Network output of 3 x 1 x 1 x 1 has fewer than 4 rows."},
        {fourChannels, "[ComplexEstimator] Network output of 1 x 1 x 4 x 1 has fewer than 4 rows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto complex = complexFrom(c.net);
        ASSERT_TRUE(complex);
        ovrin_test::LogCapture log;
        ComplexAttributes attributes = kUntouched;
        EXPECT_EQ(complex->estimate(ovrin_test::randomImage(8), attributes), Result::InternalError);
        expectUntouched(attributes);
        // Comparing the complete list shows that the forward pass itself succeeded without
        // complaint and that the estimator rejected only the shape.
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.error});
    }
}

// ---- creation ----

TEST(EstimatorsNetworks, MissingOrBrokenModelsGiveNoEstimator) {
    // Two ways for loading to fail: the file does not exist, or it exists but its JSON breaks off
    // after three characters.
    TempDir empty("no_models");
    TempDir broken("broken_models");
    // The folders have to be made first, because writeBytes opens a file stream, and that does not
    // create directories.
    std::filesystem::create_directories(broken.file(ovrin_test::kComplexFolder));
    std::filesystem::create_directories(broken.file(ovrin_test::kQualityFolder));
    const std::vector<uint8_t> truncated = {'{', '"', 'f'};
    ovrin_test::writeBytes(broken.file(ovrin_test::kComplexFolder) + "/model.json", truncated);
    ovrin_test::writeBytes(broken.file(ovrin_test::kQualityFolder) + "/model.json", truncated);

    for (const TempDir* dir : {&empty, &broken}) {
        SCOPED_TRACE(dir->path());
        {
            ovrin_test::LogCapture log;
            EXPECT_EQ(ComplexEstimator::create(dir->path().c_str()), nullptr);
            // The complex estimator leaves the report to the runtime, while the quality estimator,
            // checked further down, adds an error of its own.
            EXPECT_TRUE(linesStartingWith(log, "[ComplexEstimator]").empty());
            // The runtime names the path it was given.
            EXPECT_EQ(linesStartingWith(log, "[NeuralNetwork] Failed to load model from " + dir->path() +
                                                 "/model_complex_attributes/model.json: ")
                          .size(),
                      1u);
        }
        ovrin_test::LogCapture log;
        EXPECT_EQ(QualityEstimator::create(dir->path().c_str()), nullptr);
        EXPECT_EQ(linesStartingWith(log, "[QualityEstimator]"),
                  std::vector<std::string>{"[QualityEstimator] Failed to load neural network model from " +
                                           dir->path() + "/model_image_quality/model.json."});
    }
}

// Valid models are in place, so the null network is the only possible reason for getting no
// estimator. The two differ in how they report it: the complex estimator says nothing, the quality
// estimator logs an error.
TEST(EstimatorsNetworks, NoNetworkGivesNoEstimator) {
    TempDir dir("no_network");
    ovrin_test::PooledComplexNet(1).file.write(dir.file(ovrin_test::kComplexFolder));
    ovrin_test::DenseQualityNet(1).file.write(dir.file(ovrin_test::kQualityFolder));
    {
        ovrin_test::LogCapture log;
        // The directory and kModelFile are concatenated with nothing between them, so the constant
        // has to supply the separator itself.
        EXPECT_EQ(ComplexEstimator::createWith(nullptr, dir.path() + ComplexEstimator::kModelFile), nullptr);
        EXPECT_TRUE(log.empty());
    }
    ovrin_test::LogCapture log;
    EXPECT_EQ(QualityEstimator::createWith(nullptr, dir.path() + QualityEstimator::kModelFile), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[QualityEstimator] Failed to initialize neural network."});
}

TEST(EstimatorsNetworks, DataDirectoryIsJoinedAsWritten) {
    TempDir dir("joined");
    // Only the complex model is written. The quality estimator is meant to fail, because its error
    // message is what reveals the joined path.
    ovrin_test::PooledComplexNet(1).file.write(dir.file(ovrin_test::kComplexFolder));
    // A trailing separator gives "dir//model_...", which still names the file.
    const std::string slashed = dir.path() + "/";
    // The doubled separator is harmless when the file is opened, so creation still succeeds.
    auto complex = Ref<ComplexEstimator>::adopt(ComplexEstimator::create(slashed.c_str()));
    ASSERT_TRUE(complex);
    EXPECT_EQ(complex->getType(), 0x00035345u);
    EXPECT_EQ(complex->getRefCount(), 1);

    ovrin_test::LogCapture log;
    EXPECT_EQ(QualityEstimator::create(slashed.c_str()), nullptr);
    EXPECT_TRUE(log.contains("[QualityEstimator] Failed to load neural network model from " + dir.path() +
                             "//model_image_quality/model.json."));

    // No directory at all is taken as an empty one.
    log.clear();
    // An empty directory turns the model path into one starting at the file system root, so this
    // expects no such model to exist there.
    EXPECT_EQ(ComplexEstimator::create(nullptr), nullptr);
    EXPECT_EQ(QualityEstimator::create(nullptr), nullptr);
    EXPECT_TRUE(log.contains("[QualityEstimator] Failed to load neural network model from /model_image_quality/model.json."));
}
