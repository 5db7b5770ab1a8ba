// The face-api converter's manifest reader and model writer on small
// generated manifests: TensorFlow.js's dequantisation, shards, refusals, the
// reordering of filters and TensorFlow's "same" padding written per side;
// and its crop and resize, run by our runtime, against TensorFlow.js's own
// resizeBilinear (fixtures/tfjs_resize.json, tools/faceapi-reference).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetWriter.h"
#include "WeightsManifest.h"
#include "cnn/NeuralNetwork.h"
#include "support/RealFaces.h"
#include "support/TempDir.h"

namespace {

using nlohmann::json;

std::vector<uint8_t> floatBytes(const std::vector<float>& values) {
    std::vector<uint8_t> bytes;
    for (float f : values) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(bits >> (8 * k)));
    }
    return bytes;
}

// A two-shard manifest: an 8-bit tensor split across the shards, then a
// 16-bit one and a plain float32 one.
struct Manifest {
    // Tests may change the groups and shards between construction and write(), which saves them as
    // they then stand.
    json groups = json::array();
    // The file names count from one: shard0 is saved as net-shard1 and shard1 as net-shard2.
    std::vector<uint8_t> shard0, shard1;

    Manifest() {
        groups.push_back(
            {{"paths", {"net-shard1", "net-shard2"}},
             {"weights",
              {{{"name", "a"}, {"shape", {2, 3}}, {"dtype", "float32"},
                {"quantization", {{"dtype", "uint8"}, {"scale", 0.1}, {"min", -0.7}}}},
               {{"name", "b"}, {"shape", {2}}, {"dtype", "float32"},
                {"quantization", {{"dtype", "uint16"}, {"scale", 1e-3}, {"min", 2.5}}}},
               {{"name", "c"}, {"shape", {1, 2}}, {"dtype", "float32"}}}}});
        // Tensor a needs six bytes and finds four here, so its last two codes, 100 and 3, open the
        // next shard. The tensors take 6 + 4 + 8 = 18 bytes, exactly the 4 + 14 that the two
        // shards hold. The refusal cases below depend on that exact fit.
        shard0 = {0, 7, 255, 1};
        // After a's last two codes come b's two 16-bit codes, low byte first: 0x1234 and 0xffff.
        shard1 = {100, 3, 0x34, 0x12, 0xff, 0xff};
        const std::vector<uint8_t> c = floatBytes({1.5f, -0.25f});
        shard1.insert(shard1.end(), c.begin(), c.end());
    }

    // The manifest names its shards without a directory, so all three files go side by side. The
    // path returned is that of the manifest.
    std::string write(const ovrin_test::TempDir& dir) const {
        dir.write("net-weights_manifest.json", groups.dump());
        dir.write("net-shard1", shard0);
        dir.write("net-shard2", shard1);
        return dir.file("net-weights_manifest.json");
    }
};

TEST(FaceApiManifestTest, DequantisesAsTensorFlowJsAcrossShards) {
    ovrin_test::TempDir dir("manifest");
    const faceapi::WeightsManifest m(Manifest().write(dir));
    const auto& a = m.get("a", {2, 3});
    // q * scale + min in double, then rounded to float32.
    const uint8_t q[6] = {0, 7, 255, 1, 100, 3};
    // The comparison is exact, so the order of the operations matters. Code 7 tells the two ways
    // of computing apart: 7 * 0.1 - 0.7 leaves about 1.1e-16 in double, while float32 arithmetic
    // gives exactly 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.values[size_t(i)], float(double(q[i]) * 0.1 + -0.7)) << i;
    // The float32 path would round 7 x 0.1f - 0.7f differently.
    EXPECT_NE(a.values[1], 7.0f * 0.1f + -0.7f);
    const auto& b = m.get("b", {2});
    // 0x1234 is 4660, which gives 4660 * 0.001 + 2.5 = 7.16. Bytes read in the wrong order would
    // give 0x3412 and another value. The second code is the largest that 16 bits hold and gives
    // 68.035.
    EXPECT_EQ(b.values[0], float(double(0x1234) * 1e-3 + 2.5));
    EXPECT_EQ(b.values[1], float(65535.0 * 1e-3 + 2.5));
    const auto& c = m.get("c", {1, 2});
    // c has no quantization entry, so its bytes are the float32 values themselves and must come
    // back unchanged.
    EXPECT_EQ(c.values[0], 1.5f);
    EXPECT_EQ(c.values[1], -0.25f);
    // Asking for a tensor takes it off the unused list, so this check has to follow all three get
    // calls.
    EXPECT_TRUE(m.unused().empty());
}

