// The CNN extractor on tiny part networks whose outputs are known: its
// configuration file, the crops each part sees, the quantisation to bytes,
// the warper it holds and the factory that makes it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <tbb/task_arena.h>

#include "DescriptorTestSupport.h"
#include "ExtractorFixtures.h"
#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/CNNWarper.h"
#include "lumk/core/Config.h"
#include "support/LogCapture.h"

using namespace extract_test;
using desc_test::section;
using lumk::Ref;

namespace {

// The four words are x, y, width and height in that order, so the attribute "w" carries the height
// and "z" the width.
std::string int4Param(const char* name, const lumk::Rect& r) {
    return std::string("<param name=\"") + name + "\" type=\"Value::Int4\" x=\"" + std::to_string(r.x) + "\" y=\"" +
           std::to_string(r.y) + "\" z=\"" + std::to_string(r.width) + "\" w=\"" + std::to_string(r.height) + "\"/>\n";
}

// The numbers are passed as text, so a test decides exactly which digits the file holds, and the
// type is free, which lets one test write a mean as Int3.
std::string tripleParam(const char* name, const char* type, const std::string& x, const std::string& y,
                        const std::string& z) {
    return std::string("<param name=\"") + name + "\" type=\"" + type + "\" x=\"" + x + "\" y=\"" + y + "\" z=\"" + z +
           "\"/>\n";
}

// The index picks the model folder, not the place of the part. The place comes from the position
// in the vector, so two parts may share one index.
struct Part {
    int index;
    lumk::Rect roi;
};

// The "descriptor" section's parameters, and one "network_i" section per
// part.
std::string configXml(const std::string& descriptor, const std::vector<Part>& parts) {
    // The number of parts is not compared with numNetworks here, which lets the refusal tests
    // announce 17 networks beside two sections.
    std::string sections = section("descriptor", descriptor);
    for (size_t i = 0; i < parts.size(); ++i)
        sections += section(("network_" + std::to_string(i)).c_str(),
                            desc_test::intParam("index", parts[i].index) + int4Param("ROI", parts[i].roi));
    return desc_test::settingsXml(sections);
}

// Without a sigma every colour would be divided by 0; the tests give one
// of 1 unless they give their own.
std::string descriptorParams(int numNetworks, int partLength, const lumk::Rect& center = {100, 100, 20, 20},
                             const std::string& extra = "") {
    std::string params = desc_test::intParam("numNetworks", numNetworks) +
                         desc_test::intParam("partLength", partLength) + int4Param("centerROI", center) + extra;
    // The quotes belong to the search: they match the name attribute as tripleParam writes it. A
    // second sigma is not added when the caller brings one.
    if (extra.find("\"sigma\"") == std::string::npos) params += tripleParam("sigma", "Value::Float3", "1", "1", "1");
    return params;
}

// The largest region that fits the 250x250 face; a width of 251 is refused when the configuration
// is loaded.
const lumk::Rect kWhole(0, 0, 250, 250);

// A 250x250 aligned face of random bytes.
kyt::Image randomFace(unsigned seed) {
    kyt::Image face(250, 250, kyt::Format::R8G8B8);
    std::mt19937 rng(seed);
    auto* p = static_cast<uint8_t*>(face.getData());
    // The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on
    // every platform. The cast keeps the low 8 bits.
    for (int64_t i = 0; i < face.getDataSize(); ++i) p[i] = uint8_t(rng());
    return face;
}

// Each test writes small networks and a configuration into a scratch folder, creates an extractor
// from that folder, runs it on a face and compares the 1024 descriptor bytes. The files must be on
// disk before create is called, since loading happens there. The descriptor is shared by the
// helpers: fillDescriptor marks it before a run and bytes reads it afterwards.
class DescriptorsCNNExtractorTest : public ::testing::Test {
protected:
    void writeConfig(const std::string& xml, int version = 40) {
        // The version is part of the file name, so it has to be the one later given to create;
        // both default to 40.
        data.write("cnndescriptor_" + std::to_string(version) + ".conf", xml);
    }
    Ref<lumk::CNNDescriptorExtractor> create(int version = 40) {
        // A refused configuration gives an empty reference, so callers test the result before
        // using it.
        return Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::CNNDescriptorExtractor::create(data.path(), version));
    }
    std::vector<uint8_t> bytes() const {
        const uint8_t* v = desc_test::cnn(descriptor.get())->values();
        // A copy, so that a later run on the same descriptor cannot change a result already taken.
        return std::vector<uint8_t>(v, v + 1024);
    }
    void fillDescriptor(uint8_t value, uint32_t version) {
        // Marks all 1024 bytes and the version, which makes visible both what a run wrote and what
        // it left alone.
        std::memset(desc_test::cnn(descriptor.get())->values(), value, 1024);
        desc_test::cnn(descriptor.get())->setVersion(version);
    }

