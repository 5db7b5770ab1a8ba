/*
 * Tests the logger by three routes: messages gathered inside the process, text caught on standard
 * error, and the output of a separate probe program. The in-process tests change a level that
 * outlives a single call, so they do it through a scope object that puts the old one back for the
 * next test. The environment test needs a fresh process for each value, so it builds a shell
 * command and searches the merged output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kyt/Log.h"
#include "support/LogCapture.h"

namespace {

using ovrin_test::LogCapture;
using ovrin_test::LogMessage;

// Sets a stderr level for one scope.
class LevelScope {
public:
    // The old level is saved in the initializer, before the body sets the new one. Scopes may
    // nest, since destruction in reverse order unwinds the levels one by one.
    explicit LevelScope(int level) : m_previous(kyt::log::getLevel()) { kyt::log::setLevel(level); }
    ~LevelScope() { kyt::log::setLevel(m_previous); }

private:
    int m_previous;
};

TEST(Log, SinkReceivesExactTextsAtEveryLevel) {
    LevelScope quiet(kyt::log::None);  // the sink sees messages stderr does not
    LogCapture log;
    kyt::log::debug("[Tag] debug %d", 1);
    kyt::log::info("[Tag] info %s.", "text");
    kyt::log::warn("[Tag] warn %.2f", 0.5);
    kyt::log::error("[Tag] error \"%s\"", "./data/face.xml");
    kyt::log::write(kyt::log::Info, "[Tag] write %u%%", 7u);
    kyt::log::write(kyt::log::Error, "plain");
    const auto messages = log.messages();
    const std::vector<std::pair<int, std::string>> expected = {
        {kyt::log::Debug, "[Tag] debug 1"},           {kyt::log::Info, "[Tag] info text."},
        {kyt::log::Warning, "[Tag] warn 0.50"},       {kyt::log::Error, "[Tag] error \"./data/face.xml\""},
        {kyt::log::Info, "[Tag] write 7%"},           {kyt::log::Error, "plain"},
    };
    // This must stop the test on a mismatch, because the loop below indexes messages by the
    // expected count.
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].level, expected[i].first) << i;
        EXPECT_EQ(messages[i].text, expected[i].second) << i;
    }
}

TEST(Log, LongMessagesAreNotCut) {
    LevelScope quiet(kyt::log::None);
    LogCapture log;
    // The whole text is compared, so a cut at any length up to the closing quote and full stop
    // shows up.
    const std::string path(5000, 'p');
    kyt::log::error("[DPMDetector] Failed to load model from \"%s\".", path.c_str());
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0], "[DPMDetector] Failed to load model from \"" + path + "\".");
}

TEST(Log, StandardErrorShowsOnlyLevelsFromTheThreshold) {
    struct Case {
        int level;
        bool debug, info, warn, error;
    };
    for (const Case c : {Case{kyt::log::Debug, true, true, true, true},
                         Case{kyt::log::Warning, false, false, true, true},
                         Case{kyt::log::Error, false, false, false, true},
                         Case{kyt::log::None, false, false, false, false}}) {
        SCOPED_TRACE(c.level);
        LevelScope scope(c.level);
        EXPECT_EQ(kyt::log::getLevel(), c.level);
        // Each capture must be closed by GetCapturedStderr before the next pass opens another, so
        // nothing in between may leave the loop.
        testing::internal::CaptureStderr();
        kyt::log::debug("stderr-debug");
        kyt::log::info("stderr-info");
        kyt::log::warn("stderr-warn");
        kyt::log::error("stderr-error");
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out.find("stderr-debug") != std::string::npos, c.debug) << out;
        EXPECT_EQ(out.find("stderr-info") != std::string::npos, c.info) << out;
        // The newline is part of the search here, so this also checks that the message ends its
        // line.
        EXPECT_EQ(out.find("stderr-warn\n") != std::string::npos, c.warn) << out;
        EXPECT_EQ(out.find("stderr-error\n") != std::string::npos, c.error) << out;
    }
}

// Runs the probe with KYT_LOG_LEVEL set to value (unset for null) and
// returns what it wrote to both streams.
std::string runProbe(const char* value) {
    // The value goes between single quotes, so it must not hold one itself. An empty value still
    // sets the variable, while env -u removes one inherited from the test's own environment.
    std::string command = value ? "KYT_LOG_LEVEL='" + std::string(value) + "' " : "env -u KYT_LOG_LEVEL ";
    command += "'" KYT_LOG_LEVEL_PROBE "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result holds no "level=" line, so a probe that cannot start fails the caller's
    // check.
    if (!pipe) return "";
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST(Log, LevelComesFromTheEnvironmentWithWarningAsDefault) {
    struct Case {
        const char* value;
        int level;
    };
    // Names and single digits are both accepted; anything else gives 2. "12" must not be read as
    // its first digit, 1.
    for (const Case c : {Case{nullptr, 2}, Case{"", 2}, Case{"debug", 0}, Case{"info", 1}, Case{"warn", 2},
                         Case{"error", 3}, Case{"none", 4}, Case{"1", 1}, Case{"4", 4}, Case{"verbose", 2},
                         Case{"12", 2}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        const std::string out = runProbe(c.value);
        // The newline closes the number, so "level=1" cannot match "level=12".
        EXPECT_NE(out.find("level=" + std::to_string(c.level) + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("probe-debug") != std::string::npos, c.level <= 0) << out;
        EXPECT_EQ(out.find("probe-info") != std::string::npos, c.level <= 1) << out;
        EXPECT_EQ(out.find("probe-warn") != std::string::npos, c.level <= 2) << out;
        EXPECT_EQ(out.find("probe-error") != std::string::npos, c.level <= 3) << out;
    }
}

}  // namespace
