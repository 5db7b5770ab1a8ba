// The detector and estimator factories as a host reaches them: through
// createOvrin and the public interfaces only.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "lumk/Ovrin.h"
#include "support/LogCapture.h"

using lumk::Ref;

namespace {

// Falls back to the current directory when OVRIN_SOURCE_DIR is not set, so the tests then have to
// run from the source root. The result has no trailing slash: the tests compare it whole with
// getDataDirectory() and append "/name" to reach a file.
std::string sourceData() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    return std::string(source ? source : ".") + "/data";
}

Ref<lumk::IOvrin> makeEngine() {
    auto engine = Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    // The directory has to be set before a factory is created, because the tests expect a
    // configured factory to report it as soon as createDetectorFactory or createEstimatorFactory
    // returns.
    engine->setDataDirectory(sourceData().c_str());
    return engine;
}

TEST(DetectionEngine, DetectorFactoryGetsAConfiguredEstimatorFactory) {
    auto engine = makeEngine();
    // The capture has to exist before the factory does, since the message checked below is logged
    // while createDetectorFactory runs.
    ovrin_test::LogCapture log;
    auto factory = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(0));
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->getType(), lumk::TypeId::DetectorFactory);
    EXPECT_TRUE(log.contains("[createDetectorFactory] Creating dependent factories."));
    EXPECT_EQ(factory->getDataDirectory(), sourceData());
    // A plain pointer that is not adopted: the test takes no reference of its own and uses it only
    // while `factory` is alive.
    lumk::IEstimatorFactory* estimators = factory->getEstimatorFactory();
    ASSERT_TRUE(estimators);
    EXPECT_EQ(estimators->getType(), lumk::TypeId::EstimatorFactory);
    EXPECT_EQ(estimators->getDataDirectory(), sourceData());

    // No dependent factories, then no configuration of the new factory: its
    // estimator factory still gets the engine's directory.
    auto bare = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_DEPENDENT_FACTORIES));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->getEstimatorFactory(), nullptr);
    EXPECT_EQ(bare->getDataDirectory(), sourceData());
    auto unconfigured = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(unconfigured && unconfigured->getEstimatorFactory());
    // An unconfigured factory reports an empty string, not null. EXPECT_STREQ compares the
    // characters; EXPECT_EQ on two char pointers would compare addresses. The other checks can use
    // EXPECT_EQ because sourceData() is a std::string.
    EXPECT_STREQ(unconfigured->getDataDirectory(), "");
    EXPECT_EQ(unconfigured->getEstimatorFactory()->getDataDirectory(), sourceData());
}

TEST(DetectionEngine, EstimatorFactoryIsConfiguredUnlessAskedNotTo) {
    auto engine = makeEngine();
    auto configured = Ref<lumk::IEstimatorFactory>::adopt(engine->createEstimatorFactory(0));
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->getDataDirectory(), sourceData());
    auto unconfigured = Ref<lumk::IEstimatorFactory>::adopt(engine->createEstimatorFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(unconfigured);
    EXPECT_STREQ(unconfigured->getDataDirectory(), "");
    // The estimator comes from the configured factory, not from the one whose directory is empty.
    auto blur = Ref<lumk::IEstimator>::adopt(configured->createEstimator(lumk::ET_BLUR));
    ASSERT_TRUE(blur);
    EXPECT_EQ(blur->getType(), lumk::TypeId::BlurEstimator);
}

TEST(DetectionEngine, DefaultDetectorFindsTheFaceInAPhotograph) {
    auto engine = makeEngine();
    auto factory = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(0));
    ASSERT_TRUE(factory);
    auto detector = Ref<lumk::IDetector>::adopt(factory->createDetector(lumk::ODT_DEFAULT));
    ASSERT_TRUE(detector);
    // ODT_DEFAULT resolves to the cascade detector as long as nobody has called
    // setDefaultDetectorType on the factory, which the next test does.
    ASSERT_EQ(detector->getType(), lumk::TypeId::CascadeDetector);

    cv::Mat bgr = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty());
    // imread with IMREAD_COLOR yields three bytes per pixel in blue, green, red order, so the
    // format has to be B8G8R8.
    const kyt::Image image(bgr.cols, bgr.rows, kyt::Format::B8G8R8, bgr.data, false);
    std::vector<lumk::Detection> faces(16);
    // The count goes in as the capacity of the array, 16 here, and comes back as the number of
    // faces written, so it must be set before each call.
    int32_t count = int32_t(faces.size());
    ASSERT_EQ(detector->detect(image, lumk::Rect(0, 0, bgr.cols, bgr.rows), faces.data(), &count), lumk::Result::Ok);
    ASSERT_EQ(count, 1);
    EXPECT_TRUE(faces[0].isValid());
    EXPECT_GT(faces[0].rect.width, 40);
}

