#pragma once

#include "raster/decoders/tiff_band.h"
#include "raster/decoders/tiff_io.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace raster {

// Decodes the strips or tiles of a TIFF on several threads, each through a
// libtiff handle of its own on the same stream, a few bands ahead of the
// one reader that takes the bands top to bottom. What that reader sees is
// what one handle reading the pieces in turn would have given it: the
// bands in order, and the short reads told piece by piece in that order.
// A piece that fails, or whose message would be the one kept, is read
// again by the caller's own handle, after the piece before it, with the
// threads ended: libtiff's messages name the rows its handle read last, so
// only that handle tells them as reading in turn would have; from there
// on the caller reads alone.
//
// Memory: the bands planned ahead hold at most two pieces more than there
// are threads and 16 MB (at least two bands where they fit in that, and
// one however large), besides one tile a thread.
class TiffBandsAhead {
public:
    // Plans the band that starts at a row: its room and pieces. May throw;
    // what it throws is rethrown when that band is taken.
    using Plan = std::function<TiffBandPlan(std::uint32_t first_row)>;
    // Whether the decode is to end early; looked at between pieces.
    using StopRequested = std::function<bool()>;
    // Reads the pieces of `plan` from `from` on with the caller's handle,
    // after reading `before` (a piece of `before_plan`) again, when given.
    using ReadHere = std::function<void(TiffBandPlan& before_plan, const TiffPiece* before, TiffBandPlan& plan,
                                        std::size_t from)>;

    // Up to `threads` handles on `stream`, which the caller's own handle
    // must leave alone from now on; threads() says how many opened.
    TiffBandsAhead(SharedTiffStream& stream, const std::string& name, unsigned threads, std::uint32_t height,
                   Plan plan, StopRequested stop_requested);
    ~TiffBandsAhead();
    TiffBandsAhead(const TiffBandsAhead&) = delete;
    TiffBandsAhead& operator=(const TiffBandsAhead&) = delete;

    // The threads decoding; 0 when no handle could open, and then nothing
    // may be taken.
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

    // The band that starts at `first_row`, the next one in order, once its
    // pieces are decoded; their messages and reads go into `context` in
    // order, until a piece is read here. Throws Stopped when a stop was
    // asked for meanwhile.
    TiffBand take(std::uint32_t first_row, TiffContext& context, const ReadHere& read_here);
    // Whether a piece was read here: the caller then reads the rest alone.
    bool ended() const { return ended_; }

private:
    struct Outcome {
        bool done = false;
        bool ok = false;
        std::string error;
        ReadOutcome read;
        std::exception_ptr thrown;
    };
    struct Slot {
        TiffBandPlan plan;
        std::vector<Outcome> outcomes;  // a piece's, under mutex_ until done
        std::size_t next_piece = 0;
        std::size_t bytes = 0;
        std::exception_ptr failure;  // from planning
    };
    struct Worker {
        SharedTiffReader reader;
        TiffHandle tiff;
    };

    void work(Worker& worker);
    void end_threads();
    void fill();
    bool has_room() const;
    Slot* next_to_start();

    std::uint32_t height_;
    Plan plan_;
    StopRequested stop_requested_;
    std::uint32_t next_row_ = 0;  // of the next band to plan
    std::size_t last_bytes_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Slot>> slots_;
    bool stopping_ = false;
    bool ended_ = false;
    // The last piece taken, with its band's geometry and no samples.
    TiffBandPlan before_plan_;
    std::optional<TiffPiece> before_;
    std::size_t before_bytes_ = 0;
    std::vector<std::unique_ptr<Worker>> handles_;
    std::vector<std::thread> workers_;
};

}  // namespace raster