    desc_test::ScratchDirectory data;
    // Must stay above the descriptor: members are initialised in order of declaration, and the
    // descriptor is made by this factory.
    Ref<lumk::DescriptorFactory> factory = desc_test::makeFactory();
    Ref<lumk::IDescriptor> descriptor = desc_test::adopt(factory->createDescriptor(lumk::DT_CNN));
};

TEST_F(DescriptorsCNNExtractorTest, ConfigurationFaultsAreRefused) {
    constantNetwork({1, 2, 3, 4}).write(partFolder(data.path(), 0));
    constantNetwork({1, 2, 3, 4}).write(partFolder(data.path(), 3));
    // Folder 5 gets a JSON file that breaks off in the middle, and folder 9 is not made at all.
    // Together they separate a network that cannot be parsed from one that is missing.
    std::filesystem::create_directories(partFolder(data.path(), 5));
    data.write("model_facepart5_resnet18_tesselv3/model.json", "{\"format\": ");

    const std::string dir = data.path();
    struct Case {
        const char* name;
        std::string xml;  // empty: no file
        std::string message;
    };
    const std::vector<Part> two = {{0, kWhole}, {3, kWhole}};
    // Each row names the first fault that loading must report. A missing value, or one of the
    // wrong type, reads as 0. A region must end within 250: 1 + 250 = 251 is too far. The parts
    // must fit 1024 bytes: 16 x 65 = 1040 does not, and 16 x 2^30 = 2^34 would wrap to 0 in 32
    // bits, so that row fails if the product is taken too narrowly.
    const Case cases[] = {
        {"no file", "",
         "[CNNDescriptorExtractor] Failed to load CNN descriptor config from " + dir + "/cnndescriptor_40.conf."},
        {"no numNetworks", configXml(desc_test::intParam("partLength", 4), two),
         "[CNNDescriptorExtractor] Incorrect number of networks specified: 0."},
        {"numNetworks as float",
         configXml(desc_test::floatParam("numNetworks", 2) + desc_test::intParam("partLength", 4), two),
         "[CNNDescriptorExtractor] Incorrect number of networks specified: 0."},
        {"17 networks", configXml(descriptorParams(17, 4), two),
         "[CNNDescriptorExtractor] Incorrect number of networks specified: 17."},
        {"centre past the right edge", configXml(descriptorParams(2, 4, {1, 0, 250, 250}), two),
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [1,0,250,250]."},
        {"centre of negative width", configXml(descriptorParams(2, 4, {10, 10, -5, 20}), two),
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [10,10,-5,20]."},
        {"centre left of the frame", configXml(descriptorParams(2, 4, {-1, 0, 10, 10}), two),
         "[CNNDescriptorExtractor] Incorrect center ROI specified: [-1,0,10,10]."},
        {"no partLength", configXml(desc_test::intParam("numNetworks", 2), two),
         "[CNNDescriptorExtractor] Incorrect part length specified: 0."},
        {"16 x 65 bytes", configXml(descriptorParams(16, 65), two),
         "[CNNDescriptorExtractor] Given number of networks (16) with given part size (65) won't fit in descriptor "
         "memory buffer (1024 bytes)."},
        {"product past int32", configXml(descriptorParams(16, 1 << 30), two),
         "[CNNDescriptorExtractor] Given number of networks (16) with given part size (1073741824) won't fit in "
         "descriptor memory buffer (1024 bytes)."},
        {"index 16", configXml(descriptorParams(2, 4), {{0, kWhole}, {16, kWhole}}),
         "[CNNDescriptorExtractor] Incorrect part network index 16 specified for part 1."},
        {"index -1", configXml(descriptorParams(2, 4), {{-1, kWhole}, {0, kWhole}}),
         "[CNNDescriptorExtractor] Incorrect part network index -1 specified for part 0."},
        {"part ROI too wide", configXml(descriptorParams(2, 4), {{0, {0, 0, 251, 10}}, {0, kWhole}}),
         "[CNNDescriptorExtractor] Incorrect part network ROI specified: [0,0,251,10] for part 0."},
        {"missing network", configXml(descriptorParams(2, 4), {{0, kWhole}, {9, kWhole}}),
         "[CNNDescriptorExtractor] Failed to load part network 1 (index: 9) from " + dir +
             "/model_facepart9_resnet18_tesselv3/model.json."},
        {"broken network", configXml(descriptorParams(2, 4), {{5, kWhole}, {0, kWhole}}),
         "[CNNDescriptorExtractor] Failed to load part network 0 (index: 5) from " + dir +
             "/model_facepart5_resnet18_tesselv3/model.json."},
    };
    for (const Case& c : cases) {
        // Takes away the file of the previous row; removing a file that is not there is no error.
        std::filesystem::remove(dir + "/cnndescriptor_40.conf");
        if (!c.xml.empty()) writeConfig(c.xml);
        ovrin_test::LogCapture log;
        EXPECT_FALSE(create()) << c.name;
        std::vector<std::string> errors;
        // Other levels and messages from other sources are left out, so the comparison below asks
        // for exactly one error from the extractor itself.
        for (const auto& m : log.messages())
            if (m.level == 3 && m.text.rfind("[CNNDescriptorExtractor]", 0) == 0) errors.push_back(m.text);
        EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.name;
    }

    ovrin_test::LogCapture log;
    // No file for version 39 was written, yet the log holds just the version message: the version
    // is refused before a file is looked for.
    EXPECT_FALSE(create(39));
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"[CNNDescriptorExtractor] Unsupported model version 39 requested."});
}

