// Filling batches: the add table with the different check orders of the
// two kinds, clear, and storage that cannot be had.

#include <gtest/gtest.h>

#include <climits>

#include "DescriptorTestSupport.h"
#include "descriptors/DescriptorBatches.h"
#include "support/LogCapture.h"

// Huge batches must fail their allocation with null, also under the address
// sanitizer.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    // The sanitizer runtime finds this function by its unmangled name at start-up, so it needs C
    // linkage, default visibility and the attribute that keeps an otherwise uncalled function in
    // the binary.
    return "allocator_may_return_null=1";
}

using namespace desc_test;

namespace {

// Gives each test its own factory, and helpers that fill a descriptor with its own version number,
// so that a value read back from a batch tells which descriptor it came from.
class DescriptorsBatchTest : public ::testing::Test {
protected:
    lumk::Ref<lumk::DescriptorFactory> factory = makeFactory();

    lumk::Ref<lumk::IDescriptor> hogOf(uint16_t version, size_t length) {
        return makeHOG(factory.get(), std::vector<float>(length, float(version)), version);
    }
    lumk::Ref<lumk::IDescriptor> cnnOf(uint32_t version) {
        // The fill keeps the low 8 bits of the version; 40 and 41, used below, both fit.
        return makeCNN(factory.get(), std::vector<uint8_t>(1024, uint8_t(version)), version);
    }
};

TEST_F(DescriptorsBatchTest, AddFollowsEachKindsCheckOrder) {
    struct Step {
        const char* what;
        lumk::IDescriptor* descriptor;
        lumk::BatchError expected;
    };
    // These references keep the descriptors alive while the step tables hold bare pointers to
    // them. The "b" twins have equal content but are separate objects.
    auto hog1 = hogOf(1, 128), hog1b = hogOf(1, 128), hog2 = hogOf(2, 128), hogShort = hogOf(1, 64);
    auto cnn40 = cnnOf(40), cnn40b = cnnOf(40), cnn41 = cnnOf(41);

    // HOG: null, kind, full, then version and length.
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 2));
    // The steps run on one batch and their order matters: the third sets the version and length
    // that later ones are measured against. A refused add must not take a place, or the second
    // accepted descriptor would find the batch of 2 already full.
    const Step hogSteps[] = {
        {"null", nullptr, lumk::BE_INVALID_INPUT},
        {"CNN into HOG", cnn40.get(), lumk::BE_INCOMPATIBLE},
        {"first adopts version and length", hog1.get(), lumk::BE_OK},
        {"other version", hog2.get(), lumk::BE_INCOMPATIBLE},
        {"other length", hogShort.get(), lumk::BE_INCOMPATIBLE},
        {"same kind again", hog1b.get(), lumk::BE_OK},
        {"full before version", hog2.get(), lumk::BE_BATCH_FULL},
        {"full before length", hogShort.get(), lumk::BE_BATCH_FULL},
        {"kind before full", cnn40.get(), lumk::BE_INCOMPATIBLE},
        {"null when full", nullptr, lumk::BE_INVALID_INPUT},
    };
    for (const Step& s : hogSteps) EXPECT_EQ(hogBatch->add(s.descriptor), s.expected) << s.what;
    EXPECT_EQ(hogBatch->getCount(), 2);
    EXPECT_EQ(hogBatch->getModelVersion(), 1u);

    // CNN: null, kind, version, then full.
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 2));
    // The order shows once the batch is full: cnn41 is still refused for its version here, while
    // hog2 above got the "full" answer.
    const Step cnnSteps[] = {
        {"null", nullptr, lumk::BE_INVALID_INPUT},          {"HOG into CNN", hog1.get(), lumk::BE_INCOMPATIBLE},
        {"first adopts version", cnn40.get(), lumk::BE_OK}, {"other version", cnn41.get(), lumk::BE_INCOMPATIBLE},
        {"same version", cnn40b.get(), lumk::BE_OK},        {"version before full", cnn41.get(), lumk::BE_INCOMPATIBLE},
        {"full", cnn40.get(), lumk::BE_BATCH_FULL},
    };
    for (const Step& s : cnnSteps) EXPECT_EQ(cnnBatch->add(s.descriptor), s.expected) << s.what;
    EXPECT_EQ(cnnBatch->getCount(), 2);
    EXPECT_EQ(cnnBatch->getModelVersion(), 40u);
}

