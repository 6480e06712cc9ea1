#pragma once

#include "raster/crop.h"

#include <cstdint>

namespace korvel {

// How many tiles of `size` cover `side` pixels, the last one possibly short.
// Never overflows, however large the size.
std::uint64_t tiles_needed(std::int64_t side, std::uint64_t size);

// The pixel box of the tile in column x and row y: `size` square, cut short
// at the right and bottom edges of a width x height image.
raster::Box tile_box(std::uint64_t x, std::uint64_t y, std::int64_t width, std::int64_t height, std::uint64_t size);

// The square tiles over a width x height image, numbered as a run counts
// them: 1 is the top left tile, then left to right and top to bottom.
struct TileGrid {
    TileGrid(std::int64_t width, std::int64_t height, std::uint64_t size);

    std::uint64_t count() const { return columns * rows; }
    // The pixel box of tile `index`, 1 to count().
    raster::Box box(std::uint64_t index) const;

    std::int64_t width;
    std::int64_t height;
    std::uint64_t size;
    std::uint64_t columns;
    std::uint64_t rows;
};

}  // namespace korvel
