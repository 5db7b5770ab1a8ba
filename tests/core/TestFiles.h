#pragma once

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace core_test {

// A fresh directory under the working directory, removed with its files.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array.
        char pattern[] = "core_tmp_XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
    }
    ~TempDir() {
        for (const auto& name : list()) unlink((m_path + "/" + name).c_str());
        rmdir(m_path.c_str());
    }
    // A copy would name the same directory and remove it a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

    std::vector<std::string> list() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(m_path.c_str())) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
        }
        return names;
    }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr uid_t kNobody = 65534;

inline bool nobodyExists() { return getpwuid(kNobody) != nullptr; }

// A folder under /tmp, which every user can reach (the build tree may not
// be), removed with its contents.
class SharedDir {
public:
    SharedDir() {
        char pattern[] = "/tmp/ovrin-config-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "";
        if (made) chmod(made, 0755);
    }
    ~SharedDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    SharedDir(const SharedDir&) = delete;
    SharedDir& operator=(const SharedDir&) = delete;
    bool ok() const { return !m_path.empty(); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// What a check found wrong, one line each; empty when all was well.
class Findings {
public:
    void expect(bool ok, const std::string& what) {
        if (!ok) m_text += what + "\n";
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// Runs check as the unprivileged user nobody in a child process and returns
// its findings (or why it could not run). Bounded: a check that hangs is
// killed and reported.
inline std::string runAsNobody(const std::function<std::string()>& check) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        close(fds[0]);
        std::string result;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            result = "cannot become nobody";
        else
            result = check();
        if (!result.empty() && write(fds[1], result.data(), result.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{fds[0], POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        result.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    if (timedOut) {
        kill(child, SIGKILL);
        result += "the check did not finish in time\n";
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!timedOut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) result += "the check ended abnormally\n";
    return result;
}

// As nobody where the test runs as root, otherwise as the unprivileged
// user running it.
inline std::string runUnprivileged(const std::function<std::string()>& check) {
    return geteuid() == 0 ? runAsNobody(check) : check();
}

inline struct stat statOf(const std::string& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info;
}

}  // namespace core_test
