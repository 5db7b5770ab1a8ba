// The DPM and KLBP detectors with the shipped face model on frames of
// Megamind.avi from Debian's opencv-doc package. The expected boxes and
// scores were measured once with the default settings and are kept here;
// a box may move by a pixel and a score by 1e-3 (summation order).

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detection/DPMDetector.h"
#include "detection/KLBPDetector.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/detection/Photos.h"
#include "support/LogCapture.h"

using lumk::Detection;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;

namespace {

struct Face {
    Rect box;
    float score;
};

struct Expected {
    int frame;
    bool colour;
    std::vector<Face> faces;  // in the detector's order
};

// DPM detector, default settings, whole frame.
const Expected kDPMFaces[] = {
    {30, false, {{{237, 195, 138, 138}, 0.541066f}, {{448, 184, 79, 79}, 0.380776f}}},
    {30, true, {{{237, 195, 138, 138}, 0.554439f}, {{448, 184, 79, 79}, 0.375140f}}},
    {90, false, {{{472, 168, 79, 79}, 0.805539f}, {{240, 144, 159, 159}, 0.763576f}}},
    {90, true, {{{472, 168, 79, 79}, 0.814658f}, {{240, 144, 159, 159}, 0.755468f}}},
    // The colour search sees the face at another scale than the gray one.
    {105, false, {{{359, 106, 210, 210}, 0.691024f}}},
    {105, true, {{{386, 129, 183, 183}, 0.747843f}}},
    {150, false, {{{400, 208, 159, 159}, 0.826598f}}},
    {150, true, {{{400, 208, 159, 159}, 0.858282f}}},
    {225, false, {{{224, 96, 319, 319}, 0.897747f}}},
    {225, true, {{{224, 96, 319, 319}, 0.911644f}}},
};

// KLBP detector: the LBP cascade's proposals, re-scored by the DPM detector.
const Expected kKLBPFaces[] = {
    {30, false, {{{260, 215, 99, 114}, 0.432528f}}},
    {30, true, {{{260, 215, 99, 114}, 0.475142f}}},
    {150, false, {{{411, 208, 131, 151}, 0.831271f}}},
    {150, true, {{{411, 208, 131, 151}, 0.868436f}}},
    {225, false, {{{274, 145, 210, 242}, 0.817286f}}},
    {225, true, {{{274, 145, 210, 242}, 0.850076f}}},
};

class DetectionRealModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_frames = new std::vector<cv::Mat>(ovrin_test::readFrames("Megamind.avi", {30, 90, 105, 150, 225}));
    }
    static void TearDownTestSuite() {
        delete s_frames;
        s_frames = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(s_frames->size(), 5u) << "Megamind.avi from opencv-doc is needed";
        ovrin_test::copyShippedDPMModel(m_data);
        ovrin_test::copyLBPCascade(m_data);
        ovrin_test::LogCapture log;
        m_dpm = Ref<lumk::DPMDetector>::adopt(lumk::DPMDetector::create(m_data.path().c_str()));
        m_klbp = Ref<lumk::KLBPDetector>::adopt(lumk::KLBPDetector::create(m_data.path().c_str()));
        ASSERT_TRUE(m_dpm && m_dpm->isLoaded());
        ASSERT_TRUE(m_klbp);
        EXPECT_TRUE(log.contains("[DPMDetector] Loaded model from \"" + m_data.file(ovrin_test::kShippedDPMModel) + "\"."));
        EXPECT_EQ(m_dpm->getMixture().models.size(), 5u);
    }

    static cv::Mat frame(int index, bool colour) {
        const int indices[] = {30, 90, 105, 150, 225};
        for (size_t i = 0; i < 5; ++i)
            if (indices[i] == index) return colour ? (*s_frames)[i] : ovrin_test::toGray((*s_frames)[i]);
        ADD_FAILURE() << "frame " << index << " not read";
        return cv::Mat();
    }

    static std::vector<Detection> detect(lumk::IDetector& detector, const cv::Mat& image, const Rect& roi) {
        std::vector<Detection> found(32);
        int32_t count = int32_t(found.size());
        EXPECT_EQ(detector.detect(ovrin_test::wrap(image), roi, found.data(), &count), Result::Ok);
        found.resize(size_t(std::max(count, 0)));
        return found;
    }
    static std::vector<Detection> detect(lumk::IDetector& detector, const cv::Mat& image) {
        return detect(detector, image, Rect(0, 0, image.cols, image.rows));
    }

    static void expectFaces(lumk::IDetector& detector, const Expected& e) {
        const std::vector<Detection> found = detect(detector, frame(e.frame, e.colour));
        SCOPED_TRACE("frame " + std::to_string(e.frame) + (e.colour ? " colour" : " gray"));
        ASSERT_EQ(found.size(), e.faces.size());
        for (size_t i = 0; i < found.size(); ++i) {
            const Rect& got = found[i].rect;
            const Rect& want = e.faces[i].box;
            EXPECT_NEAR(got.x, want.x, 1) << "face " << i;
            EXPECT_NEAR(got.y, want.y, 1) << "face " << i;
            EXPECT_NEAR(got.width, want.width, 1) << "face " << i;
            EXPECT_NEAR(got.height, want.height, 1) << "face " << i;
            EXPECT_NEAR(found[i].score, e.faces[i].score, 1e-3) << "face " << i;
            EXPECT_TRUE(found[i].isValid());
        }
    }

    static std::vector<cv::Mat>* s_frames;
    ovrin_test::TempDir m_data{"real_model"};
    Ref<lumk::DPMDetector> m_dpm;
    Ref<lumk::KLBPDetector> m_klbp;
};

