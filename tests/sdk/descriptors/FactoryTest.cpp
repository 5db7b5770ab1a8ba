// The descriptor factory: default type, the HOG descriptor pool, the create
// operations' messages, its settings and objects that outlive it.

#include <gtest/gtest.h>

#include <functional>

#include "DescriptorTestSupport.h"
#include "descriptors/DescriptorBatches.h"
#include "descriptors/DescriptorMatchers.h"
#include "lumk/core/Config.h"
#include "support/LogCapture.h"

using namespace desc_test;
using lumk::Ref;

namespace {

// Gives each test a fresh factory whose data directory holds the files that HOG and CNN matchers
// load. Tests change the factory's settings or directory freely, since nothing of it is shared
// with the next test.
class DescriptorsFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        data.write("fmetricmapping.xml",
                   settingsXml(section("fmetric002001", floatParam("plattA", 1.f) + floatParam("plattB", -1.f))));
        // Both versions get a file, so a test that selects model 41 can still make its matcher,
        // and a failure there points at the version logic.
        for (int version : {40, 41})
            data.write("cnndescriptor_" + std::to_string(version) + ".conf",
                       settingsXml(section("PlattScaling",
                                           float2Param("params_L1", 1.f, 2.f) + float2Param("params_L2", 3.f, 4.f))));
        factory->setDataDirectory(data.path().c_str());
    }

    // A settings provider over one "DescriptorFactory::Settings" section.
    Ref<lumk::ISettingsProvider> settings(const std::string& params) {
        // The counter gives each call its own file, settings0.conf, then settings1.conf, so a
        // later provider does not overwrite the file of an earlier one. Callers pass the result as
        // a temporary, which leaves the factory's own reference to keep the provider alive.
        static int serial = 0;
        const std::string name = "settings" + std::to_string(serial++) + ".conf";
        data.write(name, settingsXml(section("DescriptorFactory::Settings", params)));
        return adopt<lumk::ISettingsProvider>(lumk::Config::create((data.path() + "/" + name).c_str()));
    }

    // A failed creation passes through as an empty Ref, since a null pointer stays null in the
    // cast; callers test it before use.
    Ref<lumk::CNNDescriptorMatcher> cnnMatcher() {
        lumk::IDescriptorMatcher* m = factory->createMatcher(lumk::DT_CNN);
        return adopt(static_cast<lumk::CNNDescriptorMatcher*>(m));
    }

    // Declared before the factory, so it is destroyed after it and the files exist for as long as
    // the factory does.
    ScratchDirectory data;
    Ref<lumk::DescriptorFactory> factory = makeFactory();
};

TEST_F(DescriptorsFactoryTest, DefaultTypeSelectsTheKind) {
    EXPECT_EQ(factory->getType(), 0x00027064u);
    EXPECT_EQ(factory->getDefaultExtractorType(), lumk::DT_HOG);
    // The ids show which kind was made: in these values the top byte is 00 for a descriptor and 01
    // for a batch, and the next byte is 00 for HOG and 01 for CNN.
    EXPECT_EQ(adopt(factory->createDescriptor(lumk::DT_DEFAULT))->getType(), 0x00007064u);
    EXPECT_EQ(adopt(factory->createDescriptorBatch(lumk::DT_DEFAULT, 2))->getType(), 0x01007064u);

    ovrin_test::LogCapture log;
    EXPECT_TRUE(factory->setDefaultExtractorType(lumk::DT_CNN));
    EXPECT_TRUE(log.contains("[DescriptorFactory] Setting default extractor type to [DT_CNN]."));
    EXPECT_EQ(adopt(factory->createDescriptor(lumk::DT_DEFAULT))->getType(), 0x00017064u);
    EXPECT_EQ(adopt(factory->createDescriptorBatch(lumk::DT_DEFAULT, 2))->getType(), 0x01017064u);

    // DT_DEFAULT cannot stand for itself, DT_FACTORY is not a kind of descriptor, and 9 has no
    // name, so its message says UNKNOWN.
    for (auto type : {lumk::DT_DEFAULT, lumk::DT_FACTORY, lumk::DescriptorType(9)}) {
        log.clear();
        EXPECT_FALSE(factory->setDefaultExtractorType(type));
        const char* name = type == lumk::DT_DEFAULT   ? "DT_DEFAULT"
                           : type == lumk::DT_FACTORY ? "DT_FACTORY"
                                                      : "UNKNOWN";
        // Comparing the whole list also proves that the refusal logs nothing else.
        EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("[DescriptorFactory] Unknown or unsupported "
                                                                    "default extractor type [") +
                                                        name + "]."});
        // A refused type leaves the earlier choice, DT_CNN, in place.
        EXPECT_EQ(factory->getDefaultExtractorType(), lumk::DT_CNN);
    }
}

