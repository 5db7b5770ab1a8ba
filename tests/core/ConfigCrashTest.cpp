// Saves that die half way: a child process saves the settings and is
// killed with SIGKILL, once at every call that changes a file (the child
// runs under ptrace and is killed as it enters the call), and a few dozen
// times at random moments during a save of a few megabytes. Whatever the
// moment, the file must afterwards load as the whole previous or the whole
// new table, hold exactly that text once loaded, and keep no temporary
// beside it after the next save. Both ways of saving are covered: replacing
// the file, and writing it in place (the file has a second hard link).

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/TestFiles.h"
#include "lumk/Ref.h"
#include "lumk/core/Config.h"
#include "support/ChildProcess.h"

using core_test::readFile;
using core_test::SharedDir;
using core_test::writeFile;
using lumk::Config;
using lumk::Key;
using lumk::Ref;
using lumk::Value;

namespace {

// Two versions of a table: the second changes every value and has a
// quarter more keys, so its text is longer.
struct Versions {
    std::vector<Ref<Config>> tables;
    std::vector<std::string> texts;  // each as save writes it
    std::vector<Key> keys;           // every key of either version
};

Versions makeVersions(const SharedDir& dir, int entries) {
    Versions v;
    const std::string description(40, 'd');
    for (int version = 0; version < 2; ++version) {
        const std::string path = dir.file("version" + std::to_string(version) + ".conf");
        writeFile(path, "<settings/>");
        Ref<Config> table = Ref<Config>::adopt(Config::create(path.c_str()));
        const int count = version == 0 ? entries : entries + entries / 4;
        for (int i = 0; i < count; ++i) {
            const Key key("Section" + std::to_string(i / 100), "param" + std::to_string(i));
            table->setEntry(key, {Value::makeInt(i * 10 + version), description});
            if (version == 1) v.keys.push_back(key);
        }
        EXPECT_TRUE(table->save(nullptr));
        v.texts.push_back(readFile(path));
        unlink(path.c_str());
        v.tables.push_back(table);
    }
    return v;
}

// Which version the loaded table is: 0 or 1, -1 when the file does not
// load, -2 when the table is neither.
int versionOfTable(const std::string& path, const Versions& v) {
    Ref<Config> loaded = Ref<Config>::adopt(Config::create(path.c_str()));
    if (!loaded) return -1;
    for (int version = 0; version < 2; ++version) {
        bool same = true;
        for (const Key& key : v.keys) {
            const lumk::Entry a = loaded->getEntry(key), b = v.tables[size_t(version)]->getEntry(key);
            if (a.value.type != b.value.type || a.value.asInt() != b.value.asInt() || a.description != b.description) {
                same = false;
                break;
            }
        }
        if (same) return version;
    }
    return -2;
}

int versionOfText(const std::string& text, const Versions& v) {
    for (int version = 0; version < 2; ++version)
        if (text == v.texts[size_t(version)]) return version;
    return -1;
}

// The folder of one way of saving: "settings.conf", with a second hard
// link "link.conf" when the save must write in place.
struct Target {
    SharedDir dir;
    bool inPlace;
    std::string path = dir.file("settings.conf");

    explicit Target(bool writesInPlace) : inPlace(writesInPlace) {}

    void reset(const std::string& text) {
        unlink(dir.file("link.conf").c_str());
        unlink(path.c_str());
        writeFile(path, text);
        chmod(path.c_str(), 0644);
        if (inPlace) link(path.c_str(), dir.file("link.conf").c_str());
    }

    // Names in the folder other than the file and its link.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
            const std::string name = entry.path().filename().string();
            if (name != "settings.conf" && name != "link.conf") names.push_back(name);
        }
        return names;
    }
};

const char* kindOf(bool inPlace) { return inPlace ? "in place (hard link)" : "replaced"; }

// ---- killed at every call that changes a file -------------------------------

bool changesFiles(uint64_t call) {
    switch (call) {
        case SYS_open:
        case SYS_openat:
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_ftruncate:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_fchown:
        case SYS_fchmod:
        case SYS_flock:
        case SYS_link:
        case SYS_linkat:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlink:
        case SYS_unlinkat:
            return true;
        default:
            return false;
    }
}

enum class Outcome { Killed, Finished, NoTracing };
constexpr int kNoTracing = 77;

