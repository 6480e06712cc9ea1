#include "raster/memory/memory_limits.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace raster::memory_limits {

namespace fs = std::filesystem;

namespace {

// Whether a comma-separated list ("rw,memory") holds `item`.
bool listed(std::string_view list, std::string_view item)
{
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (list.substr(start, comma - start) == item)
            return true;
        start = comma + 1;
    }
    return false;
}

// The number a cgroup file holds; nothing for "max" or a missing file.
std::optional<std::uint64_t> read_number(const fs::path& file)
{
    std::ifstream in(file);
    std::uint64_t value = 0;
    if (in >> value)
        return value;
    return std::nullopt;
}

std::optional<std::uint64_t> read_stat(const fs::path& file, std::string_view key)
{
    std::ifstream in(file);
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value)
        if (name == key)
            return value;
    return std::nullopt;
}

// cgroup v1 writes "no limit" as 2^63 rounded down to a page.
constexpr std::uint64_t no_limit_from = std::uint64_t{1} << 62;

}  // namespace

std::optional<MemoryCgroup> find_memory_cgroup(std::istream& proc_cgroup, std::istream& mountinfo)
{
    // Lines "id:controllers:path"; cgroup v2's is "0::path".
    std::optional<std::string> v1_path;
    std::optional<std::string> v2_path;
    std::string line;
    while (std::getline(proc_cgroup, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        if (listed(controllers, "memory"))
            v1_path = line.substr(second + 1);
        else if (first == 1 && line[0] == '0' && controllers.empty())
            v2_path = line.substr(second + 1);
    }
    const bool v2 = !v1_path;
    const std::optional<std::string>& path = v2 ? v2_path : v1_path;
    if (!path)
        return std::nullopt;

    // Lines "id parent device root mount-point options [tags...] - type source super-options".
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string skip, root, mount_point, field, type, options;
        fields >> skip >> skip >> skip >> root >> mount_point;
        while (fields >> field && field != "-") {
        }
        fields >> type >> skip >> options;
        if (v2 ? type != "cgroup2" : type != "cgroup" || !listed(options, "memory"))
            continue;
        // A container without its own cgroup namespace sees the host's path
        // of its cgroup, and a mount of that cgroup alone, whose root it is.
        std::string_view below = *path;
        if (root != "/") {
            if (below.substr(0, root.size()) != root || (below.size() > root.size() && below[root.size()] != '/'))
                continue;
            below.remove_prefix(root.size());
        }
        const fs::path relative = fs::path(below).relative_path();
        if (std::find(relative.begin(), relative.end(), "..") != relative.end())
            return std::nullopt;
        return MemoryCgroup{mount_point, relative, v2};
    }
    return std::nullopt;
}

std::optional<std::uint64_t> cgroup_headroom(const MemoryCgroup& cgroup)
{
    const char* const limit_file = cgroup.v2 ? "memory.max" : "memory.limit_in_bytes";
    const char* const usage_file = cgroup.v2 ? "memory.current" : "memory.usage_in_bytes";
    // The usage counts page cache; what was not used lately goes back
    // before the limit is enforced, so it is room (v1's "total_" figure
    // covers the cgroups below, as its usage does).
    const char* const cache_key = cgroup.v2 ? "inactive_file" : "total_inactive_file";
    std::optional<std::uint64_t> least;
    for (fs::path relative = cgroup.relative;; relative = relative.parent_path()) {
        const fs::path directory = cgroup.mount / relative;
        const std::optional<std::uint64_t> limit = read_number(directory / limit_file);
        if (limit && *limit < no_limit_from) {
            std::uint64_t used = read_number(directory / usage_file).value_or(0);
            used -= std::min(used, read_stat(directory / "memory.stat", cache_key).value_or(0));
            const std::uint64_t room = *limit > used ? *limit - used : 0;
            least = std::min(least.value_or(room), room);
        }
        if (relative.empty())
            break;
    }
    return least;
}

}  // namespace raster::memory_limits
