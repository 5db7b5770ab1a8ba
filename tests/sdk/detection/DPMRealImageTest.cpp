// The DPM detector with the shipped face model on real frames and photos:
// its results are pinned to the values it gave before the search was split
// into parallel, blocked work, and they do not depend on the thread count.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "detection/DPMDetector.h"
#include "detection/HOGPyramid.h"
#include "lumk/Ref.h"
#include "sdk/detection/DPMFixtures.h"
#include "sdk/detection/Photos.h"

namespace {

using ovrin_test::Found;

// Fixture that loads the shipped model and fills m_images in a fixed order: indices 0, 1 and 2 are
// video frames 50, 100 and 200, and index 3 is the photograph. The case tables below refer to
// images by these indices, so changing the order or inserting an image shifts their pinned
// results.
class DetectionDPMRealModel : public testing::Test {
protected:
    // A skip or a failed ASSERT here ends SetUp, and GoogleTest then does not run the test body.
    // The tests can therefore use m_detector and all four images without checking them again.
    void SetUp() override {
        const char* source = std::getenv("OVRIN_SOURCE_DIR");
        const std::string data = std::string(source ? source : ".") + "/data";
        if (!std::filesystem::exists(data + "/" + lumk::DPMDetector::kModelFile))
            GTEST_SKIP() << "the face model is not in " << data;
        m_detector = lumk::Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(data.c_str()));
        ASSERT_TRUE(m_detector->isLoaded());
        // Frames 50, 100 and 200 of the video, then a photograph.
        cv::VideoCapture video(ovrin_test::kPhotoDirectory + "Megamind.avi");
        cv::Mat frame;
        // The clone is needed because copying a cv::Mat shares its pixels, and the next read may
        // write into the same buffer. The loop reads up to 201 frames, 0 to 200; a video that ends
        // early leaves fewer than three images, which the size check reports.
        for (int i = 0; i <= 200 && video.read(frame); ++i)
            if (i == 50 || i == 100 || i == 200) m_images.push_back(frame.clone());
        ASSERT_EQ(m_images.size(), 3u);
        m_images.push_back(ovrin_test::readPhoto("messi5.jpg"));
        ASSERT_FALSE(m_images.back().empty());
    }

    static cv::Mat asInput(const cv::Mat& bgr, bool colour) { return colour ? bgr : ovrin_test::toGray(bgr); }

    Found detect(const cv::Mat& image) { return ovrin_test::findAll(*m_detector, ovrin_test::wrap(image), 32); }

    lumk::Ref<lumk::DPMDetector> m_detector;
    std::vector<cv::Mat> m_images;
};

TEST_F(DetectionDPMRealModel, DetectionsKeepTheirPinnedBoxesAndScores) {
    const struct {
        size_t image;
        bool colour;
        // The scores are hexadecimal float literals, so they name exact binary values with no
        // decimal rounding: 0x1.4134bcp-1f is about 0.627. An empty list means that the detector
        // must report nothing, as for the photograph.
        Found expected;
    } cases[] = {
        {0, false, {{224, 192, 159, 159, 0x1.4134bcp-1f}, {464, 176, 79, 79, 0x1.afe8fap-2f}}},
        {0, true, {{224, 192, 159, 159, 0x1.48e0e8p-1f}, {464, 176, 79, 79, 0x1.0598dep-1f}}},
        {1, false, {{386, 129, 183, 183, 0x1.29265ep-1f}}},
        {1, true, {{386, 129, 183, 183, 0x1.467a6p-1f}}},
        {2, false, {{224, 96, 319, 319, 0x1.a7fec4p-1f}}},
        {2, true, {{224, 96, 319, 319, 0x1.ac1baap-1f}}},
        {3, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.image << (c.colour ? " in colour" : " in gray"));
        EXPECT_EQ(detect(asInput(m_images[c.image], c.colour)), c.expected);
    }
}