TEST_F(DescriptorsCNNExtractorTest, ConfigurationIsReadAsWritten) {
    // Both parts below name index 2, so this one network serves them both.
    constantNetwork({1, 2}).write(partFolder(data.path(), 2));
    // The mean's type is not looked at: an Int3 gives its words as floats.
    writeConfig(configXml(descriptorParams(2, 2, kWhole,
                                           tripleParam("mean", "Value::Int3", "1065353216", "0", "1056964608") +
                                               tripleParam("sigma", "Value::Float3", "0.229", "0.224", "0.225")),
                          {{2, {0, 0, 10, 20}}, {2, {240, 230, 10, 20}}}));
    ovrin_test::LogCapture log;
    auto extractor = create();
    ASSERT_TRUE(extractor);
    EXPECT_EQ(extractor->getType(), 0x02017064u);
    EXPECT_EQ(extractor->networkCount(), 2u);
    // The second region touches the right and bottom edges, 240 + 10 = 250 and 230 + 20 = 250,
    // which is still allowed.
    EXPECT_EQ(extractor->partRects(), (std::vector<lumk::Rect>{{0, 0, 10, 20}, {240, 230, 10, 20}}));
    EXPECT_EQ(extractor->centerRect(), kWhole);
    EXPECT_EQ(extractor->partLength(), 2u);
    EXPECT_EQ(extractor->modelVersion(), 40);
    // 1065353216 is 0x3F800000, the bits of the float 1.0, and 1056964608 is 0x3F000000, the bits
    // of 0.5. A numeric conversion would have given the large integers instead.
    EXPECT_EQ(extractor->mean()[0], 1.0);
    EXPECT_EQ(extractor->mean()[2], 0.5);
    // The value passes through a float before it is widened, so it equals double(0.224f) and not
    // the double 0.224.
    EXPECT_EQ(extractor->sigma()[1], double(0.224f));
    EXPECT_EQ(extractor->getWarper(), nullptr);
    const std::vector<std::string> texts = log.texts();
    // Whole lines are compared, so their spacing counts: the sigma line has four spaces after the
    // bracket where the mean line has five. The order of the lines is not checked.
    for (const std::string& line :
         {std::string("[CNNDescriptorExtractor] Configuration:"),
          std::string("[CNNDescriptorExtractor]     version   : 40"),
          std::string("[CNNDescriptorExtractor]     partLength: 2"),
          std::string("[CNNDescriptorExtractor]     centerROI : [0,0,250,250]"),
          std::string("[CNNDescriptorExtractor]     mean      : [1.000000,0.000000,0.500000]"),
          std::string("[CNNDescriptorExtractor]    sigma     : [0.229000,0.224000,0.225000]"),
          std::string("[CNNDescriptorExtractor] Part [1] configuration:"),
          std::string("[CNNDescriptorExtractor]     index: 2"),
          std::string("[CNNDescriptorExtractor]     roi  : [240,230,10,20]"),
          "[CNNDescriptorExtractor]     path : " + data.path() + "/model_facepart2_resnet18_tesselv3/model.json"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;

    // A missing centre reads as an empty region: accepted, but no part can
    // run on it.
    writeConfig(configXml(desc_test::intParam("numNetworks", 1) + desc_test::intParam("partLength", 2), {{2, kWhole}}));
    // The parameters were written without descriptorParams, which would have added a centre. They
    // lack a sigma too, and the extractor is still made.
    extractor = create();
    ASSERT_TRUE(extractor);
    EXPECT_EQ(extractor->centerRect(), lumk::Rect());
    log.clear();
    EXPECT_EQ(extractor->extractWarped(randomFace(1), descriptor.get()), lumk::Result::InternalError);
    EXPECT_TRUE(log.contains("[CNNDescriptorExtractor] Part 0 or the centre region is empty."));
}

TEST_F(DescriptorsCNNExtractorTest, OutputsAreNormalisedAndQuantisedToBytes) {
    // The first row is of unit length because 3 x 0.25 + 4 x 0.0625 = 1. The third is divided by
    // the length of its whole output, eight values, although seven are written: -3 / 13 x 256 =
    // -59.08. Over the seven alone the length would be 5 and the result -153.6.
    const std::vector<std::vector<float>> outputs = {
        {-0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f},  // unit length already
        {3, 4, 0, 0, 0, 0, 0},                            // 0.6, 0.8
        {-3, -4, 0, 0, 0, 0, 0, 12},                      // length 13, the 12 not written
        {0, -5, 0, 0, 0, 0, 0},                           // -1
        {0, 0, 0, 0, 0, 0, 0},                            // no direction
    };
    // Network i goes to folder i. The sixth part of the configuration names index 1 again, with
    // another region, and must give the same bytes because a constant network does not depend on
    // its input.
    for (size_t i = 0; i < outputs.size(); ++i) constantNetwork(outputs[i]).write(partFolder(data.path(), int(i)));
    writeConfig(configXml(descriptorParams(6, 7),
                          {{0, kWhole}, {1, kWhole}, {2, kWhole}, {3, kWhole}, {4, kWhole}, {1, {5, 5, 100, 100}}}));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    // Six parts of 7 bytes write 42 bytes, so the other 982 must still be 0xAA afterwards, while
    // the version must change from 7 to 40.
    fillDescriptor(0xAA, 7);
    ASSERT_EQ(extractor->extractWarped(randomFace(2), descriptor.get()), lumk::Result::Ok);

    std::vector<uint8_t> expected(1024, 0xAA);
    // A value times 256 is cut towards zero and its low byte is kept, so negative results appear
    // as 256 minus their size: -59 becomes 197.
    const uint8_t byHand[6][7] = {
        {128, 128, 128, 64, 64, 64, 64},  // -128 and 128 share their low byte; 0.25 x 256 = 64
        {153, 204, 0, 0, 0, 0, 0},        // 153.6 and 204.8 truncated
        {197, 178, 0, 0, 0, 0, 0},        // -59.08 -> -59 -> 197, -78.77 -> -78 -> 178
        {0, 0, 0, 0, 0, 0, 0},            // -256 keeps no low bits
        {0, 0, 0, 0, 0, 0, 0},           {153, 204, 0, 0, 0, 0, 0},  // the same network file, loaded twice
    };
    // The parts are packed without gaps in configuration order, part p starting at byte p x 7.
    for (int p = 0; p < 6; ++p) std::memcpy(&expected[size_t(p) * 7], byHand[p], 7);
    EXPECT_EQ(bytes(), expected);
    EXPECT_EQ(descriptor->getModelVersion(), 40u);
}

// Element k of the storage is the pixel (k % rows, k / rows % cols), channel
// k / (rows * cols): the crop goes in plane by plane.
size_t storageIndex(int r, int c, int ch, int rows, int cols) {
    // With 30 rows and 40 columns, row 2, column 5 of channel 0 is element 2 + 30 x 5 = 152, and
    // row 29, column 0 of channel 1 is 29 + 30 x 40 = 1229.
    return size_t(r) + size_t(rows) * (c + size_t(cols) * ch);
}

TEST_F(DescriptorsCNNExtractorTest, EachPartSeesItsRegionResizedCentredAndNormalised) {
    // Width and height differ, so a mix-up of rows and columns would pick other pixels.
    const lumk::Rect center(50, 60, 40, 30);
    const int rows = 30, cols = 40;
    struct Pick {
        int r, c, ch;
    };
    // Two of the picks are corners of the crop, bottom left and top right, and the three channels
    // all occur, so an offset by one or a channel swap changes the result.
    const Pick picks[] = {{2, 5, 0}, {29, 0, 1}, {0, 39, 2}, {10, 10, 1}, {17, 33, 0}};
    // One row of 30 x 40 x 3 = 3600 weights for each of the 5 outputs. A row has a single 1 and no
    // bias, so each output simply repeats one input value and the descriptor shows what the
    // network was fed.
    std::vector<float> weights(5 * size_t(rows) * cols * 3, 0.f);
    for (size_t u = 0; u < 5; ++u)
        weights[u * size_t(rows) * cols * 3 + storageIndex(picks[u].r, picks[u].c, picks[u].ch, rows, cols)] = 1.f;
    PartNetwork net = partNetwork(rows, cols);
    net.dense(weights, std::vector<float>(5, 0.f));
    net.write(partFolder(data.path(), 0));
    const float mean[3] = {0.485f, 0.456f, 0.406f}, sigma[3] = {0.229f, 0.224f, 0.225f};
    // Neither region is square, so both are stretched to 250x250 without keeping their
    // proportions. The second reaches the right and bottom edges of the face.
    const lumk::Rect rois[2] = {{10, 20, 100, 120}, {120, 100, 130, 150}};
    writeConfig(configXml(descriptorParams(2, 5, center,
                                           tripleParam("mean", "Value::Float3", "0.485", "0.456", "0.406") +
                                               tripleParam("sigma", "Value::Float3", "0.229", "0.224", "0.225")),
                          {{0, rois[0]}, {0, rois[1]}}));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    const kyt::Image face = randomFace(3);
    ASSERT_EQ(extractor->extractWarped(face, descriptor.get()), lumk::Result::Ok);

    // The reference: colours in double, OpenCV's own bilinear resize.
    cv::Mat normalised(250, 250, CV_64FC3);
    for (int y = 0; y < 250; ++y)
        for (int x = 0; x < 250; ++x)
            for (int ch = 0; ch < 3; ++ch)
                normalised.at<cv::Vec3d>(y, x)[ch] =
                    (static_cast<const uint8_t*>(face.getScanLine(y))[3 * x + ch] / 255.0 - mean[ch]) / sigma[ch];
    const std::vector<uint8_t> got = bytes();
    for (int p = 0; p < 2; ++p) {
        cv::Mat resized;
        // The region is first brought to 250x250 and the centre is cut from that result. Cutting
        // first and resizing afterwards would show the network a different part of the face.
        cv::resize(normalised(cv::Rect(rois[p].x, rois[p].y, rois[p].width, rois[p].height)), resized,
                   cv::Size(250, 250), 0, 0, cv::INTER_LINEAR);
        const cv::Mat cut = resized(cv::Rect(center.x, center.y, center.width, center.height));
        double values[5], norm = 0;
        for (int u = 0; u < 5; ++u) {
            values[u] = cut.at<cv::Vec3d>(picks[u].r, picks[u].c)[picks[u].ch];
            // The length covers the five picks, which are the whole output of the network.
            norm += values[u] * values[u];
        }
        for (int u = 0; u < 5; ++u) {
            // Repeats the conversion under test: cut towards zero, then the low byte of the two's
            // complement value.
            const int expected = int(std::trunc(values[u] / std::sqrt(norm) * 256)) & 0xFF;
            const int diff = std::abs(int(got[size_t(p) * 5 + u]) - expected);
            // Float and double arithmetic can land on either side of an integer, so neighbouring
            // bytes are accepted. 255 and 0 are neighbours too, since -1 is stored as 255 and 0 as
            // 0.
            EXPECT_TRUE(diff <= 1 || diff == 255)
                << "part " << p << " value " << u << ": " << int(got[size_t(p) * 5 + u]) << " vs " << expected;
        }
    }
}

TEST_F(DescriptorsCNNExtractorTest, ColoursAreDividedBy255ThenCentredAndSpread) {
    // The network is here just to let the extractor load; this test calls the colour step directly
    // and does not run it.
    constantNetwork({1, 2, 3, 4}).write(partFolder(data.path(), 0));
    writeConfig(configXml(descriptorParams(1, 4, {100, 100, 20, 20},
                                           tripleParam("mean", "Value::Float3", "0.485", "0.456", "0.406") +
                                               tripleParam("sigma", "Value::Float3", "0.229", "0.224", "0.225")),
                          {{0, kWhole}}));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    // Every byte value in every channel, the channels shifted against each
    // other.
    kyt::Image face(256, 2, kyt::Format::R8G8B8);
    // Each row of 256 pixels takes every channel through all byte values once. At x = 0 the first
    // row holds 0, 85 and 170, the second 101, 186 and 15, the last being 271 wrapped at 256.
    for (int y = 0; y < 2; ++y) {
        auto* row = static_cast<uint8_t*>(face.getScanLine(y));
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + c] = uint8_t(x + 85 * c + 101 * y);
    }
    const cv::Mat normalised = extractor->normaliseColours(face);
    ASSERT_EQ(normalised.type(), CV_32FC3);
    ASSERT_EQ(normalised.size(), cv::Size(256, 2));
    const float mean[3] = {0.485f, 0.456f, 0.406f}, sigma[3] = {0.229f, 0.224f, 0.225f};
    int checked = 0;
    for (int y = 0; y < 2; ++y) {
        const auto* row = static_cast<const uint8_t*>(face.getScanLine(y));
        for (int x = 0; x < 256; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The order and the float type of these steps are part of the expectation:
                // multiplying by 1/255, or working in double, may round the last bit differently.
                const float expected = (float(row[3 * x + c]) / 255.f - mean[c]) / sigma[c];
                const float got = normalised.at<cv::Vec3f>(y, x)[c];
                // Compares bits, not values, so there is no tolerance and -0 would differ from +0.
                ASSERT_EQ(std::memcmp(&got, &expected, sizeof(float)), 0)
                    << "byte " << int(row[3 * x + c]) << " channel " << c << ": " << got << " vs " << expected;
                ++checked;
            }
        }
    }
    // 1536 comparisons; the count shows that the loops really covered the image.
    EXPECT_EQ(checked, 2 * 256 * 3);
}