TEST_F(DescriptorsFactoryTest, ReleasedHOGDescriptorsComeBackInReleaseOrder) {
    ovrin_test::LogCapture log;
    // Raw pointers, because the test releases by hand and later compares the addresses.
    lumk::IDescriptor* first = factory->createDescriptor(lumk::DT_HOG);
    lumk::IDescriptor* second = factory->createDescriptor(lumk::DT_HOG);
    EXPECT_EQ(log.count("[DescriptorFactory] Creating descriptor of type [DT_HOG]"), 2u);
    // Leaves marks in the first descriptor, a value, a length and a version, so that the checks
    // after reuse can tell a reset object from an untouched one.
    hog(first)->values()[3] = 4.f;
    hog(first)->setLength(128);
    hog(first)->setVersion(2001);

    // The count reaches 0, yet the object goes to the pool instead of being freed.
    EXPECT_EQ(first->release(), 0);
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(factory->pooledCount(), 2u);

    log.clear();
    Ref<lumk::IDescriptor> a = adopt(factory->createDescriptor(lumk::DT_HOG));
    Ref<lumk::IDescriptor> b = adopt(factory->createDescriptor(lumk::DT_HOG));
    // The pool works as a queue: first was released first and comes back first. A stack would hand
    // out second here.
    EXPECT_EQ(a.get(), first);
    EXPECT_EQ(b.get(), second);
    EXPECT_EQ(log.count("[DescriptorFactory] Reusing descriptor of type [DT_HOG]"), 2u);
    // Reuse restores the state of a new descriptor: one reference, version 0, length 0 and cleared
    // values.
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(a->getModelVersion(), 0u);
    EXPECT_EQ(hog(a.get())->length(), 0);
    EXPECT_EQ(hog(a.get())->values()[3], 0.f);
    EXPECT_EQ(factory->pooledCount(), 0u);
    // A reused descriptor belongs to the factory again.
    Ref<lumk::IDescriptorFactory> owner = adopt(a->getFactory());
    EXPECT_EQ(owner.get(), static_cast<lumk::IDescriptorFactory*>(factory.get()));

    log.clear();
    // The pool is empty and a and b still hold both old objects, so the factory has to allocate a
    // third.
    Ref<lumk::IDescriptor> c = adopt(factory->createDescriptor(lumk::DT_HOG));
    EXPECT_NE(c.get(), first);
    EXPECT_NE(c.get(), second);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Creating descriptor of type [DT_HOG]"));
}

TEST_F(DescriptorsFactoryTest, CNNDescriptorsAndBatchesAreNotPooled) {
    ovrin_test::LogCapture log;
    factory->createDescriptor(lumk::DT_CNN)->release();
    factory->createDescriptorBatch(lumk::DT_HOG, 3)->release();
    factory->createDescriptorBatch(lumk::DT_CNN, 3)->release();
    EXPECT_EQ(factory->pooledCount(), 0u);
    // Had the first CNN descriptor been pooled, this call would log "Reusing" and the count below
    // would stay at 1.
    factory->createDescriptor(lumk::DT_CNN)->release();
    EXPECT_EQ(log.count("[DescriptorFactory] Creating descriptor of type [DT_CNN]"), 2u);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Creating descriptor batch of type [DT_HOG]"));
    EXPECT_TRUE(log.contains("[DescriptorFactory] Creating descriptor batch of type [DT_CNN]"));
}

