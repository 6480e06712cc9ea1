#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>

// The Linux control group that may hold this process to less memory than
// the machine has. Apart from available_memory() so that the reading of
// /proc and of the cgroup files can be tried on layouts other than the
// test machine's.
namespace raster::memory_limits {

struct MemoryCgroup {
    std::filesystem::path mount;     // where the hierarchy is mounted
    std::filesystem::path relative;  // this process's cgroup below it ("" for the top)
    bool v2 = false;
};

// The cgroup whose memory controller governs this process, from the texts
// of /proc/self/cgroup and /proc/self/mountinfo: cgroup v1's memory
// hierarchy where there is one (a hybrid system mounts v2 without memory
// control), otherwise the v2 hierarchy. Nothing when neither is mounted or
// the process's cgroup lies outside what the mount shows.
std::optional<MemoryCgroup> find_memory_cgroup(std::istream& proc_cgroup, std::istream& mountinfo);

// The least room left under the memory limit of that cgroup and of each
// cgroup above it (a parent's limit holds its children too), or nothing
// when none of them is limited.
std::optional<std::uint64_t> cgroup_headroom(const MemoryCgroup& cgroup);

}  // namespace raster::memory_limits
