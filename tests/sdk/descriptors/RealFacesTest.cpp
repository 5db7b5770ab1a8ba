// The shipped CNN descriptor (data/cnndescriptor_40.conf and its part
// network) on real aligned faces: photographs from face-api's demo and
// frames of opencv-doc's Megamind.avi, aligned by the CNN warper from
// points of the converted 68-point landmark network
// (tools/face-descriptor-eval) and kept as small JPEG files.
//
// fixtures/real_faces/expected.json holds the distances and similarities
// measured when the files were made. To write it anew after a deliberate
// change of the network or the configuration, run the test with
// OVRIN_WRITE_REAL_FACES set to the file's path.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "descriptors/CNNDescriptorExtractor.h"
#include "descriptors/DescriptorMatchers.h"
#include "sdk/descriptors/DescriptorTestSupport.h"
#include "support/RealFaces.h"

namespace {

namespace fs = std::filesystem;
using lumk::Ref;

using ovrin_test::sourceDir;

// Name and person: two faces of one person share the person.
struct Face {
    const char* file;
    const char* person;
};

const Face kFaces[] = {
    {"photo_a_1", "photo_a"},     {"photo_a_2", "photo_a"},     {"photo_b", "photo_b"},  {"photo_c", "photo_c"},
    {"cartoon_a_1", "cartoon_a"}, {"cartoon_a_2", "cartoon_a"}, {"cartoon_b", "cartoon_b"},
};
constexpr size_t kCount = sizeof kFaces / sizeof kFaces[0];

kyt::Image loadFace(const char* name) {
    const cv::Mat rgb = ovrin_test::loadRealFaceRgb(name);
    if (rgb.empty()) return kyt::Image();
    return kyt::Image(250, 250, kyt::Format::R8G8B8, rgb.data, true);
}

class DescriptorsRealFacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string data = (sourceDir() / "data").string();
        extractor = Ref<lumk::CNNDescriptorExtractor>::adopt(lumk::CNNDescriptorExtractor::create(data, 40));
        l2 = Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data, 40, lumk::DIST_L2));
        l1 = Ref<lumk::CNNDescriptorMatcher>::adopt(lumk::CNNDescriptorMatcher::create(data, 40, lumk::DIST_L1));
        ASSERT_TRUE(extractor && l2 && l1);
        for (const Face& f : kFaces) {
            const kyt::Image image = loadFace(f.file);
            ASSERT_TRUE(image.getData() != nullptr) << f.file;
            descriptors.push_back(desc_test::adopt(factory->createDescriptor(lumk::DT_CNN)));
            ASSERT_EQ(extractor->extractWarped(image, descriptors.back().get()), lumk::Result::Ok) << f.file;
        }
    }

    lumk::MatchResult match(lumk::CNNDescriptorMatcher& matcher, size_t a, size_t b) {
        const auto r = matcher.match(descriptors[a].get(), descriptors[b].get());
        EXPECT_EQ(r.result, lumk::Result::Ok);
        return r.value;
    }

    Ref<lumk::DescriptorFactory> factory = desc_test::makeFactory();
    Ref<lumk::CNNDescriptorExtractor> extractor;
    Ref<lumk::CNNDescriptorMatcher> l2, l1;
    std::vector<Ref<lumk::IDescriptor>> descriptors;
};

