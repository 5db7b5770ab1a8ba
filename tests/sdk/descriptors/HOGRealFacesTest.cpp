// The shipped HOG descriptor (the compiled-in tables, data/fmetric002001.bin
// and data/fmetricmapping.xml) on real faces, the way a host goes through
// the engine: the default detector finds the face, the default landmark
// detector places its points, the HOG extractor describes it and the HOG
// matcher compares. Faces: the three crops of the held-out group photograph
// (fixtures/group_faces), each also mirrored, and the seven kept aligned
// faces of fixtures/real_faces (photographs and cartoon frames of the
// training set, two of each of two identities). The values were measured
// once with this code and are kept below; they hold the whole path, so a
// retrained model file moves them: with OVRIN_PRINT_HOG_FACES set the test
// prints what it measures in the tables' form.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lumk/Ovrin.h"
#include "support/HostFaces.h"
#include "support/RealFaces.h"

namespace {

using lumk::Ref;

std::string sourceDir() { return ovrin_test::sourceDir().string(); }

struct Expected {
    const char* file;    // under tests/sdk/descriptors/fixtures
    bool mirrored;
    const char* person;  // faces of one person share it
    float values[4];     // the descriptor's first values
    float length;        // its Euclidean length
};

// Measured with the shipped data/ on the files below.
const Expected kFaces[] = {
    {"group_faces/left.png", false, "left", {0.08105f, -0.10159f, 0.01984f, -0.08156f}, 0.29760f},
    {"group_faces/left.png", true, "left", {0.07903f, -0.11517f, 0.01330f, -0.08687f}, 0.29526f},
    {"group_faces/middle_left.png", false, "middle_left", {0.02362f, -0.08489f, 0.01508f, 0.00371f}, 0.24470f},
    {"group_faces/middle_left.png", true, "middle_left", {0.05319f, -0.08312f, 0.01809f, -0.00561f}, 0.25710f},
    {"group_faces/right.png", false, "right", {0.05045f, -0.09525f, 0.10844f, -0.00339f}, 0.37118f},
    {"group_faces/right.png", true, "right", {0.04404f, -0.09359f, 0.11818f, 0.00204f}, 0.37513f},
    {"real_faces/photo_a_1.jpg", false, "photo_a", {0.15454f, -0.34466f, -0.37341f, -0.42235f}, 1.06291f},
    {"real_faces/photo_a_2.jpg", false, "photo_a", {0.14867f, -0.33723f, -0.36656f, -0.40920f}, 1.04692f},
    {"real_faces/photo_b.jpg", false, "photo_b", {-0.09787f, -0.16773f, 0.07831f, 0.09812f}, 1.12242f},
    {"real_faces/photo_c.jpg", false, "photo_c", {0.05412f, -0.10018f, 0.10426f, -0.01943f}, 0.34018f},
    {"real_faces/cartoon_a_1.jpg", false, "cartoon_a", {-0.52952f, -0.23271f, 0.11325f, 0.30981f}, 0.93796f},
    {"real_faces/cartoon_a_2.jpg", false, "cartoon_a", {-0.51084f, -0.25072f, 0.12769f, 0.36916f}, 1.02003f},
    {"real_faces/cartoon_b.jpg", false, "cartoon_b", {-0.61498f, 0.25007f, 0.15916f, -0.27906f}, 1.12985f},
};
constexpr size_t kCount = sizeof kFaces / sizeof kFaces[0];

// The same code on the same pixels: what may differ between builds and
// machines is only the order of floating-point sums (VLFeat picks its SIMD
// path at run time).
constexpr float kValueTolerance = 2e-3f;

class DescriptorsHOGRealFacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.open(sourceDir() + "/data", false));
        extractor = Ref<lumk::IDescriptorExtractor>::adopt(host.descriptors->createExtractor(lumk::DT_HOG, false));
        matcher = Ref<lumk::IDescriptorMatcher>::adopt(host.descriptors->createMatcher(lumk::DT_HOG));
        ASSERT_TRUE(extractor && matcher);
    }

    // The descriptor of the largest face the detector finds in the file.
    Ref<lumk::IDescriptor> describe(const Expected& face) {
        cv::Mat bgr = cv::imread(sourceDir() + "/tests/sdk/descriptors/fixtures/" + face.file, cv::IMREAD_COLOR);
        if (bgr.empty()) return {};
        if (face.mirrored) cv::flip(bgr, bgr, 1);
        lumk::Detection largest;
        Ref<lumk::IFeatureSet> set;
        if (!host.largestFace(bgr, largest, set)) return {};
        const kyt::Image colour(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
        auto descriptor = Ref<lumk::IDescriptor>::adopt(host.descriptors->createDescriptor(lumk::DT_HOG));
        if (!extractor->extract(colour, largest, set.get(), descriptor.get()).isOk()) return {};
        return descriptor;
    }

    // The descriptor's values through its stored form (the host's only view).
    static std::vector<float> valuesOf(lumk::IDescriptor* descriptor) {
        struct Bytes final : lumk::IArchive {
            std::vector<uint8_t> data;
            bool write(const void* p, size_t n) override {
                data.insert(data.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
                return true;
            }
            bool read(void*, size_t) override { return false; }
        } out;
        if (!descriptor->save(&out, lumk::SF_NO_TYPE_TAG) || out.data.size() != 1028) return {};
        std::vector<float> values(128);
        std::memcpy(values.data(), out.data.data(), 128 * sizeof(float));
        return values;
    }

    ovrin_test::HostFaces host;
    Ref<lumk::IDescriptorExtractor> extractor;
    Ref<lumk::IDescriptorMatcher> matcher;
};

TEST_F(DescriptorsHOGRealFacesTest, ShippedModelGivesTheStoredDescriptorsAndSeparatesPeople) {
    const bool print = std::getenv("OVRIN_PRINT_HOG_FACES") != nullptr;
    std::vector<Ref<lumk::IDescriptor>> found;
    for (const Expected& face : kFaces) {
        SCOPED_TRACE(std::string(face.file) + (face.mirrored ? " mirrored" : ""));
        Ref<lumk::IDescriptor> descriptor = describe(face);
        ASSERT_TRUE(descriptor);
        EXPECT_EQ(descriptor->getModelVersion(), 2001u);
        const std::vector<float> values = valuesOf(descriptor.get());
        ASSERT_EQ(values.size(), 128u);
        double squares = 0;
        for (float v : values) squares += double(v) * double(v);
        const float length = float(std::sqrt(squares));
        if (print)
            std::printf("    {\"%s\", %s, \"%s\", {%.5ff, %.5ff, %.5ff, %.5ff}, %.5ff},\n", face.file,
                        face.mirrored ? "true" : "false", face.person, double(values[0]), double(values[1]),
                        double(values[2]), double(values[3]), double(length));
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(values[size_t(k)], face.values[k], kValueTolerance * face.length) << "value " << k;
        EXPECT_NEAR(length, face.length, kValueTolerance * face.length);
        found.push_back(descriptor);
    }

    // Every face with a second face of its person is nearer to it than to
    // any face of another person of its set (the held-out photograph, or the kept
    // training faces); the similarity reads as the mapping's Platt scaling.
    auto mapping = Ref<lumk::ISettingsProvider>::adopt(
        lumk::createSettingsProvider((sourceDir() + "/data/fmetricmapping.xml").c_str()));
    ASSERT_TRUE(mapping);
    const lumk::Value plattA = mapping->getValue("fmetric002001", "plattA");
    const lumk::Value plattB = mapping->getValue("fmetric002001", "plattB");
    ASSERT_TRUE(plattA.is(lumk::Value::Float1) && plattB.is(lumk::Value::Float1));
    const auto setOf = [](const Expected& e) { return std::string(e.file).substr(0, std::string(e.file).find('/')); };
    for (size_t i = 0; i < kCount; ++i) {
        float genuine = -1.f, nearestImpostor = 1e30f;
        for (size_t j = 0; j < kCount; ++j) {
            if (j == i || setOf(kFaces[i]) != setOf(kFaces[j])) continue;
            const lumk::MatchOutcome m = matcher->match(found[i].get(), found[j].get());
            ASSERT_EQ(m.result, lumk::Result::Ok);
            const float expected =
                1.f / (1.f + std::exp(plattA.asFloat() * m.value.distance + plattB.asFloat()));
            EXPECT_NEAR(m.value.similarity, expected, 1e-6f) << i << " - " << j;
            const bool same = std::string(kFaces[i].person) == kFaces[j].person;
            if (same) genuine = m.value.distance;
            else nearestImpostor = std::min(nearestImpostor, m.value.distance);
            // Read as a host reads it, on the held-out photograph: one
            // person at 0.5 or more. (The two frames of one cartoon
            // character from different shots are nearer to each other than
            // to anyone else, but far below 0.5.)
            if (setOf(kFaces[i]) == "group_faces") {
                if (same) {
                    EXPECT_GE(m.value.similarity, 0.5f) << i << " - " << j;
                } else {
                    EXPECT_LT(m.value.similarity, 0.5f) << i << " - " << j;
                }
            }
        }
        // A face without a second one of its person has only impostors.
        if (genuine >= 0.f) {
            EXPECT_LT(genuine, nearestImpostor) << kFaces[i].file;
        }
    }
}

}  // namespace