TEST_F(DescriptorsFactoryTest, CreateOperationsReportUnknownTypes) {
    // Each call is wrapped in a function so that it runs inside the loop, under a log capture of
    // its own. The batch cases fix the order of checks: DT_FACTORY with size 0 reports the size,
    // and only with size 5 does it report the type.
    struct Case {
        std::function<bool()> returnsNull;
        const char* message;
    } cases[] = {
        {[&] { return factory->createDescriptor(lumk::DT_FACTORY) == nullptr; },
         "[DescriptorFactory] Unknown descriptor type [DT_FACTORY]"},
        {[&] { return factory->createDescriptor(lumk::DescriptorType(17)) == nullptr; },
         "[DescriptorFactory] Unknown descriptor type [UNKNOWN]"},
        {[&] { return factory->createDescriptorBatch(lumk::DT_FACTORY, 0) == nullptr; },
         "[DescriptorFactory] Creating a batch of size 0"},
        {[&] { return factory->createDescriptorBatch(lumk::DT_HOG, -4) == nullptr; },
         "[DescriptorFactory] Creating a batch of size -4"},
        {[&] { return factory->createDescriptorBatch(lumk::DT_FACTORY, 5) == nullptr; },
         "[DescriptorFactory] Unknown descriptor batch type [DT_FACTORY]"},
        {[&] { return factory->createMatcher(lumk::DT_COUNT) == nullptr; },
         "[DescriptorFactory] Unknown matcher type [DT_COUNT]"},
        {[&] { return factory->createWarper(lumk::DT_HOG) == nullptr; },
         "[DescriptorFactory] Unknown warper type [DT_HOG]"},
        {[&] { return factory->createExtractor(lumk::DT_FACTORY, true) == nullptr; },
         "[DescriptorFactory] Unknown extractor type [DT_FACTORY]"},
    };
    for (const Case& c : cases) {
        ovrin_test::LogCapture log;
        EXPECT_TRUE(c.returnsNull()) << c.message;
        // Exactly one message means that no "Creating" line precedes the error. It also has to be
        // an ASSERT, because the next lines index the first message.
        ASSERT_EQ(log.messages().size(), 1u) << c.message;
        EXPECT_EQ(log.messages()[0].text, c.message);
        EXPECT_EQ(log.messages()[0].level, 3);
    }
}

