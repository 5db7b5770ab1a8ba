/*
 * Exercises the engine's creation functions and the settings provider, data directory and
 * factories that an engine hands out. The fixture moves the process into an empty temporary
 * directory; a test writes data/ovrin.conf there or leaves it out, then creates the engine and
 * compares return values, reference counts and captured log messages. The current directory
 * belongs to the whole process, so these tests cannot share a process with others running at the
 * same time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "lumk/Ovrin.h"
#include "support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using lumk::IOvrin;
using lumk::Ref;

// Runs each test in a fresh working directory, so whether
// "./data/ovrin.conf" exists is up to the test.
class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ovrin_engine_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_directory = pattern;
        fs::current_path(m_directory);
    }
    void TearDown() override {
        // Go back first, so that the process is not left standing in a deleted directory; the
        // error_code overload keeps a failed removal from throwing.
        fs::current_path(m_previous);
        std::error_code ignored;
        fs::remove_all(m_directory, ignored);
    }
    void writeConfiguration(const std::string& text) {
        fs::create_directories("data");
        // The path is relative to the directory SetUp chose; opening truncates, so a second call
        // replaces the earlier content.
        std::ofstream("data/ovrin.conf") << text;
    }

    fs::path m_previous;
    fs::path m_directory;
};

const std::vector<ovrin_test::LogMessage> kLoadMessages = {
    {kyt::log::Debug, "[createOvrin] Creating settings providers."},
    {kyt::log::Debug, "[createOvrin] Trying to load './data/ovrin.conf'."},
};

void expectMessages(const ovrin_test::LogCapture& log, const std::vector<ovrin_test::LogMessage>& expected) {
    const auto messages = log.messages();
    // A failed ASSERT returns from this helper only, which still keeps the loop from indexing past
    // a shorter list; the calling test goes on.
    ASSERT_EQ(messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(messages[i].level, expected[i].level) << i;
        EXPECT_EQ(messages[i].text, expected[i].text) << i;
    }
}

TEST_F(ExportsTest, WithoutConfigurationFlagNothingIsLoadedOrLogged) {
    writeConfiguration("<settings/>");  // there, but not to be read
    // The three values share bit 1 and differ in the others, so bit 1 alone must suppress loading.
    for (uint32_t flags : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flags);
        ovrin_test::LogCapture log;
        // createOvrin returns an object that already counts one reference; adopt takes it over
        // without adding another, hence the count of 1 below.
        Ref<IOvrin> engine = Ref<IOvrin>::adopt(lumk::createOvrin(flags));
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->getRefCount(), 1);
        EXPECT_EQ(engine->getSettingsProvider(), nullptr);
        EXPECT_STREQ(engine->getDataDirectory(), "");
        EXPECT_EQ(engine->getType(), 0x00015243u);
        EXPECT_TRUE(log.empty());
    }
}

TEST_F(ExportsTest, MissingOrBrokenConfigurationWarnsAndUsesDefaults) {
    struct Case {
        const char* content;  // null: no file
        uint32_t flags;       // only bit 1 counts
    };
    // The cases without a file must come first, because a file written by one case stays for the
    // next. Flag 1 sets bit 0 only and so still tries to load.
    for (const Case c : {Case{nullptr, 0}, Case{nullptr, 1}, Case{"<settings><section", 0}, Case{"<other/>", 0}}) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        if (c.content) writeConfiguration(c.content);
        ovrin_test::LogCapture log;
        Ref<IOvrin> engine = Ref<IOvrin>::adopt(lumk::createOvrin(c.flags));
        ASSERT_TRUE(engine);
        auto expected = kLoadMessages;
        expected.push_back({kyt::log::Warning, "[createOvrin] Could not load configuration file, will use defaults."});
        expectMessages(log, expected);
        EXPECT_EQ(engine->getSettingsProvider(), nullptr);
        EXPECT_STREQ(engine->getDataDirectory(), "./data");
    }
}

TEST_F(ExportsTest, ConfigurationFileGivesTheEngineAProvider) {
    writeConfiguration(
        "<settings><section name=\"Engine::Test\">"
        "<param name=\"answer\" type=\"Value::Int1\" x=\"42\" desc=\"\"/>"
        "</section></settings>");
    ovrin_test::LogCapture log;
    Ref<IOvrin> engine = Ref<IOvrin>::adopt(lumk::createOvrin(0));
    ASSERT_TRUE(engine);
    expectMessages(log, kLoadMessages);
    lumk::ISettingsProvider* provider = engine->getSettingsProvider();
    ASSERT_NE(provider, nullptr);
    EXPECT_STREQ(provider->getDefaultPath(), "./data/ovrin.conf");
    EXPECT_EQ(provider->getType(), 0x00005243u);
    EXPECT_EQ(provider->getRefCount(), 1);  // only the engine holds it
    const lumk::Value answer = provider->getValue("Engine::Test", "answer");
    EXPECT_EQ(answer.type, lumk::Value::Int1);
    EXPECT_EQ(answer.asInt(), 42);
    EXPECT_STREQ(engine->getDataDirectory(), "./data");

    // The provider outlives the engine for whoever retained it.
    provider->retain();
    // The retain above made the count 2; ending the engine brings it back to 1, and the release
    // below to 0, after which provider must not be used.
    engine.reset();
    EXPECT_EQ(provider->getRefCount(), 1);
    EXPECT_EQ(provider->release(), 0);
}

TEST_F(ExportsTest, CreateSettingsProvider) {
    EXPECT_EQ(lumk::createSettingsProvider(nullptr), nullptr);
    EXPECT_EQ(lumk::createSettingsProvider("missing.conf"), nullptr);
    writeConfiguration("<settings/>");
    Ref<lumk::ISettingsProvider> provider =
        Ref<lumk::ISettingsProvider>::adopt(lumk::createSettingsProvider("data/ovrin.conf"));
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->getRefCount(), 1);
    EXPECT_TRUE(provider->isEmpty());
}

TEST(Exports, VersionAndBuildTexts) {
    const lumk::Version version = lumk::getVersion();
    EXPECT_EQ(version.reserved, 0);
    char expected[16];
    std::snprintf(expected, sizeof(expected), "%u.%u.%u", unsigned(version.major), unsigned(version.minor),
                  unsigned(version.patch));
    EXPECT_STREQ(lumk::getVersionString(), expected);
    const std::string hash = lumk::getVersionHash();
    EXPECT_EQ(hash.size(), 40u);
    // No character outside the lowercase hex digits may occur, so find_first_not_of has to come up
    // empty.
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    EXPECT_STREQ(lumk::getBuildInfo(), "SSE: ON;AVX: OFF;");
}

TEST_F(ExportsTest, EngineSettingsReachOnlyFactoriesMadeAfterwards) {
    Ref<IOvrin> engine = Ref<IOvrin>::adopt(lumk::createOvrin(lumk::OCF_NO_CONFIGURATION));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->retain(), 2);
    EXPECT_EQ(engine->release(), 1);
    // Made before the engine is configured, to show below that later changes do not reach it.
    Ref<lumk::IEstimatorFactory> before = Ref<lumk::IEstimatorFactory>::adopt(engine->createEstimatorFactory(0));
    ASSERT_TRUE(before);

    writeConfiguration("<settings/>");
    Ref<lumk::ISettingsProvider> provider =
        Ref<lumk::ISettingsProvider>::adopt(lumk::createSettingsProvider("data/ovrin.conf"));
    ASSERT_TRUE(provider);
    engine->setDataDirectory("/models");
    engine->setSettingsProvider(provider.get());
    EXPECT_STREQ(engine->getDataDirectory(), "/models");
    EXPECT_EQ(engine->getSettingsProvider(), provider.get());
    EXPECT_EQ(provider->getRefCount(), 2);  // the caller and the engine

    // Takes the engine's directory and provider as they are now, raising the provider's count from
    // 2 to 3.
    Ref<lumk::IEstimatorFactory> after = Ref<lumk::IEstimatorFactory>::adopt(engine->createEstimatorFactory(0));
    ASSERT_TRUE(after);
    EXPECT_STREQ(after->getDataDirectory(), "/models");
    EXPECT_EQ(after->getSettingsProvider(), provider.get());
    EXPECT_STREQ(before->getDataDirectory(), "");
    EXPECT_EQ(before->getSettingsProvider(), nullptr);
    Ref<lumk::IEstimatorFactory> unconfigured =
        Ref<lumk::IEstimatorFactory>::adopt(engine->createEstimatorFactory(lumk::FCF_NO_CONFIGURATION));
    ASSERT_TRUE(unconfigured);
    EXPECT_EQ(unconfigured->getSettingsProvider(), nullptr);

    // The factory holds its own reference: it keeps the provider and its
    // data directory after the engine has ended.
    engine.reset();
    // The engine's end took the count from 3 to 2; before and unconfigured hold no provider and
    // add nothing.
    EXPECT_EQ(provider->getRefCount(), 2);  // the caller and the factory
    EXPECT_STREQ(after->getDataDirectory(), "/models");
    after.reset();
    EXPECT_EQ(provider->getRefCount(), 1);
}

}  // namespace
