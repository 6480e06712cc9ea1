#pragma once

#include "raster/crop.h"
#include "raster/image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace raster {

// The PNG image data of the `box` of `image`, read in place: every row
// packed as PNG stores it (sub-byte samples packed high bit first) and
// preceded by its filter type. Palette and sub-byte images use no filter, as
// libpng does; the others get, row by row, the filter whose output has the
// least byte entropy, which predicts deflate's output better than libpng's
// sum of absolute values.
//
// Written into `out` from its start; `out` grows when it is short and never
// shrinks, so that a buffer kept from tile to tile is not allocated and
// cleared again.
struct FilteredRows {
    std::size_t size = 0;  // the bytes written
    // What the rows would take coded by their byte frequencies alone (see
    // huffman_coded_bytes), estimated from the bytes the filter choice
    // looked at; 0 where no estimate was made (palette and sub-byte rows).
    std::size_t huffman_bytes = 0;
};
FilteredRows filter_rows(const Image& image, const Box& box, std::vector<std::uint8_t>& out);

// The least that `total` bytes with these byte counts (of `counted` bytes
// looked at) take in a Huffman code: each byte the bits of its value's
// frequency, -log2 p, but at least one.
std::size_t huffman_coded_bytes(const std::array<std::uint64_t, 256>& counts, std::uint64_t counted, std::size_t total);

}  // namespace raster
