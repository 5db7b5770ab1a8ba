// From image to similarity the way a host goes, through the engine with the
// shipped model files: the default detector finds the face, the default
// landmark detector places its points, the CNN extractor aligns and
// describes it and the CNN matcher compares. Faces: three crops of the
// group photograph the sample shows (fixtures/group_faces, see the README
// there), each also mirrored, which gives one pair of the same person per
// crop. The values were measured once with this code and are kept below;
// they hold the whole path, so a retrained model file (detector, rotation
// regressors, landmark model, recognition network) moves them: with
// OVRIN_PRINT_GROUP_FACES set the test prints what it measures in the
// table's form.

#include <gtest/gtest.h>

#include <cmath>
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
    const char* crop;
    bool mirrored;
    lumk::Rect box;     // the default detector's largest face
    float yaw, pitch, roll;  // its head angles (the warper turns the face by them)
    float confidence;   // of the FL points
};

// Measured with the shipped data/ on the crops below.
const Expected kFaces[] = {
    {"left", false, {25, 30, 105, 121}, 20.804f, -22.063f, 11.039f, 0.9643f},
    {"left", true, {19, 32, 102, 118}, -29.041f, -26.433f, -12.616f, 0.9630f},
    {"middle_left", false, {23, 27, 99, 114}, -23.868f, -10.510f, 7.224f, 0.8196f},
    {"middle_left", true, {16, 26, 102, 118}, 30.918f, -9.820f, -5.923f, 0.8155f},
    {"right", false, {27, 30, 110, 128}, -26.945f, -22.628f, -10.189f, 0.9242f},
    {"right", true, {18, 31, 109, 126}, 5.846f, -23.134f, 15.682f, 0.9048f},
};
constexpr size_t kCount = sizeof kFaces / sizeof kFaces[0];

// Distance and similarity of face a to face b (indices into kFaces).
struct ExpectedPair {
    size_t a, b;
    float distance, similarity;
};
const ExpectedPair kPairs[] = {
    {0, 1, 0.15498f, 0.99999f},
    {2, 3, 0.21180f, 0.99982f},
    {4, 5, 0.16824f, 0.99999f},
    {0, 2, 0.41530f, 0.03919f},
    {0, 4, 0.51971f, 0.00009f},
    {2, 4, 0.41963f, 0.03074f},
    {1, 3, 0.41706f, 0.03552f},
    {3, 5, 0.49477f, 0.00040f},
};

// The same code on the same pixels: what may differ is only the order of
// floating-point sums between builds.
constexpr float kDistanceTolerance = 2e-4f;
constexpr float kSimilarityTolerance = 2e-3f;
constexpr float kConfidenceTolerance = 2e-3f;
constexpr float kAngleTolerance = 0.01f;

class GroupFacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.open(sourceDir() + "/data", true));
        extractor = Ref<lumk::IDescriptorExtractor>::adopt(host.descriptors->createExtractor(lumk::DT_CNN, true));
        matcher = Ref<lumk::IDescriptorMatcher>::adopt(host.descriptors->createMatcher(lumk::DT_CNN));
        ASSERT_TRUE(extractor && matcher);
    }

    ovrin_test::HostFaces host;
    Ref<lumk::IDescriptorExtractor> extractor;
    Ref<lumk::IDescriptorMatcher> matcher;
};

TEST_F(GroupFacesTest, ImageToDescriptorToSimilarityGivesTheStoredValues) {
    const bool print = std::getenv("OVRIN_PRINT_GROUP_FACES") != nullptr;
    std::vector<Ref<lumk::IDescriptor>> found;
    for (const Expected& face : kFaces) {
        SCOPED_TRACE(std::string(face.crop) + (face.mirrored ? " mirrored" : ""));
        cv::Mat bgr = cv::imread(sourceDir() + "/tests/sdk/descriptors/fixtures/group_faces/" + face.crop + ".png",
                                 cv::IMREAD_COLOR);
        ASSERT_FALSE(bgr.empty());
        if (face.mirrored) cv::flip(bgr, bgr, 1);
        const kyt::Image colour(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
        lumk::Detection largest;
        Ref<lumk::IFeatureSet> set;
        ASSERT_TRUE(host.largestFace(bgr, largest, set));
        auto descriptor = Ref<lumk::IDescriptor>::adopt(host.descriptors->createDescriptor(lumk::DT_CNN));
        ASSERT_EQ(extractor->extract(colour, largest, set.get(), descriptor.get()), lumk::Result::Ok);
        found.push_back(descriptor);

        if (print)
            std::printf("    {\"%s\", %s, {%d, %d, %d, %d}, %.3ff, %.3ff, %.3ff, %.4ff},\n", face.crop,
                        face.mirrored ? "true" : "false", largest.rect.x, largest.rect.y, largest.rect.width,
                        largest.rect.height, double(largest.yaw), double(largest.pitch), double(largest.roll),
                        double(set->getConfidence()));
        EXPECT_EQ(largest.rect.x, face.box.x);
        EXPECT_EQ(largest.rect.y, face.box.y);
        EXPECT_EQ(largest.rect.width, face.box.width);
        EXPECT_EQ(largest.rect.height, face.box.height);
        EXPECT_NEAR(largest.yaw, face.yaw, kAngleTolerance);
        EXPECT_NEAR(largest.pitch, face.pitch, kAngleTolerance);
        EXPECT_NEAR(largest.roll, face.roll, kAngleTolerance);
        EXPECT_NEAR(set->getConfidence(), face.confidence, kConfidenceTolerance);
    }

    for (const ExpectedPair& pair : kPairs) {
        const lumk::MatchOutcome m = matcher->match(found[pair.a].get(), found[pair.b].get());
        ASSERT_EQ(m.result, lumk::Result::Ok);
        if (print)
            std::printf("    {%zu, %zu, %.5ff, %.5ff},\n", pair.a, pair.b, double(m.value.distance),
                        double(m.value.similarity));
        EXPECT_NEAR(m.value.distance, pair.distance, kDistanceTolerance) << pair.a << " - " << pair.b;
        EXPECT_NEAR(m.value.similarity, pair.similarity, kSimilarityTolerance) << pair.a << " - " << pair.b;
        // Read as a host reads it: a face and its mirror image are one
        // person, two people of the photograph are not.
        if (std::string(kFaces[pair.a].crop) == kFaces[pair.b].crop)
            EXPECT_GT(m.value.similarity, 0.9f) << pair.a << " - " << pair.b;
        else
            EXPECT_LT(m.value.similarity, 0.1f) << pair.a << " - " << pair.b;
    }
}

}  // namespace
