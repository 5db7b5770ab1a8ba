// The manager factory: its checks before a manager is made, the wiring of
// the four factories and what a new manager takes from them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StreamFakes.h"
#include "support/LogCapture.h"

using lumk::Ref;
using namespace stream_test;

namespace {

TEST(StreamManagerFactory, TypeAndNames) {
    auto factory = make<lumk::ManagerFactory>();
    // The id is compared with a literal, so a change to the constant itself fails here.
    EXPECT_EQ(factory->getType(), 0x0003524Du);
    // MT_COUNT, MT_FACTORY and MT_STREAM_TRACK have names although createManager refuses them.
    // Values outside the enumeration, negative ones included, share the name "UNKNOWN".
    const struct {
        int32_t type;
        const char* name;
    } names[] = {{lumk::MT_STREAM, "MT_STREAM"},
                 {lumk::MT_STREAM_TRACK, "MT_STREAM_TRACK"},
                 {lumk::MT_COUNT, "MT_COUNT"},
                 {lumk::MT_FACTORY, "MT_FACTORY"},
                 {7, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
    for (const auto& n : names) EXPECT_STREQ(lumk::ManagerFactory::typeName(n.type), n.name);
    EXPECT_EQ(lumk::MT_COUNT, 2);
    EXPECT_EQ(factory->getFeatureFactory(), nullptr);
    EXPECT_EQ(factory->getDescriptorFactory(), nullptr);
    EXPECT_EQ(factory->getDetectorFactory(), nullptr);
    EXPECT_EQ(factory->getEstimatorFactory(), nullptr);
}

// Runs createManager with zero to four factories set and checks that it stops at the first
// problem: first the factories in a fixed order, then the type.
TEST(StreamManagerFactory, MissingFactoriesAreReportedInOrderBeforeTheType) {
    Rig rig;
    auto factory = make<lumk::ManagerFactory>();
    // Each step sets one more factory; the first missing one is reported,
    // whatever the type asked for.
    const char* expected[] = {
        "[ManagerFactory] Descriptor factory is not set.", "[ManagerFactory] Detector factory is not set.",
        "[ManagerFactory] Estimator factory is not set.", "[ManagerFactory] Feature factory is not set."};
    // Step n adds the factory whose absence step n - 1 reported. At step 2 the descriptor and
    // detector factories are set, so the estimator factory is reported although the feature
    // factory is missing as well.
    for (int step = 0; step < 4; ++step) {
        if (step == 1) factory->setDescriptorFactory(rig.descriptors.get());
        if (step == 2) factory->setDetectorFactory(rig.detectors.get());
        if (step == 3) factory->setEstimatorFactory(rig.estimators.get());
        // MT_FACTORY can't be created at all, yet it gets the same message as MT_STREAM, which
        // shows that the type is looked at after the factories.
        for (lumk::ManagerType type : {lumk::MT_STREAM, lumk::MT_FACTORY}) {
            ovrin_test::LogCapture log;
            EXPECT_EQ(factory->createManager(type), nullptr);
            // The whole list is compared, so a second message for a further missing factory would
            // fail the test.
            EXPECT_EQ(log.texts(), std::vector<std::string>{expected[step]}) << "step " << step;
        }
    }
    // With the last factory in place the calls get as far as the type check.
    factory->setFeatureFactory(rig.features.get());
    for (const auto& c : {std::make_pair(int32_t(lumk::MT_FACTORY), "MT_FACTORY"),
                          std::make_pair(int32_t(lumk::MT_STREAM_TRACK), "MT_STREAM_TRACK"),
                          std::make_pair(int32_t(lumk::MT_COUNT), "MT_COUNT"), std::make_pair(7, "UNKNOWN")}) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(factory->createManager(lumk::ManagerType(c.first)), nullptr);
        EXPECT_EQ(log.texts(),
                  std::vector<std::string>{std::string("[ManagerFactory] Unknown manager type [") + c.second + "]."});
    }
    // Nothing of the failed calls asked the factories for anything.
    EXPECT_TRUE(rig.detectors->requested.empty());
}

TEST(StreamManagerFactory, NewManagerGetsItsCollaboratorsFromTheFactories) {
    Rig rig;
    auto factory = rig.factory();
    ovrin_test::LogCapture log;
    Ref<lumk::IManager> made = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM));
    ASSERT_TRUE(made);
    EXPECT_TRUE(log.contains("[ManagerFactory] Creating manager of type [MT_STREAM]."));
    EXPECT_EQ(made->getType(), 0x0000524Du);
    // The caller holds the sole reference; the factory keeps none to the managers it makes.
    EXPECT_EQ(made->getRefCount(), 1);
    auto manager = made.as<lumk::StreamManager>();
    // The fakes hand out the rig's own objects, so comparing pointers proves that the manager uses
    // what the factories returned and not something it made itself.
    EXPECT_EQ(manager->getDetector(), rig.detector.get());
    EXPECT_EQ(manager->getFeatureDetector(), rig.landmarks.get());
    EXPECT_EQ(manager->getDescriptorExtractor(), rig.extractor.get());
    EXPECT_EQ(manager->getDescriptorMatcher(), rig.matcher.get());
    EXPECT_EQ(manager->getBlurEstimator(), rig.blur.get());
    // Comparing the whole vector also proves that the detector was requested once.
    EXPECT_EQ(rig.detectors->requested, std::vector<int>{lumk::ODT_DEFAULT});
    EXPECT_EQ(rig.features->requested, std::vector<int>{lumk::FT_DEFAULT});
    EXPECT_EQ(rig.estimators->requested, std::vector<int>{lumk::ET_BLUR});
    ASSERT_EQ(rig.descriptors->extractorRequests.size(), 1u);
    // The second value is the attachWarper argument.
    EXPECT_EQ(rig.descriptors->extractorRequests[0], std::make_pair(int(lumk::DT_DEFAULT), true));
    EXPECT_EQ(rig.descriptors->matcherTypes, std::vector<int>{lumk::DT_DEFAULT});
    // No provider: no settings were read, the defaults stand.
    EXPECT_EQ(rig.detector->loads.load(), 0);
    // 5 is the default confirmation threshold; the provider test below changes it to 3.
    EXPECT_EQ(manager->getFilteringSettings().confirmationThreshold, 5);
    // The manager keeps the descriptor and feature factories, not the others.
    EXPECT_EQ(rig.descriptors->getRefCount(), 3);  // rig, factory, manager
    EXPECT_EQ(rig.features->getRefCount(), 3);
    EXPECT_EQ(rig.detectors->getRefCount(), 2);
    EXPECT_EQ(rig.estimators->getRefCount(), 2);
}

