#pragma once

// Waiting for a child process that may hang.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace ovrin_test {

// Waits up to limit for child to end, and kills it when it has not. True
// when it ended by itself; status is then what waitpid gives.
inline bool waitForChild(pid_t child, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == child) return true;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

}  // namespace ovrin_test
