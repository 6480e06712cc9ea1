/*
 * Reads the process's CPU time, user plus kernel, and its peak memory from the operating system.
 */
#include "bench/process_usage.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <cstdint>

namespace korvel_bench {

Usage process_usage()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // A FILETIME counts steps of 100 ns in two 32-bit halves, so 25,000,000 steps give 2.5
    // seconds.
    auto seconds = [](const FILETIME& t) {
        return double((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    PROCESS_MEMORY_COUNTERS memory{};
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    return {seconds(kernel) + seconds(user), double(memory.PeakWorkingSetSize) / double(1 << 20)};
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    // Linux reports ru_maxrss in kilobytes, so 2048 becomes 2.0.
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
#endif
}

}  // namespace korvel_bench
