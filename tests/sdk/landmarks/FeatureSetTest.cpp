/*
 * Checks the feature set, its pool and the factory that makes both sets and detectors. The
 * serialization tests fill a set with known points and a known confidence, then compare what save
 * writes and load reads with bytes built by hand, and force failures at chosen archive calls. The
 * pool tests follow sets through release and reuse, using reference counts and log lines as
 * evidence of what happened. The last test covers which detector types the factory accepts as
 * default or for creation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/ObjectBlock.h"
#include "landmarks/FeatureFactory.h"
#include "landmarks/FeatureSet.h"
#include "sdk/engine/MemoryArchive.h"
#include "support/LogCapture.h"

namespace {

using lumk::FeaturePoint;
using lumk::FeatureSet;
using lumk::IFeatureFactory;
using lumk::IFeatureSet;
using lumk::Ref;
using ovrin_test::MemoryArchive;

// adopt takes over the reference the object is created with instead of adding one, so dropping the
// returned Ref ends the factory.
Ref<lumk::FeatureFactory> makeFactory() {
    return Ref<lumk::FeatureFactory>::adopt(lumk::createObject<lumk::FeatureFactory>());
}

Ref<IFeatureSet> makeSet(IFeatureFactory* factory) { return Ref<IFeatureSet>::adopt(factory->createFeatureSet()); }

// The tests write points and confidence, and read the raw stored confidence, through the
// implementation class; the pointer is borrowed and lives only as long as the Ref.
FeatureSet* internal(const Ref<IFeatureSet>& set) { return FeatureSet::fromInterface(set.get()); }

// Points (i + 1, -(i + 1) * 100) and stored confidence 0xBEEF.
void fill(const Ref<IFeatureSet>& set) {
    for (int i = 0; i < 9; ++i) internal(set)->setFeature(i, FeaturePoint{int16_t(i + 1), int16_t(-(i + 1) * 100)});
    // Confidence is kept as a 16-bit count of steps of 1/65535, so this quotient has to land on
    // 0xBEEF exactly. The assertion below checks that first, because the byte comparisons depend
    // on it.
    internal(set)->setConfidence(0xBEEF / 65535.f);
    ASSERT_EQ(internal(set)->getStoredConfidence(), 0xBEEF);
}

// The same content, built byte by byte.
std::vector<uint8_t> filledPayload() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 9; ++i) {
        // The cast through int16_t keeps the two's complement pattern of negative values: for i =
        // 0, y is -100, which is 0xFF9C and goes out as 9C FF.
        const uint16_t x = uint16_t(i + 1), y = uint16_t(int16_t(-(i + 1) * 100));
        bytes.insert(bytes.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8)});
    }
    bytes.insert(bytes.end(), {0xEF, 0xBE});
    return bytes;
}

// The default tag is the type id 0x00027066 with its low byte first, the same number that getType
// returns for a set.
std::vector<uint8_t> withTag(std::vector<uint8_t> payload, std::vector<uint8_t> tag = {0x66, 0x70, 0x02, 0x00}) {
    tag.insert(tag.end(), payload.begin(), payload.end());
    return tag;
}

// Compares what callers can read, so two stored confidences are told apart only through their
// decoded values; the load tests check the raw value separately.
bool sameContent(const IFeatureSet* a, const IFeatureSet* b) {
    for (int i = 0; i < 9; ++i)
        if (a->getFeature(i) != b->getFeature(i)) return false;
    return a->getConfidence() == b->getConfidence();
}

TEST(LandmarksFeatureSet, StoredFormMatchesHandBuiltBytes) {
    auto factory = makeFactory();
    auto set = makeSet(factory.get());
    fill(set);

    MemoryArchive tagged;
    ASSERT_TRUE(set->save(&tagged, 0));
    // 4 tag bytes, 9 points of 4 bytes and 2 bytes of confidence make 42; without the tag 38
    // remain.
    EXPECT_EQ(tagged.bytes(), withTag(filledPayload()));
    EXPECT_EQ(tagged.bytes().size(), 42u);

    MemoryArchive bare;
    ASSERT_TRUE(set->save(&bare, lumk::SF_NO_TYPE_TAG));
    EXPECT_EQ(bare.bytes(), filledPayload());
    EXPECT_EQ(bare.bytes().size(), 38u);
}

TEST(LandmarksFeatureSet, LoadsHandBuiltBytesWithAndWithoutTag) {
    auto factory = makeFactory();
    auto reference = makeSet(factory.get());
    fill(reference);
    // Flags 0 expects the tag in front of the data and 1 expects the data alone, so the bytes must
    // be chosen to match.
    for (uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        auto set = makeSet(factory.get());
        MemoryArchive archive(flags ? filledPayload() : withTag(filledPayload()));
        ASSERT_TRUE(set->load(&archive, flags));
        EXPECT_TRUE(sameContent(set.get(), reference.get()));
        EXPECT_EQ(internal(set)->getStoredConfidence(), 0xBEEF);
    }
}

TEST(LandmarksFeatureSet, FailedLoadLeavesTheSetUnchanged) {
    auto factory = makeFactory();
    auto reference = makeSet(factory.get());
    fill(reference);
    // A payload of 0x11 bytes decodes to points (4369, 4369), which differ from the filled
    // content, so even a partly applied load would show.
    std::vector<uint8_t> other = withTag(std::vector<uint8_t>(38, 0x11));
    const std::vector<uint8_t> foreignTag = withTag(std::vector<uint8_t>(38, 0x11), {0x66, 0x70, 0x00, 0x00});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        // Number of the archive call that is made to fail; 0 in the cases where the bytes
        // themselves must cause the failure.
        int failAtCall;
    };
    // The lengths cut inside a field: 30 bytes leave 26 of the 36 point bytes after the tag, and
    // dropping the last byte leaves half a confidence. In the last case the bytes are complete,
    // and call 2, the read after the tag, fails.
    const std::vector<Case> cases = {
        {"foreign tag", foreignTag, 0, 0},
        {"descriptor tag", withTag(std::vector<uint8_t>(38, 0x11), {0x64, 0x70, 0x00, 0x00}), 0, 0},
        {"empty archive", {}, 0, 0},
        {"tag only", {0x66, 0x70, 0x02, 0x00}, 0, 0},
        {"points cut short", std::vector<uint8_t>(other.begin(), other.begin() + 30), 0, 0},
        {"confidence cut short", std::vector<uint8_t>(other.begin(), other.end() - 1), 0, 0},
        {"untagged cut short", std::vector<uint8_t>(37, 0x11), 1, 0},
        {"points read fails", other, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = makeSet(factory.get());
        // The set starts with content of its own, so the checks below can tell an untouched set
        // from one that was cleared on failure.
        fill(set);
        MemoryArchive archive(c.bytes);
        archive.failAtCall(c.failAtCall);
        EXPECT_FALSE(set->load(&archive, c.flags));
        EXPECT_TRUE(sameContent(set.get(), reference.get()));
        EXPECT_EQ(internal(set)->getStoredConfidence(), 0xBEEF);
    }
    auto set = makeSet(factory.get());
    EXPECT_FALSE(set->load(nullptr, 0));
    EXPECT_FALSE(set->save(nullptr, 0));
}

TEST(LandmarksFeatureSet, SaveReportsEveryFailedWrite) {
    auto factory = makeFactory();
    auto set = makeSet(factory.get());
    fill(set);
    // With a tag, save makes three writes in this order: tag, points, confidence.
    for (int failAt : {1, 2, 3}) {
        SCOPED_TRACE(failAt);
        MemoryArchive archive;
        archive.failAtCall(failAt);
        EXPECT_FALSE(set->save(&archive, 0));
    }
    // A failed tag write stops at once; a failed point write still writes the confidence.
    MemoryArchive tagFails;
    tagFails.failAtCall(1);
    set->save(&tagFails, 0);
    EXPECT_EQ(tagFails.calls(), 1);
    MemoryArchive pointsFail;
    pointsFail.failAtCall(2);
    set->save(&pointsFail, 0);
    // The confidence write still happens after the failed one, which shows as a third call of 2
    // bytes.
    EXPECT_EQ(pointsFail.callSizes(), (std::vector<size_t>{4, 36, 2}));
}

TEST(LandmarksFeatureSet, SizeIsFortyTwoOrThirtyEight) {
    auto factory = makeFactory();
    auto a = makeSet(factory.get()), b = makeSet(factory.get());
    lumk::Sizer sizer;
    a->getSize(sizer, 0);
    EXPECT_EQ(sizer.size, 42u);
    b->getSize(sizer, lumk::SF_NO_TYPE_TAG);
    // getSize adds to the sizer rather than setting it: 42 for the first set plus 38 for the
    // untagged second one.
    EXPECT_EQ(sizer.size, 80u);
}

TEST(LandmarksFeatureSet, ConfidenceRoundsHalvesUpAndStoresZeroForNaN) {
    struct Case {
        float confidence;
        uint16_t stored;
    };
    // The stored value is confidence x 65535 rounded to the nearest step, after clamping to 0..1.
    // So 0.5 gives 32767.5 and stores 32768, 0.25 gives 16383.75 and stores 16384, and infinities
    // end at the limits like other values out of range.
    const Case cases[] = {
        {0.5f, 32768},
        {2.f / 3.f, 43690},
        {0.25f, 16384},
        {1.5f, 65535},
        {1.f, 65535},
        {-0.2f, 0},
        {0.f, 0},
        {0.5f / 65535.f, 1},   // exactly half a step rounds up
        {0.49f / 65535.f, 0},  // below half rounds down
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 65535},
        {-std::numeric_limits<float>::infinity(), 0},
    };
    auto factory = makeFactory();
    auto set = makeSet(factory.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confidence);
        internal(set)->setConfidence(c.confidence);
        EXPECT_EQ(internal(set)->getStoredConfidence(), c.stored);
        // Reading back multiplies by a rounded 1/65535. The comparison is exact, so a different
        // constant or a division could fail here.
        EXPECT_EQ(set->getConfidence(), float(c.stored) * 1.5259022e-05f);
    }
    // The full value 65535 must read back as exactly 1, not as a float just beside it.
    internal(set)->setConfidence(1.5f);
    EXPECT_EQ(set->getConfidence(), 1.0f);
}

TEST(LandmarksFeatureSet, PointsOutsideTheRangeReadAsZero) {
    auto factory = makeFactory();
    auto set = makeSet(factory.get());
    fill(set);
    EXPECT_EQ(set->getFeatureCount(), 9);
    EXPECT_EQ(set->getFeature(8), (FeaturePoint{9, -900}));
    // Just below the range, just past it, far past it, and the most negative index: each must give
    // a default point and never reach the array of nine.
    for (int index : {-1, 9, 1000, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(set->getFeature(index), FeaturePoint());
    }
    set->clear();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(set->getFeature(i), FeaturePoint());
    EXPECT_EQ(set->getConfidence(), 0.f);
    EXPECT_EQ(set->getType(), 0x00027066u);
}

TEST(LandmarksFeaturePool, ReleasedSetsComeBackFirstInFirstOutAndCleared) {
    ovrin_test::LogCapture log;
    auto factory = makeFactory();
    IFeatureSet* a = factory->createFeatureSet();
    IFeatureSet* b = factory->createFeatureSet();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(log.count("[FeatureFactory] Creating feature set"), 2u);
    FeatureSet::fromInterface(a)->setFeature(3, FeaturePoint{7, 8});
    FeatureSet::fromInterface(a)->setConfidence(0.75f);
    // The count returned is 0 although the object lives on: it now waits in the pool and comes
    // back below at the same address.
    EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(b->release(), 0);

    IFeatureSet* first = factory->createFeatureSet();
    IFeatureSet* second = factory->createFeatureSet();
    // The pool works as a queue: a was released before b, so a is handed out first.
    EXPECT_EQ(first, a);
    EXPECT_EQ(second, b);
    EXPECT_EQ(log.count("[FeatureFactory] Reusing feature set"), 2u);
    EXPECT_EQ(first->getRefCount(), 1);
    // A reused set has the same counts as a fresh one; a count left over from its earlier use
    // would keep it from returning to the pool or being freed later.
    EXPECT_EQ(lumk::countsOf(first)->weak.load(), 1);
    EXPECT_EQ(first->getFeature(3), FeaturePoint());
    EXPECT_EQ(first->getConfidence(), 0.f);
    // The pool is empty again: the next set is new.
    IFeatureSet* third = factory->createFeatureSet();
    EXPECT_NE(third, a);
    EXPECT_NE(third, b);
    EXPECT_EQ(log.count("[FeatureFactory] Creating feature set"), 3u);
    first->release();
    second->release();
    third->release();
}

TEST(LandmarksFeaturePool, SetsHoldTheFactoryWeaklyAndFreeThemselvesAfterIt) {
    auto factory = makeFactory();
    lumk::FeatureFactory* raw = factory.get();
    auto set = makeSet(factory.get());
    auto pooled = makeSet(factory.get());
    pooled.reset();  // pooled sets end with the factory

    EXPECT_EQ(lumk::countsOf(raw)->weak.load(), 2);  // itself and the set in use
    {
        // The scope matters: getFactory returns a strong reference, which has to be gone before
        // the reset below, or the factory would survive it.
        Ref<IFeatureFactory> owner = Ref<IFeatureFactory>::adopt(set->getFactory());
        EXPECT_EQ(owner.get(), static_cast<IFeatureFactory*>(raw));
        EXPECT_EQ(raw->getRefCount(), 2);
    }
    factory.reset();
    EXPECT_EQ(set->getFactory(), nullptr);
    // Reading the counts through raw is still valid here, because the weak reference of the set
    // keeps the memory block after the factory object itself has ended.
    EXPECT_EQ(lumk::countsOf(raw)->weak.load(), 1);  // the factory block waits for the set
    set.reset();  // frees the set and then the factory block (checked by the leak sanitizer)
}

TEST(LandmarksFeatureFactory, DetectorTypesAndDefaults) {
    ovrin_test::LogCapture log;
    auto factory = makeFactory();
    EXPECT_EQ(factory->getType(), 0x00037066u);
    EXPECT_EQ(factory->getDefaultDetectorType(), lumk::FT_FL);

    // FT_DEFAULT stands for whatever the default is, so it cannot be the default itself. A refused
    // type leaves the earlier choice in place, as the check after the two refusals shows.
    EXPECT_FALSE(factory->setDefaultDetectorType(lumk::FT_DEFAULT));
    EXPECT_TRUE(log.contains("[FeatureFactory] Unknown or unsupported default detector type [FT_DEFAULT]."));
    EXPECT_FALSE(factory->setDefaultDetectorType(lumk::FeatureDetectorType(2)));
    EXPECT_TRUE(log.contains("[FeatureFactory] Unknown or unsupported default detector type [UNKNOWN]."));
    EXPECT_EQ(factory->getDefaultDetectorType(), lumk::FT_FL);
    EXPECT_TRUE(factory->setDefaultDetectorType(lumk::FT_VGG));
    EXPECT_TRUE(log.contains("[FeatureFactory] Setting default detector type to [FT_VGG]."));
    EXPECT_EQ(factory->getDefaultDetectorType(), lumk::FT_VGG);

    struct Case {
        int32_t type;
        const char* message;
    };
    // Having a printable name does not make a type creatable: 3 and 4 have names and are refused
    // just like the unnamed 2 and -7.
    const Case refused[] = {
        {3, "[FeatureFactory] Unknown detector type [FT_FACTORY]."},
        {2, "[FeatureFactory] Unknown detector type [UNKNOWN]."},
        {4, "[FeatureFactory] Unknown detector type [FT_COUNT]."},
        {-7, "[FeatureFactory] Unknown detector type [UNKNOWN]."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.type);
        // Cleared for each case, since the UNKNOWN message occurs twice and an earlier one would
        // satisfy the check.
        log.clear();
        EXPECT_EQ(factory->createDetector(lumk::FeatureDetectorType(c.type)), nullptr);
        EXPECT_TRUE(log.contains(c.message));
    }

    // The default is FT_VGG now: without its model file the detector is
    // still made.
    log.clear();
    auto byDefault = Ref<lumk::IFeatureDetector>::adopt(factory->createDetector(lumk::FT_DEFAULT));
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(byDefault->getType(), 0x00007066u);
    EXPECT_TRUE(log.contains("[FeatureFactory] Creating detector of type [FT_VGG]."));
}

}  // namespace
