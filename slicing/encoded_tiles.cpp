#include "slicing/encoded_tiles.h"

#include "raster/limits.h"
#include "raster/source.h"
#include "slicing/tile_encoding.h"

#include <algorithm>

namespace korvel {
namespace {

// Decodes the next band of rows and returns how many tiles can now be cut:
// those of the complete tile rows, or all of them once every row is there.
TilesAhead::Feed band_by_band(raster::SourceImage& img, const TileGrid& grid)
{
    // A band of about a tile row, but not so thin that the hand-over costs
    // show, nor so thick that the workers wait long for the first rows.
    const auto band = static_cast<std::int64_t>(std::clamp<std::uint64_t>(grid.size, 64, 1024));
    return [&img, grid, band, rows = std::int64_t{0}]() mutable -> std::uint64_t {
        rows = img.decode_rows(rows + band);
        return rows == grid.height ? grid.count() : static_cast<std::uint64_t>(rows) / grid.size * grid.columns;
    };
}

TilesAhead::Limits worker_limits()
{
    TilesAhead::Limits limits;
    limits.threads = worker_count();
    limits.most_tiles = raster::limits::most_tiles_waiting;
    limits.most_bytes = raster::limits::most_bytes_waiting;
    return limits;
}

}  // namespace

EncodedTiles::EncodedTiles(raster::SourceImage& img, const TileGrid& grid, const QString& file_format,
                           std::function<void()> idle)
    // Only tiles whose rows are fed are produced, so their pixels exist.
    : ahead_([&img, grid, file_format](
                 std::uint64_t index) { return encode_tile(img.partial_pixels(), grid.box(index), file_format); },
             grid.count(), worker_limits(), band_by_band(img, grid), std::move(idle))
{
}

}  // namespace korvel
