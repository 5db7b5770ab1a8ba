/*
 * Exercises Config through its public calls: settings files are parsed into a table of keyed
 * entries, entries are changed, and the table is written back and compared as text or by loading
 * it again. The save tests also look at the file itself, since its inode, owner, mode, links and
 * neighbours in the folder tell whether a save replaced it or wrote it in place. Checks that
 * depend on permissions hand their work to an unprivileged user when the tests run as root, and
 * get the findings back as text, where empty means success. The helpers for a failing save change
 * limits of the whole process, so they hold them for one save and then put them back.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/TestFiles.h"
#include "lumk/Ref.h"
#include "lumk/core/Config.h"
#include "kyt/Log.h"
#include "support/LogCapture.h"

using core_test::readFile;
using core_test::TempDir;
using core_test::writeFile;
using core_test::Findings;
using core_test::kNobody;
using core_test::nobodyExists;
using core_test::runUnprivileged;
using core_test::SharedDir;
using core_test::statOf;
using lumk::Config;
using lumk::Entry;
using lumk::Key;
using lumk::Ref;
using lumk::Value;

namespace {

// Takes over the reference that create returns without adding one, so the count starts at 1. A
// file that does not load gives a null Ref, which is why callers check it before use.
Ref<Config> createFrom(const std::string& path) { return Ref<Config>::adopt(Config::create(path.c_str())); }

// A Config comes from a file that loads, so an empty table needs a document with a bare root
// element. That file stays in the folder and is the default path of the result.
Ref<Config> createEmpty(const TempDir& dir) {
    const std::string path = dir.file("empty.conf");
    writeFile(path, "<settings/>");
    return createFrom(path);
}

// The input for ParsesParamsAsTheTableSays, which looks the params up by name. A param added here
// is checked once it has a row in that test's table.
const char* const kParseFile = R"(<?xml version="1.0"?>
<settings>
  <section name="S">
    <param name="int1" type="Value::Int1" x="3" desc="three"/>
    <param name="int2missing" type="Value::Int2" x="1"/>
    <param name="int2" type="Value::Int2" x="1" y="-2"/>
    <param name="int3" type="Value::Int3" x="1" y="2" z="3"/>
    <param name="int4" type="Value::Int4" x="1" y="2" z="3" w="4" extra="9"/>
    <param name="hex" type="Value::Int1" x="0x1F"/>
    <param name="neghex" type="Value::Int1" x="-0x10"/>
    <param name="blanks" type="Value::Int1" x="   42"/>
    <param name="empty" type="Value::Int1" x=""/>
    <param name="big" type="Value::Int1" x="99999999999"/>
    <param name="small" type="Value::Int1" x="-99999999999"/>
    <param name="float1" type="Value::Float1" x="0.5"/>
    <param name="float4" type="Value::Float4" x="1.5" y="-2" z="1e-3" w="  7"/>
    <param name="float3missing" type="Value::Float3" x="1" y="2"/>
    <param name="floatbad" type="Value::Float1" x="abc"/>
    <param name="floathuge" type="Value::Float1" x="-1e300"/>
    <param name="fltmax" type="Value::Float1" x="3.4028235e38"/>
    <param name="fltmaxlong" type="Value::Float1" x="3.40282347e+38"/>
    <param name="fltmaxneg" type="Value::Float1" x="-3.4028235e38"/>
    <param name="fltmaxabove" type="Value::Float1" x="3.40282356e38"/>
    <param name="fltoverflow" type="Value::Float1" x="3.4028236e38"/>
    <param name="fltoverflowneg" type="Value::Float1" x="-3.4028236e38"/>
    <param name="denormal" type="Value::Float1" x="1e-45"/>
    <param name="underflow" type="Value::Float1" x="1e-46"/>
    <param name="string" type="Value::String" text="hello" desc="greeting"/>
    <param name="string15" type="Value::String" text="abcdefghijklmno"/>
    <param name="string16" type="Value::String" text="abcdefghijklmnop"/>
    <param name="stringmissing" type="Value::String" x="1"/>
    <param name="lower" type="value::int1" x="1"/>
    <param name="undefined" type="Value::Undefined" x="1"/>
    <param name="notype" x="1"/>
    <param type="Value::Int1" x="1"/>
    <param name="dup" type="Value::Int1" x="1" desc="first"/>
    <param name="dup" type="Value::Float1" x="2.5"/>
    <other name="other" type="Value::Int1" x="1"/>
  </section>
  <section>
    <param name="nameless" type="Value::Int1" x="1"/>
  </section>
  <section name="">
    <param name="emptysection" type="Value::Int1" x="5"/>
  </section>
  <section name="S">
    <param name="merged" type="Value::Int1" x="6"/>
  </section>
  <group name="S"><param name="ignored" type="Value::Int1" x="1"/></group>
</settings>
)";

// One lookup and its expected result; section and parameter together make the key.
struct ParseCase {
    const char* section;
    const char* parameter;
    Value expected;  // Undefined for a skipped param
    const char* description;
};

}  // namespace

// Loads one document holding good, odd and malformed params side by side, so it also shows that a
// skipped param does not stop the ones after it from loading.
TEST(CoreConfig, ParsesParamsAsTheTableSays) {
    TempDir dir;
    writeFile(dir.file("parse.conf"), kParseFile);
    Ref<Config> config = createFrom(dir.file("parse.conf"));
    ASSERT_TRUE(config);

    // Integers out of range are clamped: 99999999999 is above 2147483647 and gives INT_MAX. For
    // floats, the halfway point between FLT_MAX and 2^128 is about 3.40282357e38, so 3.40282356e38
    // still rounds down to FLT_MAX while 3.4028236e38 becomes infinite. At the low end the
    // smallest denormal is about 1.4e-45: 1e-45 is nearer to it than to zero, 1e-46 is nearer to
    // zero. A string may have 15 characters, as the terminator takes the last of the 16 bytes.
    const ParseCase cases[] = {
        {"S", "int1", Value::makeInt(3), "three"},
        {"S", "int2", Value::makeInt2(1, -2), ""},
        {"S", "int3", Value::makeInt3(1, 2, 3), ""},
        {"S", "int4", Value::makeInt4(1, 2, 3, 4), ""},
        {"S", "hex", Value::makeInt(31), ""},
        {"S", "neghex", Value::makeInt(-16), ""},
        {"S", "blanks", Value::makeInt(42), ""},
        {"S", "empty", Value::makeInt(0), ""},
        {"S", "big", Value::makeInt(INT_MAX), ""},
        {"S", "small", Value::makeInt(INT_MIN), ""},
        {"", "emptysection", Value::makeInt(5), ""},
        {"S", "merged", Value::makeInt(6), ""},
        {"S", "float1", Value::makeFloat(0.5f), ""},
        {"S", "float4", Value::makeFloat4(1.5f, -2.0f, 1e-3f, 7.0f), ""},
        {"S", "floatbad", Value::makeFloat(0.0f), ""},
        {"S", "floathuge", Value::makeFloat(-HUGE_VALF), ""},
        // Narrowed to nearest: only what rounds past FLT_MAX is infinite.
        {"S", "fltmax", Value::makeFloat(FLT_MAX), ""},
        {"S", "fltmaxlong", Value::makeFloat(FLT_MAX), ""},
        {"S", "fltmaxneg", Value::makeFloat(-FLT_MAX), ""},
        {"S", "fltmaxabove", Value::makeFloat(FLT_MAX), ""},
        {"S", "fltoverflow", Value::makeFloat(HUGE_VALF), ""},
        {"S", "fltoverflowneg", Value::makeFloat(-HUGE_VALF), ""},
        {"S", "denormal", Value::makeFloat(std::numeric_limits<float>::denorm_min()), ""},
        {"S", "underflow", Value::makeFloat(0.0f), ""},
        // A later param of the same key replaces value and description.
        {"S", "dup", Value::makeFloat(2.5f), ""},
        {"S", "string", Value::makeString("hello"), "greeting"},
        {"S", "string15", Value::makeString("abcdefghijklmno"), ""},
        // Skipped: a value attribute missing, a text too long for the
        // payload, an unknown type text, no name or type, not a param, a
        // section without name, not a section.
        {"S", "int2missing", Value(), ""},
        {"S", "float3missing", Value(), ""},
        {"S", "string16", Value(), ""},
        {"S", "stringmissing", Value(), ""},
        {"S", "lower", Value(), ""},
        {"S", "undefined", Value(), ""},
        {"S", "notype", Value(), ""},
        {"S", "", Value(), ""},
        {"S", "other", Value(), ""},
        {"", "nameless", Value(), ""},
        {"S", "nameless", Value(), ""},
        {"S", "ignored", Value(), ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.parameter);
        const Entry e = config->getEntry(Key(c.section, c.parameter));
        EXPECT_EQ(e.value.type, c.expected.type);
        // All four components are compared whatever the type, so a row for a single integer also
        // demands that components 1 to 3 match those of a value fresh from makeInt.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(e.value.asInt(i), c.expected.asInt(i)) << "component " << i;
        EXPECT_EQ(e.description, c.description);
    }
}

// Pins the saved text byte for byte, then loads it to show what survives a round trip and what
// does not.
TEST(CoreConfig, SavesTheExactDocument) {
    TempDir dir;
    Ref<Config> config = createEmpty(dir);
    ASSERT_TRUE(config);

    // The keys are set out of order on purpose: the saved text must be sorted by section and then
    // by name, not by insertion. The order is by character code, so "A" comes before "a", and "a"
    // before "ab".
    config->setValue(Key("a", "y"), Value::makeInt(7));
    config->setValue(Key("A", "b"), Value::makeFloat(0.1f));
    config->setEntry(Key("ab", "x"), Entry{Value::makeInt4(-1, 0, INT_MAX, INT_MIN), "limits"});
    config->setValue(Key("a", "a"), Value::makeString("hi there"));
    config->setValue(Key("a", "f"), Value::makeFloat3(1234567.0f, -2.5f, 1e-7f));
    config->setDescription(Key("a", "u"), "only & desc");
    config->setValue(Key("a", "i2"), Value::makeInt2(3, -4));
    Value odd = Value::makeInt(1);
    // No value type has this number. Such an entry is still saved, but as a param with a name and
    // description and neither type nor value.
    odd.type = 42;
    config->setValue(Key("a", "z"), odd);

    const std::string out = dir.file("out.conf");
    ASSERT_TRUE(config->save(out.c_str()));
    // Floats are written with six significant digits, so 1234567 becomes 1.23457e+06 and 0.1f
    // becomes 0.1. An entry without a value keeps its param and loses the type attribute, and the
    // ampersand in its description is escaped.
    const std::string expected =
        "<?xml version=\"1.0\"?>\n"
        "<settings>\n"
        "\t<section name=\"A\">\n"
        "\t\t<param name=\"b\" type=\"Value::Float1\" x=\"0.1\" desc=\"\" />\n"
        "\t</section>\n"
        "\t<section name=\"a\">\n"
        "\t\t<param name=\"a\" type=\"Value::String\" text=\"hi there\" desc=\"\" />\n"
        "\t\t<param name=\"f\" type=\"Value::Float3\" x=\"1.23457e+06\" y=\"-2.5\" z=\"1e-07\" desc=\"\" />\n"
        "\t\t<param name=\"i2\" type=\"Value::Int2\" x=\"3\" y=\"-4\" desc=\"\" />\n"
        "\t\t<param name=\"u\" desc=\"only &amp; desc\" />\n"
        "\t\t<param name=\"y\" type=\"Value::Int1\" x=\"7\" desc=\"\" />\n"
        "\t\t<param name=\"z\" desc=\"\" />\n"
        "\t</section>\n"
        "\t<section name=\"ab\">\n"
        "\t\t<param name=\"x\" type=\"Value::Int4\" x=\"-1\" y=\"0\" z=\"2147483647\" w=\"-2147483648\" "
        "desc=\"limits\" />\n"
        "\t</section>\n"
        "</settings>\n";
    EXPECT_EQ(readFile(out), expected);

    // Read back: floats come rounded to six digits, description-only and
    // untyped entries are gone.
    Ref<Config> back = createFrom(out);
    ASSERT_TRUE(back);
    const Entry f = back->getEntry(Key("a", "f"));
    EXPECT_EQ(f.value.type, Value::Float3);
    // The rounded text reads back as 1234570, not 1234567. Whole numbers below 2^24 are exact in a
    // float, so the comparison needs no tolerance.
    EXPECT_EQ(f.value.asFloat(0), 1234570.0f);
    EXPECT_EQ(f.value.asFloat(1), -2.5f);
    EXPECT_EQ(f.value.asFloat(2), 1e-7f);
    EXPECT_EQ(back->getEntry(Key("A", "b")).value.asFloat(), 0.1f);
    // The param was written without a type, and loading skips such params, so the description is
    // lost along with it.
    EXPECT_EQ(back->getEntry(Key("a", "u")).value.type, Value::Undefined);
    EXPECT_TRUE(back->getEntry(Key("a", "u")).description.empty());
    EXPECT_EQ(back->getEntry(Key("a", "z")).value.type, Value::Undefined);
    const Entry limits = back->getEntry(Key("ab", "x"));
    EXPECT_EQ(limits.value.type, Value::Int4);
    EXPECT_EQ(limits.value.asInt(2), INT_MAX);
    EXPECT_EQ(limits.value.asInt(3), INT_MIN);
    EXPECT_EQ(limits.description, "limits");
    EXPECT_STREQ(back->getEntry(Key("a", "a")).value.asString(), "hi there");
}

// setValue and setDescription each replace one half of an entry and leave the other, in either
// order and also when the entry does not exist yet. setEntry replaces both, so an empty
// description there erases the old one.
TEST(CoreConfig, SettersKeepTheirOtherHalf) {
    TempDir dir;
    Ref<Config> config = createEmpty(dir);
    ASSERT_TRUE(config);
    const Key key("S", "k");

    config->setDescription(key, "about k");
    EXPECT_EQ(config->getEntry(key).value.type, Value::Undefined);
    config->setValue(key, Value::makeInt(5));
    EXPECT_EQ(config->getEntry(key).description, "about k");
    config->setDescription(key, "changed");
    EXPECT_EQ(config->getEntry(key).value.asInt(), 5);
    config->setEntry(key, Entry{Value::makeFloat(1.5f), ""});
    const Entry e = config->getEntry(key);
    EXPECT_EQ(e.value.type, Value::Float1);
    EXPECT_EQ(e.value.asFloat(), 1.5f);
    EXPECT_TRUE(e.description.empty());
}

TEST(CoreConfig, StoredValuesNeverReachPastThePayload) {
    TempDir dir;
    Ref<Config> config = createEmpty(dir);
    ASSERT_TRUE(config);

    // A text filling all 16 bytes without a terminator.
    Value unterminated;
    // Filled by hand because makeString is not the way to get a payload without a terminator.
    // Sixteen characters go in and fifteen must come out, the last byte having become the
    // terminator.
    unterminated.type = Value::String;
    std::memset(unterminated.data.text, 'q', sizeof(unterminated.data.text));
    config->setValue(Key("S", "text"), unterminated);
    EXPECT_STREQ(config->getEntry(Key("S", "text")).value.asString(), "qqqqqqqqqqqqqqq");

    // An untyped value carries no stale payload.
    Value undefined = Value::makeInt4(1, 2, 3, 4);
    // Changing the type after makeInt4 leaves 1, 2, 3, 4 in the payload; once stored, all four
    // must read as zero.
    undefined.type = Value::Undefined;
    config->setValue(Key("S", "undef"), undefined);
    const Value stored = config->getEntry(Key("S", "undef")).value;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stored.asInt(i), 0);

    const std::string out = dir.file("out.conf");
    ASSERT_TRUE(config->save(out.c_str()));
    // The closing quote and the space after it are part of the search, so a sixteenth character or
    // stray bytes after the text would make it fail.
    EXPECT_NE(readFile(out).find("text=\"qqqqqqqqqqqqqqq\" "), std::string::npos);
}

// A save to a named path is a copy: it leaves the default path alone. A save with nullptr goes to
// the default path, here the file the table was loaded from.
TEST(CoreConfig, SaveTargetsAndDefaultPath) {
    TempDir dir;
    const std::string first = dir.file("first.conf");
    writeFile(first, "<settings><section name=\"S\"><param name=\"k\" type=\"Value::Int1\" x=\"1\"/></section></settings>");
    Ref<Config> config = createFrom(first);
    ASSERT_TRUE(config);
    EXPECT_EQ(std::string(config->getDefaultPath()), first);

    config->setValue(Key("S", "k"), Value::makeInt(2));
    const std::string other = dir.file("other.conf");
    ASSERT_TRUE(config->save(other.c_str()));
    EXPECT_EQ(std::string(config->getDefaultPath()), first);
    EXPECT_NE(readFile(other).find("x=\"2\""), std::string::npos);
    // The first file still has its old value, as the change so far lives in memory and in the
    // other file.
    EXPECT_NE(readFile(first).find("x=\"1\""), std::string::npos);

    ASSERT_TRUE(config->save(nullptr));
    EXPECT_EQ(readFile(first), readFile(other));

    // No temporary file is left beside the targets.
    auto names = dir.list();
    // Folder listings come in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first.conf", "other.conf"}));
}

// Covers a load into a Config that already has entries: success swaps the table, failure empties
// it, and in both cases no old entry stays.
TEST(CoreConfig, LoadReplacesTheTableAndKeepsTheNewPathOnFailure) {
    TempDir dir;
    const std::string first = dir.file("first.conf");
    writeFile(first, "<settings><section name=\"S\"><param name=\"k\" type=\"Value::Int1\" x=\"1\"/></section></settings>");
    const std::string second = dir.file("second.conf");
    writeFile(second, "<settings><section name=\"T\"><param name=\"m\" type=\"Value::Int1\" x=\"2\"/></section></settings>");
    Ref<Config> config = createFrom(first);
    ASSERT_TRUE(config);

    ASSERT_TRUE(config->load(second.c_str()));
    // The key of the first file must be gone, which shows that load does not merge the new file
    // into the old table.
    EXPECT_EQ(config->getEntry(Key("S", "k")).value.type, Value::Undefined);
    EXPECT_EQ(config->getEntry(Key("T", "m")).value.asInt(), 2);

    const std::string wrongRoot = dir.file("root.conf");
    writeFile(wrongRoot, "<config><section name=\"T\"><param name=\"m\" type=\"Value::Int1\" x=\"2\"/></section></config>");
    const std::string broken = dir.file("broken.conf");
    writeFile(broken, "<settings><section name=\"T\">");
    const std::string missing = dir.file("missing.conf");
    // The three ways to fail are a wrong root element, a document that ends too early and a file
    // that does not exist.
    for (const std::string& path : {wrongRoot, broken, missing}) {
        SCOPED_TRACE(path);
        // Reloading the good file first gives each pass a filled table and another default path.
        // Without it the later passes would find the table already empty from the failure before,
        // and the check that a failed load clears it would prove nothing.
        ASSERT_TRUE(config->load(second.c_str()));
        EXPECT_FALSE(config->load(path.c_str()));
        EXPECT_TRUE(config->isEmpty());
        EXPECT_EQ(std::string(config->getDefaultPath()), path);
        EXPECT_EQ(Config::create(path.c_str()), nullptr);
    }
    EXPECT_FALSE(config->load(nullptr));
    EXPECT_TRUE(config->isEmpty());
}

// Reading a missing key must return an untyped entry without creating it; otherwise a mere lookup
// would make the table non-empty and add a param to the next save.
TEST(CoreConfig, GetEntryOfMissingKeyInsertsNothing) {
    TempDir dir;
    Ref<Config> config = createEmpty(dir);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->isEmpty());
    const Entry e = config->getEntry(Key("nobody", "here"));
    EXPECT_EQ(e.value.type, Value::Undefined);
    EXPECT_TRUE(config->isEmpty());
    config->setValue(Key("S", "k"), Value::makeInt(1));
    EXPECT_FALSE(config->isEmpty());
    config->clear();
    EXPECT_TRUE(config->isEmpty());
    // clear drops the entries but not the path, so a save with nullptr would still have a target.
    EXPECT_EQ(std::string(config->getDefaultPath()), dir.file("empty.conf"));
}

TEST(CoreConfig, IsACountedSettingsProvider) {
    TempDir dir;
    Ref<Config> config = createEmpty(dir);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getType(), 0x00005243u);
    EXPECT_EQ(config->getRefCount(), 1);
    // retain and release return the count after the change. The two calls balance, which leaves
    // the one reference that the Ref gives up when it goes out of scope.
    EXPECT_EQ(config->retain(), 2);
    EXPECT_EQ(config->release(), 1);
}

namespace {

// Limits the size of files this process writes while it lives.
class FileSizeLimit {
public:
    // A write past the limit raises SIGXFSZ, whose default action ends the process. Ignoring it
    // before the limit is set turns such a write into an ordinary error that save can report.
    explicit FileSizeLimit(rlim_t bytes) {
        m_previousHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limit = m_previous;
        // Lowers the soft limit alone. The hard limit stays as it was, so even a process without
        // privileges can raise the soft one again in the destructor.
        limit.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        // Undone in reverse order: the limit is lifted while the signal is still ignored, so at no
        // point does the low limit meet the default handler.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_previousHandler);
    }
    // False when the limit could not be set; a save would then succeed and say nothing about
    // failures.
    bool active() const { return m_active; }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
    bool m_active = false;
};

// Grows the configuration by 200 keys, past what a 512-byte file holds, and
// saves it under that limit: the save must fail.
void saveFailsOverSizeLimit(Config& config) {
    // A saved param takes at least 57 bytes here, so 200 of them come to more than 11000 bytes,
    // far above the limit of 512.
    for (int i = 0; i < 200; ++i) config.setValue(Key("S", "key" + std::to_string(i)), Value::makeInt(i));
    FileSizeLimit limit(512);
    // A fatal assertion in a helper returns from the helper and not from the test, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(config.save(nullptr));
}

}  // namespace

// A failed save must leave the old file and no temporary, and must not touch the table in memory,
// so that the same save works once the cause is gone.
TEST(CoreConfig, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    const std::string path = dir.file("keep.conf");
    writeFile(path, "<settings><section name=\"S\"><param name=\"k\" type=\"Value::Int1\" x=\"1\"/></section></settings>");
    const std::string before = readFile(path);
    Ref<Config> config = createFrom(path);
    ASSERT_TRUE(config);
    ASSERT_NO_FATAL_FAILURE(saveFailsOverSizeLimit(*config));
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"keep.conf"});
    EXPECT_EQ(config->getEntry(Key("S", "key199")).value.asInt(), 199);

    // A directory that does not exist cannot be written either.
    EXPECT_FALSE(config->save(dir.file("no/such/dir.conf").c_str()));

    // The size limit ended with the helper, so the entries that could not be saved before now
    // reach the file.
    ASSERT_TRUE(config->save(nullptr));
    EXPECT_NE(readFile(path).find("name=\"key199\""), std::string::npos);
}

// Saves through a symbolic link. Renaming a new file over the link's own name would turn the link
// into a regular file and leave real.conf with the old text, so the save has to follow the link
// first.
TEST(CoreConfig, SaveKeepsModeAndSymbolicLinks) {
    TempDir dir;
    const std::string real = dir.file("real.conf");
    writeFile(real, "<settings/>");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const std::string link = dir.file("link.conf");
    ASSERT_EQ(symlink("real.conf", link.c_str()), 0);

    Ref<Config> config = createFrom(link);
    ASSERT_TRUE(config);
    config->setValue(Key("S", "k"), Value::makeInt(9));
    ASSERT_TRUE(config->save(nullptr));

    struct stat info;
    // lstat looks at the link itself, whereas stat would follow it and could not tell whether it
    // is still a link.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_NE(readFile(real).find("x=\"9\""), std::string::npos);
}

namespace {

// Holds x="1" and no x="2", so holdsNewValue is false for it until changeAndSave has worked.
const char* const kOldContents =
    "<settings><section name=\"S\"><param name=\"k\" type=\"Value::Int1\" x=\"1\"/></section></settings>";

// Loads path, changes the value and saves it back.
bool changeAndSave(const std::string& path) {
    // A false result can mean a failed load as well as a failed save. On success the table goes
    // back to the path it came from, as nullptr selects the default path.
    Ref<Config> config = createFrom(path);
    if (!config) return false;
    config->setValue(Key("S", "k"), Value::makeInt(2));
    return config->save(nullptr);
}

// The search includes the closing quote, so a value such as 20 would not match.
bool holdsNewValue(const std::string& path) { return readFile(path).find("x=\"2\"") != std::string::npos; }

}  // namespace

// Root passes permission checks, so as root the save runs as user 65534, who is given the folder
// and the file. Any other user simply runs it as itself.
TEST(CoreConfigSave, FileTheCallerMayNotWriteIsNotSaved) {
    if (geteuid() == 0 && !nobodyExists()) {
        GTEST_SKIP() << "no user 65534 to run unprivileged";
    }
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    // The folder is the caller's, so replacing through it would work.
    const uid_t user = geteuid() == 0 ? kNobody : geteuid();
    const gid_t group = geteuid() == 0 ? kNobody : getegid();
    const std::string folder = dir.file("own");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), user, group), 0);
    const std::string readOnly = folder + "/readonly.conf";
    writeFile(readOnly, kOldContents);
    ASSERT_EQ(chown(readOnly.c_str(), user, group), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const struct stat before = statOf(readOnly);

    const std::string findings = runUnprivileged([&] {
        Findings f;
        f.expect(!changeAndSave(readOnly), "a read-only file was saved");
        return f.text();
    });
    EXPECT_EQ(findings, "");
    const struct stat after = statOf(readOnly);
    // A rename puts another inode under the name, so an unchanged inode shows that the file was
    // not replaced, even by one with the same text.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0444u);
    EXPECT_EQ(readFile(readOnly), kOldContents);
    EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "readonly.conf");
}

// Two cases where a rename is impossible or would change the owner. The save must still succeed,
// and the inode and owner must come out as they were.
TEST(CoreConfigSave, WhereReplacingWouldChangeTheFileItIsWrittenInPlace) {
    if (geteuid() == 0 && !nobodyExists()) {
        GTEST_SKIP() << "no user 65534 to run unprivileged";
    }
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    const bool root = geteuid() == 0;
    const uid_t user = root ? kNobody : geteuid();
    const gid_t group = root ? kNobody : getegid();

    // A file the caller may write in a folder the caller may not write.
    const std::string closedFolder = dir.file("closed");
    // Made by root, this folder is closed to user 65534 by its mode 0755.
    ASSERT_EQ(mkdir(closedFolder.c_str(), 0755), 0);
    const std::string inClosed = closedFolder + "/settings.conf";
    writeFile(inClosed, kOldContents);
    ASSERT_EQ(chown(inClosed.c_str(), user, group), 0);
    ASSERT_EQ(chmod(inClosed.c_str(), 0640), 0);
    // Without root the folder belongs to the caller, whose own write permission has to be taken
    // away.
    if (!root) {
        ASSERT_EQ(chmod(closedFolder.c_str(), 0555), 0);
    }

    // A file of another user that the caller may write, in the caller's
    // folder: replacing it would hand it to the caller. Only root can make
    // a file of another user.
    const std::string openFolder = dir.file("open");
    ASSERT_EQ(mkdir(openFolder.c_str(), 0755), 0);
    ASSERT_EQ(chown(openFolder.c_str(), user, group), 0);
    const std::string foreign = openFolder + "/foreign.conf";
    writeFile(foreign, kOldContents);
    // The file keeps root as its owner, and mode 0666 lets user 65534 write it. chmod is needed
    // because the umask can take bits off the mode of a newly made file.
    ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);

    const struct stat closedBefore = statOf(inClosed);
    const struct stat foreignBefore = statOf(foreign);
    const std::string findings = runUnprivileged([&] {
        Findings f;
        f.expect(changeAndSave(inClosed), "the file in the closed folder was not saved");
        f.expect(holdsNewValue(inClosed), "the file in the closed folder lacks the new value");
        if (root) {
            f.expect(changeAndSave(foreign), "the other user's file was not saved");
            f.expect(holdsNewValue(foreign), "the other user's file lacks the new value");
        }
        return f.text();
    });
    // Removing entries from a folder needs write permission on it, so it is given back before the
    // folder is cleaned up.
    if (!root) chmod(closedFolder.c_str(), 0755);
    EXPECT_EQ(findings, "");

    const struct stat closedAfter = statOf(inClosed);
    EXPECT_EQ(closedAfter.st_ino, closedBefore.st_ino);
    EXPECT_EQ(closedAfter.st_uid, user);
    EXPECT_EQ(closedAfter.st_mode & 07777, 0640u);
    EXPECT_TRUE(holdsNewValue(inClosed));
    // Without root the second file belongs to the caller and was not saved, so the checks below
    // would not fit it.
    if (!root) return;
    const struct stat foreignAfter = statOf(foreign);
    EXPECT_EQ(foreignAfter.st_ino, foreignBefore.st_ino);
    EXPECT_EQ(foreignAfter.st_uid, foreignBefore.st_uid);
    EXPECT_EQ(foreignAfter.st_mode & 07777, 0666u);
    EXPECT_TRUE(holdsNewValue(foreign));
    // No temporary file is left behind.
    size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(openFolder)) {
        (void)entry;
        ++names;
    }
    EXPECT_EQ(names, 1u);
}

// A process id that no process has (the child has exited and been waited
// for; ids are not reused at once).
pid_t goneProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    // Until it is waited for, an exited child remains as a zombie and its id still counts as in
    // use.
    waitpid(child, nullptr, 0);
    return child;
}

// Temporaries are named after the target, then ".tmp-", a process id, a dash and a number. Of the
// six files made here, a save may delete just the one that fits this pattern for its own target,
// belongs to a process that is gone and is not locked.
TEST(CoreConfigSave, TemporariesOfProcessesThatAreGoneAreRemoved) {
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("settings.conf");
    writeFile(path, kOldContents);
    const std::string gone = std::to_string(goneProcess());
    const std::string stale = path + ".tmp-" + gone + "-3";
    const std::string locked = path + ".tmp-" + gone + "-4";  // still open in a process that holds its lock
    const std::string living = path + ".tmp-1-5";             // of a process that runs
    const std::string ours = path + ".tmp-" + std::to_string(getpid()) + "-6";
    // Fits the pattern, but for another target; the next name ends in a letter where a number
    // belongs. Both must stay although their process id is gone.
    const std::string other = dir.file("other.conf.tmp-" + gone + "-7");
    const std::string notOne = path + ".tmp-" + gone + "-x";
    for (const std::string& name : {stale, locked, living, ours, other, notOne}) writeFile(name, "partial");
    const int held = open(locked.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An flock belongs to the open file and not to the process, so this lock also holds against a
    // second open of the same file within this process. It must last until the save is done, hence
    // the close after it.
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    ASSERT_TRUE(changeAndSave(path));
    close(held);
    EXPECT_TRUE(holdsNewValue(path));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) left.push_back(entry.path().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {path, locked, living, ours, other, notOne};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// With two names for one inode, a rename over the first would leave the second with the old text.
// The save has to write in place, which keeps the inode and the link count and shows the new value
// under both names.
TEST(CoreConfigSave, HardLinksStayShared) {
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string first = dir.file("first.conf");
    const std::string second = dir.file("second.conf");
    writeFile(first, kOldContents);
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    const ino_t inode = statOf(first).st_ino;

    ASSERT_TRUE(changeAndSave(first));
    EXPECT_EQ(statOf(first).st_ino, inode);
    EXPECT_EQ(statOf(second).st_nlink, 2u);
    EXPECT_TRUE(holdsNewValue(second));

    // Written in place, a failed save still leaves the previous contents.
    const std::string previous = readFile(first);
    Ref<Config> config = createFrom(first);
    ASSERT_TRUE(config);
    // Writing in place overwrites the only copy, so here the old text must be intact after the
    // failure itself, not just because a temporary was thrown away.
    ASSERT_NO_FATAL_FAILURE(saveFailsOverSizeLimit(*config));
    EXPECT_EQ(readFile(first), previous);
    EXPECT_EQ(readFile(second), previous);
}

TEST(CoreConfigSave, SomethingOtherThanARegularFileIsRefused) {
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string fifo = dir.file("settings.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Held open for reading and writing, so a save that wrongly opened it
    // would not block; whatever it wrote would be waiting here.
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const std::string source = dir.file("source.conf");
    writeFile(source, kOldContents);
    Ref<Config> config = createFrom(source);
    ASSERT_TRUE(config);

    // Capturing starts after the source has been loaded, so the one message expected below can
    // come from the refused save alone.
    ovrin_test::LogCapture log;
    EXPECT_FALSE(config->save(fifo.c_str()));
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
    char byte;
    // Our own descriptor keeps a writer open, so an empty pipe gives -1 here instead of end of
    // file, and O_NONBLOCK keeps the read from waiting. Any byte the save had written would make
    // it return 1.
    EXPECT_EQ(read(held, &byte, 1), -1);
    close(held);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, kyt::log::Warning);
    EXPECT_EQ(log.messages()[0].text, "[Config] Not saving to '" + fifo + "': it is not a regular file.");

    // Comes after the log checks, so whatever this second refusal logs does not disturb the count.
    EXPECT_FALSE(config->save(dir.file("").c_str()));  // the folder itself
}

// Replacing a file makes a new inode, which starts with the saver's owner and default mode; the
// old owner, group and mode have to be carried over to it.
TEST(CoreConfigSave, OwnerAndModeAreKept) {
    SharedDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("private.conf");
    writeFile(path, kOldContents);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Root can replace a file of another owner and must hand it back.
    const bool root = geteuid() == 0 && nobodyExists();
    if (root) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    const struct stat before = statOf(path);

    ASSERT_TRUE(changeAndSave(path));
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_TRUE(holdsNewValue(path));

    // A new file is made as the umask says.
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t previous = umask(mask);
        // The mask is printed in decimal, so 022 gives new18.conf and 077 gives new63.conf: two
        // names, and hence a file that does not exist yet in each pass.
        const std::string fresh = dir.file("new" + std::to_string(mask) + ".conf");
        Ref<Config> config = createFrom(path);
        ASSERT_TRUE(config);
        EXPECT_TRUE(config->save(fresh.c_str()));
        umask(previous);
        // Mask 022 gives 0644 and 077 gives 0600. The table was loaded from a file with mode 0600,
        // so the 0644 shows that a new file does not inherit the mode of the file it was loaded
        // from.
        EXPECT_EQ(statOf(fresh).st_mode & 07777, 0666u & ~mask);
    }
}
