/*
 * Checks DynamicLibrary against libm and a small test module: loading, symbol lookup, failure
 * messages, and how copies share a module. Whether the test module is still mapped is asked of the
 * loader itself, which counts loads per module and drops it with the last one. Several tests
 * therefore require that the module is not resident when they start, and each one has to release
 * all its loads.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lumk/core/DynamicLibrary.h"
#include "support/LogCapture.h"

using lumk::DynamicLibrary;

namespace {

using AnswerFunction = int (*)();
using CosFunction = double (*)(double);

// Whether the test module is loaded in the process at all.
bool pluginResident() {
    // RTLD_NOLOAD returns a handle only if the module is already mapped, but that handle counts as
    // one more load. The dlclose below gives it back; otherwise asking would keep the module
    // resident.
    void* handle = dlopen(CORE_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

int callAnswer(const DynamicLibrary& library) {
    auto answer = reinterpret_cast<AnswerFunction>(library.getFunctionAddress("coreTestPluginAnswer"));
    // -1 stands for a missing symbol and differs from the 42 that the module answers.
    return answer ? answer() : -1;
}

const std::string kFailurePrefix = "[DynamicLibrary] Failed to load ";

}  // namespace

TEST(CoreDynamicLibrary, LoadsAndLooksUpSymbols) {
    DynamicLibrary libm;
    ASSERT_TRUE(libm.load("libm.so.6"));
    EXPECT_TRUE(libm.isLoaded());
    EXPECT_TRUE(static_cast<bool>(libm));
    auto cosine = reinterpret_cast<CosFunction>(libm.getFunctionAddress("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(libm.getFunctionAddress("noSuchSymbolInLibm"), nullptr);
    EXPECT_EQ(libm.getFunctionAddress(nullptr), nullptr);
    EXPECT_TRUE(libm.unload());
    EXPECT_FALSE(libm.isLoaded());
    EXPECT_FALSE(libm.unload());
}

TEST(CoreDynamicLibrary, EmptyLibraryFindsNothing) {
    DynamicLibrary empty;
    EXPECT_FALSE(empty.isLoaded());
    EXPECT_FALSE(static_cast<bool>(empty));
    EXPECT_FALSE(empty.unload());
    // cos is in the process; an empty library must not search globally.
    EXPECT_EQ(empty.getFunctionAddress("cos"), nullptr);
}

// dlopen takes a null name as the main program and succeeds, so the null case shows that load
// reports a failure here instead.
TEST(CoreDynamicLibrary, FailuresAreLoggedOnce) {
    struct Case {
        const char* name;
        std::string expectedStart;
    };
    const Case cases[] = {
        {"libcore_no_such_module.so", kFailurePrefix + "libcore_no_such_module.so with error code "},
        {nullptr, kFailurePrefix + "(null) with error code "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedStart);
        // A new capture for each case, so the count covers one load only.
        ovrin_test::LogCapture log;
        DynamicLibrary library;
        EXPECT_FALSE(library.load(c.name));
        EXPECT_FALSE(library.isLoaded());
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, 0);
        // rfind with position 0 can match only at the start, so this is a prefix check. The next
        // line looks for a digit or minus sign after the prefix, where the error code stands.
        EXPECT_EQ(messages[0].text.rfind(c.expectedStart, 0), 0u) << messages[0].text;
        EXPECT_NE(messages[0].text.find_first_of("0123456789-", c.expectedStart.size()), std::string::npos);
    }
}

TEST(CoreDynamicLibrary, ConstructorReportsTheLoad) {
    bool loaded = false;
    DynamicLibrary good(CORE_TEST_PLUGIN, &loaded);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(callAnswer(good), 42);

    ovrin_test::LogCapture log;
    // Set to true first, so the false below must have been written by the constructor.
    loaded = true;
    DynamicLibrary bad("libcore_no_such_module.so", &loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(log.messages().size(), 1u);
    DynamicLibrary quiet("libcore_no_such_module.so");
    EXPECT_FALSE(quiet.isLoaded());
}

TEST(CoreDynamicLibrary, LoadReplacesTheHeldModule) {
    ASSERT_FALSE(pluginResident());
    DynamicLibrary library(CORE_TEST_PLUGIN);
    ASSERT_TRUE(library.isLoaded());
    EXPECT_TRUE(pluginResident());
    ASSERT_TRUE(library.load("libm.so.6"));
    // Loading libm has closed the only load of the test module.
    EXPECT_FALSE(pluginResident());
}

// The loads of the test module, step by step: first makes 1, second 2, unloading first leaves 1,
// third makes 2, unloading second leaves 1, and assigning the empty first to third leaves 0.
TEST(CoreDynamicLibrary, AssignmentTakesALoadOfItsOwn) {
    ASSERT_FALSE(pluginResident());
    {
        DynamicLibrary first(CORE_TEST_PLUGIN);
        ASSERT_TRUE(first.isLoaded());
        DynamicLibrary second;
        second = first;
        EXPECT_TRUE(second.isLoaded());
        EXPECT_EQ(callAnswer(second), 42);

        // Each closes only its own load.
        EXPECT_TRUE(first.unload());
        EXPECT_TRUE(pluginResident());
        EXPECT_EQ(callAnswer(second), 42);

        DynamicLibrary third(second);
        // Self-assignment must not close the load before taking it again, nor add one that nobody
        // closes.
        second = second;
        EXPECT_TRUE(second.isLoaded());
        EXPECT_TRUE(second.unload());
        EXPECT_TRUE(pluginResident());
        EXPECT_EQ(callAnswer(third), 42);

        // Assigning an empty library empties the target.
        third = first;
        EXPECT_FALSE(third.isLoaded());
        EXPECT_FALSE(pluginResident());
    }
    // The three objects have been destroyed by now, and no load may be left over for the next
    // test.
    EXPECT_FALSE(pluginResident());
}

TEST(CoreDynamicLibrary, AssignmentBetweenModules) {
    DynamicLibrary plugin(CORE_TEST_PLUGIN);
    DynamicLibrary libm("libm.so.6");
    ASSERT_TRUE(plugin.isLoaded());
    ASSERT_TRUE(libm.isLoaded());
    // The target's old module is closed and libm is taken instead, so cos is found and the
    // module's own symbol is not.
    plugin = libm;
    EXPECT_FALSE(pluginResident());
    EXPECT_NE(plugin.getFunctionAddress("cos"), nullptr);
    EXPECT_EQ(plugin.getFunctionAddress("coreTestPluginAnswer"), nullptr);
}
