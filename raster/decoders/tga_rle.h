#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace raster {

// Where a stored row of a run-length encoded TGA begins: the next byte to
// read and, since a packet may run on from the row before (many writers
// let it), what is left of that packet.
struct TgaRlePlace {
    std::uint64_t at = 0;
    std::uint8_t left = 0;  // pixels of the packet still to come; 0 when a packet's count is next
    bool run = false;
    std::uint8_t run_pixel[4] = {};
};

// The stored rows of an RLE TGA, read forwards from a place, through a
// buffer of its own: packets are a byte or a few at a time, too small for
// a call into the C library each.
class TgaRleRows {
public:
    TgaRleRows(std::FILE* file, std::size_t pixel_bytes, std::size_t width);

    // Reads on from `place`; false when the file cannot be positioned there.
    bool start_at(const TgaRlePlace& place);
    TgaRlePlace place() const;

    // The next stored row's pixels, as stored, into `row` (width x pixel
    // bytes); with no `row`, only passes over them. False when the file
    // ends or fails first.
    bool next_row(std::uint8_t* row);

private:
    bool fill();
    bool take(std::uint8_t* to, std::size_t size);

    std::FILE* file_;
    std::size_t pixel_bytes_;
    std::size_t width_;
    std::vector<std::uint8_t> buffer_;
    std::size_t next_ = 0;    // in buffer_
    std::size_t held_ = 0;    // bytes of buffer_ read
    std::uint64_t buffer_at_ = 0;  // the file position of buffer_[0]
    std::uint8_t left_ = 0;
    bool run_ = false;
    std::uint8_t run_pixel_[4] = {};
};

}  // namespace raster