TEST_F(DescriptorsCNNExtractorTest, FailedPartsLeaveTheDescriptorAsItWas) {
    constantNetwork({1, 2, 3, 4}).write(partFolder(data.path(), 0));
    constantNetwork({1, 2, 3, 4, 5, 6, 7, 8}).write(partFolder(data.path(), 1));
    struct Case {
        const char* name;
        std::string xml;
        std::string message;
    };
    // These faults pass the loading checks and show up when a face is processed. In the first two
    // rows part 0 is sound and part 1 fails: index 0 gives 4 values where 8 are asked for, or the
    // region has width 0. Writing finished parts straight into the descriptor would therefore be
    // noticed.
    const Case cases[] = {
        {"output shorter than the part", configXml(descriptorParams(2, 8), {{1, kWhole}, {0, kWhole}}),
         "[CNNDescriptorExtractor] Part length (8) exceeds NN output length (4)."},
        {"empty part region", configXml(descriptorParams(2, 4), {{1, kWhole}, {0, {10, 10, 0, 5}}}),
         "[CNNDescriptorExtractor] Part 1 or the centre region is empty."},
        // A sigma of 0 makes the inputs infinite and the outputs NaN.
        {"zero sigma",
         configXml(descriptorParams(2, 4, {100, 100, 20, 20}, tripleParam("sigma", "Value::Float3", "1", "0", "1")),
                   {{1, kWhole}, {0, kWhole}}),
         "[CNNDescriptorExtractor] Part network 0 gave values that are not finite."},
    };
    for (const Case& c : cases) {
        writeConfig(c.xml);
        auto extractor = create();
        ASSERT_TRUE(extractor) << c.name;
        // Neither the fill nor version 77 comes from the networks or the configuration, so any
        // write by the failed run shows below.
        fillDescriptor(0x5C, 77);
        ovrin_test::LogCapture log;
        EXPECT_EQ(extractor->extractWarped(randomFace(4), descriptor.get()), lumk::Result::InternalError) << c.name;
        // Looks for the message among others, since here the log is not required to hold nothing
        // else.
        EXPECT_TRUE(log.contains(c.message)) << c.name;
        EXPECT_EQ(bytes(), std::vector<uint8_t>(1024, 0x5C)) << c.name;
        EXPECT_EQ(descriptor->getModelVersion(), 77u) << c.name;
    }
}

