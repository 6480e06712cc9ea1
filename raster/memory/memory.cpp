#include "raster/memory/memory.h"

#include "raster/error.h"
#include "raster/limits.h"
#include "raster/memory/samples_memory.h"
#include "raster/threads.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include "raster/memory/memory_limits.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace raster {

namespace {

std::uint64_t room(std::uint64_t limit, std::uint64_t used)
{
    return limit > used ? limit - used : 0;
}

std::atomic<std::uint64_t> resident_limit{0};

#ifdef _WIN32

std::optional<std::uint64_t> system_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status))
        return std::nullopt;
    return std::min<std::uint64_t>(status.ullAvailPageFile, status.ullAvailVirtual);
}

// The room under the memory limits of the job object that holds this
// process, which ends it when it commits more. Windows tells only the
// innermost job's limits.
std::optional<std::uint64_t> job_memory()
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
    // A null handle asks about this process's job; a process in none fails.
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof(job), nullptr))
        return std::nullopt;
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    PROCESS_MEMORY_COUNTERS_EX process{};
    process.cb = sizeof(process);
    if (!(flags & (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) ||
        !GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&process),
                              sizeof(process)))
        return std::nullopt;
    std::optional<std::uint64_t> least;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
        least = room(job.ProcessMemoryLimit, process.PrivateUsage);
    if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
        // Of the job's commit Windows tells only the peak; when this process
        // is the job's only one, its own commit is the job's.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        const bool alone = QueryInformationJobObject(nullptr, JobObjectBasicAccountingInformation, &accounting,
                                                     sizeof(accounting), nullptr) &&
                           accounting.ActiveProcesses == 1;
        const std::uint64_t job_room = room(job.JobMemoryLimit, alone ? process.PrivateUsage : job.PeakJobMemoryUsed);
        least = std::min(least.value_or(job_room), job_room);
    }
    return least;
}

std::optional<std::uint64_t> resident_bytes()
{
    PROCESS_MEMORY_COUNTERS process{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &process, sizeof(process)))
        return std::nullopt;
    return process.WorkingSetSize;
}

#else

// Free memory plus what the kernel can reclaim (MemAvailable), and swap.
std::optional<std::uint64_t> system_memory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    std::optional<std::uint64_t> available;
    std::uint64_t swap_free = 0;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        fields >> key >> kib;
        if (key == "MemAvailable:")
            available = kib * 1024;
        else if (key == "SwapFree:")
            swap_free = kib * 1024;
    }
    if (available)
        *available += swap_free;
    return available;
}

// A control group's limit is enforced by the OOM killer, not by a failed
// allocation, so the process must keep below it itself.
std::optional<std::uint64_t> cgroup_memory()
{
    std::ifstream proc_cgroup("/proc/self/cgroup");
    std::ifstream mountinfo("/proc/self/mountinfo");
    const std::optional<memory_limits::MemoryCgroup> cgroup = memory_limits::find_memory_cgroup(proc_cgroup, mountinfo);
    return cgroup ? memory_limits::cgroup_headroom(*cgroup) : std::nullopt;
}

// The bytes of a "Key:  1234 kB" line of /proc/self/status.
std::optional<std::uint64_t> status_bytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        std::uint64_t kib = 0;
        if (name == key && status >> kib)
            return kib * 1024;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// A resource limit less what the process holds of it already, as
// /proc/self/status counts that under `key`.
std::optional<std::uint64_t> rlimit_room(decltype(RLIMIT_AS) resource, const std::string& key)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return room(limit.rlim_cur, status_bytes(key).value_or(0));
}

std::optional<std::uint64_t> resident_bytes()
{
    return status_bytes("VmRSS:");
}

#endif

std::optional<std::uint64_t> resident_room()
{
    const std::uint64_t limit = resident_limit.load();
    if (limit == 0)
        return std::nullopt;
    return room(limit, resident_bytes().value_or(0));
}

}  // namespace

void set_resident_limit(std::uint64_t bytes)
{
    resident_limit.store(bytes);
}

std::optional<std::uint64_t> available_memory()
{
#ifdef _WIN32
    const std::optional<std::uint64_t> bounds[] = {system_memory(), job_memory(), resident_room()};
#else
    // RLIMIT_AS bounds all the address space (VmSize); RLIMIT_DATA the
    // private writable memory that large allocations take (VmData).
    const std::optional<std::uint64_t> bounds[] = {system_memory(), cgroup_memory(), rlimit_room(RLIMIT_AS, "VmSize:"),
                                                   rlimit_room(RLIMIT_DATA, "VmData:"), resident_room()};
#endif
    std::optional<std::uint64_t> least;
    for (const std::optional<std::uint64_t>& bound : bounds)
        if (bound && (!least || *bound < *least))
            least = bound;
    return least;
}

std::optional<std::uint64_t> address_space_room()
{
#ifdef _WIN32
    return std::nullopt;  // 128 TB on 64-bit Windows: never the bound
#else
    return rlimit_room(RLIMIT_AS, "VmSize:");
#endif
}

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

std::uint64_t whole_mib(std::uint64_t bytes)
{
    return bytes / mib + (bytes % mib != 0);
}