// FNV-1a over the size and the bits of every score and index map: one
// changed rounding anywhere changes it.
uint64_t fingerprint(const std::vector<lumk::ScoreMap>& scores, const std::vector<lumk::IndexMap>& indices) {
    uint64_t hash = 14695981039346656037ull;
    const auto add = [&](const void* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            // Reading the data as unsigned char keeps bytes of 0x80 and above from being
            // sign-extended into the upper bits of the hash. The product wraps modulo 2^64, which
            // is well defined for an unsigned type.
            hash ^= static_cast<const unsigned char*>(data)[i];
            hash *= 1099511628211ull;
        }
    };
    // Both vectors are indexed by the same level, so indices must hold at least as many maps as
    // scores.
    for (size_t l = 0; l < scores.size(); ++l) {
        // The size goes in ahead of the values, so a 2 x 3 map and a 3 x 2 map with the same six
        // values hash differently.
        const int32_t size[2] = {scores[l].rows, scores[l].cols};
        add(size, sizeof size);
        add(scores[l].data.data(), scores[l].data.size() * sizeof(float));
        add(indices[l].data.data(), indices[l].data.size() * sizeof(int32_t));
    }
    return hash;
}

// The raw maps, which the few reported scores hardly show: every value
// must come out as the plain serial correlation summed it.
TEST_F(DetectionDPMRealModel, ScoreMapsKeepTheirPinnedValues) {
    const lumk::DPMMixture& mixture = m_detector->getMixture();
    const struct {
        size_t image;
        bool colour;
        uint64_t expected;
    } cases[] = {
        {0, false, 0x1c6568e94e34ec56ull},
        {0, true, 0x36b4c159e46ed4f2ull},
        {1, true, 0x3053f1537fdf4074ull},
        {3, false, 0x72daeaf74c29c733ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.image << (c.colour ? " in colour" : " in gray"));
        lumk::HOGPyramid pyramid;
        ASSERT_TRUE(lumk::HOGPyramid::build(pyramid, ovrin_test::wrap(asInput(m_images[c.image], c.colour)), 6, 6, 5,
                                            mixture.hasParts()));
        std::vector<lumk::ScoreMap> scores;
        std::vector<lumk::IndexMap> indices;
        mixture.convolve(pyramid, scores, indices);
        // On a mismatch the computed hash is printed in hexadecimal, the notation of the table.
        EXPECT_EQ(fingerprint(scores, indices), c.expected) << std::hex << fingerprint(scores, indices);
    }
}

TEST_F(DetectionDPMRealModel, ScoresAndDetectionsDoNotDependOnTheThreadCount) {
    const lumk::DPMMixture& mixture = m_detector->getMixture();
    const struct {
        size_t image;
        bool colour;
    } cases[] = {{0, true}, {2, false}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.image << (c.colour ? " in colour" : " in gray"));
        const cv::Mat image = asInput(m_images[c.image], c.colour);
        // Runs both paths under whatever thread limit is in force: the raw maps go to the two
        // arguments, and the detector's own result is returned. The build is checked with EXPECT
        // because ASSERT returns without a value, which a lambda returning Found does not allow.
        const auto run = [&](std::vector<lumk::ScoreMap>& scores, std::vector<lumk::IndexMap>& indices) {
            lumk::HOGPyramid pyramid;
            EXPECT_TRUE(lumk::HOGPyramid::build(pyramid, ovrin_test::wrap(image), 6, 6, 5, mixture.hasParts()));
            mixture.convolve(pyramid, scores, indices);
            return detect(image);
        };
        std::vector<lumk::ScoreMap> scores, serialScores;
        std::vector<lumk::IndexMap> indices, serialIndices;
        const Found found = run(scores, indices);
        Found serial;
        {
            // The limit holds for as long as this object lives, so the inner scope confines it to
            // the second run. The first run has to stay outside that scope, or both would be
            // serial and the comparison would prove nothing.
            tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
            serial = run(serialScores, serialIndices);
        }
        EXPECT_EQ(found, serial);
        // Equal level counts are asserted first because the loop indexes the serial maps by the
        // parallel run's levels.
        ASSERT_EQ(scores.size(), serialScores.size());
        for (size_t l = 0; l < scores.size(); ++l) {
            // The values are compared with no tolerance: a sum that adds the same terms in another
            // order may round differently and fail here.
            EXPECT_EQ(scores[l].data, serialScores[l].data) << "level " << l;
            EXPECT_EQ(indices[l].data, serialIndices[l].data) << "level " << l;
        }
    }
}

}  // namespace
