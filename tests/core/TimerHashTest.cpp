/*
 * Checks the timer against the system's monotonic clock, the scoped timer through the messages it
 * logs, and the hash against tables of known values. The hash tests cover both entry points, the
 * one with a built-in seed and the one that is given a seed, and end with inputs that count as
 * empty.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <cctype>
#include <string>

#include "lumk/core/Hash.h"
#include "lumk/core/Thread.h"
#include "lumk/core/Timer.h"
#include "support/LogCapture.h"

namespace {

// The reference for the timer test: seconds times 1000000000 plus the nanosecond part, in 64 bits.
int64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// "<label> done in D.DDD sec." with one integer digit for these short scopes.
bool isTimerMessage(const std::string& text, const std::string& label) {
    const std::string head = label + " done in ";
    const std::string tail = " sec.";
    // Checking the full length first makes the fixed positions below valid. "Loading done in 0.000
    // sec." has 7 + 9 + 5 + 5 = 26 characters; a time of 10.000 would be one longer and is
    // refused.
    if (text.size() != head.size() + 5 + tail.size()) return false;
    if (text.compare(0, head.size(), head) != 0) return false;
    if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string number = text.substr(head.size(), 5);
    // isdigit is defined only for unsigned char values and EOF, hence the casts.
    return std::isdigit(static_cast<unsigned char>(number[0])) && number[1] == '.' &&
           std::isdigit(static_cast<unsigned char>(number[2])) && std::isdigit(static_cast<unsigned char>(number[3])) &&
           std::isdigit(static_cast<unsigned char>(number[4]));
}

}  // namespace

TEST(CoreTimer, CountsMonotonicNanoseconds) {
    EXPECT_EQ(lumk::Timer::getTickFrequency(), 1e9);
    // The tick count is taken between two direct clock readings, so it must come from the same
    // clock and in the same unit to lie between them.
    const int64_t before = monotonicNanoseconds();
    const int64_t ticks = lumk::Timer::getTickCount();
    const int64_t after = monotonicNanoseconds();
    EXPECT_LE(before, ticks);
    EXPECT_LE(ticks, after);
    lumk::Thread::msleep(3);
    // 3 ms are 3000000 ticks at one tick per nanosecond.
    EXPECT_GE(lumk::Timer::getTickCount() - ticks, 3000000);
}

TEST(CoreScopedTimer, LogsItsScopeAtItsLevel) {
    // Capturing starts before the timers, each of which logs when its block ends.
    ovrin_test::LogCapture log;
    { lumk::ScopedTimer timer("Loading", 1); }
    { lumk::ScopedTimer timer("Saving", 3); }
    { lumk::ScopedTimer timer(nullptr, 3); }
    const auto messages = log.messages();
    // Three timers but two messages: the one with a null label stays silent.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].level, 1);
    EXPECT_TRUE(isTimerMessage(messages[0].text, "Loading")) << messages[0].text;
    EXPECT_EQ(messages[1].level, 3);
    EXPECT_TRUE(isTimerMessage(messages[1].text, "Saving")) << messages[1].text;
}

// Expected values from an independent MurmurHash3 x86_32 written in Python
// (checked there against the published vectors below).
TEST(CoreHash, MatchesMurmurHash3WithTheFixedSeed) {
    // Prefixes of 0 to 9 bytes cover empty input, each tail of one to three bytes, and one or two
    // whole 4-byte blocks. Bytes from 0x80 up would expose a sign extension.
    const unsigned char data[] = {0x00, 0x01, 0x80, 0xFF, 0x7F, 0x10, 0xAB, 0xCD, 0xEF};
    const uint32_t expected[] = {0x79372d68, 0xdc119fc3, 0xa7c8bd80, 0xb7366f63, 0xb0c09086,
                                 0xe8d5f94c, 0x3401a268, 0x8c31eef9, 0x1a5a2e0d, 0x1c183641};
    for (int length = 0; length <= 9; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(lumk::hash::compute(data, length), expected[length]);
        // The same values must come out with the seed spelled out, which pins the one compute
        // uses.
        EXPECT_EQ(lumk::hash::computeWithSeed(data, length, 0x0BADF00D), expected[length]);
    }
}

TEST(CoreHash, MatchesPublishedVectors) {
    struct Case {
        const char* bytes;
        int length;
        uint32_t seed;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"", 0, 1, 0x514E28B7},
        {"", 0, 0xFFFFFFFF, 0x81F16F39},
        {"\xff\xff\xff\xff", 4, 0, 0x76293B50},
        {"\x21\x43\x65\x87", 4, 0, 0xF55B516B},
        {"\x21\x43\x65", 3, 0, 0x7E4A8634},
        {"\x21\x43", 2, 0, 0xA0F7B07A},
        {"\x21", 1, 0, 0x72661CF4},
        {"Hello, world!", 13, 1234, 0xFAF6CDB3},
        {"The quick brown fox jumps over the lazy dog", 43, 0x9747B28C, 0x2FA826CD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(lumk::hash::computeWithSeed(c.bytes, c.length, c.seed), c.expected);
    }
}

TEST(CoreHash, NegativeLengthOrNullHashesNothing) {
    const unsigned char data[] = {1, 2, 3, 4};
    const uint32_t empty = lumk::hash::compute(data, 0);
    EXPECT_EQ(empty, 0x79372d68u);
    EXPECT_EQ(lumk::hash::compute(data, -1), empty);
    // The smallest int is written as a difference because 2147483648 itself does not fit an int.
    EXPECT_EQ(lumk::hash::compute(data, -2147483647 - 1), empty);
    EXPECT_EQ(lumk::hash::compute(nullptr, 16), empty);
}
