/*
 * Buffers a GIF file and hands it out as single bytes, fixed-length fields or the joined payload
 * of a sub-block chain. Reads take from the buffer and refill it only once it is used up, so the
 * file itself stands at the buffer's end, not at the reader's place. Chain reading shares that
 * position: start_blocks() comes first, the LZW decoder then pulls through more(), and
 * finish_blocks() leaves the position after the terminator.
 */
#include "raster/decoders/gif_input.h"

#include "raster/decoders/seek_absolute.h"
#include "raster/error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace raster {
namespace {

constexpr std::size_t buffer_size = std::size_t{1} << 16;

}  // namespace

GifInput::GifInput(File file, std::string about) : file_(std::move(file)), about_(std::move(about))
{
    buffer_.resize(buffer_size);
}

void GifInput::ran_out(const std::string& what) const
{
    throw_short_read(file_.get(), about_, what);
}

// Reads the next bufferful; false when the file has no more.
bool GifInput::fill()
{
    // Call only with at_ == end_, as unread bytes would be lost. The old end_ must be added before
    // fread() replaces it, or tell() would drift.
    buffer_start_ += static_cast<std::int64_t>(end_);
    at_ = 0;
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
    return end_ > 0;
}

// fill(), telling a failure of the system from the file's end.
bool GifInput::fill_unless_end(const std::string& what)
{
    if (fill())
        return true;
    if (std::ferror(file_.get()))
        ran_out(what);
    return false;
}

bool GifInput::next_byte(std::uint8_t& byte)
{
    if (at_ == end_ && !fill_unless_end("a block's introducer"))
        return false;
    byte = buffer_[at_++];
    return true;
}

std::uint8_t GifInput::byte(const std::string& what)
{
    if (at_ == end_ && !fill())
        ran_out(what);
    return buffer_[at_++];
}

void GifInput::read(std::uint8_t* to, std::size_t count, const std::string& what)
{
    if (!read_unless_end(to, count, what))
        ran_out(what);
}

bool GifInput::read_unless_end(std::uint8_t* to, std::size_t count, const std::string& what)
{
    // With 4 bytes buffered and a count of 10, the first pass copies 4 and the second refills and
    // copies 6. On false, bytes already copied stay consumed.
    while (count > 0) {
        if (at_ == end_ && !fill_unless_end(what))
            return false;
        const std::size_t take = std::min(count, end_ - at_);
        std::memcpy(to, buffer_.data() + at_, take);
        at_ += take;
        to += take;
        count -= take;
    }
    return true;
}

void GifInput::seek(std::int64_t position)
{
    // The buffer's end counts as inside: at_ becomes end_ and the next read refills from there.
    if (position >= buffer_start_ && position <= buffer_start_ + static_cast<std::int64_t>(end_)) {
        at_ = static_cast<std::size_t>(position - buffer_start_);
        return;
    }
    if (position < 0 || !seek_absolute(file_.get(), static_cast<std::uint64_t>(position)))
        throw Error(ErrorKind::io, about_ + ": cannot go back to byte " + std::to_string(position));
    buffer_start_ = position;
    // An empty buffer makes the next fill() add 0, which keeps buffer_start_ at the new position.
    at_ = end_ = 0;
}

void GifInput::skip_blocks(const std::string& what)
{
    if (!skip_blocks_unless_end(what))
        ran_out(what);
}

bool GifInput::skip_blocks_unless_end(const std::string& what)
{
    for (;;) {
        std::uint8_t length = 0;
        if (!read_unless_end(&length, 1, what))
            return false;
        if (length == 0)
            return true;
        // Within the buffer most of the time; else read past.
        if (end_ - at_ >= length) {
            at_ += length;
        } else {
            std::uint8_t ignored[255];
            if (!read_unless_end(ignored, length, what))
                return false;
        }
    }
}

void GifInput::start_blocks(const std::string& what)
{
    blocks_what_ = what;
    block_left_ = 0;
    blocks_over_ = false;
}

// Returns less than `room` only once the terminator is read, so 0 for a nonzero room tells
// GifLzw::refill() that the data is over.
std::size_t GifInput::more(std::uint8_t* to, std::size_t room)
{
    std::size_t got = 0;
    while (got < room && !blocks_over_) {
        if (block_left_ == 0) {
            block_left_ = byte(blocks_what_);
            blocks_over_ = block_left_ == 0;
            continue;
        }
        if (at_ == end_ && !fill())
            ran_out(blocks_what_);
        const std::size_t take = std::min({block_left_, room - got, end_ - at_});
        std::memcpy(to + got, buffer_.data() + at_, take);
        at_ += take;
        got += take;
        block_left_ -= take;
    }
    return got;
}

void GifInput::finish_blocks()
{
    if (blocks_over_)
        return;
    if (block_left_ > 0) {
        // 255 bytes are enough, since block_left_ comes from a single length byte.
        std::uint8_t ignored[255];
        read(ignored, block_left_, blocks_what_);
        block_left_ = 0;
    }
    // Set first, so that a repeated call returns early instead of skipping whatever follows the
    // chain.
    blocks_over_ = true;
    skip_blocks(blocks_what_);
}

}  // namespace raster
