#pragma once

#include "raster/image.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raster {

// The compressions a BMP header names. OS/2 2.x headers use 3 and 4 for
// their own Huffman and RLE24 codings, which BmpHeader reports as
// unsupported.
enum BmpCompression : std::uint32_t {
    bmp_rgb = 0,
    bmp_rle8 = 1,
    bmp_rle4 = 2,
    bmp_bitfields = 3,
    bmp_jpeg = 4,
    bmp_png = 5,
    bmp_alpha_bitfields = 6,
};

// A BMP's file header and bitmap header of any size Windows or OS/2 wrote
// (12, 16, 40, 52, 56, 64, 108 or 124 bytes), with the bit masks that
// follow a 40-byte header. Only what decides the layout is checked here;
// the masks, palette and data are checked by the reader when it needs them.
struct BmpHeader {
    std::uint64_t pixels_at = 0;    // from the file's start
    std::uint32_t header_size = 0;  // the bitmap header's
    std::int64_t width = 0;
    std::int64_t height = 0;  // always positive; see top_down
    bool top_down = false;
    unsigned bits = 0;
    std::uint32_t compression = bmp_rgb;
    std::uint32_t colours_used = 0;
    // Red, green, blue and alpha masks, where the compression is bit fields;
    // alpha only where the header or compression has room for it.
    std::array<std::uint32_t, 4> masks{};
    std::uint64_t palette_at = 0;       // the first entry, from the file's start
    unsigned palette_entry_bytes = 4;   // 3 in OS/2 1.x files
    // A V5 header's embedded profile, from the file's start; size 0 for none.
    std::uint64_t profile_at = 0;
    std::uint32_t profile_size = 0;

    bool run_length_encoded() const { return compression == bmp_rle8 || compression == bmp_rle4; }
    bool embedded_stream() const { return compression == bmp_jpeg || compression == bmp_png; }
    bool bit_fields() const { return compression == bmp_bitfields || compression == bmp_alpha_bitfields; }
    // Bytes of a stored row, padded to four.
    std::uint64_t stride() const { return (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4; }
};

// Reads both headers from `stream` at the file's start. Throws Error:
// unknown_format without the "BM" signature, truncated when the file ends
// in them, corrupt or unsupported for fields no reader could use. `about`
// opens messages ("BMP 'a.bmp'").
BmpHeader read_bmp_header(std::FILE* stream, const std::string& about);

}  // namespace raster
