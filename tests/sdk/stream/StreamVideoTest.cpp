// A few frames of a real video through the real cascade detector and blur
// estimator: the face in it becomes a confirmed track. Landmarks and
// descriptors stay scripted (their models are not part of the tree).

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "StreamFakes.h"
#include "detection/DetectorFactory.h"
#include "estimators/EstimatorFactory.h"

using lumk::Ref;
using namespace stream_test;

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
const char* const kSystemCascade = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// A directory holding "face.xml": the tree's data folder, or a temporary
// copy of OpenCV's frontal-face cascade.
std::string cascadeDirectory() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    const std::string data = std::string(source ? source : ".") + "/data";
    if (exists(data + "/face.xml")) return data;
    if (!exists(kSystemCascade)) return "";
    const std::string dir =
        std::string(std::getenv("OVRIN_BINARY_DIR") ? std::getenv("OVRIN_BINARY_DIR") : ".") + "/stream_video_data";
    std::string command = "mkdir -p '" + dir + "'";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(kSystemCascade, std::ios::binary);
    std::ofstream out(dir + "/face.xml", std::ios::binary);
    out << in.rdbuf();
    return out ? dir : "";
}

TEST(StreamVideo, FaceInMegamindBecomesAConfirmedTrack) {
    if (!exists(kVideo)) GTEST_SKIP() << kVideo << " is missing";
    const std::string cascades = cascadeDirectory();
    if (cascades.empty()) GTEST_SKIP() << "no face cascade";

    Rig rig;
    auto estimators = make<lumk::EstimatorFactory>();
    auto detectors = make<lumk::DetectorFactory>();
    detectors->setDataDirectory(cascades.c_str());
    auto factory = rig.factory();
    factory->setDetectorFactory(detectors.get());
    factory->setEstimatorFactory(estimators.get());
    auto manager = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)).as<lumk::StreamManager>();
    ASSERT_TRUE(manager && manager->getDetector() && manager->getBlurEstimator());
    lumk::IStreamManager::ProcessingSettings processing;
    processing.scaleFactor = 0.5f;  // the cascade searches a quarter of the pixels
    ASSERT_TRUE(manager->setProcessingSettings(processing));
    lumk::IStreamManager::FilteringSettings filtering;
    filtering.blurrinessThreshold = 1.f;
    ASSERT_TRUE(manager->setFilteringSettings(filtering));
    EventLog events(manager.get());

    // Decoded before the manager starts.
    const std::vector<cv::Mat> decoded = decodeFirstFrames(kVideo, 24);
    ASSERT_FALSE(decoded.empty());
    ASSERT_TRUE(manager->start());
    cv::Mat frame;
    int frames = 0;
    for (; frames < int(decoded.size()); ++frames) {
        frame = decoded[size_t(frames)];
        ASSERT_EQ(frame.type(), CV_8UC3);
        const kyt::Image image(frame.cols, frame.rows, kyt::Format::B8G8R8, frame.data, false);
        ASSERT_EQ(manager->process(image, frames), lumk::Result::Ok);
        ASSERT_TRUE(waitIdle(manager.get()));
        if (events.count(lumk::SME_TRACK_CONFIRMED) > 0) break;
    }
    // Made in the first frame, hit in the next five.
    ASSERT_GE(events.count(lumk::SME_TRACK_CONFIRMED), 1u) << "after " << frames << " frames";
    EXPECT_LE(frames, 12);
    Ref<lumk::IStreamManagerTrack> track = Ref<lumk::IStreamManagerTrack>::adopt(manager->getFirstTrack());
    ASSERT_TRUE(track);
    const lumk::Rect r = track->getRect();
    EXPECT_GT(r.width, 40);
    EXPECT_GT(r.height, 40);
    EXPECT_GE(r.x, 0);
    EXPECT_LE(r.x + r.width, frame.cols);
    EXPECT_FLOAT_EQ(track->getStability(), 1.f);
    // The confirmed face went on to the extraction thread.
    EXPECT_GE(rig.landmarks->callCount(), 1u);
    manager->stop();
    EXPECT_EQ(events.count(lumk::SME_TRACK_ENDED), events.count(lumk::SME_TRACK_CONFIRMED));
    events.detach();
}

}  // namespace
