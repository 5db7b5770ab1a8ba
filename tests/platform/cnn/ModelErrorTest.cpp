/*
 * Checks that the network loader refuses malformed models with an exact log message, and that
 * well-formed models load and run. A table of cases starts from one small valid network, and each
 * case spoils its JSON, its weights or the files written for it. The parameterised test writes the
 * result to a folder of its own, loads it, compares the single logged message and then confirms
 * that the network cannot run. Separate tests show that the unspoiled network loads, that weights
 * may sit in a subfolder, that omitted parameters act like their explicit defaults, and that the
 * example in the format document works.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>

#include "TestNet.h"
#include "cnn/NeuralNetwork.h"
#include "support/LogCapture.h"

using namespace cnn_test;

namespace {

// conv (112 floats), batchnorm (16), relu, global average pooling,
// flatten, dense (25): 153 floats, 612 bytes of weights.
TestNet baseNet() {
    // The shapes run 3 x 8 x 8, then 4 x 8 x 8 through conv, batchnorm and relu, then 4 x 1 x 1
    // after pooling, a vector of 4 after flatten and 5 values from dense. The expected messages in
    // the table quote these shapes, the tensor names and the layer positions 0 to 5, so a change
    // here means changing them too.
    TestNet n(3, 8, 8);
    n.conv("data", "c1", 4, 3, 3, 1, 1);
    n.batchnorm("c1", "b1");
    n.unary("relu", "b1", "r1");
    n.unary("globalavgpool", "r1", "g");
    n.unary("flatten", "g", "f");
    n.dense("f", "fc", 5, 4);
    n.output("fc");
    return n;
}

// Holds its own copy of the model and weights, so a case can alter them freely before anything
// reaches the disk. An empty text means that the JSON model is written; a file with no content
// therefore cannot be requested this way.
struct Files {
    json model;
    std::vector<float> weights;
    std::string text;  // written instead of the model when set
    bool writeModel = true;
};

// The detail is just the part of the log message that follows the model's path; the test adds the
// fixed beginning and the closing full stop. With prefixOnly set, the message need only begin with
// the expected text, and no full stop is added. The name serves as both test name and folder name,
// so it must be unique and made of letters, digits and underscores.
struct BadModel {
    const char* name;
    std::function<void(Files&)> spoil;
    std::string detail;  // "$DIR" stands for the model's folder
    bool prefixOnly = false;
};

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, because an empty string matches
// at every position and the loop would never end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Returns a reference into the model, so assigning to it replaces the whole layer and indexing it
// edits one member. The index must name an existing layer, since the JSON library extends an array
// with nulls when a non-const index lies past its end.
json& layer(Files& f, int i) { return f.model["layers"][size_t(i)]; }

// Must stay above the table, which builds messages from it: objects in one source file are
// initialised in the order of their definitions.
const std::string kIntRange = "must be an integer from 1 to 2147483647";

// Expected numbers follow from the base network. A kernel of 11 fails against 8 + 1 + 1 = 10
// padded rows, and a scale layer on the 5 outputs needs 10 more floats, 163 in all or 652 bytes.
// The variance of channel 0 is float 112 + 4, past the convolution and the first four batchnorm
// values, and that of channel 3 is three further on. The explicit length 15 keeps the NUL and the
// letter after it, which a plain C string would lose.
const BadModel kBadModels[] = {
    {"not_json", [](Files& f) { f.text = "{\"format\": "; }, "not valid JSON (", true},
    {"not_an_object", [](Files& f) { f.text = "[1, 2]"; }, "the model must be a JSON object"},
    {"deeply_nested", [](Files& f) { f.text = std::string(200000, '[') + std::string(200000, ']'); },
     "the model must be a JSON object"},
    {"missing_file", [](Files& f) { f.writeModel = false; }, "cannot read the file"},
    {"format", [](Files& f) { f.model["format"] = "onnx"; }, "the model: \"format\" must be \"cnn-model\""},
    {"version", [](Files& f) { f.model["version"] = 2; }, "the model: \"version\" 2 is not supported (only 1)"},
    {"unknown_member", [](Files& f) { f.model["extra"] = 1; }, "the model has an unknown member \"extra\""},
    {"negative_channels", [](Files& f) { f.model["input"]["channels"] = -3; },
     "the input: \"channels\" " + kIntRange},
    {"huge_rows", [](Files& f) { f.model["input"]["rows"] = int64_t(1000000000000); },
     "the input: \"rows\" " + kIntRange},
    {"huge_unsigned_channels", [](Files& f) { f.model["input"]["channels"] = UINT64_MAX; },
     "the input: \"channels\" " + kIntRange},
    {"fractional_cols", [](Files& f) { f.model["input"]["cols"] = 8.5; }, "the input: \"cols\" " + kIntRange},
    {"no_layers", [](Files& f) { f.model["layers"] = json::array(); },
     "the model: \"layers\" must be a non-empty array"},
    {"layer_not_object", [](Files& f) { layer(f, 0) = 5; }, "layer 0 must be a JSON object"},
    {"unknown_layer", [](Files& f) { layer(f, 2)["type"] = "swish"; },
     "layer 2 (swish): unknown layer type \"swish\""},
    {"missing_tensor", [](Files& f) { layer(f, 2)["input"] = "nowhere"; },
     "layer 2 (relu): input tensor \"nowhere\" is not defined before it"},
    {"forward_reference", [](Files& f) { layer(f, 0)["input"] = "b1"; },
     "layer 0 (conv): input tensor \"b1\" is not defined before it"},
    {"duplicate_output", [](Files& f) { layer(f, 1)["output"] = "c1"; },
     "layer 1 (batchnorm): output tensor \"c1\" is already defined"},
    {"output_name_not_string", [](Files& f) { layer(f, 0)["output"] = 7; },
     "layer 0 (conv): \"output\" must be a non-empty tensor name"},
    {"missing_output", [](Files& f) { f.model["output"] = "zzz"; },
     "the model: output tensor \"zzz\" is not defined"},
    {"output_is_input", [](Files& f) { f.model["output"] = "data"; },
     "the model: the output must come from a layer, not the input"},
    {"misspelt_parameter", [](Files& f) { layer(f, 0)["strides"] = 2; },
     "layer 0 (conv) has an unknown member \"strides\""},
    {"zero_filters", [](Files& f) { layer(f, 0)["filters"] = 0; }, "layer 0 (conv): \"filters\" " + kIntRange},
    {"kernel_triple", [](Files& f) { layer(f, 0)["kernel"] = {3, 3, 3}; },
     "layer 0 (conv): \"kernel\" must be an integer or a [rows, cols] pair"},
    {"zero_stride", [](Files& f) { layer(f, 0)["stride"] = 0; }, "layer 0 (conv): \"stride\" " + kIntRange},
    {"negative_pad", [](Files& f) { layer(f, 0)["pad"] = -1; },
     "layer 0 (conv): \"pad\" must be an integer from 0 to 2147483647"},
    {"bias_not_bool", [](Files& f) { layer(f, 0)["bias"] = "yes"; },
     "layer 0 (conv): \"bias\" must be true or false"},
    {"bad_eps", [](Files& f) { layer(f, 1)["eps"] = -1.0; },
     "layer 1 (batchnorm): \"eps\" must be a number in (0, 1]"},
    {"kernel_too_large", [](Files& f) { layer(f, 0)["kernel"] = 11; },
     "layer 0 (conv): the kernel (11) is larger than the padded input rows (10)"},
    {"groups", [](Files& f) { layer(f, 0)["groups"] = 2; },
     "layer 0 (conv): groups (2) must divide the input channels (3) and the filters (4)"},
    {"pool_pad",
     [](Files& f) { layer(f, 3) = {{"type", "maxpool"}, {"input", "r1"}, {"output", "g"}, {"kernel", 2}, {"pad", 2}}; },
     "layer 3 (maxpool): \"pad\" must be smaller than \"kernel\""},
    {"pad_triple", [](Files& f) { layer(f, 0)["pad"] = {1, 1, 1}; },
     "layer 0 (conv): \"pad\" must be an integer, a [rows, cols] pair or [top, bottom, left, right]"},
    {"pad_side_negative", [](Files& f) { layer(f, 0)["pad"] = {0, 1, -1, 0}; },
     "layer 0 (conv): \"pad\" must be an integer from 0 to 2147483647"},
    {"pool_pad_after",
     [](Files& f) {
         // The four pads are top, bottom, left and right. Only the right one, 2, reaches the
         // kernel size of 2, so the case passes only if the last side is checked as well as the
         // first.
         layer(f, 3) = {{"type", "maxpool"}, {"input", "r1"}, {"output", "g"}, {"kernel", 2}, {"pad", {0, 1, 0, 2}}};
     },
     "layer 3 (maxpool): \"pad\" must be smaller than \"kernel\""},
    {"conv_pad_sides_overflow", [](Files& f) { layer(f, 0)["pad"] = {0, 2147483647, 0, 0}; },
     "layer 0 (conv): the padded input rows exceed 2147483647"},
    {"zeropad_not_pair",
     [](Files& f) { layer(f, 2) = {{"type", "zeropad"}, {"input", "b1"}, {"output", "r1"}, {"rows", 1}}; },
     "layer 2 (zeropad): \"rows\" must be a [before, after] pair"},
    {"zeropad_negative",
     [](Files& f) { layer(f, 2) = {{"type", "zeropad"}, {"input", "b1"}, {"output", "r1"}, {"channels", {0, -2}}}; },
     "layer 2 (zeropad): \"channels\" must be an integer from 0 to 2147483647"},
    {"zeropad_misspelt",
     [](Files& f) { layer(f, 2) = {{"type", "zeropad"}, {"input", "b1"}, {"output", "r1"}, {"pad", {0, 1}}}; },
     "layer 2 (zeropad) has an unknown member \"pad\""},
    {"zeropad_on_vector",
     [](Files& f) {
         // Appended after layers 0 to 5, so the message names layer 6. It reads the flattened
         // tensor, which no longer has rows and columns.
         f.model["layers"].push_back({{"type", "zeropad"}, {"input", "f"}, {"output", "z"}, {"channels", {0, 1}}});
     },
     "layer 6 (zeropad): takes channels x rows x cols, not a vector of 4"},
    {"zeropad_overflow",
     [](Files& f) {
         // The pad alone is within range; it is the sum with the 8 existing columns that exceeds
         // the limit.
         layer(f, 2) = {{"type", "zeropad"}, {"input", "b1"}, {"output", "r1"}, {"cols", {2147483647, 0}}};
     },
     "layer 2 (zeropad): the padded cols exceed 2147483647"},
    {"crop_not_pair",
     [](Files& f) { layer(f, 2) = {{"type", "crop"}, {"input", "b1"}, {"output", "r1"}, {"rows", 1}}; },
     "layer 2 (crop): \"rows\" must be a [before, after] pair"},
    {"crop_negative",
     [](Files& f) { layer(f, 2) = {{"type", "crop"}, {"input", "b1"}, {"output", "r1"}, {"cols", {-1, 0}}}; },
     "layer 2 (crop): \"cols\" must be an integer from 0 to 2147483647"},
    {"crop_channels",
     [](Files& f) { layer(f, 2) = {{"type", "crop"}, {"input", "b1"}, {"output", "r1"}, {"channels", {0, 1}}}; },
     "layer 2 (crop) has an unknown member \"channels\""},
    {"crop_everything",
     [](Files& f) { layer(f, 2) = {{"type", "crop"}, {"input", "b1"}, {"output", "r1"}, {"cols", {5, 3}}}; },
     "layer 2 (crop): removes 5 + 3 of the 8 cols, leaving none"},
    {"crop_overflow",
     [](Files& f) {
         // The two amounts add up to 4294967294. Wrapped to 32 bits that would be -2, and 8 - (-2)
         // would seem to leave 10 rows, so the sum has to be taken in a wider type.
         layer(f, 2) = {{"type", "crop"}, {"input", "b1"}, {"output", "r1"}, {"rows", {2147483647, 2147483647}}};
     },
     "layer 2 (crop): removes 2147483647 + 2147483647 of the 8 rows, leaving none"},
    {"crop_on_vector",
     [](Files& f) {
         f.model["layers"].push_back({{"type", "crop"}, {"input", "f"}, {"output", "z"}, {"rows", {0, 1}}});
     },
     "layer 6 (crop): takes channels x rows x cols, not a vector of 4"},
    {"resize_missing_cols",
     [](Files& f) { layer(f, 2) = {{"type", "resize"}, {"input", "b1"}, {"output", "r1"}, {"rows", 4}}; },
     "layer 2 (resize): \"cols\" is missing"},
    {"resize_zero",
     [](Files& f) { layer(f, 2) = {{"type", "resize"}, {"input", "b1"}, {"output", "r1"}, {"rows", 0}, {"cols", 4}}; },
     "layer 2 (resize): \"rows\" " + kIntRange},
    {"resize_pair",
     [](Files& f) {
         // A kernel may be given as a pair, but here rows and cols are separate members and each
         // takes one integer.
         layer(f, 2) = {{"type", "resize"}, {"input", "b1"}, {"output", "r1"}, {"rows", {4, 4}}, {"cols", 4}};
     },
     "layer 2 (resize): \"rows\" " + kIntRange},
    {"resize_mode",
     [](Files& f) {
         // The sizes are valid, so the extra member is the sole reason for refusal: an
         // unrecognised option must be reported, not silently ignored.
         layer(f, 2) = {{"type", "resize"}, {"input", "b1"}, {"output", "r1"}, {"rows", 4}, {"cols", 4},
                        {"interpolation", "nearest"}};
     },
     "layer 2 (resize) has an unknown member \"interpolation\""},
    {"resize_on_vector",
     [](Files& f) {
         f.model["layers"].push_back({{"type", "resize"}, {"input", "f"}, {"output", "z"}, {"rows", 2}, {"cols", 2}});
     },
     "layer 6 (resize): takes channels x rows x cols, not a vector of 4"},
    {"resize_huge",
     [](Files& f) {
         // 65536 x 65536 is 2^32, which becomes 0 in 32-bit arithmetic. A narrow product would
         // therefore look small instead of exceeding the limit.
         layer(f, 2) = {{"type", "resize"}, {"input", "b1"}, {"output", "r1"}, {"rows", 65536}, {"cols", 65536}};
     },
     "layer 2 (resize): output of 4 x 65536 x 65536 (channels x rows x cols) for 1 image(s) has more than "
     "2147483647 elements"},
    {"scale_weights_short",
     [](Files& f) { f.model["layers"].push_back({{"type", "scale"}, {"input", "fc"}, {"output", "s"}}); },
     "the weights file $DIR/model.weights holds 612 bytes, but the layers need 652 (163 floats)"},
    {"padded_overflow", [](Files& f) { layer(f, 0)["pad"] = 2147483647; },
     "layer 0 (conv): the padded input rows exceed 2147483647"},
    {"huge_tensor",
     [](Files& f) {
         // One channel is needed to get past the check on the input itself, since 3 x 46340 x
         // 46340 would already be too large there. The four filters then make the first layer's
         // output the tensor that fails.
         f.model["input"]["channels"] = 1;  // 46340^2 still fits, four times that does not
         f.model["input"]["rows"] = 46340;
         f.model["input"]["cols"] = 46340;
     },
     "layer 0 (conv): output of 4 x 46340 x 46340 (channels x rows x cols) for 1 image(s) has more than 2147483647 "
     "elements"},
    {"huge_input",
     [](Files& f) {
         // The channels stay at 3, so the input is refused before any layer is considered, and the
         // message names no layer.
         f.model["input"]["rows"] = 65536;
         f.model["input"]["cols"] = 65536;
     },
     "the input of 3 x 65536 x 65536 (channels x rows x cols) for 1 image(s) has more than 2147483647 elements"},
    {"huge_weights", [](Files& f) { layer(f, 5)["units"] = 2147483647; },
     "layer 5 (dense): needs too many weights"},
    {"add_mismatch",
     [](Files& f) { f.model["layers"].push_back({{"type", "add"}, {"inputs", {"c1", "g"}}, {"output", "s"}}); },
     "layer 6 (add): input \"g\" is 4 x 1 x 1 (channels x rows x cols), but \"c1\" is 4 x 8 x 8 (channels x rows x "
     "cols)"},
    {"concat_mixed",
     [](Files& f) { f.model["layers"].push_back({{"type", "concat"}, {"inputs", {"f", "c1"}}, {"output", "s"}}); },
     "layer 6 (concat): input \"c1\" is 4 x 8 x 8 (channels x rows x cols), but \"f\" is a vector of 4"},
    {"single_input_add",
     [](Files& f) { f.model["layers"].push_back({{"type", "add"}, {"inputs", {"c1"}}, {"output", "s"}}); },
     "layer 6 (add): \"inputs\" must be an array of at least two tensor names"},
    {"conv_on_vector",
     [](Files& f) {
         // Takes the place of the dense layer and keeps its output name, so the model's output is
         // still defined and the vector input is the only fault.
         layer(f, 5) = {{"type", "conv"}, {"input", "f"}, {"output", "fc"}, {"filters", 2}, {"kernel", 1}};
     },
     "layer 5 (conv): takes channels x rows x cols, not a vector of 4"},
    {"dense_on_open_size",
     [](Files& f) {
         // Leaving out the rows makes that size open, shown as "?" in the message.
         f.model["input"].erase("rows");
         // Global pooling would reduce the open size to 1 x 1 and give dense a fixed input again,
         // so dense is pointed at the relu output instead. Its weight count would then depend on
         // the unknown rows.
         layer(f, 5)["input"] = "r1";
     },
     "layer 5 (dense): needs an input of fixed size, not 4 x ? x 8 (channels x rows x cols)"},
    {"weights_short", [](Files& f) { f.weights.pop_back(); },
     "the weights file $DIR/model.weights holds 608 bytes, but the layers need 612 (153 floats)"},
    {"weights_long", [](Files& f) { f.weights.push_back(1.0f); },
     "the weights file $DIR/model.weights holds 616 bytes, but the layers need 612 (153 floats)"},
    {"weights_file_missing", [](Files& f) { f.model["weights"] = "other.weights"; },
     "cannot read the weights file $DIR/other.weights"},
    {"weights_not_named", [](Files& f) { f.model.erase("weights"); },
     "the layers need 153 weights, but the model names no \"weights\" file"},
    {"weights_not_string", [](Files& f) { f.model["weights"] = 5; }, "the model: \"weights\" must be a file name"},
    {"weights_absolute", [](Files& f) { f.model["weights"] = "/etc/passwd"; },
     "the weights file name \"/etc/passwd\" must be relative to the model's folder"},
    {"weights_parent", [](Files& f) { f.model["weights"] = "../model.weights"; },
     "the weights file name \"../model.weights\" leaves the model's folder"},
    {"weights_parent_inside_path", [](Files& f) { f.model["weights"] = "sub/../../model.weights"; },
     "the weights file name \"sub/../../model.weights\" leaves the model's folder"},
    {"weights_folder_itself", [](Files& f) { f.model["weights"] = "."; },
     "the weights file name \".\" does not name a file"},
    {"weights_nul", [](Files& f) { f.model["weights"] = std::string("model.weights\0x", 15); },
     "the weights file name contains a NUL character"},
    {"negative_variance", [](Files& f) { f.weights[112 + 4] = -1.0f; },
     "layer 1 (batchnorm): variance -1.000000 of channel 0 is not a finite non-negative number"},
    {"nan_variance", [](Files& f) { f.weights[112 + 4 + 3] = std::nanf(""); },
     "layer 1 (batchnorm): variance nan of channel 3 is not a finite non-negative number"},
};

// GoogleTest finds this overload through the namespace of BadModel, so the two must stay together.
// Without it, a parameter would be printed as raw bytes.
void PrintTo(const BadModel& bad, std::ostream* os) { *os << bad.name; }

class BadModelTest : public ::testing::TestWithParam<BadModel> {};

// Runs once per table entry. The order matters: spoil first, then write the files, then load, so
// that changes to the weights or to the choice of files take effect on disk.
TEST_P(BadModelTest, IsRefusedWithAClearMessage) {
    const BadModel& bad = GetParam();
    const std::filesystem::path dir = freshDir(std::string("bad_") + bad.name);
    TestNet net = baseNet();
    Files files{net.model(), net.weights(), "", true};
    // Set before the case is applied, so that a case can still erase the name or replace it.
    files.model["weights"] = "model.weights";
    bad.spoil(files);
    const std::string path = (dir / "model.json").string();
    // With writeModel off no JSON file is created, and the fresh folder ensures that none remains
    // from an earlier run.
    if (files.writeModel) writeText(path, files.text.empty() ? files.model.dump() : files.text);
    // Written for every case, so a complaint about the weights comes from the model's reference to
    // them or from their content, not from a forgotten file.
    writeFloats(dir / "model.weights", files.weights);

    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ASSERT_NE(nn, nullptr);
    // Created just before the load, because the test counts messages and expects exactly one.
    ovrin_test::LogCapture log;
    EXPECT_FALSE(nn->LoadModelJSON(path));
    std::string expected = "[NeuralNetwork] Failed to load model from " + path + ": " + bad.detail;
    // The folder is known only at run time, so the placeholder is filled in here, after the
    // message has been put together.
    replaceAll(expected, "$DIR", dir.string());
    const auto texts = log.texts();
    // A fatal check, because the first message is read next and would not exist if nothing had
    // been logged.
    ASSERT_EQ(texts.size(), 1u);
    // The JSON syntax error ends in detail that the table does not spell out, so only its
    // beginning is compared. Searching backwards from position 0 can match at 0 alone, which makes
    // it a starts-with test.
    if (bad.prefixOnly)
        EXPECT_EQ(texts[0].rfind(expected, 0), 0u) << texts[0];
    else
        EXPECT_EQ(texts[0], expected + ".");

    // A refused load must also leave the network unable to run. The input has the 8 x 8 size and 3
    // channels of the base network, so its shape gives no reason of its own to fail there, and the
    // output must stay empty.
    cnn::PackedData in, out;
    in.initWithGeom(false, cnn::PackedDataDimensions{8, 8, 3, 1}, false, 0.0f);
    EXPECT_FALSE(nn->ForwardPass(in, out));
    EXPECT_TRUE(out.empty());
}

// Names the tests after the table entries instead of by number, so a single case can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(CnnBadModels, BadModelTest, ::testing::ValuesIn(kBadModels),
                         [](const ::testing::TestParamInfo<BadModel>& info) { return std::string(info.param.name); });

TEST(CnnModelFormatTest, TheBaseModelOfTheTableLoads) {
    // Without this the table above could pass on a model that never loads.
    auto dir = freshDir("base");
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ovrin_test::LogCapture log;
    EXPECT_TRUE(nn->LoadModelJSON(baseNet().write(dir)));
    // A successful load is silent, the counterpart of the single message expected for each bad
    // model.
    EXPECT_TRUE(log.empty());
}

TEST(CnnModelFormatTest, WeightsMayLieInASubfolder) {
    auto dir = freshDir("subfolder");
    TestNet net = baseNet();
    json model = net.model();
    // Reduces to parts/net.bin, which stays inside the model's folder. The folder x is never
    // created by this test, so the name has to be simplified as text before the file is opened; on
    // Linux, opening it unchanged would fail.
    model["weights"] = "parts/./x/../net.bin";
    std::filesystem::create_directories(dir / "parts");
    writeText(dir / "model.json", model.dump());
    writeFloats(dir / "parts" / "net.bin", net.weights());
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    EXPECT_TRUE(nn->LoadModelJSON((dir / "model.json").string()));
}

TEST(CnnModelFormatTest, DefaultsAndPairsAsDocumented) {
    // Pooling strides default to the kernel, convolution strides to 1, and
    // a single number stands for both directions.
    TestNet explicitNet(1, 6, 6, 4), implicitNet(1, 6, 6, 4);
    explicitNet.conv("data", "c", 2, 3, 3, 1, 1);
    explicitNet.pool("maxpool", "c", "p", 2, 2, 0);
    explicitNet.output("p");
    implicitNet.conv("data", "c", 2, 3, 3, 1, 1);
    implicitNet.pool("maxpool", "c", "p", 2, 2, 0);
    implicitNet.output("p");
    // A reference into the network's own model, so the erasures below reach the file that write()
    // produces. Editing a copy would leave both models identical in form and the test would prove
    // nothing.
    json& layers = implicitNet.model()["layers"];
    layers[0].erase("stride");
    layers[0].erase("groups");
    layers[0].erase("bias");
    // One number in place of whatever form the helper wrote, to exercise the rule that it covers
    // rows and columns alike.
    layers[0]["kernel"] = 3;
    layers[1].erase("stride");
    layers[1].erase("pad");
    std::unique_ptr<cnn::NeuralNetwork> a(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    std::unique_ptr<cnn::NeuralNetwork> b(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ASSERT_TRUE(a->LoadModelJSON(explicitNet.write(freshDir("explicit"))));
    ASSERT_TRUE(b->LoadModelJSON(implicitNet.write(freshDir("implicit"))));
    cnn::PackedData in, outA, outB;
    // Both networks get the same input, so a difference in the outputs can come only from the
    // loaded models.
    fill(explicitNet.randomInput(6, 6), in);
    ASSERT_TRUE(a->ForwardPass(in, outA));
    ASSERT_TRUE(b->ForwardPass(in, outB));
    // The convolution keeps 6 x 6 (6 + 2 - 3 + 1), and pooling by 2 with stride 2 gives 3 x 3, so
    // two channels make 18 values. A default pooling stride of 1 would give 5 x 5 and 50 values.
    // Both counts are settled before the memory comparison, which reads 18 floats from each
    // buffer.
    ASSERT_EQ(outA.count(), 18);
    ASSERT_EQ(outB.count(), 18);
    // Compares bytes without a tolerance: the two models should describe the same computation, not
    // merely a similar one.
    EXPECT_EQ(std::memcmp(outA.getMutableMemory(), outB.getMutableMemory(), 18 * 4), 0);
}

}  // namespace

namespace {

// Keeps the format document honest: its example is loaded exactly as printed, so it must name
// model.weights as its weights file and need exactly the number of floats written here.
TEST(CnnModelFormatTest, TheDocumentedExampleLoadsAndRuns) {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    // Stops the test if the variable is unset, because building a path from a null pointer is
    // undefined.
    ASSERT_NE(source, nullptr);
    std::ifstream doc(std::filesystem::path(source) / "docs" / "cnn-model-format.md");
    ASSERT_TRUE(doc.good());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(doc)), std::istreambuf_iterator<char>());
    // The opening fence with its newline is 8 characters long, so the search for the closing fence
    // starts behind it and cannot find the opening one. If the opening is missing, the sum wraps
    // round to a small position, which does no harm because both results are checked before use.
    const size_t begin = text.find("```json\n"), end = text.find("```", begin + 8);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const auto dir = freshDir("documented");
    writeText(dir / "model.json", text.substr(begin + 8, end - begin - 8));
    // The document promises 1,000 floats; positive ones keep every
    // batch normalisation variance valid.
    writeFloats(dir / "model.weights", std::vector<float>(1000, 0.01f));
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ASSERT_TRUE(nn->LoadModelJSON((dir / "model.json").string()));
    cnn::PackedData in, out;
    in.initWithGeom(false, cnn::PackedDataDimensions{32, 32, 3, 1}, true, 0.5f);
    ASSERT_TRUE(nn->ForwardPass(in, out));
    EXPECT_EQ(out.dims.rows, 16);
    EXPECT_EQ(out.dims.cols, 1);
    EXPECT_EQ(out.dims.channels, 1);
    EXPECT_EQ(out.dims.images, 1);
    double sum = 0.0;
    // Adds the squares, not the values: the example's output is expected to be a vector of 16 with
    // length 1. The sum is kept in double so that rounding stays well below the tolerance.
    for (int k = 0; k < 16; ++k) sum += double(out.at(k, 0, 0, 0)) * out.at(k, 0, 0, 0);
    EXPECT_NEAR(sum, 1.0, 1e-5);
}

}  // namespace
