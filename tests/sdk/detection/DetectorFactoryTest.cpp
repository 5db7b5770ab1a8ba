/*
 * Checks how the detector factory turns a type into a detector and what it passes on to it: model
 * files from the data directory, settings from the provider and a rotation estimator from an
 * attached estimator factory. The fixture supplies a temporary directory with the face cascade and
 * a factory pointed at it, and the tests add models, an estimator factory or a provider before
 * they create a detector, since these are picked up at creation. Results are judged by captured
 * log messages, reference counts and settings, and by detections on a real photograph. Created
 * detectors arrive as plain pointers owning one reference, which the tests adopt into a Ref.
 */
#include <vector>

#include <gtest/gtest.h>

#include "detection/CascadeDetector.h"
#include "detection/DetectorFactory.h"
#include "detection/KLBPDetector.h"
#include "engine/ObjectBlock.h"
#include "estimators/EstimatorFactory.h"
#include "estimators/RotationEstimator.h"
#include "kyt/Log.h"
#include "lumk/Ref.h"
#include "sdk/detection/DPMFixtures.h"
#include "sdk/detection/Photos.h"
#include "support/RecordingProvider.h"
#include "sdk/estimators/ModelFiles.h"
#include "support/LogCapture.h"

using lumk::CascadeDetector;
using lumk::DetectorFactory;
using lumk::IDetector;
using lumk::ObjectDetectorType;
using lumk::Ref;
using lumk::Result;

namespace {

// The directory is declared before the factory, so it is destroyed after it. SetUp copies in the
// face cascade but no rotation or DPM models; tests that need those write them first.
class DetectionFactory : public testing::Test {
protected:
    void SetUp() override {
        ovrin_test::copyFaceCascade(m_data);
        m_factory = Ref<DetectorFactory>::adopt(lumk::createObject<DetectorFactory>());
        m_factory->setDataDirectory(m_data.path().c_str());
    }

    // The directory is set a second time because SetUp set it before this factory was attached,
    // and setDataDirectory is what forwards it. A caller may drop the returned Ref: the detector
    // factory holds a reference of its own.
    Ref<lumk::EstimatorFactory> attachEstimatorFactory() {
        auto estimators = Ref<lumk::EstimatorFactory>::adopt(lumk::createObject<lumk::EstimatorFactory>());
        m_factory->setEstimatorFactory(estimators.get());
        m_factory->setDataDirectory(m_data.path().c_str());
        return estimators;
    }

    // Writes the same regressor for all three angles, built from a one-hot vector with the value
    // 100. With withPitch false the pitch file is deleted again, which leaves an incomplete set of
    // two models.
    void writeModels(bool withPitch = true) {
        const ovrin_test::Regressor r{ovrin_test::oneHot(ovrin_test::hogIndex(4, 4, 5), 100.f), 0.f};
        ovrin_test::writeRotationModels(m_data, r, r, r);
        if (!withPitch) std::filesystem::remove(m_data.file(ovrin_test::kPitchFile));
    }

    // Meant for types that yield a cascade detector, as the result is cast to that class without a
    // runtime check. The type is compared first, but EXPECT does not stop the cast, so other types
    // need their own cast as in the DPM and KLBP tests. A null result passes through, and callers
    // assert on it.
    Ref<CascadeDetector> create(ObjectDetectorType type = lumk::ODT_DEFAULT) {
        IDetector* detector = m_factory->createDetector(type);
        if (detector) {
            EXPECT_EQ(detector->getType(), lumk::TypeId::CascadeDetector);
        }
        return Ref<CascadeDetector>::adopt(static_cast<CascadeDetector*>(detector));
    }

    // Detects over the whole gray photograph. The count is passed in as the capacity, 32, and
    // comes back as the number found; the vector is then cut to that length, so an empty vector
    // means no face.
    std::vector<lumk::Detection> detectMessi(CascadeDetector& detector) {
        const cv::Mat gray = ovrin_test::toGray(ovrin_test::readPhoto("messi5.jpg"));
        std::vector<lumk::Detection> detections(32);
        int32_t count = 32;
        EXPECT_EQ(detector.detect(ovrin_test::wrap(gray), lumk::Rect(0, 0, gray.cols, gray.rows), detections.data(),
                                  &count),
                  Result::Ok);
        detections.resize(size_t(count));
        return detections;
    }

