// Stored forms of descriptors and batches, checked byte for byte against
// forms built by hand from the field tables, and loads of hostile streams.

#include <gtest/gtest.h>

#include <climits>

#include "DescriptorTestSupport.h"
#include "descriptors/DescriptorBatches.h"

using namespace desc_test;
using lumk::Sizer;
// Expected streams are assembled by hogForm, cnnForm or inline Bytes chains, then either compared
// with what save leaves in a MemoryArchive or handed to load through one. The archive also records
// call sizes and can fail at a chosen call, so the tests pin how a form is split into writes as
// well as its content. Refused loads are judged by comparing storedForm before and after, which
// makes those tests depend on a working save. Flag 0 puts the four-byte tag in front;
// SF_NO_TYPE_TAG leaves it out and keeps the rest the same.
constexpr uint32_t SF_NO_TYPE_TAG = lumk::SF_NO_TYPE_TAG;

namespace {

// The four tags share their low 16 bits: 0x00010000 marks the CNN kind and 0x01000000 marks a
// batch. A stream of the wrong kind therefore differs from the right one in a single tag byte.
constexpr uint32_t kHOGTag = 0x00007064;
constexpr uint32_t kCNNTag = 0x00017064;
constexpr uint32_t kHOGBatchTag = 0x01007064;
constexpr uint32_t kCNNBatchTag = 0x01017064;

// Neighbouring values differ by scale, so a shifted or swapped entry shows. With scale 0.5 the
// ramp runs -3.25, -2.75, -2.25 and turns positive at index 7 (0.25), which covers both signs.
std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i) * scale - 3.25f;
    return v;
}

