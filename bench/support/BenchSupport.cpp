/*
 * Runs the registered benchmarks through a reporter that remembers failed runs, and finds the
 * sample photograph a benchmark needs. The reporter sits between the library and the display, so
 * runBenchmarks can turn remembered errors into the exit status after the normal report is
 * printed. The photograph search tries local folders first and goes to the shell, for the fetch
 * script and then tar, only when none of them has the file.
 */
#include "BenchSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace benchsupport {
namespace {

namespace fs = std::filesystem;

// Hands everything to the display reporter the command line chose and notes
// the runs that ended in an error.
class ErrorCountingReporter : public benchmark::BenchmarkReporter {
public:
    // Takes ownership of `display`, which is deleted with this reporter.
    explicit ErrorCountingReporter(benchmark::BenchmarkReporter* display) : m_display(display) {}

    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) m_failed.push_back(run.benchmark_name() + ": " + run.error_message);
        m_display->ReportRuns(runs);
    }
    void Finalize() override { m_display->Finalize(); }

    const std::vector<std::string>& failed() const { return m_failed; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> m_display;
    std::vector<std::string> m_failed;
};

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command; its standard output (without the last newline) in
// `output`, its exit status returned (-1 when it could not be run).
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
    // Reached only after the pipe is read to its end, so the command is not cut off while still
    // writing; pclose then waits for it to exit.
    const int status = pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    // A command ended by a signal has no exit status and also gives -1.
    return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever remains is a mistyped or
    // foreign argument.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorCountingReporter reporter(benchmark::CreateDefaultDisplayReporter());
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A filter that matches no benchmark ends here.
    if (ran == 0) {
        std::cerr << "No benchmark ran: nothing was measured.\n";
        return 1;
    }
    if (reporter.failed().empty()) return 0;
    std::cerr << reporter.failed().size() << " benchmark run(s) could not measure; their figures are missing:\n";
    for (const std::string& f : reporter.failed()) std::cerr << "  " << f << "\n";
    return 1;
}

std::string demoPhotograph(const std::string& name, std::string& missing) {
    missing.clear();
    const fs::path root = OVRIN_SOURCE_DIR;
    const fs::path cache = root / "build" / "faceapi-package";
    std::vector<fs::path> folders;
    // Searched first, so a copy named by the environment wins over those under build.
    if (const char* demo = std::getenv("FACEAPI_DEMO")) folders.emplace_back(demo);
    folders.push_back(cache / "package" / "demo");
    folders.push_back(root / "build" / "faceapi" / "package" / "demo");
    std::string looked;
    for (const fs::path& folder : folders) {
        // With an error code, a folder that cannot be examined counts as not having the file
        // instead of throwing.
        std::error_code ignored;
        if (fs::is_regular_file(folder / name, ignored)) return (folder / name).string();
        looked += (looked.empty() ? "" : ", ") + folder.string();
    }

    // Fetched and checked by the one script that knows the package's
    // recorded integrity; only the one photograph leaves the tarball.
    std::string tarball;
    // The script's standard output is taken as the path of the tarball.
    const int status =
        run("bash " + shellQuoted((root / "scripts" / "fetch-faceapi.sh").string()) + " " + shellQuoted(cache.string()), tarball);
    if (status != 0) {
        missing = name + " of the face-api package's demo folder is missing: not in " + looked +
                  ", and scripts/fetch-faceapi.sh could not fetch the package (" +
                  (status == 2 ? std::string("npm is not installed") : "exit status " + std::to_string(status)) +
                  "); set FACEAPI_DEMO to the package's demo folder";
        return {};
    }
    std::string ignored;
    // The member's path inside the archive repeats below the cache folder, so the photograph lands
    // in cache/package/demo, where the next call's search finds it without fetching.
    const int extracted = run("tar -xzf " + shellQuoted(tarball) + " -C " + shellQuoted(cache.string()) + " " +
                                  shellQuoted("package/demo/" + name),
                              ignored);
    const fs::path path = cache / "package" / "demo" / name;
    std::error_code error;
    if (extracted != 0 || !fs::is_regular_file(path, error)) {
        missing = name + " is not in the fetched package " + tarball;
        return {};
    }
    return path.string();
}

}  // namespace benchsupport
