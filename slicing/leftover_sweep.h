#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace korvel {

// Removes, on a thread of its own while a run goes on, the staging folders
// (see StagingFolder) that earlier runs into the same output folder left
// when their process ended without cleaning up: killed, crashed, cut off by
// a logoff or a power cut. A folder is removed only once nobody holds its
// lock, so the folder of a run still living, in this process or another,
// is never touched; a folder without its lock file is taken for abandoned
// only once it is a minute old, since a run makes its lock just after its
// folder.
class LeftoverSweep {
public:
    explicit LeftoverSweep(std::filesystem::path output_folder);
    // Stops after the file being removed (the rest is left to a later run)
    // and waits for the thread.
    ~LeftoverSweep();
    LeftoverSweep(const LeftoverSweep&) = delete;
    LeftoverSweep& operator=(const LeftoverSweep&) = delete;

    bool done() const { return done_; }

private:
    static void sweep(const std::filesystem::path& output_folder, const std::atomic<bool>& stop);

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace korvel