// Steps of 7 modulo 256 visit all 256 byte values before repeating, so the 1024 bytes hold the
// same cycle four times. With offset 3 they begin 3, 10, 17; index 37 gives 262, which wraps to 6.
std::vector<uint8_t> byteRamp(int offset) {
    std::vector<uint8_t> v(1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t((i * 7 + offset) & 0xFF);
    return v;
}

// The value array is padded with zeros to 256 floats whatever the length says, so the form takes
// 1024 + 2 + 2 = 1028 bytes, or 1032 with the tag. Length is written unchecked, which lets the
// load tests declare 257 or 65535 values over an array of ordinary size.
Bytes hogForm(bool tag, const std::vector<float>& values, uint16_t length, uint16_t version) {
    Bytes b;
    if (tag) b.u32(kHOGTag);
    for (size_t i = 0; i < 256; ++i) b.f32(i < values.size() ? values[i] : 0.f);
    // The chained call yields an expression rather than the local's name, so without std::move the
    // return would copy the buffer.
    return std::move(b.u16(length).u16(version));
}

// Here the version comes before the values, the reverse of the HOG form, and takes 32 bits instead
// of 16. The values are not padded, so callers pass 1024 bytes for a complete form.
Bytes cnnForm(bool tag, const std::vector<uint8_t>& values, uint32_t version) {
    Bytes b;
    if (tag) b.u32(kCNNTag);
    return std::move(b.u32(version).raw(values.data(), values.size()));
}

class DescriptorsStorageTest : public ::testing::Test {
protected:
    // As a fixture member the factory is made anew for each test and outlives the descriptors and
    // batches held in the test body's locals.
    lumk::Ref<lumk::DescriptorFactory> factory = makeFactory();
};

TEST_F(DescriptorsStorageTest, NewDescriptorsStoreZerosAfterTheTag) {
    for (auto type : {lumk::DT_HOG, lumk::DT_CNN}) {
        auto d = adopt(factory->createDescriptor(type));
        ovrin_test::MemoryArchive archive;
        ASSERT_TRUE(d->save(&archive, 0));
        const uint32_t tag = type == lumk::DT_HOG ? kHOGTag : kCNNTag;
        // One expectation serves both kinds because their bodies are equally long: 1024 + 2 + 2
        // for HOG and 4 + 1024 for CNN, each 1028 bytes.
        const std::vector<uint8_t> expected = Bytes().u32(tag).zeros(1028).get();
        EXPECT_EQ(archive.bytes(), expected);
        EXPECT_EQ(d->getModelVersion(), 0u);
    }
}

TEST_F(DescriptorsStorageTest, HOGFormMatchesTheFieldTable) {
    // Half of the 256 slots are filled, so the comparison also covers the 128 zeros that save must
    // write behind the used values.
    const std::vector<float> values = ramp(128, 0.5f);
    auto d = makeHOG(factory.get(), values, 2001);
    for (bool tag : {true, false}) {
        ovrin_test::MemoryArchive archive;
        ASSERT_TRUE(d->save(&archive, tag ? 0 : SF_NO_TYPE_TAG));
        EXPECT_EQ(archive.bytes(), hogForm(tag, values, 128, 2001).get());
        // The whole value array goes out in one write, unused slots included, followed by separate
        // writes for length and version. Merging or splitting writes breaks this check even when
        // the bytes stay the same.
        const std::vector<size_t> sizes = tag ? std::vector<size_t>{4, 1024, 2, 2} : std::vector<size_t>{1024, 2, 2};
        EXPECT_EQ(archive.callSizes(), sizes);
    }
}

TEST_F(DescriptorsStorageTest, CNNFormMatchesTheFieldTable) {
    const std::vector<uint8_t> values = byteRamp(3);
    // The version has four different bytes, so a wrong byte order or a cut to 16 bits changes the
    // stored form.
    auto d = makeCNN(factory.get(), values, 0x01020304);
    for (bool tag : {true, false}) {
        ovrin_test::MemoryArchive archive;
        ASSERT_TRUE(d->save(&archive, tag ? 0 : SF_NO_TYPE_TAG));
        EXPECT_EQ(archive.bytes(), cnnForm(tag, values, 0x01020304).get());
        const std::vector<size_t> sizes = tag ? std::vector<size_t>{4, 4, 1024} : std::vector<size_t>{4, 1024};
        EXPECT_EQ(archive.callSizes(), sizes);
    }
}

TEST_F(DescriptorsStorageTest, DescriptorsLoadHandBuiltForms) {
    // The values behind the length are stored and loaded as well.
    std::vector<float> values = ramp(256, 0.25f);
    for (bool tag : {true, false}) {
        auto d = adopt(factory->createDescriptor(lumk::DT_HOG));
        ovrin_test::MemoryArchive archive(hogForm(tag, values, 128, 7).get());
        ASSERT_TRUE(d->load(&archive, tag ? 0 : SF_NO_TYPE_TAG));
        EXPECT_EQ(hog(d.get())->length(), 128);
        EXPECT_EQ(d->getModelVersion(), 7u);
        // Reads all 256 slots although length() is 128; the ramp goes on past the length, so a
        // load that stopped at 128 values would fail here.
        EXPECT_EQ(std::vector<float>(hog(d.get())->values(), hog(d.get())->values() + 256), values);

        const std::vector<uint8_t> bytes = byteRamp(11);
        auto c = adopt(factory->createDescriptor(lumk::DT_CNN));
        ovrin_test::MemoryArchive cnnArchive(cnnForm(tag, bytes, 41).get());
        ASSERT_TRUE(c->load(&cnnArchive, tag ? 0 : SF_NO_TYPE_TAG));
        EXPECT_EQ(c->getModelVersion(), 41u);
        EXPECT_EQ(std::vector<uint8_t>(cnn(c.get())->values(), cnn(c.get())->values() + 1024), bytes);
    }
}

TEST_F(DescriptorsStorageTest, GetSizeAddsToTheSizer) {
    auto h = adopt(factory->createDescriptor(lumk::DT_HOG));
    auto c = adopt(factory->createDescriptor(lumk::DT_CNN));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 10));
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 10));
    auto emptyHogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 10));
    // One entry gives this batch its length of 128, on which its size depends. emptyHogBatch stays
    // without a length, so its capacity of 10 adds nothing to its size.
    ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), ramp(128, 1.f), 1).get()), lumk::BE_OK);

    // Batch sizes count capacity, not entries. The empty CNN batch of 10 takes 16 + 10 * 1024 =
    // 10256 bytes, and the HOG batch with one entry takes 16 + 10 * 128 * 4 = 5136. The object
    // pointers are borrowed, so the owning locals must stay in scope through the loop.
    struct Case {
        lumk::ISerializableObject* object;
        uint32_t flags;
        uint64_t expected;
    } cases[] = {
        {h.get(), 0, 1032},        {h.get(), SF_NO_TYPE_TAG, 1028}, {c.get(), 0, 1032},
        {c.get(), 1, 1028},        {cnnBatch.get(), 0, 10256},      {cnnBatch.get(), 1, 10252},
        {hogBatch.get(), 0, 5136}, {emptyHogBatch.get(), 0, 16},    {emptyHogBatch.get(), 1, 12},
    };
    for (const Case& c : cases) {
        Sizer sizer;
        // Starting at 100 tells adding from assigning: a getSize that overwrote the field would
        // end at 1032 for the first case instead of 1132.
        sizer.size = 100;
        c.object->getSize(sizer, c.flags);
        EXPECT_EQ(sizer.size, 100 + c.expected);
    }
}