TEST_F(DescriptorsCNNExtractorTest, SixteenPartsFillTheWholeDescriptor) {
    // Network i answers 1 at position i and -1 at i + 1, so each part has its own pattern and
    // parts written in the wrong order would be seen. The highest position used is 16, well inside
    // the 64 values.
    for (int i = 0; i < 16; ++i) {
        std::vector<float> values(64, 0.f);
        values[size_t(i)] = 1.f;
        values[size_t(i + 1)] = -1.f;
        constantNetwork(values).write(partFolder(data.path(), i));
    }
    std::vector<Part> parts;
    for (int i = 0; i < 16; ++i) parts.push_back({i, kWhole});
    // 16 x 64 = 1024 uses up the descriptor exactly, the largest layout that loading accepts.
    writeConfig(configXml(descriptorParams(16, 64), parts));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    fillDescriptor(0xAA, 0);
    std::vector<std::vector<uint8_t>> results;
    // One thread, then as many as TBB chooses: the bytes must not depend on how the work is
    // divided.
    for (int threads : {1, tbb::task_arena::automatic}) {
        tbb::task_arena arena(threads);
        // An ASSERT inside the lambda leaves the lambda and not the test, so after a failed run
        // the loop goes on and the comparison below still takes place.
        arena.execute([&] { ASSERT_EQ(extractor->extractWarped(randomFace(5), descriptor.get()), lumk::Result::Ok); });
        results.push_back(bytes());
    }
    // +-1/sqrt(2) x 256 = +-181.02: 181 and -181 (75); the rest 0.
    std::vector<uint8_t> expected(1024, 0);
    for (int i = 0; i < 16; ++i) {
        // In part 15, for example, byte 15 x 64 + 15 = 975 is 181 and byte 976 is 75.
        expected[size_t(i) * 64 + size_t(i)] = 181;
        expected[size_t(i) * 64 + size_t(i) + 1] = 75;
    }
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

TEST_F(DescriptorsCNNExtractorTest, WarperIsHeldAndUsedByExtract) {
    PartNetwork net = partNetwork(0, 0);
    // Pooling over the whole crop leaves one mean per colour channel, three values for a part
    // length of 3. Unlike a constant network this one depends on the picture, so the bytes react
    // to what the warper delivers.
    net.layer({{"type", "globalavgpool"}}).layer({{"type", "flatten"}});
    net.write(partFolder(data.path(), 0));
    writeConfig(
        configXml(descriptorParams(2, 3, {60, 40, 120, 150}), {{0, {20, 30, 200, 200}}, {0, {0, 0, 250, 125}}}));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    auto warper = Ref<lumk::CNNWarper>::adopt(lumk::CNNWarper::create());
    extractor->setWarper(warper.get());
    EXPECT_EQ(extractor->getWarper(), warper.get());
    // One reference belongs to this test and one to the extractor.
    EXPECT_EQ(warper->getRefCount(), 2);

    // extract is the warp followed by extractWarped; the input format does
    // not matter.
    const cv::Mat photo = smoothPhoto("messi5.jpg", 0);
    const PlacedFace face = placeFace(lumk::alignment::kCNNTemplate, false, {0.6, 4.0, 230, 150}, 20);
    kyt::Image warped;
    // The expected bytes come from doing the two steps by hand on the RGB picture.
    ASSERT_EQ(warper->warp(imageOf(photo, kyt::Format::R8G8B8), face.detection, &face.features, warped),
              lumk::Result::Ok);
    ASSERT_EQ(extractor->extractWarped(warped, descriptor.get()), lumk::Result::Ok);
    const std::vector<uint8_t> expected = bytes();
    // Without this check, all-zero expectations would let the loop below pass even if extract
    // wrote nothing, since it clears the descriptor before each run.
    EXPECT_NE(expected, std::vector<uint8_t>(1024, 0));
    for (kyt::Format format : {kyt::Format::B8G8R8, kyt::Format::R8G8B8, kyt::Format::R8G8B8X8}) {
        fillDescriptor(0, 0);
        ASSERT_EQ(extractor->extract(imageOf(photo, format), face.detection, &face.features, descriptor.get()),
                  lumk::Result::Ok);
        EXPECT_EQ(bytes(), expected) << int(format);
    }

    // A failed warp is passed on.
    lumk::Detection invalid = face.detection;
    invalid.rect.height = -1;
    {
        ovrin_test::LogCapture log;
        EXPECT_EQ(extractor->extract(imageOf(photo), invalid, &face.features, descriptor.get()),
                  lumk::Result::InvalidInput);
        // The warper's own message comes first, then the extractor's; the result is the warper's
        // InvalidInput and not a general error.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CNNWarper] Face detection is invalid.",
                                                         "[CNNDescriptorExtractor] Failed to warp input image."}));
    }

    // Only a CNN warper is taken; null detaches it.
    class OtherWarper final : public lumk::IWarper {
    public:
        // The object lives on the stack, so the counting is a stub: release must not delete
        // anything.
        int32_t retain() override { return 1; }
        int32_t release() override { return 1; }
        int32_t getRefCount() override { return 1; }
        // Differs from the 0x04017064 that a CNN warper reports, and this is what setWarper has to
        // notice.
        uint32_t getType() override { return 0x04007064; }
        lumk::Result warp(const kyt::Image&, const lumk::Detection&, const lumk::IFeatureSet*, kyt::Image&) override {
            return lumk::Result::InternalError;
        }
    } other;
    {
        ovrin_test::LogCapture log;
        extractor->setWarper(&other);
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{
                      "[CNNDescriptorExtractor] Attempting to set an image warper of inappropriate type."});
        // The refused call leaves the earlier warper in place.
        EXPECT_EQ(extractor->getWarper(), warper.get());
    }
    extractor->setWarper(nullptr);
    EXPECT_EQ(extractor->getWarper(), nullptr);
    // Detaching gave back the extractor's reference, and the test's own is left.
    EXPECT_EQ(warper->getRefCount(), 1);
    ovrin_test::LogCapture log;
    EXPECT_EQ(extractor->extract(imageOf(photo), face.detection, &face.features, descriptor.get()),
              lumk::Result::ModuleNotInitialized);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CNNDescriptorExtractor] Image warper is null or invalid."});
    // A face that is already warped needs no warper, so this path still works after detaching.
    EXPECT_EQ(extractor->extractWarped(warped, descriptor.get()), lumk::Result::Ok);
}