TEST(FaceApiManifestTest, ReportsTensorsNobodyAskedFor) {
    ovrin_test::TempDir dir("manifest_unused");
    const faceapi::WeightsManifest m(Manifest().write(dir));
    // at() looks a tensor up by name alone, with no shape to compare, and still counts as asking
    // for it.
    m.at("a");
    EXPECT_EQ(m.unused(), (std::vector<std::string>{"b", "c"}));
    // {2, 1} holds as many values as the real shape {1, 2}, so an equal element count is not
    // enough: the extents must match one by one.
    EXPECT_THROW(m.get("c", {2, 1}), std::runtime_error);
    EXPECT_THROW(m.at("missing"), std::runtime_error);
}

// One way to damage the valid manifest. The name becomes part of the test's name, so it must be
// unique and keep to letters, digits and underscores; the reason is a part of the expected
// message.
struct BadManifest {
    const char* name;
    std::function<void(Manifest&)> spoil;
    const char* reason;
};

// Each entry breaks one thing in an otherwise valid manifest. Tensor c comes last, so it is the
// one that runs short when a byte is missing. In huge_shape the product 65536 * 65536 * 2 is 2^33,
// which would wrap to 0 in 32 bits, so a check of the product must not be done in that width.
const BadManifest kBadManifests[] = {
    {"short_shard", [](Manifest& m) { m.shard1.pop_back(); }, "c: the shards end inside the tensor"},
    {"long_shard", [](Manifest& m) { m.shard1.push_back(0); },
     "a weight group's shards hold 1 bytes more than its tensors"},
    {"float16", [](Manifest& m) { m.groups[0]["weights"][1]["quantization"]["dtype"] = "float16"; },
     "b: quantisation float16 is not supported"},
    {"int32", [](Manifest& m) { m.groups[0]["weights"][2]["dtype"] = "int32"; },
     "c: only float32 tensors are converted, not int32"},
    {"zero_extent", [](Manifest& m) { m.groups[0]["weights"][0]["shape"] = {2, 0}; }, "a: invalid shape"},
    {"huge_shape", [](Manifest& m) { m.groups[0]["weights"][0]["shape"] = {65536, 65536, 2}; }, "a: invalid shape"},
    {"twice", [](Manifest& m) { m.groups[0]["weights"][1]["name"] = "a"; }, "a: named twice"},
    {"missing_shard", [](Manifest& m) { m.groups[0]["paths"][1] = "nowhere"; }, "cannot read"},
    {"not_array", [](Manifest& m) { m.groups = json::object(); }, "the manifest must be an array of weight groups"},
    {"no_scale", [](Manifest& m) { m.groups[0]["weights"][0]["quantization"].erase("scale"); },
     "malformed manifest"},
};

class BadManifestTest : public ::testing::TestWithParam<BadManifest> {};

