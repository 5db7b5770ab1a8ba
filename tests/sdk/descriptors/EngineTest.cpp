// The descriptor factory as a host reaches it: through the engine, with
// descriptors filled only through their stored forms.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lumk/Ovrin.h"
#include "sdk/engine/MemoryArchive.h"

namespace {

// Builds the stored form of a CNN descriptor: an 8-byte header of type id and version, then 1032 -
// 8 = 1024 value bytes, all equal to fill. The header overwrites the first eight fill bytes.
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
    // The directory need not exist, because the test only checks that the string travels from
    // engine to factory.
    engine->setDataDirectory("/nonexistent/descriptor-data");
    auto configured = adopt(engine->createDescriptorFactory(0));
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->getType(), 0x00027064u);
    EXPECT_STREQ(configured->getDataDirectory(), "/nonexistent/descriptor-data");

    // With the flag the same engine hands over neither its directory nor a settings provider,
    // although its directory is still set.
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
    // Both forms carry version 40 and differ in their value bytes only, 10 against 13.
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
    // One result for each of the two descriptors in the batch. This overload returns its status
    // directly, while the pairwise one above carries it inside the result.
    lumk::MatchResult results[2];
    EXPECT_EQ(hogMatcher->match(a.get(), batch.get(), results), lumk::Result::InvalidInput);
}

TEST(DescriptorsEngineTest, WarperAlignsAHostsFaceThroughTheInterfaces) {
    auto engine = adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    auto descriptors = adopt(engine->createDescriptorFactory(0));
    auto features = adopt(engine->createFeatureFactory(0));
    ASSERT_TRUE(descriptors && features);
    auto warper = adopt(descriptors->createWarper(lumk::DT_CNN));
    ASSERT_TRUE(warper);
    EXPECT_EQ(warper->getType(), lumk::ICNNWarper::kTypeId);

    // Nine points in their stored form: an upright face of about 100 pixels.
    const int16_t points[9][2] = {{20, 40}, {45, 40}, {75, 40}, {100, 40}, {48, 70},
                                  {60, 75}, {72, 70}, {40, 95}, {82, 95}};
    // The form is 42 bytes: a 4-byte type id, 9 * 2 * 2 = 36 bytes of coordinates, and two bytes
    // left at zero.
    std::vector<uint8_t> form(42, 0);
    const uint32_t tag = lumk::IFeatureSet::kTypeId;
    std::memcpy(form.data(), &tag, 4);
    std::memcpy(form.data() + 4, points, sizeof(points));
    ovrin_test::MemoryArchive archive(form);
    auto set = adopt(features->createFeatureSet());
    ASSERT_TRUE(set->load(&archive, 0));

    // Every byte is 90, so neither the swap from BGR to RGB nor interpolation between pixels
    // inside the image can change a sampled value.
    std::vector<uint8_t> pixels(320 * 240 * 3, 90);
    const kyt::Image image(320, 240, kyt::Format::B8G8R8, pixels.data(), false);
    lumk::Detection face;
    // The points are relative to this corner: the first, (20, 40), lies at (120, 100) in the
    // image. All nine stay well inside the 320 by 240 pixels.
    face.rect = lumk::Rect(100, 60, 120, 120);
    face.score = 0.9f;
    kyt::Image aligned;
    ASSERT_EQ(warper->warp(image, face, set.get(), aligned), lumk::Result::Ok);
    EXPECT_EQ(aligned.getWidth(), 250);
    EXPECT_EQ(aligned.getHeight(), 250);
    EXPECT_EQ(aligned.getFormat(), kyt::Format::R8G8B8);
    // A row takes 250 * 3 = 750 bytes, so this is row 125, column 375 / 3 = 125, first channel:
    // the middle of the aligned face.
    EXPECT_EQ(static_cast<const uint8_t*>(aligned.getData())[125 * 750 + 375], 90);

    // Without a metric in the data directory there is no HOG extractor.
    EXPECT_EQ(descriptors->createExtractor(lumk::DT_HOG, false), nullptr);
}

}  // namespace