TEST_F(DescriptorsCNNExtractorTest, WarpedInputIsChecked) {
    constantNetwork({1, 2}).write(partFolder(data.path(), 0));
    writeConfig(configXml(descriptorParams(1, 2), {{0, kWhole}}));
    auto extractor = create();
    ASSERT_TRUE(extractor);
    // Made without loading a configuration, so it has neither networks nor a warper.
    auto unloaded = Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::createObject<lumk::CNNDescriptorExtractor>());
    auto hogDescriptor = desc_test::adopt(factory->createDescriptor(lumk::DT_HOG));
    const kyt::Image face = randomFace(6), empty;
    // Each image breaks one rule: the first has the right size in the wrong channel order, the
    // second lacks a single row, and the third is one short both ways.
    const kyt::Image bgr(250, 250, kyt::Format::B8G8R8), narrow(250, 249, kyt::Format::R8G8B8),
        small(249, 249, kyt::Format::R8G8B8);
    struct Case {
        lumk::CNNDescriptorExtractor* extractor;
        const kyt::Image* image;
        lumk::IDescriptor* descriptor;
        lumk::Result result;
        const char* message;
    };
    // Every row has a single fault, so its message does not depend on the order of the checks. The
    // last row has valid input and fails for the extractor's state alone. The type numbers are
    // printed in decimal: 94308 is 0x17064 and 28772 is 0x7064.
    const Case cases[] = {
        {extractor.get(), &empty, descriptor.get(), lumk::Result::InvalidInput,
         "[CNNDescriptorExtractor] Image is invalid."},
        {extractor.get(), &bgr, descriptor.get(), lumk::Result::InvalidInput,
         "[CNNDescriptorExtractor] Invalid input image format 3; should be R8G8B8 (4)."},
        {extractor.get(), &narrow, descriptor.get(), lumk::Result::InvalidInput,
         "[CNNDescriptorExtractor] Wrong image size after warping (250x249); should be (250x250)."},
        {extractor.get(), &small, descriptor.get(), lumk::Result::InvalidInput,
         "[CNNDescriptorExtractor] Wrong image size after warping (249x249); should be (250x250)."},
        {extractor.get(), &face, nullptr, lumk::Result::InvalidInput, "[CNNDescriptorExtractor] Descriptor is null."},
        {extractor.get(), &face, hogDescriptor.get(), lumk::Result::InvalidInput,
         "[CNNDescriptorExtractor] Descriptor type is invalid (28772 provided, 94308 expected)."},
        {unloaded.get(), &face, descriptor.get(), lumk::Result::ModuleNotInitialized,
         "[CNNDescriptorExtractor] Neural network is not loaded."},
    };
    for (const Case& c : cases) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(c.extractor->extractWarped(*c.image, c.descriptor), c.result) << c.message;
        // Exactly one message per refused call; a second one would fail the comparison.
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
    // The null descriptor is a fault as well, but the state of the extractor is reported ahead of
    // it.
    EXPECT_EQ(unloaded->extract(face, lumk::Detection(), nullptr, nullptr), lumk::Result::ModuleNotInitialized);
}

