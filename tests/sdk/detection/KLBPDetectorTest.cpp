/*
 * Checks a face detector that works in two stages: an LBP cascade proposes boxes, then a DPM
 * detector scores a 91x91 copy of the square around each box, and boxes it does not confirm are
 * dropped. The first tests call the free helpers for the square and the ranking directly; the rest
 * build the whole detector from a temporary directory holding the cascade file and a generated
 * model. Expected boxes come from OpenCV's own classifier and expected scores from a second DPM
 * detector, so the two paths meet only in the final comparison. The model file has to be written
 * before the detector is created, and the mosaic of faces is shared by the tests as read-only
 * input.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "detection/KLBPDetector.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/detection/ContractChecks.h"
#include "sdk/detection/DPMFixtures.h"
#include "sdk/detection/Photos.h"
#include "support/RecordingProvider.h"
#include "sdk/estimators/ModelFiles.h"
#include "support/LogCapture.h"

using lumk::Detection;
using lumk::DPMDetector;
using lumk::KLBPDetector;
using lumk::Rect;
using lumk::Ref;
using lumk::Result;
using ovrin_test::LogCapture;

namespace {

using ovrin_test::Box;
using ovrin_test::boxOf;

// Three faces from frames of Megamind.avi, side by side on gray: the LBP
// cascade proposes each of them with its default settings.
const cv::Mat& threeFaces() {
    // Built on first use and kept for the whole program, so the video is decoded once. An empty
    // picture from a failed read is kept as well, and SetUp then stops each test of the fixture.
    static const cv::Mat mosaic = [] {
        // Three tiles of 150 pixels at x = 10, 170 and 330 fill the width exactly: 330 + 150 =
        // 480. They stand at y = 50 to 200 and leave gray above and below.
        cv::Mat out(260, 480, CV_8UC3, cv::Scalar(90, 90, 90));
        cv::VideoCapture video(ovrin_test::kPhotoDirectory + "Megamind.avi");
        // Listed by rising frame number, because the video is read forward only; an earlier frame
        // placed after a later one would silently get the wrong picture.
        const struct {
            int frame;
            cv::Rect face;
        } faces[] = {{30, {265, 222, 96, 96}}, {150, {418, 217, 127, 127}}, {225, {285, 159, 204, 204}}};
        cv::Mat frame;
        // index counts the frames read so far. For frame 30 the loop stops at index 31 with frame
        // 30, counted from 0, still in the buffer, and the next face reads on from there.
        int index = 0, k = 0;
        for (const auto& f : faces) {
            while (index <= f.frame && video.read(frame)) ++index;
            // A read past the end leaves the buffer empty, so a video that is too short ends here
            // instead of giving a partial mosaic.
            if (frame.empty()) return cv::Mat();
            // Widens the face box by a third of its size on each side and cuts it to the frame.
            // The 96 pixel face at (265, 222) becomes 160 pixels at (233, 190), so in its 150
            // pixel tile the face is about 90 pixels wide.
            const cv::Rect square = cv::Rect(f.face.x - f.face.width / 3, f.face.y - f.face.height / 3,
                                             f.face.width * 5 / 3, f.face.height * 5 / 3) &
                                    cv::Rect(0, 0, frame.cols, frame.rows);
            cv::Mat part;
            cv::resize(frame(square), part, cv::Size(150, 150));
            part.copyTo(out(cv::Rect(10 + 160 * k++, 50, 150, 150)));
        }
        return out;
    }();
    return mosaic;
}

// The cascade's own rectangles, turned into face boxes, in the cascade
// detector's order.
std::vector<Detection> opencvProposals(const cv::Mat& bgr, const Rect& roi) {
    // Loaded from the original cascade file and not from the fixture's copy, so a test may delete
    // its copy without affecting this reference.
    cv::CascadeClassifier classifier(ovrin_test::kLBPFaceCascade);
    std::vector<cv::Rect> found;
    // The scale step 1.2 and the 4 neighbours must equal the cascade detector's defaults, or the
    // boxes will no longer match. The search runs on a crop, so the rectangles count from the
    // corner of roi, which is why faceBoxOf below is given roi as well as the picture size.
    classifier.detectMultiScale(ovrin_test::toGray(bgr)(cv::Rect(roi.x, roi.y, roi.width, roi.height)), found, 1.2, 4);
    // The tests compare box by box at the same index, so the reference needs the detector's order
    // and not the one OpenCV happened to return.
    lumk::orderCascadeRects(found);
    std::vector<Detection> out;
    for (const cv::Rect& r : found) {
        const Detection d = lumk::faceBoxOf(r, roi, bgr.cols, bgr.rows);
        if (d.isValid()) out.push_back(d);
    }
    return out;
}

// One root filter of 5x5 cells with random coefficients, so that different faces get different
// scores; constantModel would score them all alike. Tests that depend on the spread assert it
// first, since the bias and the seed were not derived from it.
ovrin_test::FixtureModel randomModel() {
    ovrin_test::FixtureModel model;
    model.bias = -2.5;
    model.parts.push_back(ovrin_test::randomPart(5, 5, 41, -0.35f, 0.45f));
    return model;
}

// Gives each test its own directory with the cascade file, and helpers that run the detector or
// work out a reference score. The models are left to the test, because they decide what the second
// stage answers.
class DetectionKLBP : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests need not check the
        // mosaic again.
        ASSERT_FALSE(threeFaces().empty());
        std::filesystem::copy_file(ovrin_test::kLBPFaceCascade, m_data.file("klbp_face.xml"));
    }

    // Writes the model file, if there is one, before create looks into the directory. An empty
    // list writes nothing but also removes nothing: a second call in the same test still finds the
    // model written by the first.
    Ref<KLBPDetector> make(const std::vector<ovrin_test::FixtureModel>& models) {
        if (!models.empty()) ovrin_test::writeDPMModel(m_data, models);
        return Ref<KLBPDetector>::adopt(KLBPDetector::create(m_data.path().c_str()));
    }

    // The cast is unchecked and gives access to the concrete class, for instance to isLoaded and
    // to setSettings with a whole Settings value. The reference belongs to the detector and must
    // not outlive it; changes made through it apply to the detector's next call.
    static DPMDetector& dpmOf(KLBPDetector& detector) { return *static_cast<DPMDetector*>(detector.getDPMDetector()); }

    // count goes in as the capacity and comes back as the number found, to which the vector is
    // then cut. The checks are EXPECT and not ASSERT because ASSERT can only be used in a function
    // returning void.
    static std::vector<Detection> detect(KLBPDetector& detector, const kyt::Image& image, const Rect& roi,
                                         int capacity = 16) {
        std::vector<Detection> out(static_cast<size_t>(capacity));
        int32_t count = capacity;
        EXPECT_EQ(detector.detect(image, roi, out.data(), &count), Result::Ok);
        out.resize(size_t(count));
        for (const Detection& d : out) EXPECT_TRUE(d.isValid());
        return out;
    }

    static std::vector<Detection> detectWhole(KLBPDetector& detector, const cv::Mat& bgr) {
        return detect(detector, ovrin_test::wrap(bgr), Rect(0, 0, bgr.cols, bgr.rows));
    }

    // The score a separate DPM detector gives the 91x91 square around a
    // proposal, or 0.
    float dpmScoreOf(const cv::Mat& bgr, const Rect& proposal, const DPMDetector::Settings& settings) {
        // A fresh detector on the same directory, so make must have written the model first. It
        // takes over the settings under test, because the threshold among them decides whether a
        // score is reported at all.
        auto dpm = Ref<DPMDetector>::adopt(DPMDetector::create(m_data.path().c_str()));
        EXPECT_TRUE(dpm->setSettings(settings));
        const Rect s = lumk::klbpSquareOf(proposal, bgr.cols, bgr.rows);
        cv::Mat crop;
        // Size and interpolation have to repeat what the detector does to its squares: the scores
        // are compared for exact equality, and another filter would change the pixels.
        cv::resize(bgr(cv::Rect(s.x, s.y, s.width, s.height)), crop, cv::Size(91, 91), 0, 0, cv::INTER_LINEAR);
        Detection found;
        int32_t count = 1;
        EXPECT_EQ(dpm->detect(ovrin_test::wrap(crop), Rect(0, 0, 91, 91), &found, &count), Result::Ok);
        return count == 1 ? found.score : 0.f;
    }

    ovrin_test::TempDir m_data{"klbp_detector"};
};

// ---- the pieces ------------------------------------------------------------------

TEST(DetectionKLBPSquare, SquareAroundAProposal) {
    // Half the side is the longer side x 1.3 x 0.5, rounded, laid around the centre and then cut
    // to the 640x480 picture. For 40x40 at (0, 0) the half is 26 and the centre 20, so -6 to 46 is
    // cut to 0 to 46. A box beyond the right edge is not moved back: 694 to 746 collapses to width
    // 0 at x = 640, while the height stays 52.
    const struct {
        Rect proposal;
        Rect square;
    } cases[] = {
        // 30 x 1.3f x 0.5 = 19.4999993: half side 19, not 20.
        {{100, 100, 30, 30}, {96, 96, 38, 38}},
        {{0, 0, 40, 40}, {0, 0, 46, 46}},
        {{600, 440, 40, 40}, {594, 434, 46, 46}},
        // The longer side decides: half 20 from 31 (20.15), not 13 from 20.
        {{10, 10, 31, 20}, {5, 0, 40, 40}},
        // 15 x 0.65 = 9.75 -> 10; the centre truncates 7 / 2 to 3.
        {{50, 60, 7, 15}, {43, 57, 20, 20}},
        {{700, 10, 40, 40}, {640, 4, 0, 52}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proposal.x << "," << c.proposal.y);
        EXPECT_EQ(boxOf(lumk::klbpSquareOf(c.proposal, 640, 480)), boxOf(c.square));
    }
}

// The ranking works in place and returns how many entries at the front are kept. The second case
// brackets the limit: 0.0005 is dropped while 0.001 stays.
TEST(DetectionKLBPRanking, SortedByScoreWithoutTheUnconfirmed) {
    const struct {
        std::vector<float> scores;
        std::vector<float> kept;
    } cases[] = {
        {{0.7f, 0.f, 0.9f}, {0.9f, 0.7f}},
        {{0.0005f, 0.001f, 0.5f}, {0.5f, 0.001f}},
        {{0.f, 0.f}, {}},
        {{0.3f}, {0.3f}},
    };
    for (const auto& c : cases) {
        std::vector<Detection> proposals;
        for (size_t i = 0; i < c.scores.size(); ++i) {
            Detection d;
            // x carries the index in the input, so that a score can be traced to its box after
            // sorting. For 0.7, 0, 0.9 the first box kept has x = 2, and scores[2] is 0.9.
            d.rect = Rect(int(i), 0, 10, 10);
            d.score = c.scores[i];
            proposals.push_back(d);
        }
        const int32_t count = lumk::rankKLBPProposals(proposals.data(), int32_t(proposals.size()));
        ASSERT_EQ(count, int32_t(c.kept.size()));
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(proposals[size_t(i)].score, c.kept[size_t(i)]);
            // The rectangle travels with its score.
            EXPECT_EQ(c.scores[size_t(proposals[size_t(i)].rect.x)], c.kept[size_t(i)]);
        }
    }
    // An empty list may come with a null pointer.
    EXPECT_EQ(lumk::rankKLBPProposals(nullptr, 0), 0);
}

// ---- the whole detector -------------------------------------------------------------

TEST_F(DetectionKLBP, ProposalsAreTheCascadesAndScoresTheDPMs) {
    // All filter weights are zero, so the raw score at each position is the bias 5, whatever the
    // face looks like. That leaves the boxes and their order as the work of the cascade alone.
    auto detector = make({ovrin_test::constantModel(5.0)});
    EXPECT_EQ(detector->getType(), 0x00025444u);
    const cv::Mat& faces = threeFaces();
    const auto expected = opencvProposals(faces, Rect(0, 0, faces.cols, faces.rows));
    ASSERT_EQ(expected.size(), 3u);
    const auto found = detectWhole(*detector, faces);
    ASSERT_EQ(found.size(), 3u);
    // The same raw score put through the DPM detector's score mapping; the two constants must
    // agree with its own, since the comparison below is exact.
    const float p = lumk::plattScore(5.f, -20.4738f, 9.1767f);
    for (size_t i = 0; i < found.size(); ++i) {
        // Equal scores keep the cascade's order.
        EXPECT_EQ(boxOf(found[i].rect), boxOf(expected[i].rect));
        EXPECT_EQ(found[i].score, p);
        // No rotation estimator is set, so the angle stays 0.
        EXPECT_EQ(found[i].yaw, 0.f);
    }
}

TEST_F(DetectionKLBP, RescoringMatchesTheDPMDetectorOnEachSquare) {
    auto detector = make({randomModel()});
    const cv::Mat& faces = threeFaces();
    const auto proposals = opencvProposals(faces, Rect(0, 0, faces.cols, faces.rows));
    ASSERT_EQ(proposals.size(), 3u);
    // A copy: the change below reaches the detector only through setSettings. With threshold 0
    // weak scores are reported too, instead of being turned into 0 and lost from the comparison.
    DPMDetector::Settings settings = dpmOf(*detector).getSettings();
    settings.threshold = 0.f;
    ASSERT_TRUE(dpmOf(*detector).setSettings(settings));
    std::vector<std::pair<float, Box>> expected;
    for (const Detection& d : proposals) expected.emplace_back(dpmScoreOf(faces, d.rect, settings), boxOf(d.rect));
    // Pairs each score with its box and sorts from high to low as the detector does, keeping the
    // cascade's order for equal scores.
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The fixture must tell the faces apart for the order to mean anything.
    ASSERT_GT(expected[0].first, expected[1].first);
    ASSERT_GT(expected[1].first, expected[2].first);
    // The ranking drops scores below this, so the weakest face must lie above it for three results
    // to come back.
    ASSERT_GT(expected[2].first, 0.001f);

    const auto found = detectWhole(*detector, faces);
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(found[i].score, expected[i].first);
        EXPECT_EQ(boxOf(found[i].rect), expected[i].second);
    }

    // A threshold between the scores leaves the weaker faces unconfirmed:
    // they get score 0 and are removed.
    settings.threshold = (expected[0].first + expected[1].first) / 2;
    // With scores of 0.8, 0.4 and 0.2, for example, the threshold would be 0.6 and only the first
    // box would remain.
    ASSERT_TRUE(dpmOf(*detector).setSettings(settings));
    const auto confirmed = detectWhole(*detector, faces);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(boxOf(confirmed[0].rect), expected[0].second);
}

TEST(DetectionKLBPSquare, ResizedSquareKeepsTheCallersFormat) {
    // The DPM detector's gray copy of an R8G8B8 square must weigh red as
    // red: the square is not relabelled as B8G8R8.
    cv::Mat rgb(40, 60, CV_8UC3, cv::Scalar(200, 10, 60));  // R 200, G 10, B 60
    // The two labels read the same bytes differently. As R8G8B8 the gray value is 0.299 x 200 +
    // 0.587 x 10 + 0.114 x 60, about 73; as B8G8R8 red and blue change places and it is about 47,
    // so a lost label shows up clearly.
    const struct {
        kyt::Format format;
        int code;
    } cases[] = {{kyt::Format::R8G8B8, cv::COLOR_RGB2GRAY}, {kyt::Format::B8G8R8, cv::COLOR_BGR2GRAY}};
    for (const auto& c : cases) {
        cv::Mat storage;
        const kyt::Image square = lumk::resizeSquare(ovrin_test::wrapAs(rgb, c.format), Rect(10, 5, 30, 30), 91, storage);
        ASSERT_TRUE(square.isValid());
        EXPECT_EQ(square.getFormat(), c.format);
        EXPECT_EQ(square.getWidth(), 91);
        // The returned image points into storage, which therefore has to live as long as the image
        // is used.
        EXPECT_EQ(square.getData(), storage.data);
        kyt::Image gray;
        ASSERT_TRUE(square.convert(gray, 0, 0, 91, 91, kyt::Format::R8));
        cv::Mat expected;
        // The picture has one colour throughout, so converting a single pixel gives the value
        // expected anywhere in the resized square.
        cv::cvtColor(rgb(cv::Rect(0, 0, 1, 1)), expected, c.code);
        EXPECT_EQ(static_cast<const uint8_t*>(gray.getData())[0], expected.at<uint8_t>(0, 0));
    }
    cv::Mat rgbx(20, 20, CV_8UC4, cv::Scalar(1, 2, 3, 4));
    cv::Mat storage;
    EXPECT_EQ(lumk::resizeSquare(ovrin_test::wrapAs(rgbx, kyt::Format::R8G8B8X8), Rect(0, 0, 20, 20), 91, storage)
                  .getFormat(),
              kyt::Format::R8G8B8X8);
}

TEST_F(DetectionKLBP, FourByteFormatsGiveTheResultsOfTheirThreeByteTwins) {
    auto detector = make({randomModel()});
    const cv::Mat& faces = threeFaces();
    const Rect whole(0, 0, faces.cols, faces.rows);
    // The conversions to four channels fill the last byte with 255; it must have no influence on
    // boxes or scores, which are compared exactly.
    cv::Mat rgb, rgbx, bgrx;
    cv::cvtColor(faces, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(faces, rgbx, cv::COLOR_BGR2RGBA);
    cv::cvtColor(faces, bgrx, cv::COLOR_BGR2BGRA);
    const struct {
        kyt::Image three, four;
    } cases[] = {{ovrin_test::wrap(faces), ovrin_test::wrapAs(bgrx, kyt::Format::B8G8R8X8)},
                 {ovrin_test::wrapAs(rgb, kyt::Format::R8G8B8), ovrin_test::wrapAs(rgbx, kyt::Format::R8G8B8X8)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.three.getFormat().code());
        const auto reference = detect(*detector, c.three, whole);
        ASSERT_EQ(reference.size(), 3u);
        const auto found = detect(*detector, c.four, whole);
        ASSERT_EQ(found.size(), reference.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(boxOf(found[i].rect), boxOf(reference[i].rect));
            EXPECT_EQ(found[i].score, reference[i].score);
        }
    }
    // A gray picture is proposed the same way and scored on gray squares.
    EXPECT_EQ(detect(*detector, ovrin_test::wrap(ovrin_test::toGray(faces)), whole).size(), 3u);
}

TEST_F(DetectionKLBP, RectOfInterestAndCapacityReachTheCascade) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const cv::Mat& faces = threeFaces();
    // Covers x from 165 to 325 and so the middle tile alone: the first ends at 160 and the third
    // begins at 330. The expected box is in coordinates of the whole picture, which shows that the
    // offset is added back.
    const Rect middle(165, 30, 160, 200);
    const auto expected = opencvProposals(faces, middle);
    ASSERT_EQ(expected.size(), 1u);
    const auto found = detect(*detector, ovrin_test::wrap(faces), middle);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(boxOf(found[0].rect), boxOf(expected[0].rect));

    // Three faces are there, but the buffer holds two. Which two are returned is left open.
    EXPECT_EQ(detect(*detector, ovrin_test::wrap(faces), Rect(0, 0, faces.cols, faces.rows), 2).size(), 2u);
}

TEST_F(DetectionKLBP, NoProposalMeansNoRescoring) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const cv::Mat flat(150, 200, CV_8UC3, cv::Scalar(30, 60, 90));
    LogCapture log;
    EXPECT_TRUE(detectWhole(*detector, flat).empty());
    EXPECT_FALSE(log.contains("DPM rect count 0"));
    // Both checks look for text that must be absent, so a change to the wording or the tag has to
    // be carried over here, or they would pass without testing anything.
    for (const std::string& text : log.texts()) EXPECT_EQ(text.find("[DPMDetector]"), std::string::npos) << text;
}

TEST_F(DetectionKLBP, FailedRescoringIsLoggedAndDropsTheProposal) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    DPMDetector::Settings settings = dpmOf(*detector).getSettings();
    settings.maxSize = 50;  // 91 -> 50: too small for a pyramid
    ASSERT_TRUE(dpmOf(*detector).setSettings(settings));
    LogCapture log;
    // The call itself still answers Ok, which detect expects; a failed second stage costs the
    // proposal and not the call. The counts of 3 below show that one failure does not keep the
    // others from being tried.
    EXPECT_TRUE(detectWhole(*detector, threeFaces()).empty());
    EXPECT_EQ(log.count("[KLBPDetector] DPM re-scoring failed. Reason: Internal error"), 3u);
    EXPECT_EQ(log.count("[DPMDetector] Could not construct HOG Pyramid."), 3u);
}

TEST_F(DetectionKLBP, WithoutADPMModelEveryProposalIsDropped) {
    // No model file is written, so the second stage can confirm nothing, yet detection still
    // succeeds with an empty result.
    auto detector = make({});
    EXPECT_FALSE(dpmOf(*detector).isLoaded());
    EXPECT_TRUE(detectWhole(*detector, threeFaces()).empty());
}

TEST_F(DetectionKLBP, CascadeFailuresAreReturnedUnchanged) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    const cv::Mat& faces = threeFaces();
    Detection detections[4];
    int32_t count = 4;
    LogCapture log;
    // The rectangle has a valid size and so passes the argument checks, but it reaches from x =
    // 400 to 500 in a picture 480 wide. The cascade's error comes back as it is, and count keeps
    // its value.
    EXPECT_EQ(detector->detect(ovrin_test::wrap(faces), Rect(400, 0, 100, 100), detections, &count),
              Result::InvalidInput);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.texts().back(), "[CascadeDetector] Failed to crop input image (check rect of interest).");
    EXPECT_EQ(count, 4);

    // The detector above has already loaded its cascade. The next one finds the model file still
    // in the directory but no cascade, so the failure comes from the first stage.
    std::filesystem::remove(m_data.file("klbp_face.xml"));
    auto unloaded = make({});
    // Discards whatever was logged while loading, so that the last message belongs to the detect
    // call.
    log.clear();
    EXPECT_EQ(unloaded->detect(ovrin_test::wrap(faces), Rect(0, 0, 100, 100), detections, &count),
              Result::ModuleNotInitialized);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.texts().back(), "[CascadeDetector] Calling detect with empty cascade.");
}

TEST_F(DetectionKLBP, ContractChecksCarryTheKLBPTag) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    // Exactly one message with this tag is expected per call, so the detector must refuse bad
    // arguments itself before the cascade sees them and logs under its own tag.
    ovrin_test::expectRefused(*detector, ovrin_test::contractChecks("KLBPDetector", ovrin_test::wrap(threeFaces())));
}

TEST_F(DetectionKLBP, SettingsGoToTheCascadeFirst) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    using lumk::Value;
    auto provider = ovrin_test::RecordingProvider::create();
    provider->put("CascadeDetector::Settings", "minNeighbours", Value::makeInt(6));
    provider->put("DPMDetector::Settings", "interval", Value::makeInt(9));
    ASSERT_EQ(detector->loadSettings(provider.get()), Result::Ok);
    EXPECT_EQ(detector->getCascadeDetector()->getSettings().minNeighbours, 6);
    EXPECT_EQ(detector->getDPMDetector()->getSettings().interval, 9);

    // An invalid cascade section stops before the DPM part.
    provider->put("CascadeDetector::Settings", "scaleFactor", Value::makeFloat(0.9f));
    provider->put("DPMDetector::Settings", "interval", Value::makeInt(4));
    EXPECT_EQ(detector->loadSettings(provider.get()), Result::InvalidInput);
    // Still 9 although the provider now offers 4: the DPM part was never asked.
    EXPECT_EQ(detector->getDPMDetector()->getSettings().interval, 9);
    // The DPM part's own result is the answer when the cascade's is Ok.
    provider->put("CascadeDetector::Settings", "scaleFactor", Value::makeFloat(1.1f));
    provider->put("DPMDetector::Settings", "padding", Value::makeInt(0));
    EXPECT_EQ(detector->loadSettings(provider.get()), Result::InvalidInput);
    // The two parts are not applied as one unit. The cascade keeps its new 1.1 although the call
    // failed, while padding 0 makes the DPM part refuse its section as a whole, so interval 4 is
    // not taken over either.
    EXPECT_EQ(detector->getCascadeDetector()->getSettings().scaleFactor, 1.1f);
    EXPECT_EQ(detector->getDPMDetector()->getSettings().interval, 9);

    auto saved = ovrin_test::RecordingProvider::create();
    ASSERT_EQ(detector->saveSettings(saved.get()), Result::Ok);
    // Pins the number of values and the places 0, 4 and 12, so a setting added to either part
    // means adjusting these.
    ASSERT_EQ(saved->written.size(), 13u);
    EXPECT_EQ(saved->written[0], lumk::Key("CascadeDetector::Settings", "minNeighbours"));
    EXPECT_EQ(saved->written[4], lumk::Key("DPMDetector::Settings", "padding"));
    EXPECT_EQ(saved->written[12], lumk::Key("DPMDetector::SizeHint", "maxSize"));

    LogCapture log;
    EXPECT_EQ(detector->loadSettings(nullptr), Result::InvalidInput);
    EXPECT_EQ(detector->saveSettings(nullptr), Result::InvalidInput);
    // One message per call: the cascade refuses the null provider and the DPM part is not reached.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[CascadeDetector] Settings provider is null.",
                                                     "[CascadeDetector] Settings provider is null."}));
}

TEST_F(DetectionKLBP, SizeHintIsTheCascades) {
    auto detector = make({ovrin_test::constantModel(5.0)});
    EXPECT_TRUE(detector->setSizeHint(lumk::SizeHint{{20, 20}, {300, 300}}));
    EXPECT_EQ(detector->getCascadeDetector()->getSizeHint().maxSize.width, 300);
    // Compares addresses, not values: the detector hands out the cascade's own hint and keeps no
    // copy that could drift from it.
    EXPECT_EQ(&detector->getSizeHint(), &detector->getCascadeDetector()->getSizeHint());
    EXPECT_EQ(detector->getDPMDetector()->getSizeHint().maxSize.width, 0);
    // A largest size of 0 under a smallest size of 40 is refused, whereas a smallest size of 0 is
    // accepted below.
    EXPECT_FALSE(detector->setSizeHint(lumk::SizeHint{{40, 40}, {0, 0}}));
    // Faces of about 90 pixels are outside a hint of at most 60.
    ASSERT_TRUE(detector->setSizeHint(lumk::SizeHint{{0, 0}, {60, 60}}));
    EXPECT_TRUE(detectWhole(*detector, threeFaces()).empty());
}

TEST_F(DetectionKLBP, ProposalsKeepTheCascadesAngles) {
    ovrin_test::TempDir models("klbp_rotation");
    const auto hog = ovrin_test::hogIndex;
    // The three models differ in the feature they look at and in its weight, so angles mixed up
    // with one another would be likely to show.
    ovrin_test::writeRotationModels(models, {ovrin_test::oneHot(hog(4, 3, 5), 500.f), 1.f},
                                    {ovrin_test::oneHot(hog(2, 6, 7), -300.f), 0.f},
                                    {ovrin_test::oneHot(hog(6, 2, 3), 200.f), 0.f});
    auto rotation = Ref<lumk::RotationEstimator>::adopt(lumk::RotationEstimator::create(models.path().c_str()));
    auto detector = make({ovrin_test::constantModel(5.0)});
    detector->setRotationEstimator(rotation.get());
    EXPECT_EQ(static_cast<lumk::CascadeDetector*>(detector->getCascadeDetector())->getRotationEstimator(),
              rotation.get());
    // The DPM detector gets no estimator, as it sees only the resized squares; the angles have to
    // come from the first stage and survive the scoring and the sorting.
    EXPECT_EQ(dpmOf(*detector).getRotationEstimator(), nullptr);
    const cv::Mat& faces = threeFaces();
    const auto found = detectWhole(*detector, faces);
    ASSERT_EQ(found.size(), 3u);
    bool someAngle = false;
    for (const Detection& d : found) {
        float yaw, pitch, roll;
        // The reference is estimated on the whole picture with the final box, not on the 91x91
        // copy.
        ASSERT_EQ(rotation->estimate(ovrin_test::wrap(faces), d.rect, &yaw, &pitch, &roll), Result::Ok);
        EXPECT_EQ(d.yaw, yaw);
        EXPECT_EQ(d.roll, roll);
        someAngle = someAngle || yaw != 0.f;
    }
    // If every yaw were 0, the comparisons above would also hold for a detector that never set an
    // angle.
    EXPECT_TRUE(someAngle);
}

}  // namespace
