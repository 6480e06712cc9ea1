#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raster {

// Where a GIF image's LZW data comes from: the payload of its data
// sub-blocks, with the length bytes taken out.
class GifImageData {
public:
    virtual ~GifImageData() = default;
    // Copies up to `room` bytes of payload to `to` and returns how many;
    // 0 once the block terminator has been read. Throws Error when the file
    // ends or fails first.
    virtual std::size_t more(std::uint8_t* to, std::size_t room) = 0;
};

// GIF's variable-length LZW as GIF89a defines it: codes of the minimum code
// size plus one bit, growing to 12; a clear code at any point; a full table
// of 4096 entries kept as it is, with 12-bit codes, until a clear code
// comes ("deferred clear"); the end code ending the data.
class GifLzw {
public:
    // `min_code_size` is the image's, 2 to 11 (the caller refuses others).
    // Literal codes must name one of `colours` table entries, or be
    // `transparent` (which draws nothing, so needs no entry), or the data
    // is refused as corrupt.
    // `about` names the data for messages ("GIF 'a.gif': image 1's pixel
    // data"), of an image of `pixels` pixels.
    GifLzw(GifImageData& data, int min_code_size, unsigned colours, int transparent, std::string about,
           std::uint64_t pixels);

    // Decodes the next `count` pixels into `out`. A string running past
    // them is kept for the next call. Throws Error(corrupt) for a code that
    // is neither in the table nor the next one to be added and for a literal
    // beyond the colour table, and Error(truncated) when the data ends
    // (the end code or the last sub-block) first.
    void decode(std::uint8_t* out, std::size_t count);

    // Pixels decoded so far.
    std::uint64_t decoded() const { return decoded_; }

private:
    [[noreturn]] void fail_code(unsigned code) const;
    [[noreturn]] void fail_literal(unsigned code) const;
    [[noreturn]] void fail_ended() const;
    bool refill();
    void reset_table();
    void add(unsigned& next, unsigned& size, unsigned previous, unsigned pixel);
    void write_string(unsigned code, std::uint8_t* to) const;

    GifImageData& data_;
    std::string about_;
    std::uint64_t pixels_;
    unsigned colours_;
    int transparent_;
    unsigned min_code_size_;
    unsigned clear_;
    unsigned end_;

    // The code table: entry c is the string of entry prefix_[c] followed by
    // suffix_[c], length_[c] pixels long; head_[c] holds its first 8 pixels
    // (as many as it has), the first lowest, so that most strings are
    // written with one store rather than a pixel at a time along the chain.
    // Codes below clear_ are the literals.
    std::uint16_t prefix_[4096];
    std::uint8_t suffix_[4096];
    std::uint16_t length_[4096];
    std::uint64_t head_[4096];
    unsigned next_ = 0;       // the code the next entry takes
    unsigned size_ = 0;       // bits in a code now
    unsigned previous_ = 0;   // the last code read, if has_previous_
    bool has_previous_ = false;

    // Payload bytes not yet taken into the bit buffer, with 8 bytes of room
    // past the end so the buffer can be topped up a word at a time.
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::size_t end_of_bytes_ = 0;
    bool blocks_ended_ = false;
    std::uint64_t bit_buffer_ = 0;
    unsigned bits_ = 0;

    // The part of a string that did not fit the last call's pixels.
    std::uint8_t pending_[4096];
    unsigned pending_at_ = 0;
    unsigned pending_end_ = 0;
    bool ended_ = false;  // the end code was read
    std::uint64_t decoded_ = 0;
};

}  // namespace raster
