/*
 * Checks the rules that the small value types keep: which detections count as valid, which text a
 * result code gives, how keys sort and how a value stores its payload. The tests share no state,
 * so their order does not matter. The detection and result tests walk a table and attach the row
 * to the failure text, while the key and value tests spell out single comparisons. Most of the
 * weight lies on boundaries, such as the longest text that still fits and the first one that does
 * not.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "lumk/Result.h"
#include "lumk/Settings.h"
#include "lumk/Types.h"

namespace {

using lumk::Detection;
using lumk::Key;
using lumk::Result;
using lumk::Value;

// The rectangle's y is fixed at 3, so no row of the table says anything about y.
Detection make(int x, int w, int h, float score, float yaw, float pitch, float roll) {
    Detection d;
    d.rect = lumk::Rect(x, 3, w, h);
    d.score = score;
    d.yaw = yaw;
    d.pitch = pitch;
    d.roll = roll;
    return d;
}

TEST(Detection, IsValidTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Detection d;
        bool valid;
    };
    // Each refused row breaks a single condition and keeps the rest in range, so a failure points
    // at one check. The near misses are real floats: nextafter gives the first value above 1, and
    // 180.0001f does not round back to 180. The NaN rows matter because NaN compares false both
    // ways, so a test of the form "below the minimum or above the maximum" would let it through.
    const Case cases[] = {
        {"plain", make(0, 10, 10, 0.5f, 0, 0, 0), true},
        {"width 0", make(0, 0, 10, 0.5f, 0, 0, 0), false},
        {"height 0", make(0, 10, 0, 0.5f, 0, 0, 0), false},
        {"negative width", make(0, -1, 10, 0.5f, 0, 0, 0), false},
        {"bounds inclusive", make(0, 1, 1, 1.0f, 180, -180, -180), true},
        {"score 0", make(0, 1, 1, 0.0f, -180, 180, 180), true},
        {"score above 1", make(0, 1, 1, std::nextafter(1.0f, 2.0f), 0, 0, 0), false},
        {"score below 0", make(0, 1, 1, -0.0001f, 0, 0, 0), false},
        {"yaw beyond", make(0, 1, 1, 0.5f, 180.0001f, 0, 0), false},
        {"pitch beyond", make(0, 1, 1, 0.5f, 0, -180.0001f, 0), false},
        {"roll beyond", make(0, 1, 1, 0.5f, 0, 0, 181), false},
        {"score NaN", make(0, 1, 1, nan, 0, 0, 0), false},
        {"yaw NaN", make(0, 1, 1, 0.5f, nan, 0, 0), false},
        {"pitch NaN", make(0, 1, 1, 0.5f, 0, nan, 0), false},
        {"roll NaN", make(0, 1, 1, 0.5f, 0, 0, nan), false},
        {"roll infinite", make(0, 1, 1, 0.5f, 0, 0, -inf), false},
        {"x negative is not tested", make(-5, 4, 4, 0.5f, 0, 0, 0), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.d.isValid(), c.valid) << c.what;
}

TEST(Result, TextOfEveryCodeAndOfCodesWithoutOne) {
    // The last four rows lie outside the known codes and must fall back to the text of code 8. The
    // two extremes would also expose a lookup that indexes a table before checking the range.
    const std::map<int32_t, std::string> expected = {
        {0, "Ok"},
        {1, "Internal error"},
        {2, "Invalid input"},
        {3, "Invalid image"},
        {4, "Invalid position"},
        {5, "Invalid key"},
        {6, "Module is not initialized"},
        {7, "Module is not ready"},
        {8, "Unknown error"},
        {9, "Buffer is full"},
        {10, "Buffer is empty"},
        {11, "Unknown error"},
        {-1, "Unknown error"},
        {INT32_MIN, "Unknown error"},
        {INT32_MAX, "Unknown error"},
    };
    for (const auto& [code, text] : expected) {
        EXPECT_EQ(std::string(Result::textOf(code)), text) << code;
        EXPECT_EQ(std::string(Result(code).what()), text) << code;
    }
    // A default-constructed result has to count as success.
    EXPECT_TRUE(Result().isOk());
    EXPECT_TRUE(Result(Result::BufferIsFull).isError());
    EXPECT_EQ(Result(Result::InvalidKey).code, 5);
}

TEST(Key, OrdersBySectionThenParameterAsUnsignedBytes) {
    // The section decides first: 'A' is 0x41 and 'a' is 0x61, so the larger parameter "b" does not
    // matter.
    EXPECT_TRUE(Key("A", "b") < Key("a", "a"));
    EXPECT_FALSE(Key("a", "a") < Key("A", "b"));
    // A section that is a prefix of another sorts first. Comparing the joined texts would turn
    // this round, as "ay" is greater than "abx".
    EXPECT_TRUE(Key("a", "y") < Key("ab", "x"));
    EXPECT_FALSE(Key("ab", "x") < Key("a", "y"));
    // As a signed char, 0x80 is -128 and would sort before 'z' (122); as an unsigned byte it is
    // 128 and sorts after it.
    EXPECT_TRUE(Key("s", "z") < Key("s", "\x80"));
    EXPECT_TRUE(Key("z", "p") < Key("\x80", "p"));
    EXPECT_TRUE(Key("s", "") < Key("s", "a"));
    // A key must not be less than itself, or std::map could not recognise duplicates.
    EXPECT_FALSE(Key("s", "p") < Key("s", "p"));
    EXPECT_TRUE(Key("s", "p") == Key(std::string("s"), std::string("p")));
    EXPECT_TRUE(Key(nullptr, nullptr) == Key("", ""));

    // A map walks keys in that order.
    std::map<Key, int> m{{Key("\x80", ""), 3}, {Key("a", "a"), 1}, {Key("A", "b"), 0}, {Key("ab", "x"), 2}};
    // The values are the expected ranks, inserted out of order as 3, 1, 0, 2, so the walk must
    // yield 0, 1, 2, 3.
    int expected = 0;
    for (const auto& entry : m) EXPECT_EQ(entry.second, expected++);
}

TEST(Value, LayoutAndConstructors) {
    static_assert(sizeof(Value) == 20, "16 bytes of payload and the type");
    static_assert(offsetof(Value, type) == 16, "type follows the payload");

    const Value undefined;
    EXPECT_EQ(undefined.type, Value::Undefined);
    // The four ints cover the whole 16-byte payload, so this shows that it starts zeroed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(undefined.data.i[i], 0);

    const Value i4 = Value::makeInt4(1, -2, 3, INT32_MIN);
    EXPECT_EQ(i4.type, Value::Int4);
    EXPECT_EQ(i4.asInt(1), -2);
    EXPECT_EQ(i4.asInt(3), INT32_MIN);
    const Value f2 = Value::makeFloat2(0.25f, -1.5f);
    EXPECT_EQ(f2.type, Value::Float2);
    EXPECT_EQ(f2.asFloat(1), -1.5f);
    // Components beyond those given read as zero.
    EXPECT_EQ(f2.asFloat(2), 0.0f);
    EXPECT_EQ(Value::makeInt(7).type, Value::Int1);
    EXPECT_EQ(Value::makeFloat3(1, 2, 3).type, Value::Float3);
}

TEST(Value, MakeStringKeepsFifteenBytesAndRefusesLonger) {
    // Fifteen characters and the terminator fill the 16 bytes exactly.
    const std::string fifteen = "abcdefghijklmno";
    const Value fits = Value::makeString(fifteen.c_str());
    EXPECT_EQ(fits.type, Value::String);
    EXPECT_EQ(std::string(fits.asString()), fifteen);
    EXPECT_EQ(fits.data.text[15], '\0');

    // The first text has 16 characters and misses by the terminator alone. It is refused whole,
    // not cut to fit, and the payload stays zero.
    for (const char* tooLong : {"abcdefghijklmnop", "a text of far more than sixteen bytes"}) {
        const Value refused = Value::makeString(tooLong);
        EXPECT_EQ(refused.type, Value::Undefined) << tooLong;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(refused.data.i[i], 0) << tooLong;
    }

    // Empty text is still a string, whereas a null pointer gives an undefined value.
    const Value empty = Value::makeString("");
    EXPECT_EQ(empty.type, Value::String);
    EXPECT_EQ(std::string(empty.asString()), "");
    EXPECT_EQ(Value::makeString(nullptr).type, Value::Undefined);

    // A shorter text leaves no stale bytes behind it.
    const Value shortText = Value::makeString("ab");
    for (int i = 2; i < 16; ++i) EXPECT_EQ(shortText.data.text[i], '\0') << i;
}

}  // namespace
