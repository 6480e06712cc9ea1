#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// Where large sample buffers live: in memory while it has room, otherwise in
// a memory-mapped temporary file, so that a source read whole, or a band
// larger than the free memory, is still cut rather than refused. The file
// has no name from the start (or loses it at once), so nothing is left
// behind, not even when the process is killed.
namespace raster {

// For as long as it lives, buffers that do not fit the free memory may be
// backed by a temporary file in the first of `folders` whose disk has room
// (a run names its output folder, then the system's temporary folder).
// Without one, every buffer lives in memory. One at a time, process-wide.
class BufferFolders {
public:
    explicit BufferFolders(std::vector<std::filesystem::path> folders);
    // A run's: beside the tiles in `output`, or in the system's temporary
    // folder when the output's disk has too little room.
    static BufferFolders beside(const std::filesystem::path& output);
    ~BufferFolders();
    BufferFolders(const BufferFolders&) = delete;
    BufferFolders& operator=(const BufferFolders&) = delete;
};

// Where a buffer of `bytes` would go now.
enum class Placement { memory, file, nowhere };
Placement placement_for(std::uint64_t bytes);

// The free disk space of the buffer folders' best disk: the most a file may
// take there. Nothing when no folders are set.
std::optional<std::uint64_t> buffer_disk_room();

// The storage behind Samples. allocate_samples throws std::bad_alloc when
// neither memory nor a file can hold `bytes`.
void* allocate_samples(std::size_t bytes);
void release_samples(void* data, std::size_t bytes) noexcept;

// Whether `data` is a buffer backed by a file (for tests).
bool is_file_backed(const void* data);

}  // namespace raster