TEST_F(DescriptorsStorageTest, BatchSizesAreComputedIn64Bits) {
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, INT32_MAX));
    Sizer sizer;
    cnnBatch->getSize(sizer, 0);
    // The product is 2199023254528, far beyond 32 bits. The cast must come before the
    // multiplication, or the expected value itself would overflow int.
    EXPECT_EQ(sizer.size, 16 + uint64_t(INT32_MAX) * 1024);

    // An empty stored batch brings its length without any storage.
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, INT32_MAX));
    ovrin_test::MemoryArchive archive(Bytes().u32(kHOGBatchTag).i32(5).i32(0).u16(128).u16(3).get());
    ASSERT_TRUE(hogBatch->load(&archive, 0));
    Sizer hogSizer;
    hogBatch->getSize(hogSizer, 0);
    // The stored capacity was 5, yet the size follows the batch's own INT32_MAX: load takes the
    // length of 128 from the stream but keeps the capacity.
    EXPECT_EQ(hogSizer.size, 16 + uint64_t(INT32_MAX) * 128 * 4);
}

TEST_F(DescriptorsStorageTest, BatchFormsMatchTheFieldTables) {
    const std::vector<float> a = ramp(128, 0.125f), b = ramp(128, -0.5f);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 5));
    ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), a, 2001).get()), lumk::BE_OK);
    ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), b, 2001).get()), lumk::BE_OK);
    Bytes hogExpected;
    // The HOG header runs tag, capacity, count, length, version, 16 bytes in all. Only the two
    // added entries follow, 128 floats each, with no padding to 256 values or to the capacity of
    // 5.
    hogExpected.u32(kHOGBatchTag).i32(5).i32(2).u16(128).u16(2001);
    for (float v : a) hogExpected.f32(v);
    for (float v : b) hogExpected.f32(v);

    const std::vector<uint8_t> x = byteRamp(1), y = byteRamp(200);
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 3));
    ASSERT_EQ(cnnBatch->add(makeCNN(factory.get(), x, 40).get()), lumk::BE_OK);
    ASSERT_EQ(cnnBatch->add(makeCNN(factory.get(), y, 40).get()), lumk::BE_OK);
    Bytes cnnExpected;
    // The CNN header is also 16 bytes, but its version stands before capacity and count, which
    // moves the capacity from offset 4 to offset 8.
    cnnExpected.u32(kCNNBatchTag).u32(40).i32(3).i32(2).raw(x.data(), 1024).raw(y.data(), 1024);

    for (bool tag : {true, false}) {
        const uint32_t flags = tag ? 0 : SF_NO_TYPE_TAG;
        // The expected forms are built once with the tag; skipping their first four bytes gives
        // the untagged form.
        const size_t skip = tag ? 0 : 4;
        ovrin_test::MemoryArchive hogArchive, cnnArchive;
        ASSERT_TRUE(hogBatch->save(&hogArchive, flags));
        ASSERT_TRUE(cnnBatch->save(&cnnArchive, flags));
        EXPECT_EQ(hogArchive.bytes(), std::vector<uint8_t>(hogExpected.get().begin() + skip, hogExpected.get().end()));
        EXPECT_EQ(cnnArchive.bytes(), std::vector<uint8_t>(cnnExpected.get().begin() + skip, cnnExpected.get().end()));
        // The entries go out as a single block sized by the count: 2 * 128 * 4 = 1024 bytes for
        // HOG and 2 * 1024 = 2048 for CNN.
        std::vector<size_t> hogSizes{4, 4, 4, 2, 2, 1024}, cnnSizes{4, 4, 4, 4, 2048};
        if (!tag) {
            hogSizes.erase(hogSizes.begin());
            cnnSizes.erase(cnnSizes.begin());
        }
        EXPECT_EQ(hogArchive.callSizes(), hogSizes);
        EXPECT_EQ(cnnArchive.callSizes(), cnnSizes);
    }
}

