#include "slicing/encoded_tiles.h"

#include "raster/error.h"
#include "raster/file.h"
#include "raster/image.h"
#include "raster/source.h"
#include "raster/threads.h"
#include "slicing/tile_encoding.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace korvel {
namespace {

// A band is a whole number of tile rows, at least 64 pixel rows, so that
// small tiles do not make the hand-over between threads cost more than the
// rows; one band when the tiles are as tall as the image.
std::int64_t band_rows_for(const TileGrid& grid)
{
    const std::uint64_t least = 64;
    const std::uint64_t tile_rows = std::max<std::uint64_t>(1, (least + grid.size - 1) / grid.size);
    const auto height = static_cast<std::uint64_t>(grid.height);
    if (grid.size >= height || tile_rows >= (height + grid.size - 1) / grid.size)
        return grid.height;
    return static_cast<std::int64_t>(tile_rows * grid.size);
}

}  // namespace

EncodedTiles::EncodedTiles(raster::SourceImage& img, const TileGrid& grid, const QString& file_format,
                           const std::filesystem::path& output_folder,
                           std::function<std::filesystem::path(std::uint64_t)> tile_path, std::function<void()> idle)
    : img_(img), grid_(grid), file_format_(file_format), tile_path_(std::move(tile_path)), staging_(output_folder),
      band_rows_(band_rows_for(grid))
{
    // Finished tiles wait on disk, not in memory, so their number needs no
    // bound; and it must have none, or the workers would stop while the
    // feeder waits for them to let a band go.
    TilesAhead::Limits limits;
    limits.threads = raster::usable_cores();  // one worker per core this process may run on
    limits.most_tiles = std::numeric_limits<std::uint64_t>::max();
    limits.most_bytes = std::numeric_limits<std::uint64_t>::max();
    // One band decoding while the workers cut the one before: measured on
    // a 20000 x 15000 JPEG, a second band ahead gained no time.
    limits.bands_ahead = 1;
    ahead_ = std::make_unique<TilesAhead>([this](std::uint64_t index) { return produce(index); }, grid.count(),
                                          limits, [this] { return feed_band(); }, std::move(idle),
                                          [this] {
                                              abandoned_ = true;
                                              img_.stop();
                                          });
}

EncodedTiles::~EncodedTiles()
{
    ahead_.reset();  // ends the threads, so no file is being written any more
    remove_untaken();
}

std::filesystem::path EncodedTiles::take(std::uint64_t index)
{
    ahead_->take(index);
    {
        std::lock_guard lock(mutex_);
        next_to_take_ = index + 1;
    }
    return staging_.file_for(index);
}

std::uint64_t EncodedTiles::written()
{
    return ahead_->produced_in_order();
}

std::uint64_t EncodedTiles::feed_band()
{
    const std::shared_ptr<const raster::Image> band = img_.next_band(band_rows_);
    if (!band)
        return grid_.count();
    const auto done = static_cast<std::uint64_t>(img_.rows_done());
    const std::uint64_t first = static_cast<std::uint64_t>(band->top) / grid_.size;
    const std::uint64_t end = img_.rows_done() == grid_.height ? grid_.rows : done / grid_.size;
    if (end > first) {
        std::lock_guard lock(mutex_);
        bands_[first] = Band{band, (end - first) * grid_.columns};
    }
    return end * grid_.columns;
}

TilesAhead::Bytes EncodedTiles::produce(std::uint64_t index)
{
    const std::uint64_t tile_row = (index - 1) / grid_.columns;
    std::shared_ptr<const raster::Image> band;
    {
        std::lock_guard lock(mutex_);
        last_started_ = std::max(last_started_, index);
        band = std::prev(bands_.upper_bound(tile_row))->second.pixels;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = encode_tile(*band, grid_.box(index), file_format_, &abandoned_);
    } catch (...) {
        band.reset();
        tile_done(tile_row);
        throw;
    }
    band.reset();
    tile_done(tile_row);
    const std::filesystem::path path = tile_path_(index);
    std::filesystem::path staged;
    try {
        staged = staging_.file_for(index);
    } catch (const std::filesystem::filesystem_error& error) {
        // Told as the tile's own failure, as a write of it would be.
        throw raster::Error(raster::ErrorKind::io, "无法写入文件 '" + raster::display_path(path) +
                                                       "': " + raster::system_error_text(error.code()));
    }
    raster::write_temporary(staged, path, bytes);
    return {};
}

void EncodedTiles::tile_done(std::uint64_t tile_row)
{
    std::lock_guard lock(mutex_);
    const auto band = std::prev(bands_.upper_bound(tile_row));
    if (--band->second.tiles_left == 0)
        bands_.erase(band);  // its pixels go with the last holder
}

void EncodedTiles::remove_untaken()
{
    // From the last one taken: the caller may have failed before moving it.
    staging_.remove(std::max<std::uint64_t>(1, next_to_take_ - 1), last_started_, raster::usable_cores(), removal_deadline_);
}

}  // namespace korvel
