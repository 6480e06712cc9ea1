/*
 * Reads and writes files through C streams and turns failures into Error values that name the path
 * or source. Reading starts at open_for_reading, whose File owns the stream; read_some and
 * read_to_end then tell the end of the file from a failed read by ferror. Writing takes two steps:
 * write_temporary fills a side file and move_into_place renames it over the target, with
 * write_file chaining the two.
 */
#include "raster/file.h"

#include "raster/error.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace raster {
namespace {

// Binary mode both ways, since text mode on Windows would translate line ends; "wb" also empties a
// file already there.
std::FILE* open_stream(const std::filesystem::path& path, bool write)
{
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

std::string system_reason(int error)
{
    return std::generic_category().message(error);
}

// `error` must be an errno value, because system_reason looks it up in the generic category. A
// GetLastError code would get the wrong text, so move_into_place goes through system_error_text
// instead.
Error io_error(const char* what, const std::filesystem::path& path, int error)
{
    return Error(ErrorKind::io, std::string(what) + " '" + display_path(path) + "': " + system_reason(error));
}

}  // namespace

File& File::operator=(File&& other) noexcept
{
    // Without this test a self-move would close the stream and then keep the dead handle.
    if (this != &other) {
        if (handle_)
            std::fclose(handle_);
        handle_ = other.release();
    }
    return *this;
}

File::~File()
{
    if (handle_)
        std::fclose(handle_);
}

// After this the File no longer closes the stream; whoever takes the handle must.
std::FILE* File::release()
{
    std::FILE* handle = handle_;
    handle_ = nullptr;
    return handle;
}

std::string system_error_text(const std::error_code& error)
{
#ifdef _WIN32
    if (error.category() == std::system_category()) {
        wchar_t* text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
        // through the cast pointer, hence the LocalFree below. On failure the length is 0 and
        // error.message() is used in the end.
        DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
            --length;
        std::string message;
        if (length > 0) {
            // The first call only measures the UTF-8 size, the second fills the string. The length
            // is passed explicitly, so no terminating null is counted.
            const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
            message.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), size, nullptr, nullptr);
        }
        LocalFree(text);
        if (!message.empty())
            return message;
    }
#endif
    return error.message();
}

std::string display_path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void throw_short_read(std::FILE* stream, const std::string& about, const std::string& what)
{
    if (std::ferror(stream))
        throw Error(ErrorKind::io, about + ": read error in " + what);
    throw Error(ErrorKind::truncated, about + ": the file ends in " + what);
}

ErrorKind kind_after(const ReadOutcome& outcome, ErrorKind otherwise)
{
    if (outcome.io_failed)
        return ErrorKind::io;
    if (outcome.hit_eof)
        return ErrorKind::truncated;
    return otherwise;
}

std::size_t read_some(std::FILE* stream, void* data, std::size_t length, ReadOutcome& outcome) noexcept
{
    const std::size_t got = std::fread(data, 1, length, stream);
    // The flags are set here and not cleared, so one outcome passed through many reads still
    // remembers an earlier failure.
    if (got < length) {
        if (std::ferror(stream))
            outcome.io_failed = true;
        else
            outcome.hit_eof = true;
    }
    return got;
}

long long bytes_left(std::FILE* stream)
{
    // 64-bit positions: files over 2 GB are common for the images we read.
#ifdef _WIN32
    auto tell = [stream] { return static_cast<long long>(_ftelli64(stream)); };
    auto seek = [stream](long long to, int from) { return _fseeki64(stream, to, from); };
#else
    auto tell = [stream] { return static_cast<long long>(ftello(stream)); };
    auto seek = [stream](long long to, int from) { return fseeko(stream, static_cast<off_t>(to), from); };
#endif
    const long long here = tell();
    // A stream that cannot seek, such as a pipe, fails here.
    if (here < 0 || seek(0, SEEK_END) != 0)
        return -1;
    const long long end = tell();
    seek(here, SEEK_SET);
    // A position past the end gives -1 too, not a negative size: at 120 in a file of 100 bytes,
    // for example.
    return end < here ? -1 : end - here;
}

