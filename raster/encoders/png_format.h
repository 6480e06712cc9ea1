#pragma once

#include <cstdint>
#include <cstdlib>

// What the PNG format fixes that the reader, the one-piece reader and the
// encoder all use: its big-endian numbers, chunk types, row filters and the
// Paeth predictor.
namespace raster::png_format {

inline std::uint32_t be32(const unsigned char* at)
{
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// Four ASCII letters, as libpng checks every chunk type it reads.
inline bool is_chunk_type(const unsigned char* type)
{
    for (int i = 0; i < 4; ++i)
        if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z')))
            return false;
    return true;
}

enum Filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// The neighbour, left (a), above (b) or above-left (c), nearest to
// a + b - c; ties go in that order. Written without branches so that the
// compiler can vectorise the loops that call it.
inline int paeth_predictor(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : b_or_c;
}

}  // namespace raster::png_format