TEST_F(DescriptorsStorageTest, EmptyBatchesStoreOnlyTheirHeader) {
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 4));
    ovrin_test::MemoryArchive archive;
    ASSERT_TRUE(hogBatch->save(&archive, 0));
    // Before a first add or load, length and version are both zero, while the capacity of 4 is
    // stored all the same.
    EXPECT_EQ(archive.bytes(), Bytes().u32(kHOGBatchTag).i32(4).i32(0).u16(0).u16(0).get());

    // An empty stored HOG batch keeps its length and version; an empty CNN
    // batch does not take its version.
    auto target = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 4));
    ovrin_test::MemoryArchive stored(Bytes().u32(kHOGBatchTag).i32(4).i32(0).u16(128).u16(9).get());
    ASSERT_TRUE(target->load(&stored, 0));
    EXPECT_EQ(target->getCount(), 0);
    EXPECT_EQ(target->getModelVersion(), 9u);
    EXPECT_EQ(static_cast<lumk::HOGDescriptorBatch*>(target.get())->length(), 128);

    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 4));
    ovrin_test::MemoryArchive cnnStored(Bytes().u32(kCNNBatchTag).u32(40).i32(4).i32(0).get());
    ASSERT_TRUE(cnnBatch->load(&cnnStored, 0));
    EXPECT_EQ(cnnBatch->getCount(), 0);
    EXPECT_EQ(cnnBatch->getModelVersion(), 0u);
}

TEST_F(DescriptorsStorageTest, BatchesRoundTripIntoLargerBatches) {
    std::mt19937 rng(5);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 3));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 3));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), randomFloats(rng, 128), 2001).get()), lumk::BE_OK);
        ASSERT_EQ(cnnBatch->add(makeCNN(factory.get(), randomBytes(rng, 1024), 41).get()), lumk::BE_OK);
    }
    for (lumk::IDescriptorBatch* batch : {hogBatch.get(), cnnBatch.get()}) {
        ovrin_test::MemoryArchive archive;
        ASSERT_TRUE(batch->save(&archive, 0));
        const auto type = batch == hogBatch.get() ? lumk::DT_HOG : lumk::DT_CNN;
        // A capacity of 8 can take a stored capacity of 3; the opposite direction is refused, as
        // BatchLoadsRefuseHostileStreams checks.
        auto copy = adopt(factory->createDescriptorBatch(type, 8));
        ASSERT_TRUE(copy->load(&archive, 0));
        EXPECT_EQ(copy->getCount(), 3);
        EXPECT_EQ(copy->getCapacity(), 8);
        EXPECT_EQ(copy->getModelVersion(), batch->getModelVersion());
        ovrin_test::MemoryArchive again;
        ASSERT_TRUE(copy->save(&again, 0));
        // Only the stored capacity differs.
        std::vector<uint8_t> expected = archive.bytes();
        // The capacity follows the tag in the HOG form and tag plus version in the CNN form. It is
        // stored low byte first, so changing 3 to 8 needs just the byte at this offset.
        const size_t capacityOffset = type == lumk::DT_HOG ? 4 : 8;
        expected[capacityOffset] = 8;
        EXPECT_EQ(again.bytes(), expected);
    }
}

