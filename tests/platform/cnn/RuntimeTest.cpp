/*
 * Exercises the tensor type and the CPU network runtime, using networks built in code. A TestNet
 * describes a small network and can both write it as a model folder and evaluate it with plain
 * loops; loadNet turns the written form into a runtime network, and the tests compare the two
 * results within a tolerance. The remaining tests pin down storage order, output shapes, inputs of
 * open size, batches and the exact log text of refusals. A LogCapture is created just before the
 * call under test, so the messages it holds come from that step and not from loading.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "TestNet.h"
#include "cnn/NeuralNetwork.h"
#include "support/LogCapture.h"

using namespace cnn_test;

namespace {

// Absolute bound on a single element, used wherever the runtime is compared with the reference.
// Only two passes of the same network are held to bit equality.
constexpr double kTolerance = 1e-4;

// Takes the extents in the order the log messages print them: rows, cols, channels, images.
// Assigning by field name keeps the helper independent of the order in which the struct declares
// them.
cnn::PackedDataDimensions dims(int64_t rows, int64_t cols, int64_t channels, int64_t images = 1) {
    cnn::PackedDataDimensions d;
    d.rows = rows;
    d.cols = cols;
    d.channels = channels;
    d.images = images;
    return d;
}

// Returns null both when the network cannot be created and when the written model is refused, so
// callers assert on the pointer before using it. The caller owns the result. Callers pass
// different directory names, which keeps their model files apart.
std::unique_ptr<cnn::NeuralNetwork> loadNet(const TestNet& net, const std::string& dirName) {
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (!nn || !nn->LoadModelJSON(net.write(freshDir(dirName)))) return nullptr;
    return nn;
}

// Rows vary fastest and images slowest. With 4 x 3 x 2 x 2, at(1, 2, 1, 0) is element 1 + 4 * (2 +
// 3 * (1 + 2 * 0)) = 21.
TEST(CnnPackedDataTest, ElementOrderRowsThenColumnsThenChannelsThenImages) {
    cnn::PackedData p;
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.getMutableMemory(), nullptr);
    // Rows and columns differ in extent, so code that swaps them computes other offsets and fails
    // below.
    ASSERT_TRUE(p.initWithGeom(false, dims(4, 3, 2, 2), false, 0.0f));
    EXPECT_EQ(p.count(), 48);
    float* memory = p.getMutableMemory();
    for (int i = 0; i < 48; ++i) memory[i] = float(i);
    for (int img = 0; img < 2; ++img)
        for (int ch = 0; ch < 2; ++ch)
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < 4; ++r) {
                    ASSERT_EQ(p.at(r, c, ch, img), float(r + 4 * (c + 3 * (ch + 2 * img))));
                    // Comparing addresses as well shows that at() returns a reference into the
                    // storage rather than a copy, which the writing tests rely on.
                    ASSERT_EQ(&p.at(r, c, ch, img), memory + (r + 4 * (c + 3 * (ch + 2 * img))));
                }
}

// The third argument decides whether the fill value counts: with false the storage is zero even
// though 2.5 is passed.
TEST(CnnPackedDataTest, StorageStartsZeroOrFilled) {
    cnn::PackedData p;
    ASSERT_TRUE(p.initWithGeom(false, dims(2, 2, 1), true, 2.5f));
    EXPECT_EQ(p.at(1, 1, 0, 0), 2.5f);
    // Reuses a tensor that held four elements of 2.5. The new one needs three, so old storage kept
    // without clearing would show up as 2.5 here.
    ASSERT_TRUE(p.initWithGeom(false, dims(3, 1, 1), false, 2.5f));
    EXPECT_EQ(p.at(2, 0, 0, 0), 0.0f);
    EXPECT_EQ(p.dims.rows, 3);
}

// Covers a zero, a negative and a missing image count, then two products too large for 64 bits.
// Modulo 2^64, INT64_MAX * 2 is -2 and 2^32 * 2^32 is 0, so checking only the final product would
// not be a reliable test.
TEST(CnnPackedDataTest, InvalidGeometryLeavesTheTensorEmpty) {
    const std::vector<cnn::PackedDataDimensions> cases = {
        dims(0, 1, 1), dims(1, -1, 1), dims(1, 1, 1, 0), dims(INT64_MAX, 2, 1),
        dims(int64_t(1) << 32, int64_t(1) << 32, int64_t(1) << 32)};
    for (const auto& d : cases) {
        ovrin_test::LogCapture log;
        cnn::PackedData p;
        // Gives the tensor eight valid elements first, so the failing call has something to drop.
        // Without this the emptiness checks would pass on a tensor that was never filled.
        p.initWithGeom(false, dims(2, 2, 2), false, 0.0f);
        EXPECT_FALSE(p.initWithGeom(false, d, false, 0.0f));
        EXPECT_TRUE(p.empty());
        EXPECT_EQ(p.dims.rows, 0);
        // Exactly one message: the valid call before it must stay silent, and the refusal must not
        // be logged twice.
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.texts()[0].rfind("[PackedData] Invalid dimensions ", 0), 0u) << log.texts()[0];
    }
    ovrin_test::LogCapture log;
    cnn::PackedData p;
    // The first argument asks for device storage. The dimensions are valid, so the refusal can
    // come only from that flag.
    EXPECT_FALSE(p.initWithGeom(true, dims(1, 1, 1), false, 0.0f));
    EXPECT_TRUE(log.contains("[PackedData] Device storage is not available; only host tensors exist."));
}

// Each write breaks one axis. The row case matters most: in a 2 x 2 tensor (2, 0) would land on
// flat element 2, which is the valid element (0, 1), so a check of the flat index alone would let
// it through.
TEST(CnnPackedDataTest, OutOfRangeAccessNeverTouchesTheStorage) {
    ovrin_test::LogCapture log;
    cnn::PackedData p;
    ASSERT_TRUE(p.initWithGeom(false, dims(2, 2, 1), true, 1.0f));
    p.at(2, 0, 0, 0) = 9.0f;
    p.at(0, -1, 0, 0) = 9.0f;
    p.at(0, 0, 1, 0) = 9.0f;
    p.at(0, 0, 0, 1) = 9.0f;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.getMutableMemory()[i], 1.0f);
    EXPECT_EQ(log.count("[PackedData] Element (2, 0, 0, 0) lies outside the dimensions 2 x 2 x 1 x 1."), 1u);
    // Every bad access logs its own message, four in all.
    EXPECT_EQ(log.messages().size(), 4u);
    cnn::PackedData empty;
    // Even an empty tensor yields a readable reference, and it reads 0 although 9 was just written
    // through out-of-range references of another tensor.
    EXPECT_EQ(empty.at(0, 0, 0, 0), 0.0f);
}

// The pointer is noted before the move, because equality afterwards proves the buffer changed
// hands without being copied. The source must end with zero dimensions too, so that its dims never
// describe storage it no longer has.
TEST(CnnPackedDataTest, MoveTakesTheStorage) {
    cnn::PackedData a;
    a.initWithGeom(false, dims(2, 1, 1), true, 3.0f);
    const float* memory = a.getMutableMemory();
    cnn::PackedData b(std::move(a));
    EXPECT_EQ(b.getMutableMemory(), memory);
    EXPECT_EQ(b.dims.rows, 2);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.dims.rows, 0);
}

// Mode and device number are each wrong once while the other is 0, so both have to be checked. An
// unsupported pair gives a null pointer, not a network that fails later.
TEST(CnnNetworkTest, OnlyTheCpuDeviceExists) {
    ovrin_test::LogCapture log;
    EXPECT_EQ(cnn::NeuralNetwork::InitializeNetwork(cnn::DeviceMode(1), 0), nullptr);
    EXPECT_EQ(cnn::NeuralNetwork::InitializeNetwork(0, 1), nullptr);
    EXPECT_TRUE(log.contains(
        "[NeuralNetwork] Unsupported device mode 1 with device 0; only the CPU (0, 0) is available."));
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(cnn::DeviceMode::CPU, 0));
    EXPECT_NE(nn, nullptr);
}

// Networks against the plain-loop reference, one per row.
struct Recipe {
    // Serves as both the model's directory name and the test's suffix, so it must be unique and
    // use only letters, digits and underscores.
    const char* name;
    // A factory rather than a finished net, so the network is built when its test runs and not
    // during test registration.
    std::function<TestNet()> build;
    int rows, cols;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Recipe. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Recipe& recipe, std::ostream* os) { *os << recipe.name; }

class ReferenceTest : public ::testing::TestWithParam<Recipe> {};

// The same TestNet supplies the written model, the input and the expected values, so runtime and
// reference share one set of weights. The output is checked through maxDifference and again
// directly in storage, which catches a layout error that an accessor could hide.
TEST_P(ReferenceTest, MatchesThePlainLoopReference) {
    TestNet net = GetParam().build();
    auto nn = loadNet(net, GetParam().name);
    ASSERT_NE(nn, nullptr);
    const Tensor input = net.randomInput(GetParam().rows, GetParam().cols);
    const Tensor expected = net.evaluate(input);
    cnn::PackedData in, out;
    fill(input, in);
    ovrin_test::LogCapture log;
    ASSERT_TRUE(nn->ForwardPass(in, out));
    // A successful pass must log nothing at all.
    EXPECT_TRUE(log.empty());
    EXPECT_LT(maxDifference(out, expected), kTolerance);
    // The storage holds the same values in rows-columns-channels order.
    for (size_t k = 0; k < expected.v.size(); ++k)
        ASSERT_NEAR(out.getMutableMemory()[k], expected.storage(k), kTolerance) << k;
    // A second pass on the same network gives the same result.
    cnn::PackedData again;
    ASSERT_TRUE(nn->ForwardPass(in, again));
    // Compares bytes, without tolerance, so any state the first pass leaves behind in the network
    // shows. The 4 is the size of a float.
    EXPECT_EQ(std::memcmp(out.getMutableMemory(), again.getMutableMemory(), size_t(out.count()) * 4), 0);
}

TestNet layersNet() {
    // Grouped convolution, PReLU, both average poolings, concatenation,
    // sigmoid and softmax; the output stays channels x rows x cols.
    TestNet n(2, 9, 6, 11);
    // Four filters of 3 x 2, stride 1, padding 1, in two groups: each group sees one of the two
    // input channels and makes two of the four outputs.
    n.conv("data", "g", 4, 3, 2, 1, 1, 2);
    n.prelu("g", "pr");
    // The two average poolings differ only in the last flag. Both reach the output through the
    // concatenation, so treating the flag as constant would spoil one half.
    n.pool("avgpool", "pr", "avgx", 3, 2, 1, false);
    n.pool("avgpool", "pr", "avgi", 3, 2, 1, true);
    n.join("concat", {"avgx", "avgi"}, "cat");
    n.unary("sigmoid", "cat", "sig");
    n.unary("softmax", "sig", "soft");
    n.unary("l2norm", "soft", "norm");
    n.output("norm");
    return n;
}

TestNet vectorNet() {
    // Flatten of a tensor with several rows and columns keeps storage
    // order; batch normalisation, PReLU, concatenation and softmax on vectors.
    TestNet n(3, 5, 4, 5);
    n.conv("data", "c", 4, 3, 3, 1, 0);
    n.unary("flatten", "c", "flat");
    // The last number is the input length and must follow the convolution above: 5 x 4 under a 3 x
    // 3 kernel without padding leaves 3 x 2, times 4 channels is 24.
    n.dense("flat", "fa", 6, 4 * 3 * 2);
    n.batchnorm("fa", "bn");
    n.prelu("bn", "pr");
    n.dense("flat", "fb", 3, 4 * 3 * 2, false);
    n.join("concat", {"pr", "fb"}, "cat");
    n.unary("softmax", "cat", "out");
    n.output("out");
    return n;
}

// Here the flatten is itself the network's output, so its element order is compared directly
// instead of being absorbed by a dense layer.
TestNet flattenOutputNet() {
    TestNet n(2, 4, 3, 3);
    n.conv("data", "c", 3, 1, 1, 1, 0);
    n.unary("flatten", "c", "flat");
    n.output("flat");
    return n;
}

TestNet batchNormOutputNet() {
    // OpenCV folds batch normalisation into the convolution before it;
    // the folded result must still be the network's output.
    TestNet n(3, 6, 6, 9);
    n.conv("data", "c", 5, 3, 3, 2, 1);
    n.batchnorm("c", "bn");
    n.output("bn");
    return n;
}

// Taking each pair as rows then columns, 9 x 8 becomes 4 x 8 after the first convolution and 6 x 2
// after the second. Swapping a pair changes these sizes.
TestNet stridePairNet() {
    // Strides and paddings that differ between rows and columns.
    TestNet n(2, 9, 8, 17);
    n.conv("data", "c", 3, 3, 3, Pair(2, 1), Pair(0, 1));
    n.conv("c", "d", 2, 1, 3, Pair(1, 3), Pair(1, 0));
    n.output("d");
    return n;
}

TestNet pooledNet() {
    TestNet n(3, 7, 9, 13);
    n.conv("data", "c", 6, 3, 3, 1, 1);
    n.unary("relu", "c", "r");
    // The same tensor is given as both inputs of the addition, so a duplicate input must count
    // twice.
    n.join("add", {"r", "r"}, "twice");
    n.unary("globalavgpool", "twice", "gap");
    n.unary("flatten", "gap", "flat");
    n.dense("flat", "fc", 4, 6);
    n.unary("sigmoid", "fc", "out");
    n.output("out");
    return n;
}

TestNet oddPaddingNet() {
    // Padding that differs before and after (as TensorFlow's "same"
    // padding does for strided windows), a per-channel scale and shift,
    // and zero padding of rows, columns and channels, as in a residual
    // block whose shortcut is smaller than its main branch.
    TestNet n(3, 8, 7, 21);
    // The four paddings are rows before and after, then columns before and after. Rows: (8 + 1 -
    // 3) / 2 + 1 = 4; columns: (7 + 1 - 3) / 2 + 1 = 3, rounding the division down.
    n.conv("data", "c", 4, 3, 3, 2, Pads(0, 1, 1, 0));
    n.scale("c", "s");
    n.unary("relu", "s", "r");
    n.pool("maxpool", "r", "m", 3, 2, Pads(0, 1, 0, 2));
    n.conv("r", "d", 4, 3, 3, 2, Pads(1, 0, 0, 1), 4);
    // The grouped convolution leaves 2 x 1; one row after and one column before make it 3 x 2, the
    // size the shortcut is padded to below.
    n.zeropad("d", "dz", Pair(0, 1), Pair(1, 0), Pair(0, 0));
    n.pool("avgpool", "r", "a", 2, 2, 0);
    // The shortcut grows from 2 x 1 with 4 channels to 3 x 2 with 6, which must match "e" exactly
    // for the addition.
    n.zeropad("a", "az", Pair(0, 1), Pair(0, 1), Pair(0, 2));
    n.conv("dz", "e", 6, 1, 1, 1, 0);
    n.join("add", {"e", "az"}, "sum");
    n.unary("flatten", "sum", "f");
    n.dense("f", "fd", 5, 6 * 3 * 2);
    // The same scale layer now runs on a vector of 5 values, where earlier it ran on a tensor with
    // rows and columns.
    n.scale("fd", "fs");
    n.unary("flatten", "m", "fm");
    n.pool("avgpool", "r", "ai", 3, 2, Pads(1, 0, 0, 1), false);
    n.pool("avgpool", "r", "ap", 3, 1, Pads(0, 2, 1, 0), true);
    n.unary("flatten", "ai", "fai");
    n.unary("flatten", "ap", "fap");
    n.join("concat", {"fs", "fm", "fai", "fap"}, "both");
    n.output("both");
    return n;
}

TestNet cropResizeNet() {
    // A crop of each side, then resizing down and up by ratios that are no
    // whole numbers, and to a single row; rows and columns apart.
    TestNet n(3, 11, 9, 29);
    n.crop("data", "c", Pair(1, 2), Pair(0, 3));  // 8 x 6
    n.resize("c", "down", 5, 4);
    n.resize("c", "up", 13, 7);
    n.resize("up", "line", 1, 3);
    n.unary("flatten", "down", "fd");
    n.unary("flatten", "up", "fu");
    n.unary("flatten", "line", "fl");
    // The three results differ in rows and columns, so they are flattened before joining: 60 + 273
    // + 9 = 342 values over 3 channels.
    n.join("concat", {"fd", "fu", "fl"}, "all");
    n.output("all");
    return n;
}

// The two numbers of each row repeat the input size its builder gives to TestNet; a network with a
// fixed size refuses any other. residualNet goes through a lambda because it can also be called
// with an argument.
INSTANTIATE_TEST_SUITE_P(CnnNetworks, ReferenceTest,
                         ::testing::Values(Recipe{"residual", [] { return residualNet(); }, 9, 7},
                                           Recipe{"layers", layersNet, 9, 6}, Recipe{"vector", vectorNet, 5, 4},
                                           Recipe{"flatten_output", flattenOutputNet, 4, 3},
                                           Recipe{"batchnorm_output", batchNormOutputNet, 6, 6},
                                           Recipe{"stride_pairs", stridePairNet, 9, 8},
                                           Recipe{"pooled", pooledNet, 7, 9},
                                           Recipe{"odd_padding", oddPaddingNet, 8, 7},
                                           Recipe{"crop_resize", cropResizeNet, 11, 9}),
                         [](const ::testing::TestParamInfo<Recipe>& info) { return std::string(info.param.name); });

// Only dimensions are checked, so zero inputs are enough. A vector result comes back as rows, with
// one column and one channel.
TEST(CnnNetworkTest, OutputTensorsHaveTheNetworksOwnShape) {
    auto nn = loadNet(layersNet(), "shape_4d");
    ASSERT_NE(nn, nullptr);
    cnn::PackedData in, out;
    in.initWithGeom(false, dims(9, 6, 2), false, 0.0f);
    ASSERT_TRUE(nn->ForwardPass(in, out));
    // The 3 x 2 convolution with padding 1 gives 9 x 7, pooling 3/2/1 then
    // 5 x 4, and concatenation two 4-channel halves.
    EXPECT_EQ(out.dims.rows, 5);
    EXPECT_EQ(out.dims.cols, 4);
    EXPECT_EQ(out.dims.channels, 8);
    EXPECT_EQ(out.dims.images, 1);

    auto vec = loadNet(residualNet(), "shape_vector");
    ASSERT_NE(vec, nullptr);
    cnn::PackedData in2, out2;
    in2.initWithGeom(false, dims(9, 7, 3), false, 0.0f);
    ASSERT_TRUE(vec->ForwardPass(in2, out2));
    EXPECT_EQ(out2.dims.rows, 10);
    EXPECT_EQ(out2.dims.cols, 1);
    EXPECT_EQ(out2.dims.channels, 1);
}

// Runs the open-input network on inputs of each size (rows, cols) and
// compares with the reference; then an input of `tooSmall` must be refused
// with `refusal` (none when empty).
void expectEachSizeThenRefusal(TestNet& net, cnn::NeuralNetwork& nn, std::initializer_list<std::pair<int, int>> sizes,
                               const cnn::PackedDataDimensions& tooSmall = {}, const std::string& refusal = "") {
    // All sizes run on the one loaded network, so anything it keeps from an earlier size must not
    // leak into the next. A fatal assertion leaves only this helper, not the calling test.
    for (auto size : sizes) {
        const Tensor input = net.randomInput(size.first, size.second);
        cnn::PackedData in, out;
        fill(input, in);
        ASSERT_TRUE(nn.ForwardPass(in, out)) << size.first << "x" << size.second;
        EXPECT_LT(maxDifference(out, net.evaluate(input)), kTolerance) << size.first << "x" << size.second;
    }
    // Without a refusal text the default tooSmall is never used.
    if (refusal.empty()) return;
    ovrin_test::LogCapture log;
    cnn::PackedData in, out;
    in.initWithGeom(false, tooSmall, false, 0.0f);
    EXPECT_FALSE(nn.ForwardPass(in, out));
    EXPECT_TRUE(log.contains(refusal)) << (log.empty() ? "" : log.texts()[0]);
}

TEST(CnnNetworkTest, OpenInputSizeFollowsEachInput) {
    TestNet net(2, 0, 0, 21);  // rows and cols left open
    net.conv("data", "c", 3, 3, 3, 2, 1);
    net.unary("relu", "c", "r");
    net.unary("globalavgpool", "r", "gap");
    net.unary("flatten", "gap", "out");
    net.output("out");
    auto nn = loadNet(net, "open_size");
    ASSERT_NE(nn, nullptr);
    // Grows, shrinks and returns to the first size. Even 1 x 1 is valid, since padding 1 on both
    // sides makes it 3 x 3 under the 3 x 3 kernel. Global pooling keeps the output at three values
    // throughout.
    expectEachSizeThenRefusal(net, *nn, {{6, 5}, {13, 11}, {1, 1}, {6, 5}});
}

TEST(CnnNetworkTest, OpenInputWithPaddingPerSideFollowsEachInput) {
    // TensorFlow's "same" padding of a strided convolution, zero padding
    // and a kernel wider than the unpadded input: the sizes an open input
    // may take come from each side's padding.
    TestNet net(2, 0, 0, 23);
    net.conv("data", "c", 3, 3, 3, 2, Pads(0, 1, 0, 1));
    net.zeropad("c", "z", Pair(0, 1), Pair(2, 0), Pair(0, 0));
    // For 2 x 6 the first convolution gives 1 x 3 and the zero padding 2 x 5; three rows of
    // padding make that 5 x 5, which the 4 x 5 kernel just fits.
    net.conv("z", "d", 2, 4, 5, 1, Pads(3, 0, 0, 0));
    net.unary("globalavgpool", "d", "gap");
    net.unary("flatten", "gap", "out");
    net.output("out");
    auto nn = loadNet(net, "open_size_sides");
    ASSERT_NE(nn, nullptr);
    // 2 x 6 is the smallest; at 4 x 5 the cols are 2 after the stride, 4
    // padded, under a kernel of 5.
    expectEachSizeThenRefusal(net, *nn, {{2, 6}, {3, 7}, {8, 9}, {15, 16}}, dims(4, 5, 2),
                              "[NeuralNetwork] Input of 4 x 5 x 2 x 1 (rows x cols x channels x images) does not fit: "
                              "layer 2 (conv): the kernel (5) is larger than the padded input cols (4).");
}

TEST(CnnNetworkTest, OpenInputCropAndResizeFollowEachInput) {
    // The crop follows the input's size; the resize gives its own.
    TestNet net(2, 0, 0, 31);
    // Removes 3 rows and 2 columns, so 4 x 3 leaves a single element, which the resize then
    // spreads over 4 x 6. An input of 30 x 5 leaves 27 x 3, shrinking in rows while growing in
    // columns.
    net.crop("data", "c", Pair(2, 1), Pair(1, 1));
    net.resize("c", "r", 4, 6);
    net.output("r");
    auto nn = loadNet(net, "open_crop_resize");
    ASSERT_NE(nn, nullptr);
    // 4 x 3 is the smallest.
    expectEachSizeThenRefusal(net, *nn, {{4, 3}, {9, 14}, {30, 5}}, dims(3, 8, 2),
                              "[NeuralNetwork] Input of 3 x 8 x 2 x 1 (rows x cols x channels x images) does not fit: "
                              "layer 0 (crop): removes 2 + 1 of the 3 rows, leaving none.");
}

// Loading succeeds because larger inputs fit; the refusal belongs to the forward pass. The 5
// columns would do, so the message must name the rows.
TEST(CnnNetworkTest, OpenInputTooSmallForAKernelIsRefused) {
    TestNet net(1, 0, 0);
    net.conv("data", "c", 2, 3, 3, 1, 0);
    net.output("c");
    auto nn = loadNet(net, "open_small");
    ASSERT_NE(nn, nullptr);
    ovrin_test::LogCapture log;
    cnn::PackedData in, out;
    in.initWithGeom(false, dims(2, 5, 1), false, 0.0f);
    EXPECT_FALSE(nn->ForwardPass(in, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains(
        "[NeuralNetwork] Input of 2 x 5 x 1 x 1 (rows x cols x channels x images) does not fit: layer 0 (conv): the "
        "kernel (3) is larger than the padded input rows (2)."))
        << (log.empty() ? "" : log.texts()[0]);
}

TEST(CnnNetworkTest, ImagesOfABatchRunIndependently) {
    TestNet net = residualNet(3);
    auto nn = loadNet(net, "batch");
    ASSERT_NE(nn, nullptr);
    const Tensor a = net.randomInput(9, 7), b = net.randomInput(9, 7);
    cnn::PackedData in, out;
    in.initWithGeom(false, dims(9, 7, 3, 2), false, 0.0f);
    // The reference tensor is indexed channel first and the packed one row first, hence the
    // reordered indices.
    for (int img = 0; img < 2; ++img)
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 9; ++r)
                for (int w = 0; w < 7; ++w) in.at(r, w, c, img) = float((img ? b : a).at(c, r, w));
    ASSERT_TRUE(nn->ForwardPass(in, out));
    ASSERT_EQ(out.dims.images, 2);
    ASSERT_EQ(out.dims.rows, 10);
    // The reference evaluates each image alone, so any mixing between the two images of the batch
    // shows up as a difference.
    const Tensor ea = net.evaluate(a), eb = net.evaluate(b);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(out.at(k, 0, 0, 0), ea.v[size_t(k)], kTolerance);
        EXPECT_NEAR(out.at(k, 0, 0, 1), eb.v[size_t(k)], kTolerance);
    }
}

TEST(CnnNetworkTest, InputOfTheWrongShapeIsRefusedAndLeavesTheOutputEmpty) {
    auto nn = loadNet(residualNet(), "wrong_input");
    ASSERT_NE(nn, nullptr);
    struct Case {
        cnn::PackedDataDimensions d;
        const char* message;
    };
    // A wrong channel count, rows and columns swapped, and one column too many. The swapped case
    // has the same 189 elements as the right shape, so counting elements would not catch it.
    const Case cases[] = {
        {dims(9, 7, 1),
         "[NeuralNetwork] Input of 9 x 7 x 1 x 1 (rows x cols x channels x images) does not fit: the model takes 9 x "
         "7 x 3 x any."},
        {dims(7, 9, 3),
         "[NeuralNetwork] Input of 7 x 9 x 3 x 1 (rows x cols x channels x images) does not fit: the model takes 9 x "
         "7 x 3 x any."},
        {dims(9, 8, 3),
         "[NeuralNetwork] Input of 9 x 8 x 3 x 1 (rows x cols x channels x images) does not fit: the model takes 9 x "
         "7 x 3 x any."},
    };
    for (const Case& c : cases) {
        ovrin_test::LogCapture log;
        cnn::PackedData in, out;
        ASSERT_TRUE(in.initWithGeom(false, c.d, false, 0.0f));
        // Fills the output beforehand, so the checks below prove that a refused pass clears an old
        // result.
        out.initWithGeom(false, dims(3, 3, 3), true, 1.0f);
        EXPECT_FALSE(nn->ForwardPass(in, out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(out.dims.rows, 0);
        // Comparing the whole list also demands that nothing else is logged.
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
    ovrin_test::LogCapture log;
    cnn::PackedData empty, out;
    EXPECT_FALSE(nn->ForwardPass(empty, out));
    EXPECT_TRUE(log.contains("[NeuralNetwork] Input tensor is empty."));
    // Dimensions changed behind the tensor's back do not reach its storage.
    cnn::PackedData forged;
    forged.initWithGeom(false, dims(9, 7, 3), false, 0.0f);
    // The dims field can be changed freely, but the storage keeps its 9 * 7 * 3 = 189 elements
    // while 90 rows would claim 1890. The pass has to compare the two before reading.
    forged.dims.rows = 90;
    EXPECT_FALSE(nn->ForwardPass(forged, out));
    EXPECT_TRUE(log.contains("[NeuralNetwork] Input dimensions 90 x 7 x 3 x 1 do not match its storage of 189 elements."));
}

TEST(CnnNetworkTest, NoModelNoForwardPass) {
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ASSERT_NE(nn, nullptr);
    ovrin_test::LogCapture log;
    cnn::PackedData in, out;
    in.initWithGeom(false, dims(9, 7, 3), false, 0.0f);
    EXPECT_FALSE(nn->ForwardPass(in, out));
    EXPECT_TRUE(log.contains("[NeuralNetwork] Forward pass without a loaded model."));

    // A failed reload drops the model that was there.
    ASSERT_TRUE(nn->LoadModelJSON(residualNet().write(freshDir("reload"))));
    ASSERT_TRUE(nn->ForwardPass(in, out));
    // Nothing has been written to this fresh directory, so the load fails on a missing file.
    EXPECT_FALSE(nn->LoadModelJSON((freshDir("reload_missing") / "model.json").string()));
    EXPECT_FALSE(nn->ForwardPass(in, out));
    // The output still held the result of the successful pass, so it must have been emptied by the
    // refused one.
    EXPECT_TRUE(out.empty());
}

}  // namespace
