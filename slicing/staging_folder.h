#pragma once

#include "slicing/run_lock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace korvel {

// The hidden folder in an output folder that holds the staging folders of
// the runs into it, and the name of a run's own folder in it.
inline constexpr const char* staging_root_name = ".korvel-staging";
inline constexpr const char* staging_run_prefix = "run-";
inline constexpr const char* staging_lock_name = "lock";

// Where the tiles of one run wait, encoded, until they take their names: a
// folder of the run's own in `.korvel-staging`, a hidden folder of the
// output folder, so that the output folder shows no file but the tiles, and
// what a killed run leaves is one folder that the next run can recognise
// and remove (the run holds a RunLock in it while it lives).
//
// The files are kept in batches of 1024 tiles, a subfolder each: the file
// system removes the files of one folder one at a time, but those of
// different folders on several cores at once, so that a run closed with
// hundreds of thousands of tiles waiting is gone within seconds.
//
// The folder is made when the first file is asked for, so that a run that
// fails before it writes anything leaves nothing, and a failure to make it
// is the failure of a tile.
class StagingFolder {
public:
    explicit StagingFolder(std::filesystem::path output_folder);
    ~StagingFolder();  // removes what is left, then the folder
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // The file for tile `index` (from 1), its subfolder made if need be;
    // any thread. Throws std::filesystem::filesystem_error.
    std::filesystem::path file_for(std::uint64_t index);
    // Removes the files of tiles `first` to `last` that are still here and
    // then the folder, on up to `threads` threads. What is left at
    // `deadline` stays, and the lock goes: the next run into the output
    // folder finds the folder abandoned and removes it (LeftoverSweep).
    void remove(std::uint64_t first, std::uint64_t last, unsigned threads,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The run's folder (empty before the first file is asked for).
    std::filesystem::path folder() const;

private:
    void make_folder();
    void make_batch(std::uint64_t batch);
    std::filesystem::path batch_folder(std::uint64_t batch) const;

    std::filesystem::path output_folder_;
    mutable std::mutex mutex_;
    std::filesystem::path folder_;
    std::unique_ptr<RunLock> lock_;
    std::vector<bool> batch_made_;  // by batch: one bit for 1024 tiles
};

}  // namespace korvel
