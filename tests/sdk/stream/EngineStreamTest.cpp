// The manager factory as a host reaches it: through createOvrin and the
// public interfaces only.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RecordingProvider.h"
#include "lumk/Ovrin.h"
#include "support/LogCapture.h"

using lumk::Ref;

namespace {

// The directory falls back to "./data", relative to the working directory, when the variable is
// unset. A variable that is set but empty is not null, so it gives "/data".
std::string sourceData() {
    const char* source = std::getenv("OVRIN_SOURCE_DIR");
    return std::string(source ? source : ".") + "/data";
}

// Both members are initialised before the constructor body runs, so the provider exists when it is
// handed over. adopt takes over the reference that creation returned and adds none of its own.
struct Engine {
    Ref<lumk::IOvrin> ovrin = Ref<lumk::IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    Ref<ovrin_test::RecordingProvider> provider =
        Ref<ovrin_test::RecordingProvider>::adopt(lumk::createObject<ovrin_test::RecordingProvider>());
    Engine() {
        ovrin->setSettingsProvider(provider.get());
        ovrin->setDataDirectory(sourceData().c_str());
    }
};

TEST(StreamEngine, ManagerFactoryWiringByFlags) {
    // Bit 0 leaves out the dependent factories and bit 1 leaves the manager factory without
    // provider and directory. Flag 2 therefore gives four dependents that are configured, held by
    // a manager factory that has a null provider and an empty directory.
    const struct {
        uint32_t flags;
        bool dependents;
        bool configured;
    } cases[] = {{0, true, true}, {1, false, true}, {2, true, false}, {3, false, false}};
    for (const auto& c : cases) {
        Engine engine;
        // The capture has to exist before the factory is created, because the message checked
        // below is logged during that call.
        ovrin_test::LogCapture log;
        auto factory = Ref<lumk::IManagerFactory>::adopt(engine.ovrin->createManagerFactory(c.flags));
        ASSERT_TRUE(factory) << c.flags;
        EXPECT_EQ(factory->getType(), lumk::TypeId::ManagerFactory);
        EXPECT_EQ(log.contains("[createManagerFactory] Creating dependent factories."), c.dependents) << c.flags;
        EXPECT_EQ(factory->getSettingsProvider(), c.configured ? engine.provider.get() : nullptr) << c.flags;
        EXPECT_EQ(std::string(factory->getDataDirectory()), c.configured ? sourceData() : "") << c.flags;
        if (!c.dependents) {
            EXPECT_EQ(factory->getDescriptorFactory(), nullptr);
            EXPECT_EQ(factory->getFeatureFactory(), nullptr);
            EXPECT_EQ(factory->getEstimatorFactory(), nullptr);
            EXPECT_EQ(factory->getDetectorFactory(), nullptr);
            // With all four factories absent, the descriptor factory is the one named, as it is
            // checked first.
            ovrin_test::LogCapture missing;
            EXPECT_EQ(factory->createManager(lumk::MT_STREAM), nullptr);
            EXPECT_TRUE(missing.contains("[ManagerFactory] Descriptor factory is not set."));
            continue;
        }
        lumk::IDescriptorFactory* descriptors = factory->getDescriptorFactory();
        lumk::IFeatureFactory* features = factory->getFeatureFactory();
        lumk::IEstimatorFactory* estimators = factory->getEstimatorFactory();
        lumk::IDetectorFactory* detectors = factory->getDetectorFactory();
        // This is an ASSERT because the four pointers are dereferenced below.
        ASSERT_TRUE(descriptors && features && estimators && detectors) << c.flags;
        EXPECT_EQ(descriptors->getType(), lumk::TypeId::DescriptorFactory);
        EXPECT_EQ(features->getType(), lumk::TypeId::FeatureFactory);
        EXPECT_EQ(estimators->getType(), lumk::TypeId::EstimatorFactory);
        EXPECT_EQ(detectors->getType(), lumk::TypeId::DetectorFactory);
        // The detector factory shares the manager factory's estimator factory.
        EXPECT_EQ(detectors->getEstimatorFactory(), estimators);
        // Dependents always get the engine's provider and directory.
        for (lumk::IFactoryObject* f :
             {static_cast<lumk::IFactoryObject*>(descriptors), static_cast<lumk::IFactoryObject*>(features),
              static_cast<lumk::IFactoryObject*>(estimators), static_cast<lumk::IFactoryObject*>(detectors)}) {
            EXPECT_EQ(f->getSettingsProvider(), engine.provider.get()) << c.flags;
            EXPECT_EQ(std::string(f->getDataDirectory()), sourceData()) << c.flags;
        }
        // Only the manager factory (and the detector factory) hold them.
        EXPECT_EQ(descriptors->getRefCount(), 1);
        EXPECT_EQ(features->getRefCount(), 1);
        EXPECT_EQ(detectors->getRefCount(), 1);
        // One reference comes from the manager factory and one from the detector factory. The
        // getters above hand out borrowed pointers, or the local variables would show in this
        // count.
        EXPECT_EQ(estimators->getRefCount(), 2);
    }
}

TEST(StreamEngine, RealManagerFromTheEngineOutlivesIt) {
    // Declared outside the block, so that this reference is what keeps the manager alive once the
    // engine, the factory and made are gone.
    Ref<lumk::IStreamManager> manager;
    {
        Engine engine;
        auto factory = Ref<lumk::IManagerFactory>::adopt(engine.ovrin->createManagerFactory(0));
        ASSERT_TRUE(factory);
        Ref<lumk::IManager> made = Ref<lumk::IManager>::adopt(factory->createManager(lumk::MT_STREAM));
        ASSERT_TRUE(made);
        ASSERT_EQ(made->getType(), lumk::TypeId::StreamManager);
        manager = made.as<lumk::IStreamManager>();
        // The engine's provider was read: every stream key was asked for.
        size_t streamReads = 0;
        // rfind with position 0 tests for a prefix, and the comparison adds 0 or 1 to the sum.
        for (const lumk::Key& key : engine.provider->read) streamReads += key.section.rfind("StreamManager::", 0) == 0;
        // The count is exact, so adding or removing a setting under the "StreamManager::" sections
        // means changing it here.
        EXPECT_EQ(streamReads, 19u);
    }
    // Engine and factories are gone; the manager keeps its collaborators.
    EXPECT_EQ(manager->process(kyt::Image(64, 64, kyt::Format::R8), 0), lumk::Result::ModuleNotReady);
    // The frame before this was refused because the manager had not been started; starting needs
    // nothing from the engine that is gone.
    EXPECT_TRUE(manager->start());
    manager->stop();
    // The single frame offered was refused, so there is no track to return.
    EXPECT_EQ(manager->getFirstTrack(), nullptr);
}

}  // namespace