TEST(StreamManagerFactory, ManagerWithoutCollaboratorsIsStillMade) {
    Rig rig;
    // This empties the factory's own reference, so createDetector returns null, while rig.detector
    // still holds the object.
    rig.detectors->detector.reset();
    rig.estimators->blur.reset();
    auto manager = rig.manager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getDetector(), nullptr);
    EXPECT_EQ(manager->getBlurEstimator(), nullptr);
    EXPECT_EQ(manager->getFeatureDetector(), rig.landmarks.get());
}

// createEstimator returns the common base interface, so the manager factory has to check the kind
// of object before using it as a blur estimator. Here the factory answers the blur request with a
// rotation estimator, and the manager must end up with none.
TEST(StreamManagerFactory, AnEstimatorOfAnotherKindIsNotTakenForABlurEstimator) {
    class WrongEstimator final : public lumk::PublicObjectImpl<lumk::IRotationEstimator> {
    public:
        lumk::Result estimate(const kyt::Image&, const lumk::Rect&, float*, float*, float*) override {
            return lumk::Result::Ok;
        }
    };
    class WrongFactory final : public lumk::FactoryImpl<lumk::IEstimatorFactory> {
    public:
        lumk::IEstimator* createEstimator(lumk::EstimatorType) override { return lumk::createObject<WrongEstimator>(); }
    };
    Rig rig;
    auto factory = rig.factory();
    // The temporary Ref is gone at the end of this statement; the reference taken by the setter
    // keeps the factory alive for createManager.
    factory->setEstimatorFactory(make<WrongFactory>().get());
    auto manager = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)).as<lumk::StreamManager>();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getBlurEstimator(), nullptr);
}

// Settings are read while the manager is being created, so the provider has to be filled and set
// before createManager. A refused group is logged and keeps its defaults, without stopping the
// other groups or the creation.
TEST(StreamManagerFactory, ProviderSettingsAreLoadedAndRefusalsIgnored) {
    Rig rig;
    auto factory = rig.factory();
    auto provider = make<RecordingProvider>();
    provider->put("StreamManager::FilteringSettings", "confirmationThreshold", lumk::Value::makeInt(3));
    provider->put("StreamManager::ProcessingSettings", "frameQueueSize", lumk::Value::makeInt(0));  // refused
    provider->put("StreamManager::ExtractionSettings", "similarityThreshold", lumk::Value::makeFloat(0.75f));
    factory->setSettingsProvider(provider.get());
    ovrin_test::LogCapture log;
    auto manager = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM)).as<lumk::StreamManager>();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(log.contains("[StreamManager] Processing settings are invalid."));
    EXPECT_EQ(manager->getFilteringSettings().confirmationThreshold, 3);
    // The refused 0 leaves the default of 10 in place.
    EXPECT_EQ(manager->getProcessingSettings().frameQueueSize, 10);
    EXPECT_FLOAT_EQ(manager->getExtractionSettings().similarityThreshold, 0.75f);
    // The detector is asked to load its settings once when there is a provider, and not at all
    // without one, as the collaborator test above shows.
    EXPECT_EQ(rig.detector->loads.load(), 1);
}

