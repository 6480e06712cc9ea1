#pragma once

#include "raster/decoders/gif_lzw.h"
#include "raster/file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raster {

// A GIF file read through a buffer of its own: single bytes and fields for
// the blocks, a position to come back to, and the payload of a chain of
// data sub-blocks for the LZW decoder. A read the file cannot satisfy
// throws Error(truncated), or Error(io) when the system failed it, naming
// what was being read.
class GifInput final : public GifImageData {
public:
    // `file` positioned at its start; `about` opens messages ("GIF 'a.gif'").
    GifInput(File file, std::string about);

    // The next byte, or false where the file ends.
    bool next_byte(std::uint8_t& byte);
    std::uint8_t byte(const std::string& what);
    void read(std::uint8_t* to, std::size_t count, const std::string& what);
    // As read(), but false where the file ends first (a system failure
    // still throws).
    bool read_unless_end(std::uint8_t* to, std::size_t count, const std::string& what);

    // Where the next byte comes from, counted from the file's start, and
    // going back (or on) to such a place.
    std::int64_t tell() const { return buffer_start_ + static_cast<std::int64_t>(at_); }
    void seek(std::int64_t position);

    // Sub-blocks up to and including their terminator, unread.
    void skip_blocks(const std::string& what);
    // As skip_blocks(), but false where the file ends first.
    bool skip_blocks_unless_end(const std::string& what);

    // The chain of sub-blocks from here is read by more(); finish_blocks()
    // skips what is left of it, terminator included.
    void start_blocks(const std::string& what);
    std::size_t more(std::uint8_t* to, std::size_t room) override;
    void finish_blocks();

private:
    bool fill();
    bool fill_unless_end(const std::string& what);
    [[noreturn]] void ran_out(const std::string& what) const;

    File file_;
    std::string about_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::int64_t buffer_start_ = 0;  // the file position of buffer_[0]

    std::string blocks_what_;
    std::size_t block_left_ = 0;  // payload bytes of the current sub-block not yet read
    bool blocks_over_ = true;     // the terminator was read
};

}  // namespace raster
