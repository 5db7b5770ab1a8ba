// Tiny hostile models that would ask the loader for gigabytes or minutes:
// each must be refused from its shapes alone, in a child process whose
// address space and CPU time are capped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "TestNet.h"
#include "cnn/NeuralNetwork.h"
#include "support/LogCapture.h"
#include "support/ResourceLimit.h"

using namespace cnn_test;

namespace {

// The room is twice the 1 GiB budget quoted in kBudget, so a load that keeps to the budget has
// space to run while a multi-gigabyte allocation fails. The cast comes before the shift because 2
// << 30 does not fit a signed 32-bit int.
constexpr size_t kAddressRoom = size_t(2) << 30;
constexpr unsigned kCpuSeconds = 20;  // the whole table takes about a second
// The text carries no closing full stop; both functions that run in the capped child append it
// when they compare against the log.
const std::string kBudget = "the tensors of one pass for 1 image(s) need more than 1073741824 bytes";

// A row or column count of 0 is left out of the JSON, which leaves that side of the input open.
// The layer list starts empty and is filled through add().
json modelWith(int64_t channels, int64_t rows, int64_t cols) {
    json input = {{"name", "data"}, {"channels", channels}};
    if (rows > 0) input["rows"] = rows;
    if (cols > 0) input["cols"] = cols;
    return {{"format", "cnn-model"}, {"version", 1}, {"input", input}, {"layers", json::array()}};
}

void add(json& model, json layer) { model["layers"].push_back(std::move(layer)); }

// `count` ReLUs after the input, the last one named "chain".
void reluChain(json& model, int count) {
    // Each layer reads the output of the one before it. `count` must be at least 1, or nothing
    // named "chain" exists for later layers to read. With 20000 the names run from r0 to r19998
    // and end in "chain".
    std::string previous = "data";
    for (int i = 0; i < count; ++i) {
        const std::string name = i + 1 == count ? "chain" : "r" + std::to_string(i);
        add(model, {{"type", "relu"}, {"input", previous}, {"output", name}});
        previous = name;
    }
}

// `make` builds the JSON and may raise `weights`, the number of floats to write beside it; left at
// 0, no weights file is written. `detail` is the part of the log line after the model's path,
// without the closing full stop.
struct HostileModel {
    const char* name;
    json (*make)(size_t& weights);
    std::string detail;
    bool prefixOnly = false;
};

const HostileModel kHostileModels[] = {
    {"relu_on_a_huge_input",  // 8.6 GB for the input alone
     [](size_t&) {
         // 46340 squared is 2147395600, the largest square that fits a signed 32-bit int. The
         // element count therefore still fits that type, while the size in bytes, four times as
         // much, does not.
         json m = modelWith(1, 46340, 46340);
         add(m, {{"type", "relu"}, {"input", "data"}, {"output", "out"}});
         m["output"] = "out";
         return m;
     },
     kBudget},
    {"convolution_with_a_huge_pad",  // 1 x 1 in, 46001 x 46001 out
     [](size_t& weights) {
         // Each side grows to 1 + 2 * 23000 = 46001, so a one-element input leads to about 8.5 GB
         // of output. The two weights are the single 1 x 1 kernel value and its bias.
         json m = modelWith(1, 1, 1);
         add(m, {{"type", "conv"}, {"input", "data"}, {"output", "out"}, {"filters", 1}, {"kernel", 1},
                 {"pad", 23000}});
         m["output"] = "out";
         weights = 2;
         return m;
     },
     kBudget},
    {"open_input_under_a_huge_pooling",  // tried at 64 x 4000 x 4000
     [](size_t&) {
         // An unpadded kernel of 4000 needs at least 4000 x 4000 of input, and 64 channels of that
         // are 1024000000 floats, about 4.1 GB.
         json m = modelWith(64, 0, 0);
         add(m, {{"type", "maxpool"}, {"input", "data"}, {"output", "out"}, {"kernel", 4000}});
         m["output"] = "out";
         return m;
     },
     kBudget},
    {"many_layers_then_a_kernel_no_size_fits",
     [](size_t&) {
         // The chain makes a naive search slow: walking all 20001 layers for each of 4096 sizes
         // would take about 82 million shape steps. The kernel of 5000 lies above the largest size
         // tried, so the search has to end in a refusal.
         json m = modelWith(1, 0, 0);
         reluChain(m, 20000);
         add(m, {{"type", "maxpool"}, {"input", "chain"}, {"output", "out"}, {"kernel", 5000}});
         m["output"] = "out";
         return m;
     },
     "no input size up to 4096 fits every layer"},
    {"many_layers_then_branches_that_never_agree",  // x and x / 2 rows
     [](size_t&) {
         // Halving a positive row count never gives the same count back, so the add fails at every
         // size. Layers count from 0: the ReLUs are 0 to 19999, the pooling is 20000 and the add
         // is 20001, as the message says.
         json m = modelWith(1, 0, 0);
         reluChain(m, 20000);
         add(m, {{"type", "maxpool"}, {"input", "data"}, {"output", "half"}, {"kernel", 2}});
         add(m, {{"type", "add"}, {"inputs", {"chain", "half"}}, {"output", "out"}});
         m["output"] = "out";
         return m;
     },
     "no input size fits every layer (at the smallest, 2 x 2: layer 20001 (add): input \"half\" is 1 x 1 x 1 "
     "(channels x rows x cols), but \"chain\" is 1 x 2 x 2 (channels x rows x cols))"},
};

void PrintTo(const HostileModel& m, std::ostream* os) { *os << m.name; }

// The model is taken by value because the "weights" entry is added here. That entry is a bare file
// name, so model.json and model.weights have to stay in the same folder.
std::string writeModel(const std::filesystem::path& dir, json model, size_t weights) {
    if (weights > 0) {
        model["weights"] = "model.weights";
        writeFloats(dir / "model.weights", std::vector<float>(weights, 0.5f));
    }
    writeText(dir / "model.json", model.dump());
    return (dir / "model.json").string();
}

// Runs in the capped child: 0 when the load is refused with `expected`.
int refusedWithinLimits(const std::string& path, const std::string& expected, bool prefixOnly) {
    // The limits are set before the network exists, so they cover its creation as well as the
    // load. Return values 2 and 3 mark a failed setup, 1 a wrong outcome.
    if (!ovrin_test::limitResources(kAddressRoom, kCpuSeconds)) return 2;
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    if (!nn) return 3;
    ovrin_test::LogCapture log;
    const bool loaded = nn->LoadModelJSON(path);
    const auto texts = log.texts();
    const std::string line = texts.empty() ? std::string("(no log)") : texts[0];
    // rfind from position 0 can match only at the start of the line, which makes it a prefix test.
    const bool match = prefixOnly ? line.rfind(expected, 0) == 0 : line == expected + ".";
    if (!loaded && texts.size() == 1 && match) return 0;
    std::fprintf(stderr, "loaded=%d log: %s\n", int(loaded), line.c_str());
    return 1;
}

class HostileModelTest : public ::testing::TestWithParam<HostileModel> {};

TEST_P(HostileModelTest, IsRefusedBeforeItAllocates) {
    // In this style the child runs the test binary anew and repeats the body up to the
    // EXPECT_EXIT, so the model is built and written in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HostileModel& hostile = GetParam();
    size_t weights = 0;
    const json model = hostile.make(weights);
    const std::string path = writeModel(freshDir(std::string("hostile_") + hostile.name), model, weights);
    const std::string expected = "[NeuralNetwork] Failed to load model from " + path + ": " + hostile.detail;
    // The argument is evaluated only in the child, which keeps the caps away from the test
    // process. _Exit ends the child at once with the code, without static destructors or exit
    // handlers. The empty pattern accepts whatever was printed to stderr.
    EXPECT_EXIT(std::_Exit(refusedWithinLimits(path, expected, hostile.prefixOnly)), ::testing::ExitedWithCode(0),
                "");
}

INSTANTIATE_TEST_SUITE_P(CnnHostileModels, HostileModelTest, ::testing::ValuesIn(kHostileModels),
                         [](const ::testing::TestParamInfo<HostileModel>& info) { return std::string(info.param.name); });

// Runs in the capped child: 0 when a model that loads at 1 x 1 refuses a
// 224 x 224 input whose tensors would pass the budget.
int wideInputRefused(const std::string& path) {
    if (!ovrin_test::limitResources(kAddressRoom, kCpuSeconds)) return 2;
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    // The load has to succeed under the same caps, or the refusal checked below would say nothing
    // about ForwardPass.
    if (!nn || !nn->LoadModelJSON(path)) return 3;
    ovrin_test::LogCapture log;
    cnn::PackedData in, out;
    in.initWithGeom(false, cnn::PackedDataDimensions{224, 224, 1, 1}, false, 0.0f);
    const bool ran = nn->ForwardPass(in, out);
    const std::string expected =
        "[NeuralNetwork] Input of 224 x 224 x 1 x 1 (rows x cols x channels x images) does not fit: " + kBudget + ".";
    if (!ran && out.empty() && log.contains(expected)) return 0;
    std::fprintf(stderr, "ran=%d log: %s\n", int(ran), log.empty() ? "(none)" : log.texts()[0].c_str());
    return 1;
}

TEST(CnnResourceLimitTest, AForwardPassIsHeldToTheBudgetToo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 6000 channels of 224 x 224 are 1.2 GB; of 1 x 1, 24 KB.
    json m = modelWith(1, 0, 0);
    add(m, {{"type", "conv"}, {"input", "data"}, {"output", "out"}, {"filters", 6000}, {"kernel", 1}});
    m["output"] = "out";
    // 12000 floats are one 1 x 1 weight and one bias for each of the 6000 filters.
    const std::string path = writeModel(freshDir("hostile_wide"), m, 12000);
    EXPECT_EXIT(std::_Exit(wideInputRefused(path)), ::testing::ExitedWithCode(0), "");
}

TEST(CnnResourceLimitTest, ANetworkOfFaceSizeLoadsFarInsideTheBudget) {
    // 224 x 224 x 3 in, 16 channels at full size through 60 layers: about
    // 195 MB of tensors, more than a ResNet on such an input needs.
    json m = modelWith(3, 224, 224);
    add(m, {{"type", "conv"}, {"input", "data"}, {"output", "c"}, {"filters", 16}, {"kernel", 1}});
    std::string previous = "c";
    // The 59 layers alternate, starting and ending with a sigmoid (s0 and s58), and with the
    // convolution make 60. Each output takes 224 * 224 * 16 * 4 = 3211264 bytes.
    for (int i = 0; i < 59; ++i) {
        const std::string name = "s" + std::to_string(i);
        add(m, {{"type", i % 2 ? "relu" : "sigmoid"}, {"input", previous}, {"output", name}});
        previous = name;
    }
    m["output"] = previous;
    const std::string path = writeModel(freshDir("face_size"), m, 16 * 3 + 16);
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ovrin_test::LogCapture log;
    ASSERT_TRUE(nn->LoadModelJSON(path)) << (log.empty() ? "" : log.texts()[0]);
    cnn::PackedData in, out;
    in.initWithGeom(false, cnn::PackedDataDimensions{224, 224, 3, 1}, true, 0.25f);
    ASSERT_TRUE(nn->ForwardPass(in, out));
    EXPECT_EQ(out.dims.channels, 16);
}

class WeightsLinkTest : public ::testing::Test {
protected:
    // A one-layer model in `dir` whose weights file is a link to `target`.
    std::string linkedModel(const std::filesystem::path& dir, const std::filesystem::path& target) {
        // The input has one channel, so the PReLU needs a single slope and the weights file a
        // single float. The folders of `dir` and `target` are created by the tests beforehand.
        json m = modelWith(1, 4, 4);
        add(m, {{"type", "prelu"}, {"input", "data"}, {"output", "out"}});
        m["output"] = "out";
        m["weights"] = "model.weights";
        writeText(dir / "model.json", m.dump());
        writeFloats(target, {0.5f});
        std::filesystem::create_symlink(target, dir / "model.weights");
        return (dir / "model.json").string();
    }
};

TEST_F(WeightsLinkTest, ALinkOutOfTheModelsFolderIsRefused) {
    const auto root = freshDir("weights_link_out");
    std::filesystem::create_directories(root / "model");
    // The target sits one level above the model's folder. The JSON names just "model.weights", so
    // the escape shows only once the link is resolved, and the message names the link, not its
    // target.
    const std::string path = linkedModel(root / "model", root / "elsewhere.weights");
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    ovrin_test::LogCapture log;
    EXPECT_FALSE(nn->LoadModelJSON(path));
    EXPECT_TRUE(log.contains("[NeuralNetwork] Failed to load model from " + path + ": the weights file " +
                             (root / "model" / "model.weights").string() + " leads out of the model's folder."))
        << (log.empty() ? "" : log.texts()[0]);
}

TEST_F(WeightsLinkTest, LinksInsideTheFolderAndALinkedFolderLoad) {
    const auto root = freshDir("weights_link_in");
    std::filesystem::create_directories(root / "model" / "blobs");
    linkedModel(root / "model", root / "model" / "blobs" / "real.weights");
    // The folder reached through a link of its own: both real paths agree.
    std::filesystem::create_directory_symlink(root / "model", root / "alias");
    // One network loads both paths in turn. Through the alias, the weights resolve to a path under
    // root/model, so the folder must be resolved too before the two are compared; the literal
    // alias path would not contain them.
    std::unique_ptr<cnn::NeuralNetwork> nn(cnn::NeuralNetwork::InitializeNetwork(0, 0));
    EXPECT_TRUE(nn->LoadModelJSON((root / "model" / "model.json").string()));
    EXPECT_TRUE(nn->LoadModelJSON((root / "alias" / "model.json").string()));
}

}  // namespace