TEST(StreamManagerFactory, DataDirectoryIsPassedOnToTheSetFactoriesOnly) {
    Rig rig;
    auto factory = make<lumk::ManagerFactory>();
    factory->setFeatureFactory(rig.features.get());
    // Three of the four factories are unset at this point, so forwarding has to skip null members.
    factory->setDataDirectory("/models/a");
    EXPECT_STREQ(factory->getDataDirectory(), "/models/a");
    EXPECT_STREQ(rig.features->getDataDirectory(), "/models/a");
    EXPECT_STREQ(rig.descriptors->getDataDirectory(), "");

    // A second manager factory over the same rig: the feature factory that now holds "/models/a"
    // has to be overwritten with "/models/b".
    auto all = rig.factory();
    all->setDataDirectory("/models/b");
    for (lumk::IFactoryObject* f : {static_cast<lumk::IFactoryObject*>(rig.descriptors.get()),
                                    static_cast<lumk::IFactoryObject*>(rig.estimators.get()),
                                    static_cast<lumk::IFactoryObject*>(rig.detectors.get()),
                                    static_cast<lumk::IFactoryObject*>(rig.features.get())})
        EXPECT_STREQ(f->getDataDirectory(), "/models/b");
    // The provider is not passed on.
    auto provider = make<RecordingProvider>();
    all->setSettingsProvider(provider.get());
    EXPECT_EQ(all->getSettingsProvider(), provider.get());
    EXPECT_EQ(rig.features->getSettingsProvider(), nullptr);
    // Null clears the directory, and the cleared value is passed on too. The getters then return
    // an empty string, not null.
    all->setDataDirectory(nullptr);
    EXPECT_STREQ(all->getDataDirectory(), "");
    EXPECT_STREQ(rig.features->getDataDirectory(), "");
}

TEST(StreamManagerFactory, SettersReplaceTheirReference) {
    Rig rig;
    auto factory = make<lumk::ManagerFactory>();
    EXPECT_EQ(rig.features->getRefCount(), 1);
    factory->setFeatureFactory(rig.features.get());
    EXPECT_EQ(rig.features->getRefCount(), 2);
    // Setting the same object again must leave the count at 2: a second reference here would leak
    // once the factory lets go of one.
    factory->setFeatureFactory(rig.features.get());
    EXPECT_EQ(rig.features->getRefCount(), 2);
    EXPECT_EQ(factory->getFeatureFactory(), rig.features.get());
    auto other = make<FakeFeatureFactory>();
    // The old object drops from 2 to 1 and the new one rises from 1 to 2, so the setter releases
    // what it held as well as taking the replacement.
    factory->setFeatureFactory(other.get());
    EXPECT_EQ(rig.features->getRefCount(), 1);
    EXPECT_EQ(other->getRefCount(), 2);
    factory->setFeatureFactory(nullptr);
    EXPECT_EQ(other->getRefCount(), 1);
    EXPECT_EQ(factory->getFeatureFactory(), nullptr);
}

class EndingProvider final : public lumk::PublicObjectImpl<lumk::ISettingsProvider> {
public:
    ~EndingProvider() override { endLog->push_back("provider"); }
    const char* getDefaultPath() override { return ""; }
    bool load(const char*) override { return false; }
    bool save(const char*) override { return false; }
    void clear() override {}
    bool isEmpty() override { return true; }
    void setDescription(const lumk::Key&, const std::string&) override {}
    void setValue(const lumk::Key&, const lumk::Value&) override {}
    void setEntry(const lumk::Key&, const lumk::Entry&) override {}
    lumk::Entry getEntry(const lumk::Key&) override { return lumk::Entry(); }
    // Has to be set before the last reference goes, because the destructor writes to it without a
    // null check.
    EndLog* endLog = nullptr;
};

TEST(StreamManagerFactory, DestructorReleasesFeatureDetectorEstimatorDescriptorThenProvider) {
    // Declared before the factory so that it outlives it: the destructors write here through raw
    // pointers.
    EndLog ends;
    {
        auto factory = make<lumk::ManagerFactory>();
        {
            // The inner block ends the rig's references first, which leaves the manager factory as
            // the last owner of all four factories and the provider. Their ends then follow from
            // its destructor alone.
            Rig rig;
            rig.descriptors->endLog = rig.detectors->endLog = rig.estimators->endLog = rig.features->endLog = &ends;
            rig.descriptors->name = "descriptor";
            rig.detectors->name = "detector";
            rig.estimators->name = "estimator";
            rig.features->name = "feature";
            factory->setDescriptorFactory(rig.descriptors.get());
            factory->setDetectorFactory(rig.detectors.get());
            factory->setEstimatorFactory(rig.estimators.get());
            factory->setFeatureFactory(rig.features.get());
            auto provider = make<EndingProvider>();
            provider->endLog = &ends;
            factory->setSettingsProvider(provider.get());
        }
        // Nothing has ended yet, which proves that the setters took references of their own.
        EXPECT_TRUE(ends.empty());
    }
    // This is not simply the setter calls in reverse, which would put the estimator before the
    // detector, so the order of release in the destructor matters.
    EXPECT_EQ(ends, (EndLog{"feature", "detector", "estimator", "descriptor", "provider"}));
}

}  // namespace