TEST_F(DescriptorsFactoryTest, ModelSettingIsReadOnceAndNeverBelow40) {
    const std::string warning39 =
        "[DescriptorFactory] Unknown, outdated or unsupported version 39 of CNN model is specified; falling back to "
        "default (40).";
    const std::string warningNegative =
        "[DescriptorFactory] Unknown, outdated or unsupported version -7 of CNN model is specified; falling back to "
        "default (40).";
    // An absent setting gives 40 silently, and so does one of the wrong type: the float 41 is
    // ignored. An integer below 40 also gives 40, but with a warning that quotes it.
    struct Case {
        std::string params;
        int32_t expected;
        std::string warning;
    } cases[] = {
        {"", 40, ""},
        {intParam("model", 41), 41, ""},
        {intParam("model", 39), 40, warning39},
        {intParam("model", -7), 40, warningNegative},
        {floatParam("model", 41.f), 40, ""},
    };
    for (const Case& c : cases) {
        // A factory keeps the version it has read, so each case needs a new one; a shared factory
        // would answer with the first case's 40 throughout.
        Ref<lumk::DescriptorFactory> fresh = makeFactory();
        fresh->setDataDirectory(data.path().c_str());
        fresh->setSettingsProvider(settings(c.params).get());
        ovrin_test::LogCapture log;
        auto matcher = adopt(static_cast<lumk::CNNDescriptorMatcher*>(fresh->createMatcher(lumk::DT_CNN)));
        ASSERT_TRUE(matcher) << c.params;
        EXPECT_EQ(matcher->modelVersion(), c.expected) << c.params;
        std::vector<std::string> warnings;
        // Only level 2 is compared, so other messages logged while the matcher is made do not
        // matter. An empty warning in the table means that none may appear.
        for (const auto& m : log.messages())
            if (m.level == 2) warnings.push_back(m.text);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
            << c.params;
    }

    // Once read, a new provider does not change it.
    factory->setSettingsProvider(settings(intParam("model", 41)).get());
    // Making this matcher is what reads 41 from the settings, so it has to happen before the
    // provider is swapped.
    EXPECT_EQ(cnnMatcher()->modelVersion(), 41);
    factory->setSettingsProvider(settings(intParam("model", 40)).get());
    EXPECT_EQ(cnnMatcher()->modelVersion(), 41);
    // createExtractor for DT_CNN reads it as well.
    Ref<lumk::DescriptorFactory> other = makeFactory();
    other->setSettingsProvider(settings(intParam("model", 41)).get());
    // No extractor comes out, since this factory was given no data directory, but the version has
    // been read by then.
    EXPECT_EQ(other->createExtractor(lumk::DT_CNN, true), nullptr);
    // With the provider gone, a version that had not been kept would fall back to 40, so the 41
    // below can only come from the earlier read.
    other->setSettingsProvider(nullptr);
    EXPECT_EQ(other->cnnModelVersion(), 41);
}

TEST_F(DescriptorsFactoryTest, DistanceSettingChoosesTheKernel) {
    // A missing, empty or non-string setting means L2. Any other text must match exactly: "l2"
    // fails on case and "L2 " on its trailing space, and then no matcher is made. The distance
    // column is not checked in those refused rows.
    struct Case {
        std::string params;
        bool created;
        lumk::DistanceType distance;
        std::string text;
    } cases[] = {
        {"", true, lumk::DIST_L2, ""},
        {stringParam("distance", ""), true, lumk::DIST_L2, ""},
        {stringParam("distance", "L1"), true, lumk::DIST_L1, ""},
        {stringParam("distance", "L2"), true, lumk::DIST_L2, ""},
        {intParam("distance", 1), true, lumk::DIST_L2, ""},
        {stringParam("distance", "l2"), false, lumk::DIST_L2, "l2"},
        {stringParam("distance", "L2 "), false, lumk::DIST_L2, "L2 "},
        {stringParam("distance", "L3"), false, lumk::DIST_L2, "L3"},
    };
    for (const Case& c : cases) {
        // One factory serves all cases, which works because the distance, unlike the model
        // version, is read again for each matcher.
        factory->setSettingsProvider(settings(c.params).get());
        ovrin_test::LogCapture log;
        auto matcher = cnnMatcher();
        EXPECT_EQ(bool(matcher), c.created) << c.params;
        if (matcher) {
            EXPECT_EQ(matcher->distance(), c.distance) << c.params;
        } else {
            EXPECT_EQ(log.texts(),
                      std::vector<std::string>{"[DescriptorFactory] Failed to parse distance type: " + c.text});
        }
    }
    factory->setSettingsProvider(nullptr);
    auto matcher = cnnMatcher();
    ASSERT_TRUE(matcher);
    EXPECT_EQ(matcher->distance(), lumk::DIST_L2);
}