    ovrin_test::TempDir m_data{"detector_factory"};
    Ref<DetectorFactory> m_factory;
};

TEST_F(DetectionFactory, DefaultTypeAcceptsOnlyTheThreeDetectors) {
    EXPECT_EQ(m_factory->getType(), 0x00035444u);
    EXPECT_EQ(m_factory->getDefaultDetectorType(), lumk::ODT_CASCADE);
    const struct {
        int32_t type;
        const char* name;
        bool accepted;
    } cases[] = {{lumk::ODT_KLBP, "ODT_KLBP", true},         {lumk::ODT_DPM, "ODT_DPM", true},
                 {lumk::ODT_CASCADE, "ODT_CASCADE", true},   {lumk::ODT_FACTORY, "ODT_FACTORY", false},
                 {lumk::ODT_COUNT, "ODT_COUNT", false},      {lumk::ODT_DEFAULT, "ODT_DEFAULT", false},
                 {-7, "UNKNOWN", false},                     {100, "UNKNOWN", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from ODT_DPM, so a rejected type must leave exactly that value behind.
        // The log capture begins after this call, otherwise its message would be counted too and
        // the expected single message would become two.
        ASSERT_TRUE(m_factory->setDefaultDetectorType(lumk::ODT_DPM));
        ovrin_test::LogCapture log;
        // The cast lets plain integers such as -7 and 100, which have no name, reach the setter;
        // the log then calls them UNKNOWN.
        EXPECT_EQ(m_factory->setDefaultDetectorType(ObjectDetectorType(c.type)), c.accepted);
        EXPECT_EQ(m_factory->getDefaultDetectorType(), c.accepted ? c.type : lumk::ODT_DPM);
        ASSERT_EQ(log.messages().size(), 1u);
        const std::string expected =
            c.accepted ? std::string("[DetectorFactory] Setting default detector type to [") + c.name + "]."
                       : std::string("[DetectorFactory] Unknown or unsupported default detector type [") + c.name + "].";
        EXPECT_EQ(log.messages()[0].text, expected);
        EXPECT_EQ(log.messages()[0].level, c.accepted ? kyt::log::Debug : kyt::log::Error);
    }
}

TEST_F(DetectionFactory, CreatesByTypeAndNamesTheTypeInTheLog) {
    const struct {
        int32_t type;
        const char* name;  // after ODT_DEFAULT is replaced
        // The ids are written as numbers instead of through lumk::TypeId, so a changed constant
        // fails here as well.
        uint32_t typeId;   // 0: nothing is created
        const char* error;
    } cases[] = {
        {lumk::ODT_DEFAULT, "ODT_CASCADE", 0x00005444u, nullptr},
        {lumk::ODT_CASCADE, "ODT_CASCADE", 0x00005444u, nullptr},
        {lumk::ODT_DPM, "ODT_DPM", 0x00015444u, nullptr},
        {lumk::ODT_KLBP, "ODT_KLBP", 0x00025444u, nullptr},
        {lumk::ODT_FACTORY, "ODT_FACTORY", 0, "[DetectorFactory] Unknown detector type [ODT_FACTORY]."},
        {lumk::ODT_COUNT, "ODT_COUNT", 0, "[DetectorFactory] Unknown detector type [ODT_COUNT]."},
        {7, "UNKNOWN", 0, "[DetectorFactory] Unknown detector type [UNKNOWN]."},
        {-2, "UNKNOWN", 0, "[DetectorFactory] Unknown detector type [UNKNOWN]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ovrin_test::LogCapture log;
        // Adopting a null pointer gives an empty Ref, so created and refused types go through the
        // same code.
        Ref<IDetector> detector = Ref<IDetector>::adopt(m_factory->createDetector(ObjectDetectorType(c.type)));
        const auto messages = log.messages();
        ASSERT_FALSE(messages.empty());
        // The logged name is the type after the default was resolved: the ODT_DEFAULT case logs
        // ODT_CASCADE, since a new factory has that as its default.
        EXPECT_EQ(messages[0].text, std::string("[DetectorFactory] Creating detector of type [") + c.name + "].");
        if (c.error) {
            EXPECT_FALSE(detector);
            // A refused type logs exactly two messages, the attempt and the error. For a created
            // detector the total is left open, because detectors log the loading of their own
            // models.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].text, c.error);
            EXPECT_EQ(messages[1].level, kyt::log::Error);
        } else {
            ASSERT_TRUE(detector);
            EXPECT_EQ(detector->getType(), c.typeId);
            // One reference means that the factory keeps none: the caller is the sole owner.
            EXPECT_EQ(detector->getRefCount(), 1);
        }
    }
    // The stored default replaces ODT_DEFAULT.
    ASSERT_TRUE(m_factory->setDefaultDetectorType(lumk::ODT_KLBP));
    // The capture starts after the default was changed, so it holds the messages of this creation
    // alone.
    ovrin_test::LogCapture log;
    auto klbp = Ref<IDetector>::adopt(m_factory->createDetector(lumk::ODT_DEFAULT));
    ASSERT_TRUE(klbp);
    EXPECT_EQ(klbp->getType(), lumk::TypeId::KLBPDetector);
    EXPECT_TRUE(log.contains("[DetectorFactory] Creating detector of type [ODT_KLBP]."));
}

TEST_F(DetectionFactory, DPMAndKLBPDetectorsLoadFromTheDataDirectory) {
    // No model in the directory: the detectors come all the same and say so.
    ovrin_test::LogCapture log;
    auto dpm = Ref<IDetector>::adopt(m_factory->createDetector(lumk::ODT_DPM));
    ASSERT_TRUE(dpm);
    const std::string model = m_data.file("face_dpm_baseline_frontal.txt");
    // A missing model is logged once and does not make creation fail, so a non-null detector is no
    // proof that its model is loaded; isLoaded tells that.
    EXPECT_EQ(log.count("[DPMDetector] Failed to load model from \"" + model + "\"."), 1u);

    ovrin_test::writeDPMModel(m_data, {ovrin_test::constantModel(5.0)});
    // The LBP cascade is stored under the name that the KLBP detector looks for. Its two parts
    // load separate files, this cascade and the DPM model written above, and both loads are
    // checked below.
    std::filesystem::copy_file(ovrin_test::kLBPFaceCascade, m_data.file("klbp_face.xml"));
    // Drops the messages of the first creation, so the checks below see just the KLBP detector's.
    log.clear();
    auto klbp = Ref<lumk::KLBPDetector>::adopt(static_cast<lumk::KLBPDetector*>(m_factory->createDetector(lumk::ODT_KLBP)));
    ASSERT_TRUE(klbp);
    EXPECT_TRUE(log.contains("[CascadeDetector] Loaded cascade from \"" + m_data.file("klbp_face.xml") + "\"."));
    EXPECT_TRUE(log.contains("[DPMDetector] Loaded model from \"" + model + "\"."));
    EXPECT_TRUE(static_cast<lumk::DPMDetector*>(klbp->getDPMDetector())->isLoaded());
}

TEST_F(DetectionFactory, RotationEstimatorsOfDPMAndKLBPDetectors) {
    // The models have to be on disk before the detectors are created, because an estimator with
    // missing models is not assigned.
    writeModels();
    attachEstimatorFactory();
    ovrin_test::LogCapture log;
    auto dpm = Ref<lumk::DPMDetector>::adopt(static_cast<lumk::DPMDetector*>(m_factory->createDetector(lumk::ODT_DPM)));
    auto klbp = Ref<lumk::KLBPDetector>::adopt(static_cast<lumk::KLBPDetector*>(m_factory->createDetector(lumk::ODT_KLBP)));
    ASSERT_TRUE(dpm && klbp);
    EXPECT_TRUE(log.contains("[DetectorFactory] Assigning rotation estimator to detector [ODT_DPM]."));
    EXPECT_TRUE(log.contains("[DetectorFactory] Assigning rotation estimator to detector [ODT_KLBP]."));
    ASSERT_TRUE(dpm->getRotationEstimator());
    // A count of one shows that the detector alone holds its estimator and the estimator factory
    // keeps no reference to it.
    EXPECT_EQ(dpm->getRotationEstimator()->getRefCount(), 1);
    // The KLBP detector's estimator serves its proposals; its DPM part has none.
    auto* cascade = static_cast<CascadeDetector*>(klbp->getCascadeDetector());
    ASSERT_TRUE(cascade->getRotationEstimator());
    // The two detectors were created by the same factories, yet they must not share an estimator.
    EXPECT_NE(cascade->getRotationEstimator(), dpm->getRotationEstimator());
    EXPECT_EQ(cascade->getRotationEstimator()->getRefCount(), 1);
    EXPECT_EQ(static_cast<lumk::DPMDetector*>(klbp->getDPMDetector())->getRotationEstimator(), nullptr);
}

TEST_F(DetectionFactory, WithoutEstimatorFactoryDetectionsHaveNoAngles) {
    // The model files are present here, so the missing estimator can come only from the estimator
    // factory not being attached.
    writeModels();
    auto detector = create();
    ASSERT_TRUE(detector);
    EXPECT_EQ(detector->getRotationEstimator(), nullptr);
    const auto faces = detectMessi(*detector);
    ASSERT_FALSE(faces.empty());
    for (const auto& d : faces) {
        // Without an estimator the angles are exactly zero, and they are set rather than left over
        // from the buffer's previous contents.
        EXPECT_EQ(d.yaw, 0.f);
        EXPECT_EQ(d.pitch, 0.f);
        EXPECT_EQ(d.roll, 0.f);
    }
}

TEST_F(DetectionFactory, EveryDetectorOwnsItsRotationEstimator) {
    writeModels();
    attachEstimatorFactory();
    ovrin_test::LogCapture log;
    auto first = create();
    auto second = create(lumk::ODT_CASCADE);
    ASSERT_TRUE(first && second);
    // Two messages, one for each creation: the second detector gets a new estimator and does not
    // reuse the first one's.
    EXPECT_EQ(log.count("[DetectorFactory] Assigning rotation estimator to detector [ODT_CASCADE]."), 2u);
    lumk::IRotationEstimator* a = first->getRotationEstimator();
    lumk::IRotationEstimator* b = second->getRotationEstimator();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(b->getRefCount(), 1);
    const auto faces = detectMessi(*first);
    ASSERT_FALSE(faces.empty());
    // A yaw other than zero shows that the estimator really ran during detection and was not
    // merely attached.
    EXPECT_NE(faces[0].yaw, 0.f);
}

TEST_F(DetectionFactory, RotationEstimatorWithoutAllModelsCountsAsNotCreated) {
    attachEstimatorFactory();
    for (int models = 0; models < 2; ++models) {
        // No model files at all, then two of the three.
        if (models == 1) writeModels(false);
        SCOPED_TRACE(models);
        ovrin_test::LogCapture log;
        auto detector = create();
        ASSERT_TRUE(detector);
        EXPECT_EQ(detector->getRotationEstimator(), nullptr);
        // An incomplete set is treated like no set at all: one failure message, no assignment, and
        // a detector that is still returned.
        EXPECT_EQ(log.count("[DetectorFactory] Failed to create rotation estimator."), 1u);
        EXPECT_FALSE(log.contains("[DetectorFactory] Assigning rotation estimator to detector [ODT_CASCADE]."));
        // The detector still finds faces, without angles.
        const auto faces = detectMessi(*detector);
        ASSERT_FALSE(faces.empty());
        EXPECT_EQ(faces[0].yaw, 0.f);
    }
}

TEST_F(DetectionFactory, DataDirectoryIsPassedOnAndTheProviderIsNot) {
    auto estimators = attachEstimatorFactory();
    // The two references are this test's and the detector factory's; the count drops to one when
    // the factory is detached below.
    EXPECT_EQ(estimators->getRefCount(), 2);
    EXPECT_EQ(m_factory->getEstimatorFactory(), estimators.get());
    m_factory->setDataDirectory("/some/where");
    EXPECT_STREQ(m_factory->getDataDirectory(), "/some/where");
    EXPECT_STREQ(estimators->getDataDirectory(), "/some/where");
    // The estimator factory's own directory given back to the detector factory.
    estimators->setDataDirectory("/else/where");
    // The argument is the pointer that the estimator factory handed out itself, and forwarding
    // sends it straight back to that factory. The text must survive being assigned from its own
    // source.
    m_factory->setDataDirectory(estimators->getDataDirectory());
    EXPECT_STREQ(estimators->getDataDirectory(), "/else/where");

    auto provider = ovrin_test::RecordingProvider::create();
    m_factory->setSettingsProvider(provider.get());
    EXPECT_EQ(m_factory->getSettingsProvider(), provider.get());
    // Unlike the directory, the provider stays with the detector factory, so an estimator factory
    // that needs one has to be given it separately.
    EXPECT_EQ(estimators->getSettingsProvider(), nullptr);

    m_factory->setEstimatorFactory(nullptr);
    EXPECT_EQ(m_factory->getEstimatorFactory(), nullptr);
    EXPECT_EQ(estimators->getRefCount(), 1);
    // After the detachment a new directory no longer reaches the estimator factory, which keeps
    // its last one.
    m_factory->setDataDirectory("/third");
    EXPECT_STREQ(estimators->getDataDirectory(), "/else/where");
}

TEST_F(DetectionFactory, DetectorLoadsTheProvidersSettingsOrKeepsItsDefaults) {
    auto provider = ovrin_test::RecordingProvider::create();
    m_factory->setSettingsProvider(provider.get());
    // Settings are stored under the class's settings name and read when a detector is created, so
    // they must be in the provider before create is called.
    provider->put("CascadeDetector::Settings", "minNeighbours", lumk::Value::makeInt(7));
    provider->put("CascadeDetector::Settings", "scaleFactor", lumk::Value::makeFloat(1.4f));
    auto configured = create();
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->getSettings().minNeighbours, 7);
    EXPECT_EQ(configured->getSettings().scaleFactor, 1.4f);

    // One unacceptable value discards the whole set: minNeighbours is still 7 in the provider and
    // valid, but the new detector has 4, its default, along with the default scaleFactor of 1.2.
    provider->put("CascadeDetector::Settings", "scaleFactor", lumk::Value::makeFloat(0.5f));
    auto defaults = create();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->getSettings().minNeighbours, 4);
    EXPECT_EQ(defaults->getSettings().scaleFactor, 1.2f);
}

TEST_F(DetectionFactory, DPMDetectorLoadsTheProvidersSettingsOrKeepsItsDefaults) {
    auto provider = ovrin_test::RecordingProvider::create();
    m_factory->setSettingsProvider(provider.get());
    provider->put("DPMDetector::Settings", "interval", lumk::Value::makeInt(8));
    provider->put("DPMDetector::Settings", "threshold", lumk::Value::makeFloat(0.5f));
    auto configured = Ref<IDetector>::adopt(m_factory->createDetector(lumk::ODT_DPM));
    ASSERT_TRUE(configured);
    // The settings are read through a reference into the detector, so configured has to stay alive
    // while they are checked.
    const auto& settings = static_cast<lumk::DPMDetector*>(configured.get())->getSettings();
    EXPECT_EQ(settings.interval, 8);
    EXPECT_EQ(settings.threshold, 0.5f);

    // Interval is still 8 and threshold 0.5 in the provider, but the rejected overlap of 1.5 makes
    // the next detector fall back as a whole, which shows in its interval of 5.
    provider->put("DPMDetector::Settings", "overlap", lumk::Value::makeFloat(1.5f));
    auto defaults = Ref<IDetector>::adopt(m_factory->createDetector(lumk::ODT_DPM));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(static_cast<lumk::DPMDetector*>(defaults.get())->getSettings().interval, 5);
}

TEST_F(DetectionFactory, DetectorOutlivesItsFactories) {
    writeModels();
    attachEstimatorFactory();
    auto detector = create();
    ASSERT_TRUE(detector && detector->getRotationEstimator());
    // The Ref returned by attachEstimatorFactory was dropped at once, so this reset gives up the
    // test's last hold on both factories. Detection afterwards must rely solely on what the
    // detector and its estimator own.
    m_factory.reset();
    EXPECT_FALSE(detectMessi(*detector).empty());
}

}  // namespace
