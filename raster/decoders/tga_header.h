#pragma once

#include <cstddef>
#include <cstdint>

namespace raster {

// The 18-byte header of a Truevision TGA file, which has no signature: a
// file is taken for a TGA only when every field holds a value the format
// allows, so that other formats without a signature of their own (ICO and
// CUR start with zeros too) are not.
inline constexpr std::size_t tga_header_size = 18;

struct TgaHeader {
    std::uint8_t id_length = 0;
    std::uint8_t colour_map_type = 0;  // 0 none, 1 a colour map follows the ID
    std::uint8_t image_type = 0;       // 1 mapped, 2 true-colour, 3 grey; +8 RLE
    std::size_t map_first = 0;         // the first entry's index
    std::size_t map_length = 0;
    std::uint8_t map_entry_size = 0;   // bits: 15, 16, 24 or 32
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint8_t pixel_depth = 0;      // bits
    std::uint8_t descriptor = 0;       // alpha bits (0-3), right to left (4), top down (5)

    bool colour_mapped() const { return (image_type & 7) == 1; }
    bool grey() const { return (image_type & 7) == 3; }
    bool run_length_encoded() const { return image_type & 8; }
};

// Fills `header` and returns true when the bytes are a plausible TGA header.
bool read_tga_header(const std::uint8_t (&bytes)[tga_header_size], TgaHeader& header);

}  // namespace raster
