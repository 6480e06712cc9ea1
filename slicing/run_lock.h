#pragma once

#include <filesystem>

namespace korvel {

// A lock that a running process holds on a file for as long as it lives:
// the system lets it go when the process ends, however it ends (a kill, a
// crash, a power cut leaves no process to hold it). Elsewhere than Windows
// it is an flock() on the open file; on Windows the file is open without
// sharing, which no other handle can be while it is.
class RunLock {
public:
    // Creates the file and takes the lock; throws std::system_error.
    explicit RunLock(const std::filesystem::path& file);
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Lets the lock go and removes the file.
    void release();
    // Lets the lock go and leaves the file, as the end of the process
    // would: whoever looks next finds nobody holding it.
    void abandon();

private:
    std::filesystem::path file_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

// What the lock on `file` says of the process that made it.
enum class LockHolder {
    alive,    // its process still holds it
    gone,     // nobody holds it: its process has ended
    missing,  // there is no such file
};
LockHolder lock_holder(const std::filesystem::path& file);

}  // namespace korvel
