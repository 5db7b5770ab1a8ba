// The descriptor factory as a host reaches it: through the engine, with
// descriptors filled only through their stored forms.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumk/Ovrin.h"
#include "sdk/engine/MemoryArchive.h"

namespace {

std::vector<uint8_t> cnnForm(uint32_t version, uint8_t fill) {
    std::vector<uint8_t> bytes(1032, fill);
    const uint32_t header[2] = {0x00017064, version};
    std::memcpy(bytes.data(), header, sizeof(header));
    return bytes;
}

template <class T>
lumk::Ref<T> adopt(T* object) {
    return lumk::Ref<T>::adopt(object);
}

TEST(DescriptorsEngineTest, EngineHandsItsConfigurationToTheFactory) {
    auto engine = adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    ASSERT_TRUE(engine);
    engine->setDataDirectory("/nonexistent/descriptor-data");
    auto configured = adopt(engine->createDescriptorFactory(0));
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->getType(), 0x00027064u);
    EXPECT_STREQ(configured->getDataDirectory(), "/nonexistent/descriptor-data");

    auto bare = adopt(engine->createDescriptorFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(bare);
    EXPECT_STREQ(bare->getDataDirectory(), "");
    EXPECT_EQ(bare->getSettingsProvider(), nullptr);
}

TEST(DescriptorsEngineTest, StoredDescriptorsMatchThroughTheInterfaces) {
    auto engine = adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    auto factory = adopt(engine->createDescriptorFactory(0));
    ASSERT_TRUE(factory);
    auto a = adopt(factory->createDescriptor(lumk::DT_CNN));
    auto b = adopt(factory->createDescriptor(lumk::DT_CNN));
    ovrin_test::MemoryArchive first(cnnForm(40, 10)), second(cnnForm(40, 13));
    ASSERT_TRUE(a->load(&first, 0));
    ASSERT_TRUE(b->load(&second, 0));

    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 2));
    ASSERT_EQ(batch->add(a.get()), lumk::BE_OK);
    ASSERT_EQ(batch->add(b.get()), lumk::BE_OK);

    // Without a CNN configuration no CNN matcher can be made; the HOG matcher
    // refuses CNN descriptors.
    EXPECT_EQ(factory->createMatcher(lumk::DT_CNN), nullptr);
    auto hogMatcher = adopt(factory->createMatcher(lumk::DT_HOG));
    ASSERT_TRUE(hogMatcher);
    EXPECT_EQ(hogMatcher->match(a.get(), b.get()).result, lumk::Result::InvalidInput);
    lumk::MatchResult results[2];
    EXPECT_EQ(hogMatcher->match(a.get(), batch.get(), results), lumk::Result::InvalidInput);
}

}  // namespace
