/*
 * Runs callables through guardResult and guardValue and checks that a throw inside them comes back
 * as an ordinary return value plus one logged message. guardResult answers a throw with
 * InternalError, guardValue with the failure value its caller passed in. A LogCapture is created
 * before the guarded calls, so it holds just the messages they cause.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/Boundary.h"
#include "support/LogCapture.h"

namespace {

using lumk::Result;

TEST(Boundary, PassesResultsThrough) {
    ovrin_test::LogCapture log;
    EXPECT_EQ(lumk::guardResult("Tag", [] { return Result(Result::InvalidImage); }), Result::InvalidImage);
    int value = 0;
    EXPECT_EQ(lumk::guardValue<int*>("Tag", nullptr, [&] { return &value; }), &value);
    EXPECT_TRUE(log.empty());
}

TEST(Boundary, TurnsEveryExceptionIntoFailureAndLogsWithTheTag) {
    struct Case {
        std::function<Result()> body;
        std::string prefix;
    };
    const Case cases[] = {
        {[]() -> Result { throw std::bad_alloc(); }, "[CascadeDetector] Out of memory."},
        {[]() -> Result { throw std::runtime_error("broken"); }, "[CascadeDetector] Unexpected error: broken"},
        {[]() -> Result { throw 42; }, "[CascadeDetector] Unexpected error."},
        {[]() -> Result {
             cv::Mat a(2, 2, CV_8UC1, cv::Scalar(1)), b(3, 3, CV_8UC1, cv::Scalar(2)), c;
             cv::add(a, b, c);  // sizes differ: OpenCV throws
             return Result();
         },
         "[CascadeDetector] OpenCV error: "},
    };
    for (const Case& c : cases) {
        ovrin_test::LogCapture log;
        EXPECT_EQ(lumk::guardResult("CascadeDetector", c.body), Result::InternalError);
        const auto messages = log.messages();
        // Stops the test before messages[0] is read if nothing was logged.
        ASSERT_EQ(messages.size(), 1u) << c.prefix;
        EXPECT_EQ(messages[0].level, kyt::log::Error);
        // rfind from position 0 can only match at the start, which makes this a starts-with check;
        // the OpenCV case needs that, since the rest of its text comes from the library.
        EXPECT_EQ(messages[0].text.rfind(c.prefix, 0), 0u) << messages[0].text;
    }
}

TEST(Boundary, GuardValueGivesTheFailureValue) {
    ovrin_test::LogCapture log;
    EXPECT_FALSE(lumk::guardValue<bool>("Config", false, []() -> bool { throw std::bad_alloc(); }));
    EXPECT_EQ(lumk::guardValue<int>("Config", -3, []() -> int { throw std::logic_error("x"); }), -3);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[Config] Out of memory.", "[Config] Unexpected error: x"}));
}

}  // namespace
