// What the memory check counts as available: the machine's free memory and
// each limit set on the process, which would end it rather than fail an
// allocation.

#include "raster/error.h"
#include "raster/memory/memory.h"
#include "raster/memory/memory_limits.h"
#include "raster/memory/samples_memory.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using raster::memory_limits::MemoryCgroup;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(MemoryLimits, TheMemoryCgroupIsFoundWhereverTheSystemMountsIt)
{
    const std::string v2_mount = "29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string hybrid_mounts =
        "30 22 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
        "31 22 0:28 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "32 22 0:29 / /sys/fs/cgroup/memory rw shared:10 - cgroup cgroup rw,memory\n";
    const struct {
        const char* name;
        std::string proc_cgroup;
        std::string mountinfo;
        std::optional<MemoryCgroup> found;
    } cases[] = {
        {"cgroup v2", "0::/user.slice/user-1000.slice/session-2.scope\n",
         "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + v2_mount,
         MemoryCgroup{"/sys/fs/cgroup", "user.slice/user-1000.slice/session-2.scope", true}},
        {"v2 in its own namespace", "0::/\n", v2_mount, MemoryCgroup{"/sys/fs/cgroup", "", true}},
        // Memory is controlled by v1 there; the v2 hierarchy has no say.
        {"hybrid", "5:cpu,cpuacct:/x\n4:memory:/process_api/3595d0d2\n0::/\n", hybrid_mounts,
         MemoryCgroup{"/sys/fs/cgroup/memory", "process_api/3595d0d2", false}},
        // A container without a cgroup namespace: the mount's root is its own cgroup.
        {"v1 container", "4:memory:/docker/ab12\n",
         "40 30 0:33 /docker/ab12 /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         MemoryCgroup{"/sys/fs/cgroup/memory", "", false}},
        {"v2 container, below its root", "0::/docker/ab12/worker\n",
         "40 30 0:33 /docker/ab12 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         MemoryCgroup{"/sys/fs/cgroup", "worker", true}},
        {"a mount of another cgroup", "0::/docker/ab12\n",
         "40 30 0:33 /docker/ab1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", std::nullopt},
        {"outside the namespace", "0::/../../user.slice\n", v2_mount, std::nullopt},
        {"memory not mounted", "4:memory:/x\n", v2_mount, std::nullopt},
        {"no cgroups", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream proc_cgroup(c.proc_cgroup);
        std::istringstream mountinfo(c.mountinfo);
        const std::optional<MemoryCgroup> found = raster::memory_limits::find_memory_cgroup(proc_cgroup, mountinfo);
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(found->mount, c.found->mount);
            EXPECT_EQ(found->relative, c.found->relative);
            EXPECT_EQ(found->v2, c.found->v2);
        }
    }
}

TEST(MemoryLimits, TheCgroupWithTheLeastRoomOnTheWayUpDecides)
{
    struct Level {
        const char* directory;
        std::string limit;  // "" for no limit file
        std::uint64_t usage;
        std::uint64_t inactive_cache;
    };
    const struct {
        const char* name;
        bool v2;
        std::vector<Level> levels;
        std::optional<std::uint64_t> room;
    } cases[] = {
        {"the parent's limit is tighter",
         true,
         {{"", "", 0, 0},
          {"a", std::to_string(1024 * mib), 700 * mib, 100 * mib},
          {"a/b", "max", 50 * mib, 0},
          {"a/b/c", std::to_string(2048 * mib), 40 * mib, 0}},
         424 * mib},
        {"over the limit",
         true,
         {{"", "", 0, 0}, {"a", std::to_string(100 * mib), 120 * mib, 0}, {"a/b", "max", 0, 0}, {"a/b/c", "max", 0, 0}},
         0},
        {"v1 without limits", false, {{"", "9223372036854771712", 900 * mib, 0}, {"a", "9223372036854771712", 5 * mib, 0}},
         std::nullopt},
        {"v1", false, {{"", "9223372036854771712", 900 * mib, 0}, {"a", std::to_string(300 * mib), 200 * mib, 20 * mib}},
         120 * mib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvel_test::TempDir dir;
        fs::path deepest;
        for (const Level& level : c.levels) {
            deepest = level.directory;
            fs::create_directories(dir / deepest);
            const auto write = [&](const char* file, const std::string& text) {
                const std::string line = text + "\n";
                korvel_test::write_bytes(dir / deepest / file, std::vector<std::uint8_t>(line.begin(), line.end()));
            };
            if (!level.limit.empty())
                write(c.v2 ? "memory.max" : "memory.limit_in_bytes", level.limit);
            write(c.v2 ? "memory.current" : "memory.usage_in_bytes", std::to_string(level.usage));
            write("memory.stat", std::string("active_file 7\n") + (c.v2 ? "inactive_file " : "total_inactive_file ") +
                                     std::to_string(level.inactive_cache));
        }
        EXPECT_EQ(raster::memory_limits::cgroup_headroom(MemoryCgroup{dir.path(), deepest, c.v2}), c.room);
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Ends the process: 0 when, with its address space capped 300 MiB above
// what it has mapped, the available memory is at most that and 20000 x
// 20000 RGB (1.2 GB) is refused as too large.
[[noreturn]] void check_under_an_address_space_limit()
{
    const rlimit cap{korvel_test::process_status_bytes("VmSize:") + 300 * mib, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(3);
    const std::optional<std::uint64_t> available = raster::available_memory();
    if (!available || *available == 0 || *available > 300 * mib) {
        std::cerr << "available: " << available.value_or(0) / mib << " MiB\n";
        std::_Exit(4);
    }
    try {
        raster::reserve_pixels(20000, 20000, 3);
    } catch (const raster::Error& error) {
        std::cerr << error.what() << "\n";
        std::_Exit(error.kind() == raster::ErrorKind::too_large ? 0 : 5);
    }
    std::cerr << "granted\n";
    std::_Exit(6);
}
#endif

TEST(MemoryDeathTest, AnAddressSpaceLimitLeavesLessThanTheMachineHas)
{
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs Linux's address-space limit; the sanitizers map their shadow memory past any such limit";
#else
    // Without the limit the same image is granted, where the machine has the room.
    const std::optional<std::uint64_t> available = raster::available_memory();
    if (!available || *available < 2048 * mib)
        GTEST_SKIP() << "needs 2 GiB free to tell the limit from the machine";
    EXPECT_NO_THROW(raster::reserve_pixels(20000, 20000, 3));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_under_an_address_space_limit(), testing::ExitedWithCode(0), "");
#endif
}

// A cap that only the process knows of (a fuzzer's on its resident size)
// counts as the system's limits do: less what is resident already, and
// lifted, the machine's memory is there again.
TEST(Memory, AResidentLimitLeavesLessThanTheMachineHas)
{
    const std::optional<std::uint64_t> machine = raster::available_memory();
    if (!machine || *machine < 2048 * mib)
        GTEST_SKIP() << "needs 2 GiB free to tell the limit from the machine";
    constexpr std::uint64_t limit = 1024 * mib;
#ifdef __linux__
    const std::uint64_t resident = korvel_test::process_status_bytes("VmRSS:");
#endif
    raster::set_resident_limit(limit);
    const std::optional<std::uint64_t> available = raster::available_memory();
    bool refused = false;
    try {
        raster::reserve_pixels(20000, 20000, 3);  // 1.2 GB
    } catch (const raster::Error& error) {
        refused = error.kind() == raster::ErrorKind::too_large;
    }
    raster::set_resident_limit(0);
    EXPECT_TRUE(refused);
    ASSERT_TRUE(available);
#ifdef __linux__
    // The resident size moves a little between the two readings.
    EXPECT_LE(*available, limit - std::min(limit, resident) + 16 * mib);
#endif
    EXPECT_NO_THROW(raster::reserve_pixels(20000, 20000, 3));
}

// Samples beyond what memory has room for go to a file in the buffer
// folders; where neither has room, the refusal says what each would need.
TEST(SamplesMemory, ABufferNeitherMemoryNorDiskCanHoldIsRefusedSayingWhatEachNeeds)
{
    korvel_test::TempDir folder;
    const raster::BufferFolders folders({folder.path()});
    const std::optional<std::uint64_t> memory = raster::available_memory();
    const std::optional<std::uint64_t> disk = raster::buffer_disk_room();
    if (!memory || !disk)
        GTEST_SKIP() << "the system tells neither its free memory nor its free disk space";
    const std::uint64_t beyond_both = (std::max(*memory, *disk) / mib + (std::uint64_t{1} << 20)) * mib;
    EXPECT_EQ(raster::placement_for(beyond_both), raster::Placement::nowhere);
    try {
        raster::reserve_sample_bytes(beyond_both, 1 << 20, 1 << 20, "PNG 'big.png'");
        ADD_FAILURE() << "granted";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::too_large);
        const std::string text = error.what();
        EXPECT_NE(text.find("PNG 'big.png': 1048576 x 1048576 像素的图像需要 " +
                            std::to_string(beyond_both / mib) + " MB 内存，本机只有 "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("；存入临时文件也需要 " + std::to_string(beyond_both / mib + 64) +
                            " MB 磁盘空间，输出目录与临时目录所在磁盘只有 "),
                  std::string::npos)
            << text;
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr std::size_t buffer_bytes = 256 * mib;

// Caps this process's private memory at 64 MiB above what it holds: its
// data rlimit on Linux, a job object on Windows. False where the system
// does not say so to available_memory().
bool cap_private_memory()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS_EX held{};
    held.cb = sizeof(held);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&held), sizeof(held));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = held.PrivateUsage + 64 * mib;
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof(limit)) ||
        !AssignProcessToJobObject(job, GetCurrentProcess()))
        return false;
#else
    const rlimit cap{korvel_test::process_status_bytes("VmData:") + 64 * mib, RLIM_INFINITY};
    if (setrlimit(RLIMIT_DATA, &cap) != 0)
        return false;
#endif
    const std::optional<std::uint64_t> available = raster::available_memory();
    return available && *available <= 64 * mib;
}

// Ends the process: 0 when, under the cap, a buffer four times the room
// left is backed by a file that holds what is written to it and that has no
// name in the folder; 1 when the cap could not be set or is not seen.
[[noreturn]] void fill_a_buffer_beyond_the_cap(const fs::path& folder)
{
    if (!cap_private_memory())
        std::_Exit(1);
    {
        const raster::BufferFolders folders({folder});
        raster::Samples buffer(buffer_bytes);
        if (!raster::is_file_backed(buffer.data()))
            std::_Exit(2);
        for (std::size_t at = 0; at < buffer.size(); at += 4096)
            buffer[at] = static_cast<std::uint8_t>(at >> 12);
        for (std::size_t at = 0; at < buffer.size(); at += 4096)
            if (buffer[at] != static_cast<std::uint8_t>(at >> 12))
                std::_Exit(3);
        if (!fs::is_empty(folder))
            std::_Exit(4);
    }
    std::_Exit(0);
}
#endif

TEST(SamplesMemoryDeathTest, ABufferBeyondAPrivateMemoryCapIsBackedByAFileWithNoName)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings do not keep within a memory cap";
#else
    korvel_test::TempDir folder;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
    // Wine keeps a job object's limit flags but reports no memory limit.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        EXPECT_EXIT(fill_a_buffer_beyond_the_cap(folder.path()), testing::ExitedWithCode(1), "");
        GTEST_SKIP() << "Wine reports no memory limit of a job object, so none can be shown to hold";
    }
#endif
    EXPECT_EXIT(fill_a_buffer_beyond_the_cap(folder.path()), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_empty(folder.path()));
#endif
}

}  // namespace
