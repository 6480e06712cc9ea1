#pragma once

#include <cstdint>
#include <cstdlib>

// What the PNG encoder and the one-piece PNG reader share: the row filter
// types and the Paeth predictor.
namespace raster::png_filters {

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

}  // namespace raster::png_filters
