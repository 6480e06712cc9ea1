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
#include <string>
#include <thread>
#include <vector>

namespace raster {

// Decodes the strips or tiles of a TIFF on several threads, each through a
// libtiff handle of its own on the same stream, a few bands ahead of the
// one reader that takes the bands top to bottom. What that reader sees is
// what one handle reading the pieces in turn would have given it: the
// bands in order, and libtiff's messages and short reads told piece by
// piece in that order, so that a damaged piece fails where it would have,
// after every band before it, with the same first message.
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
    // Told of the first piece that failed, after its messages were; throws.
    using Failed = std::function<void(const TiffPiece&)>;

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
    // order. Throws Stopped when a stop was asked for meanwhile.
    TiffBand take(std::uint32_t first_row, TiffContext& context, const Failed& failed);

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
    std::vector<std::unique_ptr<Worker>> handles_;
    std::vector<std::thread> workers_;
};

}  // namespace raster