TEST(DetectionEngine, DPMAndKLBPDetectorsThroughThePublicInterfaces) {
    auto engine = makeEngine();
    auto factory = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_DEPENDENT_FACTORIES));
    ASSERT_TRUE(factory);
    // Opened after the factory and before the detector, because the model is loaded, and its path
    // logged, while createDetector runs.
    ovrin_test::LogCapture log;
    auto dpm = Ref<lumk::IDetector>::adopt(factory->createDetector(lumk::ODT_DPM));
    ASSERT_TRUE(dpm);
    // The shipped data directory holds the DPM face model.
    EXPECT_TRUE(log.contains("[DPMDetector] Loaded model from \"" + sourceData() + "/face_dpm_baseline_frontal.txt\"."));
    // The type is asserted first because the static_cast below checks nothing: on a detector of
    // another type, using the cast pointer would be undefined behaviour.
    ASSERT_EQ(dpm->getType(), lumk::IDPMDetector::kTypeId);
    auto* settings = static_cast<lumk::IDPMDetector*>(dpm.get());
    EXPECT_EQ(settings->getSettings().interval, 5);
    EXPECT_EQ(settings->getSettings().plattA, -20.4738f);

    // Changes what createDetector() without an argument returns, so it has to come before that
    // call. The DPM detector above was requested by its own type and does not depend on it.
    ASSERT_TRUE(factory->setDefaultDetectorType(lumk::ODT_KLBP));
    auto klbp = Ref<lumk::IDetector>::adopt(factory->createDetector());
    ASSERT_TRUE(klbp);
    ASSERT_EQ(klbp->getType(), lumk::IKLBPDetector::kTypeId);
    auto* parts = static_cast<lumk::IKLBPDetector*>(klbp.get());
    ASSERT_TRUE(parts->getCascadeDetector() && parts->getDPMDetector());
    EXPECT_EQ(parts->getCascadeDetector()->getType(), lumk::ICascadeDetector::kTypeId);
    EXPECT_EQ(parts->getDPMDetector()->getType(), lumk::IDPMDetector::kTypeId);

    // messi5.jpg's face, about 40 pixels wide, is below what the model sees
    // (about 80); the face of a video frame is found by both.
    cv::Mat gray = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(gray.empty());
    cv::Mat frame;
    {
        cv::VideoCapture video("/usr/share/doc/opencv-doc/examples/data/Megamind.avi");
        // Reads up to 151 frames, numbers 0 to 150, each replacing the one before, so the last one
        // read is kept. If the file can't be opened or ends early, the failing read leaves the
        // frame empty and the assertion below stops the test.
        for (int i = 0; i <= 150 && video.read(frame); ++i) {
        }
    }
    ASSERT_FALSE(frame.empty());
    cv::Mat frameGray;
    cv::cvtColor(frame, frameGray, cv::COLOR_BGR2GRAY);
    for (lumk::IDetector* detector : {dpm.get(), klbp.get()}) {
        // Iterating over addresses lets the checks below tell the pictures apart: no face is
        // expected in the photograph, one in the video frame.
        for (const cv::Mat* picture : {&gray, &frameGray}) {
            const kyt::Image image(picture->cols, picture->rows, kyt::Format::R8, picture->data, false);
            std::vector<lumk::Detection> faces(8);
            int32_t count = int32_t(faces.size());
            EXPECT_EQ(detector->detect(image, lumk::Rect(0, 0, picture->cols, picture->rows), faces.data(), &count),
                      lumk::Result::Ok);
            EXPECT_EQ(count, picture == &gray ? 0 : 1);
            // The count check above is not fatal, so the first face is examined only if exactly
            // one was reported. Otherwise its fields would say nothing about this picture.
            if (picture == &frameGray && count == 1) {
                // The woman's face, about 150 pixels wide, right of the centre.
                EXPECT_GT(faces[0].rect.width, 120);
                EXPECT_GT(faces[0].rect.x, 380);
                EXPECT_GT(faces[0].score, 0.8f);
            }
        }
    }
}

TEST(DetectionEngine, ShippedSettingsFileHoldsTheDPMDefaults) {
    auto provider = Ref<lumk::ISettingsProvider>::adopt(lumk::createSettingsProvider((sourceData() + "/ovrin.conf").c_str()));
    ASSERT_TRUE(provider);
    auto engine = makeEngine();
    auto factory = Ref<lumk::IDetectorFactory>::adopt(engine->createDetectorFactory(lumk::FCF_NO_DEPENDENT_FACTORIES));
    auto detector = Ref<lumk::IDetector>::adopt(factory->createDetector(lumk::ODT_DPM));
    auto* dpm = static_cast<lumk::IDPMDetector*>(detector.get());
    // Starts from the defaults and alters two fields, so after loading, padding and threshold must
    // have been overwritten by the file. The fields left alone would compare equal even if the
    // file lacked them, which is why the keys themselves are looked up at the end.
    lumk::IDPMDetector::Settings changed;
    changed.padding = 2;
    changed.threshold = 0.9f;
    ASSERT_TRUE(dpm->setSettings(changed));
    // A size hint with a maximum of 9x9 gives loadSettings something to replace: the width must
    // read 0 afterwards.
    ASSERT_TRUE(dpm->setSizeHint(lumk::SizeHint{{5, 5}, {9, 9}}));
    ASSERT_EQ(dpm->loadSettings(provider.get()), lumk::Result::Ok);
    const lumk::IDPMDetector::Settings defaults;
    EXPECT_EQ(dpm->getSettings().padding, defaults.padding);
    EXPECT_EQ(dpm->getSettings().interval, defaults.interval);
    EXPECT_EQ(dpm->getSettings().threshold, defaults.threshold);
    EXPECT_EQ(dpm->getSettings().overlap, defaults.overlap);
    EXPECT_EQ(dpm->getSettings().plattA, defaults.plattA);
    EXPECT_EQ(dpm->getSettings().plattB, defaults.plattB);
    EXPECT_EQ(dpm->getSettings().maxSize, defaults.maxSize);
    EXPECT_EQ(dpm->getSizeHint().maxSize.width, 0);
    // Every key is in the file: none of them came from a built-in default.
    for (const char* key : {"padding", "interval", "threshold", "overlap", "plattA", "plattB", "maxSize"})
        EXPECT_NE(provider->getValue("DPMDetector::Settings", key).type, lumk::Value::Undefined) << key;
    // Int2 is required, not just any defined value, because each of these keys holds a pair, as
    // the {5, 5} and {9, 9} set above do.
    for (const char* key : {"minSize", "maxSize"})
        EXPECT_TRUE(provider->getValue("DPMDetector::SizeHint", key).is(lumk::Value::Int2)) << key;
}

}  // namespace
