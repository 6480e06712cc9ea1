#pragma once

#include "slicing/staging_folder.h"
#include "slicing/tile_grid.h"
#include "slicing/tiles_ahead.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace raster {
class SourceImage;
struct Image;
}  // namespace raster

namespace korvel {

// Every tile of a run, cut and encoded on one worker per core while another
// thread decodes the source band by band, each band about a row of tiles.
// The workers cut the tiles of the bands already decoded, and a band is let
// go once its tiles are done: memory holds about two bands, whatever the
// image's height. Each tile is written to a file of the run's staging folder
// in `output_folder` as soon as it is encoded; take() hands them out in
// order only once the whole source has decoded, so that damaged pixel data
// anywhere fails the run before any tile takes its name. The files not
// taken are removed at the end, also after a failure, on every core.
// Abandoned (its window closed), the source is told to stop (a decode that
// cannot is left to finish alone), and the tiles under way stop short.
class EncodedTiles {
public:
    // `tile_path(index)`: where tile `index` goes, for messages. `idle` runs
    // on the taking thread while it waits; what it throws comes out of
    // take().
    EncodedTiles(raster::SourceImage& img, const TileGrid& grid, const QString& file_format,
                 const std::filesystem::path& output_folder,
                 std::function<std::filesystem::path(std::uint64_t)> tile_path, std::function<void()> idle = {});
    ~EncodedTiles();
    EncodedTiles(const EncodedTiles&) = delete;
    EncodedTiles& operator=(const EncodedTiles&) = delete;

    // The temporary file holding tile `index`, the next in the grid's order
    // (from 1), for the caller to move into place (raster::move_into_place);
    // rethrows what decoding the source or encoding the tile threw.
    std::filesystem::path take(std::uint64_t index);
    // How many tiles from the first on are complete in their staged files,
    // while the source may still be decoding; it only grows.
    std::uint64_t written();
    // The run is being abandoned (its window closed): the staged files are
    // removed until `deadline`, and what is left then is left to the next
    // run into the folder, so that the program can end in time.
    void remove_by(std::chrono::steady_clock::time_point deadline) { removal_deadline_ = deadline; }

private:
    // A decoded band and how many of its tiles are still to be cut.
    struct Band {
        std::shared_ptr<const raster::Image> pixels;
        std::uint64_t tiles_left = 0;
    };

    std::uint64_t feed_band();
    TilesAhead::Bytes produce(std::uint64_t index);
    void tile_done(std::uint64_t tile_row);
    void remove_untaken();

    raster::SourceImage& img_;
    TileGrid grid_;
    QString file_format_;
    std::function<std::filesystem::path(std::uint64_t)> tile_path_;
    StagingFolder staging_;
    std::int64_t band_rows_;
    std::mutex mutex_;
    std::map<std::uint64_t, Band> bands_;  // by their first tile row
    std::uint64_t next_to_take_ = 1;
    std::uint64_t last_started_ = 0;
    std::chrono::steady_clock::time_point removal_deadline_ = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> abandoned_{false};  // the tiles under way may stop short
    std::unique_ptr<TilesAhead> ahead_;  // its threads use everything above
};

}  // namespace korvel
