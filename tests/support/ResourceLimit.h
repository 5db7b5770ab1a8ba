#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace ovrin_test {

// The sanitizers reserve terabytes of shadow memory up front, so a build
// with them cannot cap its own address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressLimitWorks = false;
#else
constexpr bool kAddressLimitWorks = true;
#endif

// Caps the calling process, meant to be the child of a death test that
// runs one hostile input: its address space may grow by `bytes` past what
// it maps now (where the build allows it), and it may spend `cpuSeconds`
// of CPU time. Asking for too much then fails in that child instead of
// taking the machine, and a runaway ends with SIGXCPU instead of hanging.
inline bool limitResources(size_t bytes, unsigned cpuSeconds) {
    const rlimit cpu{cpuSeconds, cpuSeconds};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
    if (!kAddressLimitWorks) return true;
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages <= 0) return false;
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(bytes);
    const rlimit space{cap, cap};
    return setrlimit(RLIMIT_AS, &space) == 0;
}

}  // namespace ovrin_test