TEST_F(DescriptorsCNNExtractorTest, FactoryAttachesAWarperOnRequest) {
    constantNetwork({1, 2}).write(partFolder(data.path(), 0));
    // Written for version 41, not the default 40, so the extractor can be made only if the factory
    // takes the version from its settings.
    writeConfig(configXml(descriptorParams(1, 2), {{0, kWhole}}), 41);
    data.write("settings.conf",
               desc_test::settingsXml(section("DescriptorFactory::Settings", desc_test::intParam("model", 41))));
    // The directory and the settings must both be set before createExtractor, which needs the
    // version to pick the file and the folder to find it.
    factory->setDataDirectory(data.path().c_str());
    factory->setSettingsProvider(
        desc_test::adopt<lumk::ISettingsProvider>(lumk::Config::create((data.path() + "/settings.conf").c_str()))
            .get());

    ovrin_test::LogCapture log;
    auto withWarper = desc_test::adopt(factory->createExtractor(lumk::DT_CNN, true));
    ASSERT_TRUE(withWarper);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Creating extractor of type [DT_CNN]"));
    auto* cnn = static_cast<lumk::CNNDescriptorExtractor*>(withWarper.get());
    EXPECT_EQ(cnn->modelVersion(), 41);
    ASSERT_TRUE(cnn->getWarper());
    EXPECT_EQ(cnn->getWarper()->getType(), 0x04017064u);
    // The extractor is the sole owner: the factory has given up the reference it got when it made
    // the warper.
    EXPECT_EQ(cnn->getWarper()->getRefCount(), 1);

    auto without = desc_test::adopt(factory->createExtractor(lumk::DT_CNN, false));
    ASSERT_TRUE(without);
    EXPECT_EQ(static_cast<lumk::CNNDescriptorExtractor*>(without.get())->getWarper(), nullptr);

    // Empties the capture so that the comparison below sees nothing but the warper's creation.
    log.clear();
    auto warper = desc_test::adopt(factory->createWarper(lumk::DT_CNN));
    ASSERT_TRUE(warper);
    EXPECT_EQ(warper->getType(), 0x04017064u);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[DescriptorFactory] Creating warper of type [DT_CNN]"});

    // A configuration that does not load makes no extractor and no warper.
    std::filesystem::remove(data.path() + "/cnndescriptor_41.conf");
    // Version 41 loaded twice before, so a null here also means that the configuration is read
    // anew for each extractor and not kept by the factory.
    EXPECT_EQ(factory->createExtractor(lumk::DT_CNN, true), nullptr);
}

}  // namespace
