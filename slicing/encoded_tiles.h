#pragma once

#include "slicing/tile_grid.h"
#include "slicing/tiles_ahead.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace raster {
class SourceImage;
}

namespace korvel {

// The file contents of every tile of a run, cut and encoded on one worker
// per core while another thread decodes the source band by band; the
// workers start on the tiles of the rows already decoded. Its first band
// allocates the pixels, so an image too large for memory, like damaged
// pixel data, comes out of the first take() before any tile is handed out.
// `idle` runs on the taking thread while it waits.
class EncodedTiles {
public:
    EncodedTiles(raster::SourceImage& img, const TileGrid& grid, const QString& file_format,
                 std::function<void()> idle = {});

    // The bytes of tile `index`, the next in the grid's order (from 1);
    // rethrows what decoding the source or encoding the tile threw.
    std::vector<std::uint8_t> take(std::uint64_t index) { return ahead_.take(index); }

private:
    TilesAhead ahead_;
};

}  // namespace korvel