TEST_P(BadManifestTest, IsRefusedWithItsReason) {
    ovrin_test::TempDir dir("bad_manifest");
    Manifest m;
    // The damage has to be done before write(), because the reader sees just the files.
    GetParam().spoil(m);
    const std::string path = m.write(dir);
    try {
        // The constructor itself must throw; a reader that put its checks off until get() would
        // reach the FAIL below.
        faceapi::WeightsManifest manifest(path);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        // A substring is enough, since a message such as "cannot read" may go on with a path that
        // differs between runs. Only std::runtime_error is caught: the JSON library's own
        // exceptions do not derive from it, so the reader has to turn them into one for no_scale
        // to pass.
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(FaceApi, BadManifestTest, ::testing::ValuesIn(kBadManifests),
                         [](const ::testing::TestParamInfo<BadManifest>& info) { return std::string(info.param.name); });

// A file that is missing or empty makes the parser throw, which fails the calling test.
json readJson(const std::string& path) {
    std::ifstream in(path);
    return json::parse(in);
}

TEST(FaceApiNetWriterTest, SamePaddingPutsTheOddCellAfter) {
    // TensorFlow's "same": ceil(in / stride) outputs; the odd cell of an odd
    // total goes to the bottom and right.
    faceapi::WeightTensor filter{{3, 3, 1, 1}, std::vector<float>(9, 1.0f)};
    faceapi::WeightTensor pointwise{{1, 1, 1, 1}, {1.0f}};
    // The numbers are channels, rows and columns, in that order: one channel of 112 x 7.
    faceapi::NetWriter net("x", 1, 112, 7);
    net.conv("x", "a", filter, nullptr, 2, faceapi::Padding::Same);       // rows 112 -> 56, cols 7 -> 4
    net.conv("a", "b", filter, nullptr, 1, faceapi::Padding::Same);       // symmetric 1
    net.conv("b", "c", pointwise, nullptr, 2, faceapi::Padding::Same);    // no padding at all
    net.pool("maxpool", "c", "d", 3, 2, faceapi::Padding::Same);           // 28 x 2 -> 14 x 1
    net.pool("avgpool", "d", "e", 2, 2, faceapi::Padding::Same);           // 14 x 1 -> 7 x 1
    ovrin_test::TempDir dir("writer_pads");
    net.write(dir.str(), "model.json", "model.weights", "e");
    const json layers = readJson(dir.file("model.json")).at("layers");
    // The four numbers are top, bottom, left and right.
    EXPECT_EQ(layers[0].at("pad"), json({0, 1, 1, 1}));  // rows 111 + 3 - 112 = 1, cols 3 * 2 + 3 - 7 = 2
    // When all four sides are equal the writer gives a single number; an array of four ones would
    // not compare equal to it.
    EXPECT_EQ(layers[1].at("pad"), json(1));
    // With a 1 x 1 filter and stride 2 the formula goes negative, 27 * 2 + 1 - 56 = -1 for the
    // rows, and has to be clamped to 0.
    EXPECT_EQ(layers[2].at("pad"), json(0));
    EXPECT_EQ(layers[3].at("pad"), json({0, 1, 0, 1}));  // rows 13 * 2 + 3 - 28 = 1, cols 0 * 2 + 3 - 2 = 1
    EXPECT_EQ(net.shape("a").rows, 56);
    EXPECT_EQ(net.shape("a").cols, 4);
    EXPECT_EQ(net.shape("d").rows, 14);
    EXPECT_EQ(net.shape("d").cols, 1);
    // Rows need 6 * 2 + 2 - 14 = 0 and columns 0 * 2 + 2 - 1 = 1, and that one cell goes to the
    // right.
    EXPECT_EQ(layers[4].at("pad"), json({0, 0, 0, 1}));
    EXPECT_EQ(layers[4].at("count_pad"), json(false));  // TensorFlow averages over the input's cells only
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    // Loading shows that the runtime takes both forms of "pad", the single number and the four
    // sides.
    EXPECT_TRUE(nn->LoadModelJSON(dir.file("model.json")));
}

TEST(FaceApiNetWriterTest, FiltersAndDenseWeightsComeInOurOrder) {
    // HWIO [y][x][i][o] becomes [o][i][y][x]; dense [inputs][units]
    // becomes [units][inputs]; depthwise [y][x][c][0] becomes [c][0][y][x].
    std::vector<float> hwio(2 * 3 * 2 * 4);
    // Each weight equals its own index in the source order, so a misplaced one shows where it came
    // from.
    for (size_t k = 0; k < hwio.size(); ++k) hwio[k] = float(k);
    faceapi::WeightTensor filter{{2, 3, 2, 4}, hwio};
    faceapi::WeightTensor bias{{4}, {100, 101, 102, 103}};
    faceapi::WeightTensor depthwise{{1, 2, 4, 1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    faceapi::WeightTensor dense{{4, 2}, {0, 1, 2, 3, 4, 5, 6, 7}};
    // The sizes have to chain: 5 x 5 becomes 4 x 3 with four channels, then 4 x 2, and the global
    // pooling leaves the four values that the dense layer takes.
    faceapi::NetWriter net("x", 2, 5, 5);
    net.conv("x", "a", filter, &bias, 1, faceapi::Padding::Valid);
    net.depthwise("a", "b", depthwise, 1, faceapi::Padding::Valid);
    net.unary("globalavgpool", "b", "g");
    net.dense("g", "d", dense, nullptr);
    ovrin_test::TempDir dir("writer_order");
    net.write(dir.str(), "model.json", "model.weights", "d");
    std::ifstream in(dir.file("model.weights"), std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg() gives its size in bytes. It must be rewound before
    // the read.
    std::vector<float> w(size_t(in.tellg()) / 4);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(w.data()), std::streamsize(w.size() * 4));
    // Filter, bias, depthwise and dense weights follow one another with no header between them,
    // and a layer without a bias adds nothing.
    ASSERT_EQ(w.size(), 48u + 4u + 8u + 8u);
    // For example, y = x = i = 0 with o = 1 is index 1 in the source but index 12 in the file,
    // after the 2 * 2 * 3 weights of the first output.
    auto hwioAt = [&](int y, int x, int i, int o) { return hwio[size_t(((y * 3 + x) * 2 + i) * 4 + o)]; };
    for (int o = 0; o < 4; ++o)
        for (int i = 0; i < 2; ++i)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) ASSERT_EQ(w[size_t(((o * 2 + i) * 2 + y) * 3 + x)], hwioAt(y, x, i, o));
    EXPECT_EQ(std::vector<float>(w.begin() + 48, w.begin() + 52), (std::vector<float>{100, 101, 102, 103}));
    EXPECT_EQ(std::vector<float>(w.begin() + 52, w.begin() + 60), (std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7}));
    EXPECT_EQ(std::vector<float>(w.begin() + 60, w.end()), (std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    EXPECT_TRUE(nn->LoadModelJSON(dir.file("model.json")));
}

TEST(FaceApiNetWriterTest, RefusesWeightsThatDoNotFit) {
    faceapi::WeightTensor filter{{3, 3, 2, 4}, std::vector<float>(72, 0.0f)};
    faceapi::NetWriter net("x", 3, 8, 8);
    // The filter expects two input channels and x has three.
    EXPECT_THROW(net.conv("x", "a", filter, nullptr, 1, faceapi::Padding::Same), std::runtime_error);
    // 192 is 3 * 8 * 8, so the count of inputs fits and cannot be the reason for the refusal.
    faceapi::WeightTensor dense{{192, 2}, std::vector<float>(384, 0.0f)};
    // TensorFlow flattens channels fastest; a dense layer straight over an
    // 8 x 8 tensor would take its inputs in another order.
    EXPECT_THROW(net.dense("x", "d", dense, nullptr), std::runtime_error);
    EXPECT_THROW(net.unary("relu", "nowhere", "r"), std::runtime_error);
}

}  // namespace

namespace {

// The input formula of tools/faceapi-reference/resize.js.
float resizeInput(int r, int c, int k) { return float((r * 131 + c * 71 + k * 37) % 256) / 4.f; }

TEST(FaceApiNetWriterTest, CropAndResizeAgreeWithTensorFlowJs) {
    std::ifstream in(ovrin_test::sourceDir() / "tests/tools/faceapi-convert/fixtures/tfjs_resize.json");
    ASSERT_TRUE(in.good());
    const json fixture = json::parse(in);
    int cases = 0;
    for (const json& c : fixture.at("cases")) {
        const std::string name = c.at("name").get<std::string>();
        const int rows = c.at("rows"), cols = c.at("cols"), channels = c.at("channels");
        const int outRows = c.at("outRows"), outCols = c.at("outCols");
        // The case's input sits inside a larger tensor that the crop cuts
        // it out of: 2 rows above, 1 below, 3 columns left, none right.
        faceapi::NetWriter net("x", channels, rows + 3, cols + 3);
        const std::string cut = net.crop("x", "cut", 2, 1, 3, 0);
        const std::string out = net.resize(cut, "resized", outRows, outCols);
        ovrin_test::TempDir dir("writer_resize_" + name);
        net.write(dir.str(), "model.json", "model.weights", out);
        const json layers = readJson(dir.file("model.json")).at("layers");
        EXPECT_EQ(layers[0].at("rows"), json({2, 1}));
        EXPECT_EQ(layers[0].at("cols"), json({3, 0}));
        EXPECT_EQ(layers[1].at("rows"), json(outRows));
        EXPECT_EQ(layers[1].at("cols"), json(outCols));

        std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
        ASSERT_TRUE(nn->LoadModelJSON(dir.file("model.json"))) << name;
        cnn::PackedData input, output;
        cnn::PackedDataDimensions d;
        d.rows = rows + 3;
        d.cols = cols + 3;
        d.channels = channels;
        d.images = 1;
        // The real inputs lie between 0 and 63.75, so even a slight blend of a margin cell into
        // the result would far exceed the tolerance.
        ASSERT_TRUE(input.initWithGeom(false, d, true, -1000.f));  // what the crop removes
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < cols; ++col)
                for (int k = 0; k < channels; ++k) input.at(r + 2, col + 3, k, 0) = resizeInput(r, col, k);
        ASSERT_TRUE(nn->ForwardPass(input, output)) << name;
        // The sizes are checked before the loops below index the output and the expected values by
        // them.
        ASSERT_EQ(output.dims.rows, outRows);
        ASSERT_EQ(output.dims.cols, outCols);
        ASSERT_EQ(output.dims.channels, channels);
        const std::vector<double> expected = c.at("output").get<std::vector<double>>();
        ASSERT_EQ(expected.size(), size_t(outRows) * outCols * channels);
        double worst = 0;
        for (int r = 0; r < outRows; ++r)
            for (int col = 0; col < outCols; ++col)
                for (int k = 0; k < channels; ++k) {
                    // TensorFlow.js holds rows x cols x channels, row-major.
                    const double want = expected[(size_t(r) * outCols + col) * channels + k];
                    const double diff = std::fabs(output.at(r, col, k, 0) - want);
                    // OpenCV works out the sampling positions in float,
                    // TensorFlow.js in double: about 2e-6 of a pixel apart,
                    // times the input's steepest step (64).
                    ASSERT_LE(diff, 2e-4) << name << " (" << r << ", " << col << ", " << k << ")";
                    worst = std::max(worst, diff);
                }
        std::printf("%s: %d x %d -> %d x %d, largest difference %.3g\n", name.c_str(), rows, cols, outRows, outCols,
                    worst);
        ++cases;
    }
    // Without this count, a fixture with an empty or shortened case list would pass unnoticed.
    EXPECT_EQ(cases, 4);
}

TEST(FaceApiNetWriterTest, RefusesACropThatLeavesNothing) {
    faceapi::NetWriter net("x", 1, 8, 8);
    // Cutting 4 rows above and 4 below uses up all 8. The next call has a negative margin, which
    // would widen the tensor instead of cutting it.
    EXPECT_THROW(net.crop("x", "a", 4, 4, 0, 0), std::runtime_error);
    EXPECT_THROW(net.crop("x", "b", 0, 0, -1, 0), std::runtime_error);
    EXPECT_THROW(net.resize("x", "c", 0, 4), std::runtime_error);
}

}  // namespace