TEST_F(DescriptorsFactoryTest, MatchersUseTheDataDirectory) {
    ovrin_test::LogCapture log;
    auto hogMatcher = adopt(factory->createMatcher(lumk::DT_HOG));
    ASSERT_TRUE(hogMatcher);
    EXPECT_EQ(hogMatcher->getType(), 0x03007064u);
    EXPECT_TRUE(log.contains("[DescriptorFactory] Creating matcher of type [DT_HOG]"));
    EXPECT_TRUE(
        log.contains("[HOGDescriptorMatcher] Loaded metric mapping from \"" + data.path() + "/fmetricmapping.xml\"."));

    // The directory is looked up when a matcher is created, so the change affects the next one.
    // The file name in the message carries the default version 40.
    factory->setDataDirectory((data.path() + "/missing").c_str());
    log.clear();
    EXPECT_EQ(factory->createMatcher(lumk::DT_CNN), nullptr);
    EXPECT_TRUE(log.contains("[CNNDescriptorMatcher] Failed to load CNN descriptor config from " + data.path() +
                             "/missing/cnndescriptor_40.conf."));
}

TEST_F(DescriptorsFactoryTest, ObjectsOutliveTheFactory) {
    std::mt19937 rng(2);
    // The versions tie in with the files from SetUp: 2001 with the section fmetric002001, 40 with
    // cnndescriptor_40.conf.
    auto h = makeHOG(factory.get(), randomFloats(rng, 128), 2001);
    auto c = makeCNN(factory.get(), randomBytes(rng, 1024), 40);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 4));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 4));
    auto hogMatcher = adopt(factory->createMatcher(lumk::DT_HOG));
    auto cnnMatch = adopt(factory->createMatcher(lumk::DT_CNN));
    ASSERT_TRUE(hogMatcher && cnnMatch);
    // A pooled descriptor is freed with the factory.
    factory->createDescriptor(lumk::DT_HOG)->release();

    {
        Ref<lumk::IDescriptorFactory> owner = adopt(h->getFactory());
        EXPECT_EQ(owner.get(), static_cast<lumk::IDescriptorFactory*>(factory.get()));
        // The two references are the fixture's and owner's. Descriptors, batches and matchers all
        // exist by now, so none of them holds a counted reference to the factory.
        EXPECT_EQ(factory->getRefCount(), 2);
    }
    // Drops the last reference and destroys the factory. The block above had to close first, or
    // owner would have kept it alive.
    factory.reset();

    // Saving and loading go through the common base, and each object reads back what it has just
    // written. The batches are still empty here.
    for (lumk::IDataStorageObject* object :
         std::initializer_list<lumk::IDataStorageObject*>{h.get(), c.get(), hogBatch.get(), cnnBatch.get()}) {
        ovrin_test::MemoryArchive archive;
        EXPECT_TRUE(object->save(&archive, 0));
        EXPECT_TRUE(object->load(&archive, 0));
    }
    // The objects report null once the factory is gone, not a stale pointer.
    EXPECT_EQ(h->getFactory(), nullptr);
    EXPECT_EQ(c->getFactory(), nullptr);
    EXPECT_EQ(hogBatch->getFactory(), nullptr);
    EXPECT_EQ(cnnBatch->getFactory(), nullptr);
    ASSERT_EQ(hogBatch->add(h.get()), lumk::BE_OK);
    ASSERT_EQ(cnnBatch->add(c.get()), lumk::BE_OK);
    // One entry is enough, as each batch holds a single descriptor. It is compared with itself,
    // hence distance 0 for HOG and similarity 1 for CNN.
    lumk::MatchResult results[1];
    EXPECT_EQ(hogMatcher->match(h.get(), hogBatch.get(), results), lumk::Result::Ok);
    EXPECT_EQ(results[0].distance, 0.f);
    EXPECT_EQ(cnnMatch->match(c.get(), cnnBatch.get(), results), lumk::Result::Ok);
    EXPECT_EQ(results[0].similarity, 1.f);
    // Without a factory there is no pool to return to, so this release frees the descriptor. The 0
    // also shows that adding h to the batch took no counted reference.
    EXPECT_EQ(h->release(), 0);
    // The reference was already given up by hand, so the Ref must forget the pointer or its
    // destructor would release it twice.
    h.detach();
}

}  // namespace