TEST_F(DescriptorsStorageTest, SaveReportsEveryFailedWriteButStopsAtTheTag) {
    auto d = makeHOG(factory.get(), ramp(128, 1.f), 1);
    {
        ovrin_test::MemoryArchive archive;
        // Calls are counted from 1, so this fails the tag write. The failed call is still listed
        // in callSizes, and nothing may follow it.
        archive.failAtCall(1);
        EXPECT_FALSE(d->save(&archive, 0));
        EXPECT_EQ(archive.callSizes(), (std::vector<size_t>{4}));
    }
    // Calls 2 to 4 are the values, the length and the version. After one of them fails, save still
    // makes the remaining writes and reports the failure at the end, so the list of calls is
    // complete each time.
    for (int failAt = 2; failAt <= 4; ++failAt) {
        ovrin_test::MemoryArchive archive;
        archive.failAtCall(failAt);
        EXPECT_FALSE(d->save(&archive, 0));
        EXPECT_EQ(archive.callSizes(), (std::vector<size_t>{4, 1024, 2, 2})) << failAt;
    }
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 2));
    ASSERT_EQ(batch->add(makeCNN(factory.get(), byteRamp(0), 40).get()), lumk::BE_OK);
    // The five calls are tag, version, capacity, count and the entry block, here one entry of 1024
    // bytes.
    for (int failAt = 1; failAt <= 5; ++failAt) {
        ovrin_test::MemoryArchive archive;
        archive.failAtCall(failAt);
        EXPECT_FALSE(batch->save(&archive, 0));
        if (failAt == 1) {
            EXPECT_EQ(archive.callSizes(), (std::vector<size_t>{4}));
            continue;
        }
        EXPECT_EQ(archive.callSizes(), (std::vector<size_t>{4, 4, 4, 4, 1024})) << failAt;
    }
    EXPECT_FALSE(d->save(nullptr, 0));
    EXPECT_FALSE(batch->save(nullptr, 0));
}

// The observable state of a descriptor, for "left as it was" checks.
std::vector<uint8_t> storedForm(lumk::ISerializableObject* object) {
    // A descriptor's form holds its full value array, so changes behind the length show too. A
    // batch's form ends at its count, so storage behind the last entry is not compared.
    ovrin_test::MemoryArchive archive;
    EXPECT_TRUE(object->save(&archive, 0));
    return archive.bytes();
}

