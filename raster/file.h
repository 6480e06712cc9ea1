#pragma once

#include "raster/error.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace raster {

// An open C stream, closed on every way out. Files are opened through
// std::filesystem::path so that wide (UTF-16) paths work on Windows, where a
// narrow fopen cannot take UTF-8.
class File {
public:
    File() = default;
    explicit File(std::FILE* handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    std::FILE* get() const { return handle_; }
    std::FILE* release();

private:
    std::FILE* handle_ = nullptr;
};

// Opens a file for reading; throws Error(io) naming the path and the
// system's reason, including when the path is a folder.
File open_for_reading(const std::filesystem::path& path);

// Writes bytes as the whole content of `path`, replacing any file there.
// The bytes go to a temporary file in the same folder, renamed over `path`
// only when complete: a killed run or a full disk never leaves part of a
// file under its name, and a file already there is replaced whole or kept
// as it was. A failed write removes its temporary file. Throws Error(io).
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The two halves of write_file, for a writer that fills files ahead and puts
// them in place later. A name for a file on its way into `folder` that no
// tile takes, unique to this process and `index` within the ones this
// `run` (from new_run_stamp()) makes.
std::string new_run_stamp();
std::filesystem::path temporary_in(const std::filesystem::path& folder, const std::string& run, std::uint64_t index);
// Writes `bytes` to `temporary` anew, a file meant for `path`: a failure
// names `path` and leaves no file behind. Throws Error(io).
void write_temporary(const std::filesystem::path& temporary, const std::filesystem::path& path,
                     std::span<const std::uint8_t> bytes);
// Puts `temporary` in the place of `path` in one step, replacing a file
// there; a failure names `path` and removes `temporary`. Throws Error(io).
void move_into_place(const std::filesystem::path& temporary, const std::filesystem::path& path);

// How a read into a codec came out short: the file ended, or failed.
struct ReadOutcome {
    bool hit_eof = false;
    bool io_failed = false;
};

// The kind of a codec's failure: a read the system refused (io), else the
// file ending early (truncated), else `otherwise`, which the codec took from
// its library's code or its own checks. One rule for every codec that reads
// through read_some().
ErrorKind kind_after(const ReadOutcome& outcome, ErrorKind otherwise);

// For readers of our own that read with fread: a read that came out short
// throws Error(io) when the stream failed, else Error(truncated), as
// "<about>: read error in <what>" or "<about>: the file ends in <what>".
[[noreturn]] void throw_short_read(std::FILE* stream, const std::string& about, const std::string& what);

// The rest of the stream, for codecs that want the whole file in memory.
// Throws Error(io) on a read error, Error(too_large) when it does not fit;
// `about` opens the message ("WebP 'a.webp'").
std::vector<std::uint8_t> read_to_end(std::FILE* stream, const std::string& about);

// fread that notes in `outcome` why it read less than asked for; for the
// codecs' read callbacks.
std::size_t read_some(std::FILE* stream, void* data, std::size_t length, ReadOutcome& outcome) noexcept;

// Bytes from the current position to the end, or -1 when the stream cannot
// tell; the position is kept.
long long bytes_left(std::FILE* stream);

// The system's description of a failure, as UTF-8. On Windows
// std::error_code::message() of a system error is in the ANSI code page
// (GBK on a Chinese Windows), which would show as mojibake.
std::string system_error_text(const std::error_code& error);

// The path as UTF-8 text, for messages.
std::string display_path(const std::filesystem::path& path);

}  // namespace raster
