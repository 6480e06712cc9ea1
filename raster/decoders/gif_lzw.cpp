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
        first_[c] = static_cast<std::uint8_t>(c);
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

        unsigned length = 1;
        std::uint8_t first = 0;
        if (code < clear) {
            if (code >= colours && static_cast<int>(code) != transparent) {
                save();
                fail_literal(code);
            }
            first = static_cast<std::uint8_t>(code);
            out[done++] = first;
        } else if (code == clear) {
            next = clear + 2;
            size = min_code_size_ + 1;
            has_previous = false;
            continue;
        } else if (code == end_) {
            ended_ = true;
            continue;
        } else {
            unsigned from = code;
            if (code < next) {
                length = length_[code];
                first = first_[code];
            } else if (code == next && has_previous) {
                // The entry being made: the previous string and its own first pixel.
                length = length_[previous] + 1u;
                first = first_[previous];
                from = previous;
            } else {
                save();
                fail_code(code);
            }
            const bool fits = length <= count - done;
            std::uint8_t* const target = fits ? out + done : pending_;
            std::uint8_t* p = target + length;
            if (from != code)
                *--p = first;
            while (from >= clear) {
                *--p = suffix_[from];
                from = prefix_[from];
            }
            *--p = static_cast<std::uint8_t>(from);
            if (fits) {
                done += length;
            } else {
                const std::size_t room = count - done;
                std::memcpy(out + done, pending_, room);
                pending_at_ = static_cast<unsigned>(room);
                pending_end_ = length;
                done = count;
            }
        }

        if (has_previous && next < most_codes) {
            prefix_[next] = static_cast<std::uint16_t>(previous);
            suffix_[next] = first;
            first_[next] = first_[previous];
            length_[next] = static_cast<std::uint16_t>(length_[previous] + 1);
            ++next;
            if (next == 1u << size && size < most_code_bits)
                ++size;
        }
        previous = code;
        has_previous = true;
    }
    save();
}

}  // namespace raster