TEST_F(DescriptorsStorageTest, DescriptorLoadsRefuseHostileStreams) {
    auto h = makeHOG(factory.get(), ramp(128, 2.f), 2001);
    auto c = makeCNN(factory.get(), byteRamp(5), 40);
    const std::vector<uint8_t> hogBefore = storedForm(h.get()), cnnBefore = storedForm(c.get());
    const std::vector<float> other = ramp(256, -1.f);

    std::vector<uint8_t> shortHog = hogForm(true, other, 128, 3).get();
    // One byte is missing from the version, the last field, so the values and length can be read
    // in full before the load fails. They must not have reached the descriptor by then.
    shortHog.pop_back();
    std::vector<uint8_t> shortCnn = cnnForm(true, byteRamp(9), 40).get();
    shortCnn.resize(600);

    // Each case breaks one thing. Tagged HOG and CNN forms are both 1032 bytes long, so in the
    // mixed cases the tag alone gives the mismatch away. The targets are shared between cases, so
    // each refusal must leave them fit for the next.
    struct Case {
        const char* what;
        lumk::IDescriptor* target;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"HOG length above 256", h.get(), hogForm(true, other, 257, 3).get()},
        {"HOG length 65535", h.get(), hogForm(true, other, 65535, 3).get()},
        {"HOG short stream", h.get(), shortHog},
        {"HOG stream into a CNN descriptor", c.get(), hogForm(true, other, 128, 3).get()},
        {"CNN stream into a HOG descriptor", h.get(), cnnForm(true, byteRamp(9), 40).get()},
        {"CNN short stream", c.get(), shortCnn},
        {"empty stream", c.get(), {}},
    };
    for (const Case& k : cases) {
        ovrin_test::MemoryArchive archive(k.bytes);
        EXPECT_FALSE(k.target->load(&archive, 0)) << k.what;
        EXPECT_EQ(storedForm(h.get()), hogBefore) << k.what;
        EXPECT_EQ(storedForm(c.get()), cnnBefore) << k.what;
    }
    EXPECT_FALSE(h->load(nullptr, 0));
    // A length of exactly 256 is a full value array.
    ovrin_test::MemoryArchive full(hogForm(true, other, 256, 3).get());
    // This is the upper edge of the range: 256 passes where 257 was refused above. It runs last
    // because it replaces the state that hogBefore describes.
    EXPECT_TRUE(h->load(&full, 0));
    EXPECT_EQ(hog(h.get())->length(), 256);
}

TEST_F(DescriptorsStorageTest, FailedReadsLeaveTheDescriptorAsItWas) {
    auto h = makeHOG(factory.get(), ramp(128, 2.f), 2001);
    const std::vector<uint8_t> before = storedForm(h.get());
    for (int failAt = 1; failAt <= 4; ++failAt) {
        // Values and version differ from those in h, so a field taken over before the failing read
        // would show. The four reads are tag, values, length and version.
        ovrin_test::MemoryArchive archive(hogForm(true, ramp(128, 9.f), 128, 5).get());
        archive.failAtCall(failAt);
        EXPECT_FALSE(h->load(&archive, 0)) << failAt;
        EXPECT_EQ(storedForm(h.get()), before) << failAt;
    }
}