TEST_F(DescriptorsRealFacesTest, EachPersonsTwoFacesAreNearerThanAnyTwoPeople) {
    double farthestSame = 0, nearestOther = 1e9;
    for (size_t a = 0; a < kCount; ++a)
        for (size_t b = a + 1; b < kCount; ++b) {
            const lumk::MatchResult m = match(*l2, a, b);
            const bool same = std::string(kFaces[a].person) == kFaces[b].person;
            if (same) farthestSame = std::max(farthestSame, double(m.distance));
            else nearestOther = std::min(nearestOther, double(m.distance));
            // The Platt scaling reads as the probability of one identity. The
            // two cartoon characters lie outside what the network learnt:
            // they come out nearer than two people in photographs (0.35,
            // similarity 0.62), though still farther than either's two faces.
            const bool cartoons = std::string(kFaces[a].file).rfind("cartoon", 0) == 0 &&
                                  std::string(kFaces[b].file).rfind("cartoon", 0) == 0;
            if (same) {
                EXPECT_GT(m.similarity, 0.9f) << kFaces[a].file << " " << kFaces[b].file;
            } else if (!cartoons) {
                EXPECT_LT(m.similarity, 0.2f) << kFaces[a].file << " " << kFaces[b].file;
            }
        }
    EXPECT_LT(farthestSame, nearestOther);
}

TEST_F(DescriptorsRealFacesTest, DescriptorsAreNonNegativeSplitEmbeddings) {
    // Bytes 0..255 of ReLU(e) then ReLU(-e): a value and its mirror are
    // never both set, bytes past the part are untouched zeros, and the
    // length is about 1 (truncation takes a little off).
    for (size_t i = 0; i < kCount; ++i) {
        const uint8_t* v = desc_test::cnn(descriptors[i].get())->values();
        double length = 0;
        int bothSet = 0;
        for (int k = 0; k < 128; ++k) bothSet += v[k] > 1 && v[k + 128] > 1 ? 1 : 0;
        for (int k = 0; k < 256; ++k) length += double(v[k]) * v[k];
        for (int k = 256; k < 1024; ++k) ASSERT_EQ(v[k], 0) << kFaces[i].file << " byte " << k;
        EXPECT_EQ(bothSet, 0) << kFaces[i].file;
        EXPECT_NEAR(std::sqrt(length) / 256.0, 0.98, 0.02) << kFaces[i].file;
    }
}

TEST_F(DescriptorsRealFacesTest, StoredDistancesAndSimilaritiesAreReproduced) {
    const fs::path expectedPath = ovrin_test::realFacesDir() / "expected.json";
    nlohmann::json measured = nlohmann::json::array();
    for (size_t a = 0; a < kCount; ++a)
        for (size_t b = a + 1; b < kCount; ++b) {
            const lumk::MatchResult m2 = match(*l2, a, b), m1 = match(*l1, a, b);
            measured.push_back({{"a", kFaces[a].file},
                                {"b", kFaces[b].file},
                                {"l2", m2.distance},
                                {"l2_similarity", m2.similarity},
                                {"l1", m1.distance},
                                {"l1_similarity", m1.similarity}});
        }
    if (const char* out = std::getenv("OVRIN_WRITE_REAL_FACES")) {
        std::ofstream(out) << measured.dump(1) << "\n";
        GTEST_SKIP() << "wrote " << out;
    }
    std::ifstream in(expectedPath);
    ASSERT_TRUE(in.good()) << expectedPath;
    const nlohmann::json expected = nlohmann::json::parse(in);
    ASSERT_EQ(expected.size(), measured.size());
    // A byte that truncates the other way moves a distance by about 1e-5;
    // the similarity moves by up to A / 4 times that.
    for (size_t i = 0; i < measured.size(); ++i) {
        const auto& e = expected[i];
        const auto& m = measured[i];
        ASSERT_EQ(e.at("a"), m.at("a"));
        ASSERT_EQ(e.at("b"), m.at("b"));
        const std::string pair = m.at("a").get<std::string>() + " " + m.at("b").get<std::string>();
        EXPECT_NEAR(m.at("l2").get<double>(), e.at("l2").get<double>(), 2e-4) << pair;
        EXPECT_NEAR(m.at("l1").get<double>(), e.at("l1").get<double>(), 2e-4) << pair;
        EXPECT_NEAR(m.at("l2_similarity").get<double>(), e.at("l2_similarity").get<double>(), 5e-3) << pair;
        EXPECT_NEAR(m.at("l1_similarity").get<double>(), e.at("l1_similarity").get<double>(), 5e-3) << pair;
    }
}

}  // namespace
