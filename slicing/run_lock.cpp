#include "slicing/run_lock.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace korvel {

#ifdef _WIN32

RunLock::RunLock(const std::filesystem::path& file) : file_(file)
{
    // Not inherited by child processes, and shared with no other handle.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "creating a lock file");
    handle_ = handle;
}

void RunLock::release()
{
    if (!handle_)
        return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    DeleteFileW(file_.c_str());
}

void RunLock::abandon()
{
    if (!handle_)
        return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

LockHolder lock_holder(const std::filesystem::path& file)
{
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return LockHolder::gone;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return LockHolder::missing;
    // A sharing violation: the handle of a living process. Any other
    // refusal counts the same, so that nothing is removed on a doubt.
    return LockHolder::alive;
}

#else

RunLock::RunLock(const std::filesystem::path& file) : file_(file)
{
    // The file is locked under another name and only then given its own,
    // so that nobody finds it unlocked in between and takes its process
    // for gone. Close-on-exec: a program this process starts must not keep
    // the lock after the process ends.
    std::filesystem::path unnamed = file;
    unnamed += ".new";
    descriptor_ = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "creating a lock file");
    if (::flock(descriptor_, LOCK_EX | LOCK_NB) != 0 || ::rename(unnamed.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::close(descriptor_);
        descriptor_ = -1;
        ::unlink(unnamed.c_str());
        throw std::system_error(error, std::generic_category(), "locking a lock file");
    }
}

void RunLock::release()
{
    if (descriptor_ < 0)
        return;
    // Removed while still locked, so that no one sees it unlocked first.
    ::unlink(file_.c_str());
    ::close(descriptor_);
    descriptor_ = -1;
}

void RunLock::abandon()
{
    if (descriptor_ < 0)
        return;
    ::close(descriptor_);
    descriptor_ = -1;
}

LockHolder lock_holder(const std::filesystem::path& file)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno == ENOENT ? LockHolder::missing : LockHolder::alive;
    // flock() locks belong to an open file, so this one conflicts with a
    // lock held through another open of the same file, in this process too.
    const bool taken = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
    ::close(descriptor);
    return taken ? LockHolder::gone : LockHolder::alive;
}

#endif

RunLock::~RunLock()
{
    release();
}

}  // namespace korvel