TEST_F(DescriptorsBatchTest, CapacityOneTakesOneDescriptor) {
    for (auto type : {lumk::DT_HOG, lumk::DT_CNN}) {
        auto batch = adopt(factory->createDescriptorBatch(type, 1));
        // Adding this same descriptor twice leaves room as the one possible objection, since its
        // kind, version and length match themselves.
        auto d = type == lumk::DT_HOG ? hogOf(3, 128) : cnnOf(40);
        EXPECT_EQ(batch->add(d.get()), lumk::BE_OK);
        EXPECT_EQ(batch->add(d.get()), lumk::BE_BATCH_FULL);
        EXPECT_EQ(batch->getCapacity(), 1);
    }
}

TEST_F(DescriptorsBatchTest, ClearKeepsStorageAndAcceptsANewVersion) {
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 3));
    ASSERT_EQ(batch->add(hogOf(1, 128).get()), lumk::BE_OK);
    // Taken before clear, to be compared with the address after the next add.
    const float* storage = static_cast<lumk::HOGDescriptorBatch*>(batch.get())->entries();
    batch->clear();
    EXPECT_EQ(batch->getCount(), 0);
    // With the version back at 0, version 2 is adopted below instead of being refused against 1.
    EXPECT_EQ(batch->getModelVersion(), 0u);
    EXPECT_EQ(batch->add(hogOf(2, 128).get()), lumk::BE_OK);
    EXPECT_EQ(batch->getModelVersion(), 2u);
    EXPECT_EQ(static_cast<lumk::HOGDescriptorBatch*>(batch.get())->entries(), storage);
    // A 2 here means that the new entry took slot 0, where the first descriptor had put 1.
    EXPECT_EQ(static_cast<lumk::HOGDescriptorBatch*>(batch.get())->entries()[0], 2.f);

    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 3));
    ASSERT_EQ(cnnBatch->add(cnnOf(40).get()), lumk::BE_OK);
    cnnBatch->clear();
    EXPECT_EQ(cnnBatch->getCount(), 0);
    EXPECT_EQ(cnnBatch->getModelVersion(), 0u);
    EXPECT_EQ(cnnBatch->add(cnnOf(41).get()), lumk::BE_OK);
}

TEST_F(DescriptorsBatchTest, StorageThatCannotBeHadIsReported) {
    ovrin_test::LogCapture log;
    // 2^31 - 1 entries of 1 KiB (2 TiB) or of 512 bytes: no allocation can
    // succeed, while sizes taken in 32 bits would have wrapped to blocks
    // that can.
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, INT32_MAX));
    // The failure comes out of the first add, not out of the creation of the batch.
    EXPECT_EQ(cnnBatch->add(cnnOf(40).get()), lumk::BE_OUT_OF_MEMORY);
    EXPECT_EQ(cnnBatch->getCount(), 0);
    // The version is adopted before the storage is asked for and stays after the failure, although
    // the count is 0.
    EXPECT_EQ(cnnBatch->getModelVersion(), 40u);
    EXPECT_TRUE(log.contains("[CNNDescriptorBatch] Failed to allocate memory for 2147483647 descriptors."));

    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, INT32_MAX));
    // One entry is 128 x 4 = 512 bytes, so the whole block would be 2^40 - 512 bytes.
    EXPECT_EQ(hogBatch->add(hogOf(5, 128).get()), lumk::BE_OUT_OF_MEMORY);
    EXPECT_EQ(hogBatch->getCount(), 0);
    EXPECT_EQ(hogBatch->getModelVersion(), 5u);
    EXPECT_TRUE(log.contains("[HOGDescriptorBatch] Failed to allocate memory for 2147483647 descriptors."));
}

TEST_F(DescriptorsBatchTest, EmptyDescriptorsNeedNoStorage) {
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 2));
    EXPECT_EQ(batch->add(hogOf(0, 0).get()), lumk::BE_OK);
    // The second add still has to match the first, here with version 0 and length 0.
    EXPECT_EQ(batch->add(hogOf(0, 0).get()), lumk::BE_OK);
    EXPECT_EQ(batch->getCount(), 2);
    lumk::Sizer sizer;
    batch->getSize(sizer, 0);
    // Two entries of 0 floats add no value bytes to this size, though both are counted.
    EXPECT_EQ(sizer.size, 16u);
}

}  // namespace