TEST_F(DescriptorsStorageTest, BatchLoadsRefuseHostileStreams) {
    std::mt19937 rng(9);
    auto hogBatch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 4));
    auto cnnBatch = adopt(factory->createDescriptorBatch(lumk::DT_CNN, 4));
    ASSERT_EQ(hogBatch->add(makeHOG(factory.get(), randomFloats(rng, 128), 2001).get()), lumk::BE_OK);
    ASSERT_EQ(cnnBatch->add(makeCNN(factory.get(), randomBytes(rng, 1024), 40).get()), lumk::BE_OK);
    const std::vector<uint8_t> hogBefore = storedForm(hogBatch.get()), cnnBefore = storedForm(cnnBatch.get());

    // The number of values is given apart from count and length, so a stream can promise more than
    // it holds. Versions 2002 here and 41 in cnnStream differ from those in the batches, which
    // exposes a header applied too early.
    auto hogStream = [&](int32_t capacity, int32_t count, uint16_t length, size_t values) {
        Bytes b;
        b.u32(kHOGBatchTag).i32(capacity).i32(count).u16(length).u16(2002);
        for (size_t i = 0; i < values; ++i) b.f32(float(i));
        return b.get();
    };
    auto cnnStream = [&](int32_t capacity, int32_t count, size_t bytes) {
        return Bytes().u32(kCNNBatchTag).u32(41).i32(capacity).i32(count).zeros(bytes).get();
    };
    // Count errors come with enough data, so a short read cannot be what refuses them: count 5 of
    // length 4 brings all 20 floats. Count 3 would fit the batch's own capacity of 4, so that case
    // needs the check against the stored capacity of 2. The short cases lack one unit: 255 of 256
    // floats, 2047 of 2048 bytes.
    struct Case {
        const char* what;
        lumk::IDescriptorBatch* target;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"HOG stored capacity above own", hogBatch.get(), hogStream(5, 1, 128, 128)},
        {"HOG negative stored capacity", hogBatch.get(), hogStream(-1, 1, 128, 128)},
        {"HOG count above capacity", hogBatch.get(), hogStream(4, 5, 4, 20)},
        {"HOG count above stored capacity", hogBatch.get(), hogStream(2, 3, 4, 12)},
        {"HOG negative count", hogBatch.get(), hogStream(4, -1, 4, 64)},
        {"HOG length above 256", hogBatch.get(), hogStream(4, 1, 300, 300)},
        {"HOG short entries", hogBatch.get(), hogStream(4, 2, 128, 255)},
        {"HOG short header", hogBatch.get(), Bytes().u32(kHOGBatchTag).i32(4).i32(1).get()},
        {"HOG wrong tag", hogBatch.get(), cnnStream(4, 1, 1024)},
        {"CNN stored capacity above own", cnnBatch.get(), cnnStream(5, 1, 1024)},
        {"CNN negative count", cnnBatch.get(), cnnStream(4, -2, 1024)},
        {"CNN count above capacity", cnnBatch.get(), cnnStream(4, 5, 5 * 1024)},
        {"CNN short entries", cnnBatch.get(), cnnStream(4, 2, 2047)},
        {"CNN wrong tag", cnnBatch.get(), hogStream(4, 1, 128, 128)},
    };
    for (const Case& k : cases) {
        ovrin_test::MemoryArchive archive(k.bytes);
        EXPECT_FALSE(k.target->load(&archive, 0)) << k.what;
        EXPECT_EQ(storedForm(hogBatch.get()), hogBefore) << k.what;
        EXPECT_EQ(storedForm(cnnBatch.get()), cnnBefore) << k.what;
    }
}

TEST_F(DescriptorsStorageTest, BatchStorageFollowsTheLengthActuallyStored) {
    // A first descriptor of length 0 must not fix the storage size: after
    // clear, full-length entries fill the whole capacity.
    std::mt19937 rng(3);
    auto batch = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 6));
    ASSERT_EQ(batch->add(makeHOG(factory.get(), {}, 0).get()), lumk::BE_OK);
    batch->clear();
    std::vector<std::vector<float>> entries;
    for (int i = 0; i < 6; ++i) {
        entries.push_back(randomFloats(rng, 128));
        ASSERT_EQ(batch->add(makeHOG(factory.get(), entries.back(), 2001).get()), lumk::BE_OK);
    }
    const float* stored = static_cast<lumk::HOGDescriptorBatch*>(batch.get())->entries();
    // Entries lie back to back with a stride equal to the length, so entry 5 covers floats 640 to
    // 767.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::vector<float>(stored + i * 128, stored + i * 128 + 128), entries[i]);

    // The same after a load of short entries followed by longer ones.
    auto loaded = adopt(factory->createDescriptorBatch(lumk::DT_HOG, 3));
    ovrin_test::MemoryArchive shortEntries(
        Bytes().u32(kHOGBatchTag).i32(3).i32(3).u16(1).u16(1).f32(1).f32(2).f32(3).get());
    ASSERT_TRUE(loaded->load(&shortEntries, 0));
    Bytes longForm;
    // Same capacity and count as before, but length 200 instead of 1, so the storage must grow
    // from 3 floats to 600. Reusing what the first load needed would be too small.
    longForm.u32(kHOGBatchTag).i32(3).i32(3).u16(200).u16(1);
    for (int i = 0; i < 600; ++i) longForm.f32(float(i));
    ovrin_test::MemoryArchive longEntries(longForm.get());
    ASSERT_TRUE(loaded->load(&longEntries, 0));
    // Comparing the stored form checks the new length in the header together with all 600 floats.
    EXPECT_EQ(storedForm(loaded.get()), longForm.get());
}

}  // namespace
