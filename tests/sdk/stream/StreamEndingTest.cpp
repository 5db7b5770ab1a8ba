// A host whose manager ends on a thread of its own (its last reference went
// on a processing thread) exits while that end still runs: the end must be
// over before the SDK's and OpenCV's statics go, so the process exits
// cleanly and nothing runs in OpenCV once it has shut down. Run again and
// again, since what goes wrong depends on the timing.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/SourceDir.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

const char* const kVideo = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";
const char* const kEndingMessage =
    "[error] [StreamManager] The last reference was released on a processing thread: the manager ends on a thread "
    "of its own.";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRuns = 5;
#else
constexpr int kRuns = 20;
#endif

std::string sourceDir() { return ovrin_test::sourceDir().string(); }

bool exists(const std::string& path) { return std::ifstream(path).good(); }

struct HostRun {
    bool ended = false;  // within the time limit
    int status = 0;      // as waitpid gives it
    std::vector<std::string> errorLines;
};

// Runs the program with arguments, its log at error level, standard error
// into a file; killed when it has not ended within the limit.
HostRun runHost(const std::vector<std::string>& arguments, const std::string& errorFile,
                std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment{"KYT_LOG_LEVEL=error"};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KYT_LOG_LEVEL=", 14) != 0) environment.push_back(*e);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    HostRun run;
    if (spawned != 0) {
        run.ended = true;
        run.status = -1;
        return run;
    }
    run.ended = ovrin_test::waitForChild(child, limit, run.status);
    std::ifstream errors(errorFile);
    for (std::string line; std::getline(errors, line);) run.errorLines.push_back(line);
    return run;
}

std::string describe(const HostRun& run) {
    std::ostringstream text;
    if (!run.ended)
        text << "did not end in time";
    else if (run.status == -1)
        text << "could not be started";
    else if (WIFSIGNALED(run.status))
        text << "was ended by signal " << WTERMSIG(run.status);
    else
        text << "exited with " << WEXITSTATUS(run.status);
    text << "; standard error:";
    for (const std::string& line : run.errorLines) text << "\n  " << line.substr(0, 300);
    return text.str();
}

// The two ways a host goes: main returns, or the host closes the library
// it loaded itself and then main returns.
class StreamEnding : public ::testing::TestWithParam<bool> {};

TEST_P(StreamEnding, HostExitingWhileItsManagerEndsOnAThreadOfItsOwnExitsCleanly) {
    if (!exists(kVideo)) GTEST_SKIP() << kVideo << " is missing";
    const std::string data = sourceDir() + "/data";
    if (!exists(data + "/face.xml")) GTEST_SKIP() << "data/face.xml is missing (scripts/setup.sh)";
    const std::vector<std::string> arguments =
        GetParam() ? std::vector<std::string>{STREAM_ENDING_HOST_UNLOADS, data, kVideo, OVRIN_SDK_LIBRARY}
                   : std::vector<std::string>{STREAM_ENDING_HOST, data, kVideo};
    ovrin_test::TempDir temp;
    for (int run = 0; run < kRuns; ++run) {
        const HostRun result = runHost(arguments, temp.path() + "/stderr.txt");
        // Exit code 0: the last reference went on the detection thread and
        // main returned; the one error line says so. Anything else logged
        // came from the end running on after OpenCV shut down.
        const bool clean = result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0 &&
                           result.errorLines == std::vector<std::string>{kEndingMessage};
        ASSERT_TRUE(clean) << "run " << run + 1 << " of " << kRuns << ": the host " << describe(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, StreamEnding, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ClosesTheLibraryThenReturns" : "Returns";
                         });

}  // namespace