// Saves table to path in a traced child, killed as it enters its n-th
// call that changes files (from 1); Finished when the save ended first.
Outcome saveKilledAtCall(Config& table, const std::string& path, int n) {
    const pid_t child = fork();
    if (child < 0) return Outcome::NoTracing;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTracing);
        alarm(30);  // a save that never ends ends the child
        raise(SIGSTOP);
        _exit(table.save(path.c_str()) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSTOPPED(status)) return WIFEXITED(status) && WEXITSTATUS(status) == kNoTracing ? Outcome::NoTracing : Outcome::Finished;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int calls = 0;
    int signal = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(intptr_t(signal)));
        signal = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) return Outcome::Finished;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof(info)), &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && changesFiles(info.entry.nr) && ++calls == n) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return Outcome::Killed;
        }
    }
}

TEST(CoreConfigCrash, KilledAtEveryCallTheFileIsTheOldOrTheNewText) {
    SharedDir scratch;
    ASSERT_TRUE(scratch.ok());
    const Versions v = makeVersions(scratch, 60);
    for (const bool inPlace : {false, true}) {
        // A longer text over a shorter one, and a shorter over a longer.
        for (const int from : {0, 1}) {
            SCOPED_TRACE(testing::Message() << kindOf(inPlace) << ", version " << 1 - from << " over " << from);
            Target target(inPlace);
            ASSERT_TRUE(target.dir.ok());
            int seen[2] = {0, 0};
            int unsettled = 0;  // crashes that left the file neither text until loaded
            int n = 1;
            for (;; ++n) {
                SCOPED_TRACE(testing::Message() << "killed at call " << n);
                ASSERT_LT(n, 200) << "the save never finished";
                target.reset(v.texts[size_t(from)]);
                const Outcome run = saveKilledAtCall(*v.tables[size_t(1 - from)], target.path, n);
                if (run == Outcome::NoTracing) {
                    GTEST_SKIP() << "this system does not let a process trace its child";
                }
                if (run == Outcome::Finished) break;

                const std::string left = readFile(target.path);
                const int raw = versionOfText(left, v);
                if (!inPlace) {
                    EXPECT_GE(raw, 0) << "a replaced file was left neither text";
                }
                if (raw < 0) ++unsettled;
                // A caller who may not write the file reads the settled
                // table and leaves the file alone.
                if (raw < 0 && geteuid() == 0 && core_test::nobodyExists()) {
                    const std::string findings = core_test::runAsNobody([&] {
                        const int version = versionOfTable(target.path, v);
                        return version >= 0 ? std::string() : "read-only load gave " + std::to_string(version) + "\n";
                    });
                    EXPECT_EQ(findings, "");
                    EXPECT_EQ(readFile(target.path), left);
                }
                const int version = versionOfTable(target.path, v);
                ASSERT_GE(version, 0);
                ++seen[version == from ? 0 : 1];
                EXPECT_EQ(versionOfText(readFile(target.path), v), version) << "not settled by the load";
                if (inPlace) {
                    EXPECT_EQ(readFile(target.dir.file("link.conf")), readFile(target.path));
                }
                // The next save leaves nothing behind.
                ASSERT_TRUE(v.tables[size_t(1 - version)]->save(target.path.c_str()));
                EXPECT_EQ(target.strays(), std::vector<std::string>{});
                EXPECT_EQ(versionOfTable(target.path, v), 1 - version);
            }
            // The save was cut at every call it makes to the filesystem.
            EXPECT_GT(n, 8);
            EXPECT_GT(seen[0], 0);
            EXPECT_GT(seen[1], 0);
            if (inPlace) {
                EXPECT_GT(unsettled, 0);
            }
            std::printf("%s, version %d over %d: killed at %d calls; previous text %d times, new text %d times, "
                        "%d left to settle\n",
                        kindOf(inPlace), 1 - from, from, n - 1, seen[0], seen[1], unsettled);
            std::fflush(stdout);  // before the next child is forked
        }
    }
}

// ---- killed at random moments ------------------------------------------------

struct FileState {
    off_t size;
    struct timespec modified;
    bool operator!=(const FileState& o) const {
        return size != o.size || modified.tv_sec != o.modified.tv_sec || modified.tv_nsec != o.modified.tv_nsec;
    }
};

FileState stateOf(const std::string& path) {
    const struct stat info = core_test::statOf(path);
    return {info.st_size, info.st_mtim};
}

