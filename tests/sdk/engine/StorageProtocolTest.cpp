/*
 * Exercises the helpers that write and read a type tag followed by raw fields, using an in-memory
 * archive that records its calls and can fail at a chosen one. A small record type drives the save
 * and load paths, and direct calls cover the tag and integer helpers. The tests look at the number
 * and size of archive calls as well as the bytes, because these show where an operation stopped.
 * Failed loads are followed by a look at the target, which must keep its former values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/StorageProtocol.h"
#include "lumk/TypeIds.h"
#include "sdk/engine/MemoryArchive.h"

namespace {

using lumk::storage::Field;
using lumk::storage::Slot;
using ovrin_test::MemoryArchive;

constexpr uint32_t kTag = lumk::TypeId::FeatureSet;  // 0x00027066
// The tag with its lowest byte first, written out by hand so that the tests do not depend on the
// helper they check.
const std::vector<uint8_t> kTagBytes = {0x66, 0x70, 0x02, 0x00};

// A small stored object the way the storage classes use the helpers: the
// load goes through temporaries and is committed only when it all worked.
struct Record {
    int16_t points[4] = {1, 2, 3, 4};
    uint16_t confidence = 500;

    // The fields go over as address and size without an element type, so the payload follows the
    // memory order of the machine. The array is one field of 8 bytes.
    bool save(lumk::IArchive* archive, uint32_t flags) const {
        return lumk::storage::saveTagged(archive, kTag, flags,
                                         {{points, sizeof(points)}, {&confidence, sizeof(confidence)}});
    }
    bool load(lumk::IArchive* archive, uint32_t flags) {
        // Left uninitialised on purpose: both temporaries are read only after loadTagged() has
        // returned true.
        int16_t p[4];
        uint16_t c;
        if (!lumk::storage::loadTagged(archive, kTag, flags, {{p, sizeof(p)}, {&c, sizeof(c)}})) return false;
        std::memcpy(points, p, sizeof(p));
        confidence = c;
        return true;
    }
};

// The first argument is taken by value, so growing it leaves the caller's vector, such as
// kTagBytes, unchanged.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StorageProtocol, TagIsTheTypeIdLittleEndianInOneCall) {
    MemoryArchive archive;
    ASSERT_TRUE(lumk::storage::writeTag(archive, kTag, 0));
    EXPECT_EQ(archive.bytes(), kTagBytes);
    // A single four-byte call matters to the failure tests below, which count the tag as one call.
    EXPECT_EQ(archive.callSizes(), std::vector<size_t>{4});

    MemoryArchive wide;
    // Four different bytes make any wrong order visible.
    ASSERT_TRUE(lumk::storage::writeUint32(wide, 0x01020304u));
    EXPECT_EQ(wide.bytes(), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

TEST(StorageProtocol, OnlyBitZeroDropsTheTag) {
    struct Case {
        uint32_t flags;
        uint64_t size;
    };
    // The values 2 and 0xFFFFFFFE set other bits and must keep the tag; 1 and 3 have bit zero set
    // and must drop it.
    for (const Case c : {Case{0, 4}, Case{1, 0}, Case{2, 4}, Case{3, 0}, Case{0xFFFFFFFEu, 4}}) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(lumk::storage::tagSize(c.flags), c.size);
        MemoryArchive archive;
        ASSERT_TRUE(lumk::storage::writeTag(archive, kTag, c.flags));
        EXPECT_EQ(archive.bytes().size(), c.size);
        MemoryArchive reader(kTagBytes);
        // With the tag dropped, reading succeeds without touching the archive, even though tag
        // bytes are there.
        EXPECT_TRUE(lumk::storage::readTag(reader, kTag, c.flags));
        EXPECT_EQ(reader.calls(), c.size ? 1 : 0);
    }
}

TEST(StorageProtocol, ReadTagRefusesAnotherIdAndShortStreams) {
    MemoryArchive other(kTagBytes);
    EXPECT_FALSE(lumk::storage::readTag(other, lumk::TypeId::HOGDescriptor, 0));
    // One byte short of a tag, though the three present are right.
    MemoryArchive shortStream({0x66, 0x70, 0x02});
    EXPECT_FALSE(lumk::storage::readTag(shortStream, kTag, 0));
    // The bytes are correct here, so the refusal can come only from the failed call.
    MemoryArchive failing(kTagBytes);
    failing.failAtCall(1);
    EXPECT_FALSE(lumk::storage::readTag(failing, kTag, 0));
}

TEST(StorageProtocol, SaveWritesTagThenEveryField) {
    Record r;
    MemoryArchive archive;
    ASSERT_TRUE(r.save(&archive, 0));
    // The confidence 500 is 0x01F4, stored as F4 01.
    const std::vector<uint8_t> payload = {1, 0, 2, 0, 3, 0, 4, 0, 0xF4, 0x01};
    EXPECT_EQ(archive.bytes(), concat(kTagBytes, payload));
    EXPECT_EQ(archive.callSizes(), (std::vector<size_t>{4, 8, 2}));

    MemoryArchive untagged;
    ASSERT_TRUE(r.save(&untagged, lumk::SF_NO_TYPE_TAG));
    EXPECT_EQ(untagged.bytes(), payload);
    EXPECT_FALSE(r.save(nullptr, 0));
}

TEST(StorageProtocol, SaveStopsAtAFailedTagButAttemptsEveryPayloadWrite) {
    struct Case {
        // Counted from one: call 1 is the tag, 2 the points and 3 the confidence.
        int failAt;
        int expectedCalls;
    };
    // The tag failing ends the save at once; a payload failure does not stop
    // the later writes.
    for (const Case c : {Case{1, 1}, Case{2, 3}, Case{3, 3}}) {
        SCOPED_TRACE(c.failAt);
        Record r;
        MemoryArchive archive;
        archive.failAtCall(c.failAt);
        EXPECT_FALSE(r.save(&archive, 0));
        EXPECT_EQ(archive.calls(), c.expectedCalls);
    }
}

TEST(StorageProtocol, FailedLoadLeavesTheObjectAsItWas) {
    Record source;
    // Both values differ from a new record's defaults, so a partly committed load would show.
    source.points[0] = -7;
    source.confidence = 65535;
    MemoryArchive stored;
    ASSERT_TRUE(source.save(&stored, 0));

    struct Case {
        int failAt;
        int expectedCalls;
    };
    // Failing at call 3 is the telling case: the points have already been read as -7, yet the
    // target must still hold 1. As in saving, a failed payload call does not prevent the next one.
    for (const Case c : {Case{1, 1}, Case{2, 3}, Case{3, 3}}) {
        SCOPED_TRACE(c.failAt);
        MemoryArchive archive(stored.bytes());
        archive.failAtCall(c.failAt);
        Record target;
        EXPECT_FALSE(target.load(&archive, 0));
        EXPECT_EQ(archive.calls(), c.expectedCalls);
        EXPECT_EQ(target.points[0], 1);
        EXPECT_EQ(target.confidence, 500);
    }

    // Dropping the last of the 14 bytes leaves the confidence half present.
    MemoryArchive truncated(std::vector<uint8_t>(stored.bytes().begin(), stored.bytes().end() - 1));
    Record target;
    EXPECT_FALSE(target.load(&truncated, 0));
    EXPECT_EQ(target.confidence, 500);
    EXPECT_FALSE(target.load(nullptr, 0));

    // The same target is used again, so earlier failures must not keep a good load from working.
    MemoryArchive good(stored.bytes());
    ASSERT_TRUE(target.load(&good, 0));
    EXPECT_EQ(target.points[0], -7);
    EXPECT_EQ(target.confidence, 65535);
}

TEST(StorageProtocol, WrongTagReadsNoPayload) {
    // Ten payload bytes follow the foreign tag, enough for a full record, so only the tag can
    // cause the refusal.
    MemoryArchive archive(concat({0x64, 0x70, 0x00, 0x00}, std::vector<uint8_t>(10, 9)));
    Record target;
    EXPECT_FALSE(target.load(&archive, 0));
    EXPECT_EQ(archive.calls(), 1);
    EXPECT_EQ(target.confidence, 500);

    // Without the tag the caller vouches for the kind: the bytes are taken.
    MemoryArchive untagged(std::vector<uint8_t>(10, 9));
    ASSERT_TRUE(target.load(&untagged, lumk::SF_NO_TYPE_TAG));
    EXPECT_EQ(target.confidence, 0x0909);
}

TEST(StorageProtocol, ReadUint32LeavesValueOnFailure) {
    // The first read uses four bytes and leaves 0xAA alone. The second must fail without mixing
    // that byte into the value.
    MemoryArchive archive({0x04, 0x03, 0x02, 0x01, 0xAA});
    uint32_t value = 7;
    ASSERT_TRUE(lumk::storage::readUint32(archive, value));
    EXPECT_EQ(value, 0x01020304u);
    EXPECT_FALSE(lumk::storage::readUint32(archive, value));
    EXPECT_EQ(value, 0x01020304u);
}

}  // namespace
