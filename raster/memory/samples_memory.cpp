#include "raster/memory/samples_memory.h"

#include "raster/file.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace raster {

namespace {

// What it takes to give a file-backed buffer back.
struct Mapping {
    std::size_t bytes = 0;
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;  // deleted by the system when closed
    HANDLE section = nullptr;
#endif
};

std::mutex& guard()
{
    static std::mutex mutex;
    return mutex;
}

// Both under guard().
std::vector<std::filesystem::path>& folders()
{
    static std::vector<std::filesystem::path> set;
    return set;
}

std::map<const void*, Mapping>& mappings()
{
    static std::map<const void*, Mapping> held;
    return held;
}

std::vector<std::filesystem::path> current_folders()
{
    const std::lock_guard lock(guard());
    return folders();
}

// A folder that is not there has no room, wherever its path leads: Wine
// gives the space of the drive a missing folder's path names.
std::uint64_t free_disk(const std::filesystem::path& folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return 0;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    return error ? 0 : space.available;
}

std::optional<std::filesystem::path> folder_with_room(const std::vector<std::filesystem::path>& in, std::uint64_t bytes)
{
    for (const std::filesystem::path& folder : in)
        if (free_disk(folder) >= bytes + limits::buffer_file_disk_spare)
            return folder;
    return std::nullopt;
}

#ifdef _WIN32

void* map_file(const std::filesystem::path& folder, std::size_t bytes)
{
    static std::atomic<std::uint64_t> count{0};
    const std::filesystem::path name = folder / (".korvel-buffer-" + new_run_stamp() + "-" + std::to_string(++count) + ".tmp");
    Mapping mapping;
    mapping.bytes = bytes;
    mapping.file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (mapping.file == INVALID_HANDLE_VALUE)
        return nullptr;
    // Setting the end allocates the clusters now, so that a disk filling
    // later fails here and not as a fault on a write into the view.
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(bytes);
    void* data = nullptr;
    if (SetFilePointerEx(mapping.file, size, nullptr, FILE_BEGIN) && SetEndOfFile(mapping.file))
        mapping.section = CreateFileMappingW(mapping.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping.section)
        data = MapViewOfFile(mapping.section, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (!data) {
        if (mapping.section)
            CloseHandle(mapping.section);
        CloseHandle(mapping.file);
        return nullptr;
    }
    const std::lock_guard lock(guard());
    mappings().emplace(data, mapping);
    return data;
}

void unmap(void* data, const Mapping& mapping)
{
    UnmapViewOfFile(data);
    CloseHandle(mapping.section);
    CloseHandle(mapping.file);
}

#else

// A file without a name in `folder`, or one whose name is removed at once
// where the file system cannot make nameless files.
int nameless_file(const std::filesystem::path& folder)
{
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = (folder / ".korvel-buffer-XXXXXX").string();
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0)
        unlink(name.c_str());
    return named;
}

void* map_file(const std::filesystem::path& folder, std::size_t bytes)
{
    const int fd = nameless_file(folder);
    if (fd < 0)
        return nullptr;
    // The blocks are reserved now, so that a disk filling later fails here
    // and not as SIGBUS on a write into the mapping.
    int sized = fallocate(fd, 0, 0, static_cast<off_t>(bytes));
    if (sized != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
        sized = ftruncate(fd, static_cast<off_t>(bytes));
    void* data = sized == 0 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);  // the mapping keeps the file
    if (data == MAP_FAILED)
        return nullptr;
    const std::lock_guard lock(guard());
    mappings().emplace(data, Mapping{bytes});
    return data;
}

void unmap(void* data, const Mapping& mapping)
{
    munmap(data, mapping.bytes);
}

#endif

}  // namespace

BufferFolders::BufferFolders(std::vector<std::filesystem::path> in)
{
    const std::lock_guard lock(guard());
    folders() = std::move(in);
}

BufferFolders BufferFolders::beside(const std::filesystem::path& output)
{
    std::vector<std::filesystem::path> in{output};
    std::error_code no_temporary_folder;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(no_temporary_folder);
    if (!no_temporary_folder)
        in.push_back(temporary);
    return BufferFolders(std::move(in));
}

BufferFolders::~BufferFolders()
{
    const std::lock_guard lock(guard());
    folders().clear();
}

Placement placement_for(std::uint64_t bytes)
{
    if (bytes < limits::memory_check_from)
        return Placement::memory;
    const std::optional<std::uint64_t> available = available_memory();
    const std::vector<std::filesystem::path> in = current_folders();
    if (in.empty())
        return !available || bytes <= *available ? Placement::memory : Placement::nowhere;
    // With a file to fall back on, a quarter of the free memory stays for
    // the rest of the run: bands, tiles and the workers' buffers.
    if (!available || bytes <= *available / 4 * 3)
        return Placement::memory;
    // A mapping takes address space as memory does.
    const std::optional<std::uint64_t> address_space = address_space_room();
    if ((address_space && bytes > *address_space) || bytes > std::numeric_limits<std::size_t>::max())
        return Placement::nowhere;
    return folder_with_room(in, bytes) ? Placement::file : Placement::nowhere;
}

std::optional<std::uint64_t> buffer_disk_room()
{
    const std::vector<std::filesystem::path> in = current_folders();
    std::optional<std::uint64_t> most;
    for (const std::filesystem::path& folder : in)
        most = std::max(most.value_or(0), free_disk(folder));
    return most;
}

void* allocate_samples(std::size_t bytes)
{
    // A folder with room may still refuse the file (a FAT disk's 4 GB
    // limit, say): the next one is tried.
    if (bytes >= limits::memory_check_from && placement_for(bytes) == Placement::file)
        for (const std::filesystem::path& folder : current_folders())
            if (free_disk(folder) >= bytes + limits::buffer_file_disk_spare)
                if (void* data = map_file(folder, bytes))
                    return data;
    // In memory; also when no file could be had, as a last try.
    return ::operator new(bytes);
}

void release_samples(void* data, std::size_t bytes) noexcept
{
    if (bytes >= limits::memory_check_from) {
        std::unique_lock lock(guard());
        const auto found = mappings().find(data);
        if (found != mappings().end()) {
            const Mapping mapping = found->second;
            mappings().erase(found);
            lock.unlock();
            unmap(data, mapping);
            return;
        }
    }
    ::operator delete(data);
}

bool is_file_backed(const void* data)
{
    const std::lock_guard lock(guard());
    return mappings().count(data) != 0;
}

}  // namespace raster
