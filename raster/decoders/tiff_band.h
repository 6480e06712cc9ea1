#pragma once

#include "raster/image.h"

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raster {

// The raw samples of a band of rows, one buffer per plane: a strip, or a
// row of tiles. A strip may hold the whole image: as samples, it goes to a
// file when memory is short.
struct TiffBand {
    std::vector<Samples> planes;
    std::size_t stride = 0;  // bytes per row in each plane
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
};

// One strip or tile of a band, as libtiff numbers it, and where its rows go.
struct TiffPiece {
    bool tile = false;
    std::uint32_t index = 0;
    std::size_t plane = 0;
    std::size_t at = 0;      // a tile's first byte in each row of the band
    std::size_t length = 0;  // a tile's bytes in each row of the band
};

// A band with room for every row, and the pieces that fill it, in the
// order a reader top to bottom reads them.
struct TiffBandPlan {
    TiffBand band;
    std::vector<TiffPiece> pieces;
    std::size_t tile_row = 0;   // bytes per row of a tile as decoded
    std::size_t tile_size = 0;  // bytes of a decoded tile
};

// Decodes `piece` into `plan.band` through `tiff`; `tile` is room for one
// tile, reused from piece to piece. False when libtiff fails, which its
// error handler has told.
bool read_piece(TIFF* tiff, TiffBandPlan& plan, const TiffPiece& piece, std::vector<std::uint8_t>& tile);

// "strip 4" or "tile 17", for messages.
std::string piece_name(const TiffPiece& piece);

}  // namespace raster