std::vector<cv::Mat>* DetectionRealModel::s_frames = nullptr;

TEST_F(DetectionRealModel, DPMDetectorFindsTheFramesFaces) {
    for (const Expected& e : kDPMFaces) expectFaces(*m_dpm, e);
}

TEST_F(DetectionRealModel, KLBPDetectorConfirmsTheCascadesFaces) {
    for (const Expected& e : kKLBPFaces) expectFaces(*m_klbp, e);
}

TEST_F(DetectionRealModel, RegionWithoutAFaceGivesNone) {
    // Below the faces of frame 30: the table, the candle and the dress.
    for (const bool colour : {false, true}) {
        const cv::Mat image = frame(30, colour);
        const Rect lower(0, 360, image.cols, image.rows - 360);
        EXPECT_TRUE(detect(*m_dpm, image, lower).empty()) << colour;
        EXPECT_TRUE(detect(*m_klbp, image, lower).empty()) << colour;
    }
    // A photograph without a face.
    const cv::Mat fruits = ovrin_test::readPhoto("fruits.jpg");
    ASSERT_FALSE(fruits.empty());
    EXPECT_TRUE(detect(*m_dpm, fruits).empty());
    EXPECT_TRUE(detect(*m_dpm, ovrin_test::toGray(fruits)).empty());
    EXPECT_TRUE(detect(*m_klbp, fruits).empty());
}

TEST_F(DetectionRealModel, FacesInARegionComeBackInImageCoordinates) {
    // The woman's face of frame 150 searched in a region around it: what a
    // search of the region's own copy finds, moved by the region's origin.
    const cv::Mat image = frame(150, true);
    const Rect region(300, 100, 400, 400);
    const std::vector<Detection> found = detect(*m_dpm, image, region);
    const cv::Mat copy = image(cv::Rect(region.x, region.y, region.width, region.height)).clone();
    const std::vector<Detection> inCopy = detect(*m_dpm, copy);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(inCopy.size(), 1u);
    EXPECT_EQ(found[0].rect.x, inCopy[0].rect.x + region.x);
    EXPECT_EQ(found[0].rect.y, inCopy[0].rect.y + region.y);
    EXPECT_EQ(found[0].rect.width, inCopy[0].rect.width);
    EXPECT_EQ(found[0].rect.height, inCopy[0].rect.height);
    EXPECT_EQ(found[0].score, inCopy[0].score);
    // The same face as in the whole frame's search (400, 208, 159 x 159).
    const cv::Rect whole(400, 208, 159, 159);
    const cv::Rect box(found[0].rect.x, found[0].rect.y, found[0].rect.width, found[0].rect.height);
    EXPECT_GT((whole & box).area(), whole.area() / 2);
}

TEST_F(DetectionRealModel, GrayInColourFormatSearchesLikeGray) {
    // Three equal channels: the strongest channel's gradient is the gray
    // one, so the colour search yields exactly the gray result.
    for (const int index : {30, 105, 150}) {
        const cv::Mat gray = frame(index, false);
        cv::Mat replicated;
        cv::cvtColor(gray, replicated, cv::COLOR_GRAY2BGR);
        const std::vector<Detection> fromGray = detect(*m_dpm, gray);
        const std::vector<Detection> fromColour = detect(*m_dpm, replicated);
        ASSERT_EQ(fromGray.size(), fromColour.size()) << index;
        ASSERT_FALSE(fromGray.empty());
        for (size_t i = 0; i < fromGray.size(); ++i) {
            EXPECT_EQ(ovrin_test::boxOf(fromGray[i].rect), ovrin_test::boxOf(fromColour[i].rect)) << index;
            EXPECT_EQ(fromGray[i].score, fromColour[i].score) << index;
        }
    }
}

TEST_F(DetectionRealModel, ColourSearchSeesMoreThanGray) {
    // The colour pyramid takes each pixel's strongest channel, so its
    // features, and with them the scores, differ from the gray ones; the
    // KLBP detector's proposals come from the gray view either way, so its
    // boxes agree and only the DPM re-scoring differs.
    for (const int index : {30, 150, 225}) {
        const std::vector<Detection> dpmGray = detect(*m_dpm, frame(index, false));
        const std::vector<Detection> dpmColour = detect(*m_dpm, frame(index, true));
        ASSERT_FALSE(dpmGray.empty() || dpmColour.empty());
        EXPECT_NE(dpmGray[0].score, dpmColour[0].score) << index;

        const std::vector<Detection> klbpGray = detect(*m_klbp, frame(index, false));
        const std::vector<Detection> klbpColour = detect(*m_klbp, frame(index, true));
        ASSERT_EQ(klbpGray.size(), klbpColour.size()) << index;
        for (size_t i = 0; i < klbpGray.size(); ++i) {
            EXPECT_EQ(ovrin_test::boxOf(klbpGray[i].rect), ovrin_test::boxOf(klbpColour[i].rect)) << index;
            EXPECT_NE(klbpGray[i].score, klbpColour[i].score) << index;
        }
    }
}

TEST_F(DetectionRealModel, SmallFacesAreBelowWhatTheModelSees) {
    // messi5.jpg's face is about 40 pixels wide; the model's 10 x 10 cell
    // filters need about 80.
    const cv::Mat messi = ovrin_test::readPhoto("messi5.jpg");
    ASSERT_FALSE(messi.empty());
    EXPECT_TRUE(detect(*m_dpm, messi).empty());
    // Twice as large, the face is found.
    cv::Mat larger;
    cv::resize(messi, larger, cv::Size(), 2.0, 2.0, cv::INTER_LINEAR);
    EXPECT_FALSE(detect(*m_dpm, larger).empty());
}

}  // namespace