std::string needs_text(std::uint64_t needed_mib, std::int64_t width, std::int64_t height,
                       std::optional<std::uint64_t> available, const std::string& source)
{
    std::string text = (source.empty() ? "" : source + ": ") + std::to_string(width) + " x " + std::to_string(height) +
                       " 像素的图像需要 " + std::to_string(needed_mib) + " MB 内存";
    if (available)
        text += "，本机只有 " + std::to_string(*available / mib) + " MB 可用";
    return text;
}

// Pixels beyond 2^64 bytes: nothing, so that callers refuse them.
std::optional<std::uint64_t> pixel_bytes(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel)
{
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const auto w = static_cast<std::uint64_t>(std::max<std::int64_t>(width, 0));
    const auto h = static_cast<std::uint64_t>(std::max<std::int64_t>(height, 0));
    if ((w == 0 || bytes_per_pixel <= max / w) && (h == 0 || w * bytes_per_pixel <= max / h))
        return w * bytes_per_pixel * h;
    return std::nullopt;
}

[[noreturn]] void refuse_beyond_64_bits(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel,
                                        const std::string& source)
{
    const long double max = static_cast<long double>(std::numeric_limits<std::uint64_t>::max());
    const long double bytes = static_cast<long double>(std::max<std::int64_t>(width, 0)) *
                              static_cast<long double>(std::max<std::int64_t>(height, 0)) * bytes_per_pixel;
    throw Error(ErrorKind::too_large, needs_text(static_cast<std::uint64_t>(std::min(bytes / mib, max)), width,
                                                 height, available_memory(), source));
}

void check(std::uint64_t bytes, std::int64_t width, std::int64_t height, const std::string& source)
{
    // Small images are always granted; this keeps tiles free of the lookup.
    if (bytes < limits::memory_check_from)
        return;
    const std::optional<std::uint64_t> available = available_memory();
    if (available && bytes > *available)
        throw Error(ErrorKind::too_large, needs_text(whole_mib(bytes), width, height, available, source));
}

}  // namespace

void reserve_check(std::uint64_t bytes, std::int64_t width, std::int64_t height)
{
    check(bytes, width, height, {});
}

void reserve_pixels(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel, const std::string& source)
{
    const std::optional<std::uint64_t> bytes = pixel_bytes(width, height, bytes_per_pixel);
    if (!bytes)
        refuse_beyond_64_bits(width, height, bytes_per_pixel, source);
    check(*bytes, width, height, source);
}

void reserve_samples(std::int64_t width, std::int64_t height, std::uint64_t bytes_per_pixel, const std::string& source)
{
    const std::optional<std::uint64_t> bytes = pixel_bytes(width, height, bytes_per_pixel);
    if (!bytes)
        refuse_beyond_64_bits(width, height, bytes_per_pixel, source);
    reserve_sample_bytes(*bytes, width, height, source);
}

void reserve_sample_bytes(std::uint64_t bytes, std::int64_t width, std::int64_t height, const std::string& source)
{
    if (placement_for(bytes) != Placement::nowhere)
        return;
    std::string text = needs_text(whole_mib(bytes), width, height, available_memory(), source);
    const std::optional<std::uint64_t> disk = buffer_disk_room();
    if (disk && *disk < bytes + limits::buffer_file_disk_spare)
        text += "；存入临时文件也需要 " + std::to_string(whole_mib(bytes + limits::buffer_file_disk_spare)) +
                " MB 磁盘空间，输出目录与临时目录所在磁盘只有 " + std::to_string(*disk / mib) + " MB 可用";
    throw Error(ErrorKind::too_large, text);
}

void prefer_huge_pages(void* data, std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
namespace {

// Under a cap on the address space (ulimit -v) a new thread costs more than
// its stack: its first free() gives it a malloc arena of its own, which
// reserves 64 MB of address space, enough to leave a tile's encoder none.
bool address_space_is_capped()
{
    rlimit cap{};
    return getrlimit(RLIMIT_AS, &cap) == 0 && cap.rlim_cur != RLIM_INFINITY;
}

}  // namespace
#endif

PagesFaultedAhead::PagesFaultedAhead([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size)
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Below a few megabytes a thread costs more than the faults.
    constexpr std::size_t least = std::size_t{4} << 20;
    if (size < least || is_file_backed(data) || address_space_is_capped())
        return;
    // In huge pages, claimed in order by up to three threads: one clears
    // pages at about the pace the decoder fills them, so that alone it
    // would soon have the decoder clear its own; three keep ahead of it.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + size;
    const std::uintptr_t first_huge = begin & ~(huge - 1);
    const std::size_t steps = (end - first_huge + huge - 1) / huge;
    auto fault_in = [this, begin, end, first_huge, steps] {
        for (std::size_t step; (step = next_step_.fetch_add(1)) < steps;) {
            const std::uintptr_t from = std::max(begin, first_huge + step * huge);
            const std::uintptr_t to = std::min(end, first_huge + (step + 1) * huge);
            if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0)
                return;  // an older system: the pages come as they are touched
        }
    };
    const unsigned threads = std::clamp(usable_cores() - 1, 1u, 3u);
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back(fault_in);
    } catch (const std::system_error&) {
        // No more threads to spare: the pages come as they are touched.
    }
#endif
}

PagesFaultedAhead::~PagesFaultedAhead()
{
    for (std::thread& thread : threads_)
        thread.join();
}

}  // namespace raster