File open_for_reading(const std::filesystem::path& path)
{
    std::error_code ec;
    // fopen happily opens a folder on POSIX and only the first read fails.
    if (std::filesystem::is_directory(path, ec))
        throw io_error("无法打开文件", path, EISDIR);
    // Cleared so that a value left by an earlier call is not reported as the reason; EIO stands in
    // when the open sets none.
    errno = 0;
    std::FILE* handle = open_stream(path, false);
    if (!handle)
        throw io_error("无法打开文件", path, errno ? errno : EIO);
    return File(handle);
}

namespace {

// Puts `from` in the place of `to`, replacing a file there in one step.
std::error_code replace(const std::filesystem::path& from, const std::filesystem::path& to)
{
#ifdef _WIN32
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying, and
    // move_into_place relies on seeing that error.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return {};
#else
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec;
#endif
}

bool is_other_volume(const std::error_code& error)
{
#ifdef _WIN32
    return error.category() == std::system_category() && error.value() == ERROR_NOT_SAME_DEVICE;
#else
    return error == std::errc::cross_device_link;
#endif
}

}  // namespace

// A tile name always has an extension after its number, and these names
// start with a dot. The clock keeps two processes apart, the counter two
// runs of one process.
std::string new_run_stamp()
{
    static std::atomic<unsigned> counter{0};
    const auto stamp = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The counter separates stamps even when the clock has not advanced between two calls: the
    // first ends in "-0", the second in "-1".
    return std::to_string(stamp % 1000000007ULL) + "-" + std::to_string(counter++);
}

std::filesystem::path temporary_in(const std::filesystem::path& folder, const std::string& run, std::uint64_t index)
{
    return folder / (".korvel-" + run + "-" + std::to_string(index) + ".tmp");
}

void write_temporary(const std::filesystem::path& temporary, const std::filesystem::path& path,
                     std::span<const std::uint8_t> bytes)
{
    errno = 0;
    std::FILE* handle = open_stream(temporary, true);
    if (!handle)
        throw io_error("无法写入文件", path, errno ? errno : EIO);
    int error = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), handle) != bytes.size())
        error = errno ? errno : EIO;
    // fclose flushes what fwrite left buffered, so a full disk may show only here. It runs after a
    // failed write too, and the first error is the one kept.
    if (std::fclose(handle) != 0 && error == 0)
        error = errno ? errno : EIO;
    if (error != 0) {
        std::error_code ignored;
        // Done after fclose, since Windows does not delete a file that fopen still holds open. A
        // failed removal is ignored so that the write's own error is reported.
        std::filesystem::remove(temporary, ignored);
        throw io_error("无法写入文件", path, error);
    }
}

void move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path)
{
    std::error_code renamed = replace(temporary, path);
    if (renamed && is_other_volume(renamed)) {
        // A name that leads to another volume than the temporary file's
        // (a drive or a mount in the tile's name): the bytes go there by
        // copy, still under a temporary name until complete.
        const std::filesystem::path beside = temporary_in(path.parent_path(), new_run_stamp(), 0);
        // copy_file overwrites `renamed`, clearing the cross-volume error when it succeeds, so the
        // test below asks about the copy alone.
        std::filesystem::copy_file(temporary, beside, renamed);
        if (!renamed)
            renamed = replace(beside, path);
        std::error_code ignored;
        // After a successful replace `beside` is already gone and this does nothing; otherwise it
        // clears away a partial or unplaced copy. The copy leaves `temporary` behind in either
        // case, so that goes as well.
        std::filesystem::remove(beside, ignored);
        std::filesystem::remove(temporary, ignored);
    }
    if (renamed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw Error(ErrorKind::io, "无法写入文件 '" + display_path(path) + "': " + system_error_text(renamed));
    }
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    const std::filesystem::path temporary = temporary_in(path.parent_path(), new_run_stamp(), 0);
    write_temporary(temporary, path, bytes);
    move_into_place(temporary, path);
}

std::vector<std::uint8_t> read_to_end(std::FILE* stream, const std::string& about)
{
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, stream);
        try {
            bytes.insert(bytes.end(), chunk, chunk + got);
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about + ": the file does not fit in memory");
        }
        // fread falls short only at the end or on an error, which ferror sorts out below. A file
        // of exactly 65536 bytes needs a second read, of 0 bytes, to stop.
        if (got < sizeof chunk)
            break;
    }
    if (std::ferror(stream))
        throw Error(ErrorKind::io, about + ": read error");
    return bytes;
}

}  // namespace raster
