#include "raster/decoders/gif_lzw.h"

#include "raster/error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace raster {
namespace {

constexpr unsigned most_codes = 4096;  // 12-bit codes
constexpr unsigned most_code_bits = 12;
constexpr std::size_t byte_buffer_size = std::size_t{1} << 16;
constexpr std::size_t word = 8;

}  // namespace

GifLzw::GifLzw(GifImageData& data, int min_code_size, unsigned colours, int transparent, std::string about,
               std::uint64_t pixels)
    : data_(data), about_(std::move(about)), pixels_(pixels), colours_(colours), transparent_(transparent),
      min_code_size_(static_cast<unsigned>(min_code_size)), clear_(1u << min_code_size), end_(clear_ + 1)
{
    for (unsigned c = 0; c < clear_; ++c) {
        prefix_[c] = 0;
        suffix_[c] = static_cast<std::uint8_t>(c);
        head_[c] = c;
        length_[c] = 1;
    }
    reset_table();
    bytes_.resize(byte_buffer_size + word);
}

void GifLzw::reset_table()
{
    next_ = clear_ + 2;
    size_ = min_code_size_ + 1;
    has_previous_ = false;
}

// Moves the unread bytes to the front and appends as much payload as fits.
// False when there is nothing left to read.
bool GifLzw::refill()
{
    const std::size_t left = end_of_bytes_ - at_;
    std::memmove(bytes_.data(), bytes_.data() + at_, left);
    at_ = 0;
    end_of_bytes_ = left;
    while (!blocks_ended_ && end_of_bytes_ < byte_buffer_size) {
        const std::size_t got = data_.more(bytes_.data() + end_of_bytes_, byte_buffer_size - end_of_bytes_);
        if (got == 0)
            blocks_ended_ = true;
        end_of_bytes_ += got;
    }
    return end_of_bytes_ > at_;
}

void GifLzw::fail_code(unsigned code) const
{
    throw Error(ErrorKind::corrupt, about_ + " holds code " + std::to_string(code) +
                                        " where the code table has " + std::to_string(next_) + " entries");
}

void GifLzw::fail_literal(unsigned code) const
{
    throw Error(ErrorKind::corrupt, about_ + " takes colour " + std::to_string(code) +
                                        " of a colour table of " + std::to_string(colours_));
}

void GifLzw::fail_ended() const
{
    throw Error(ErrorKind::truncated, about_ + " ends (" +
                                          (ended_ ? "end code" : "last data block") + ") after " +
                                          std::to_string(decoded_) + " of " + std::to_string(pixels_) + " pixels");
}

// Makes entry `next`: the string of `previous`, then `pixel`.
void GifLzw::add(unsigned& next, unsigned& size, unsigned previous, unsigned pixel)
{
    const unsigned length = length_[previous];
    prefix_[next] = static_cast<std::uint16_t>(previous);
    suffix_[next] = static_cast<std::uint8_t>(pixel);
    length_[next] = static_cast<std::uint16_t>(length + 1);
    head_[next] = length < word ? head_[previous] | std::uint64_t{pixel} << (8 * length) : head_[previous];
    ++next;
    if (next == 1u << size && size < most_code_bits)
        ++size;
}

// The whole string of `code`, from its last pixel back along the chain.
void GifLzw::write_string(unsigned code, std::uint8_t* to) const
{
    std::uint8_t* p = to + length_[code];
    while (code >= clear_) {
        *--p = suffix_[code];
        code = prefix_[code];
    }
    *--p = static_cast<std::uint8_t>(code);
}

// The state lives in locals while codes are decoded: stores into `out` may
// alias any member as far as the compiler knows, which would reload them
// after every pixel.
void GifLzw::decode(std::uint8_t* out, std::size_t count)
{
    std::size_t done = std::min<std::size_t>(count, pending_end_ - pending_at_);
    std::memcpy(out, pending_ + pending_at_, done);
    pending_at_ += static_cast<unsigned>(done);

    const unsigned clear = clear_;
    const unsigned colours = colours_;
    const int transparent = transparent_;
    std::uint64_t bit_buffer = bit_buffer_;
    unsigned bits = bits_;
    unsigned next = next_;
    unsigned size = size_;
    unsigned previous = previous_;
    bool has_previous = has_previous_;
    const std::uint8_t* at = bytes_.data() + at_;
    const std::uint8_t* end = bytes_.data() + end_of_bytes_;
    auto save = [&] {
        bit_buffer_ = bit_buffer;
        bits_ = bits;
        next_ = next;
        size_ = size;
        previous_ = previous;
        has_previous_ = has_previous;
        at_ = static_cast<std::size_t>(at - bytes_.data());
        decoded_ += done;
    };

    while (done < count) {
        if (ended_) {
            save();
            fail_ended();
        }
        if (bits < size) {
            if (end - at >= static_cast<std::ptrdiff_t>(word)) {
                // A word at once, the first byte lowest; the bytes past the
                // whole ones taken are the same ones the next load brings.
                std::uint64_t w = 0;
                for (std::size_t i = 0; i < word; ++i)
                    w |= std::uint64_t{at[i]} << (8 * i);
                bit_buffer |= w << bits;
                const unsigned take = (63 - bits) / 8;
                at += take;
                bits += 8 * take;
            } else {
                while (bits < size) {
                    if (at == end) {
                        at_ = static_cast<std::size_t>(at - bytes_.data());
                        if (!refill()) {
                            save();
                            fail_ended();
                        }
                        at = bytes_.data() + at_;
                        end = bytes_.data() + end_of_bytes_;
                        continue;
                    }
                    bit_buffer |= std::uint64_t{*at++} << bits;
                    bits += 8;
                }
            }
        }
        const unsigned code = static_cast<unsigned>(bit_buffer) & ((1u << size) - 1);
        bit_buffer >>= size;
        bits -= size;

        if (code < clear) {
            if (code >= colours && static_cast<int>(code) != transparent) {
                save();
                fail_literal(code);
            }
            if (has_previous && next < most_codes)
                add(next, size, previous, code);
            out[done++] = static_cast<std::uint8_t>(code);
        } else if (code == clear) {
            next = clear + 2;
            size = min_code_size_ + 1;
            has_previous = false;
            continue;
        } else if (code == end_) {
            ended_ = true;
            continue;
        } else {
            // The entry made now is the previous string and the first pixel
            // of this one, which is its own first pixel where this code
            // names that very entry.
            if (code > next || (code == next && !has_previous)) {
                save();
                fail_code(code);
            }
            if (has_previous && next < most_codes)
                add(next, size, previous, static_cast<unsigned>(head_[code == next ? previous : code] & 0xff));
            const unsigned length = length_[code];
            if (length <= count - done) {
                // Past the first 8 pixels from the chain, backwards; then
                // those 8 in one store (what it writes past the string,
                // the next strings overwrite).
                std::uint8_t* const target = out + done;
                if (count - done >= word) {
                    unsigned from = code;
                    for (unsigned i = length; i > word; from = prefix_[from])
                        target[--i] = suffix_[from];
                    const std::uint64_t head = head_[from];
                    for (std::size_t i = 0; i < word; ++i)
                        target[i] = static_cast<std::uint8_t>(head >> (8 * i));
                } else {
                    write_string(code, target);
                }
                done += length;
            } else {
                write_string(code, pending_);
                const std::size_t room = count - done;
                std::memcpy(out + done, pending_, room);
                pending_at_ = static_cast<unsigned>(room);
                pending_end_ = length;
                done = count;
            }
        }
        previous = code;
        has_previous = true;
    }
    save();
}

}  // namespace raster
