/*
 * Decodes one strip or tile through libtiff into its plane's buffer: a strip directly, a tile by
 * way of the scratch buffer `tile`, from which its rows are copied into place.
 */
#include "raster/decoders/tiff_band.h"

#include <cstring>

namespace raster {

bool read_piece(TIFF* tiff, TiffBandPlan& plan, const TiffPiece& piece, std::vector<std::uint8_t>& tile)
{
    TiffBand& band = plan.band;
    Samples& buffer = band.planes[piece.plane];
    if (!piece.tile)
        return TIFFReadEncodedStrip(tiff, piece.index, buffer.data(), static_cast<tmsize_t>(buffer.size())) >= 0;
    tile.resize(plan.tile_size);
    if (TIFFReadEncodedTile(tiff, piece.index, tile.data(), static_cast<tmsize_t>(tile.size())) < 0)
        return false;
    // Copying starts at the tile's first row, so band.rows must not exceed the rows a tile holds.
    for (std::uint32_t r = 0; r < band.rows; ++r)
        std::memcpy(buffer.data() + r * band.stride + piece.at, tile.data() + r * plan.tile_row, piece.length);
    return true;
}

std::string piece_name(const TiffPiece& piece)
{
    return (piece.tile ? "tile " : "strip ") + std::to_string(piece.index);
}

}  // namespace raster