// Forks a child that saves version 1 - current to the target and returns
// once the child starts saving or, with `untilTouched`, once the file
// starts to change (or the child is done). 0 when the fork fails.
pid_t startSave(const Target& target, const Versions& v, int current, bool untilTouched) {
    const FileState before = stateOf(target.path);
    int ready[2];
    if (pipe(ready) != 0) return 0;
    const pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        close(ready[0]);
        alarm(60);  // a save that never ends ends the child
        const char go = 1;
        if (write(ready[1], &go, 1) != 1) _exit(2);
        _exit(v.tables[size_t(1 - current)]->save(target.path.c_str()) ? 0 : 1);
    }
    close(ready[1]);
    char go = 0;
    if (read(ready[0], &go, 1) != 1) go = 0;
    close(ready[0]);
    if (untilTouched) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(stateOf(target.path) != before) && waitpid(child, nullptr, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }
    return child;
}

struct Timing {
    double seconds = 0;
};

// How long a whole save of version 1 - current takes from its start, or
// from the first change of the file.
Timing timeSave(const Target& target, const Versions& v, int current, bool fromTouch) {
    const pid_t child = startSave(target, v, current, fromTouch);
    if (child <= 0) return {};
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    if (!ovrin_test::waitForChild(child, std::chrono::seconds(60), status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

TEST(CoreConfigCrash, KilledAtRandomMomentsDuringLargeSaves) {
    SharedDir scratch;
    ASSERT_TRUE(scratch.ok());
    const Versions v = makeVersions(scratch, 24000);
    ASSERT_GT(v.texts[0].size(), size_t(2) << 20);
    constexpr int kKills = 24;
    std::mt19937 random(20240611);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(kindOf(inPlace));
        Target target(inPlace);
        ASSERT_TRUE(target.dir.ok());
        target.reset(v.texts[0]);
        // The kills are spread over the part of a save that touches the
        // file: all of it when the file is replaced (the temporary is made
        // at once), from the first change of the file on when it is
        // written in place (the text is made first).
        int current = 0;
        const Timing whole = timeSave(target, v, current, false);
        current = 1 - current;
        const Timing timing = timeSave(target, v, current, inPlace);
        current = 1 - current;
        ASSERT_GT(whole.seconds, 0.0) << "a whole save failed or did not end";
        ASSERT_GT(timing.seconds, 0.0) << "a whole save failed or did not end";

        int unchanged = 0, unsettled = 0;
        size_t mostStrays = 0;
        for (int k = 0; k < kKills; ++k) {
            SCOPED_TRACE(testing::Message() << "kill " << k);
            const pid_t child = startSave(target, v, current, inPlace);
            ASSERT_GT(child, 0);
            // The first kill comes at once, so that at least one lands in
            // the middle of a save however fast the machine's load lets the
            // later saves run; the others are spread over a save's time.
            const double delay = k == 0 ? 0.0 : (k + jitter(random)) / kKills * 1.2 * timing.seconds;
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);

            const int raw = versionOfText(readFile(target.path), v);
            if (!inPlace) {
                EXPECT_GE(raw, 0) << "a replaced file was left neither text";
            }
            if (raw < 0) ++unsettled;
            mostStrays = std::max(mostStrays, target.strays().size());
            const int version = versionOfTable(target.path, v);
            ASSERT_GE(version, 0);
            EXPECT_EQ(versionOfText(readFile(target.path), v), version);
            if (version == current) ++unchanged;
            current = version;
        }
        // The next whole save removes whatever the killed ones left.
        ASSERT_TRUE(v.tables[size_t(1 - current)]->save(target.path.c_str()));
        EXPECT_EQ(target.strays(), std::vector<std::string>{});
        // Some kills came before the save was done.
        EXPECT_GT(unchanged, 0);
        if (inPlace) {
            EXPECT_GT(unsettled, 0);
        }
        std::printf("%s: %zu-byte saves of %.0f ms, kills over %.0f ms, %d kills: %d left the previous text, %d left "
                    "to settle, at most %zu temporaries between saves\n",
                    kindOf(inPlace), v.texts[0].size(), whole.seconds * 1000, timing.seconds * 1000, kKills, unchanged,
                    unsettled, mostStrays);
        std::fflush(stdout);  // before the next child is forked
    }
}

}  // namespace
