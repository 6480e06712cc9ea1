#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvel {

// Produces tiles 1..total on worker threads, ahead of a consumer that takes
// them strictly in order on its own thread.
//
// The source may still be decoding: `feed` decodes the next band of rows on
// a thread of its own and returns how many tiles can now be produced (all
// of them once decoding is done). take() waits until decoding is complete
// before it hands out the first tile, so a decoding failure ends the run
// before anything is written, while the workers already encode the tiles
// of the rows that are there.
//
// While the source decodes, one core (of `threads`, when more than one) is
// left to the feeder: at most threads - 1 tiles are encoded meanwhile,
// unless the feeder is waiting.
//
// With `bands_ahead` of n, the feeder decodes a band only once every tile of
// the bands fed before the last n has been produced: it stays at most n bands
// ahead of the workers, so that a caller that lets each band go once its
// tiles are produced holds at most n + 1 bands. The waiting tiles then must
// have no bound (they are kept elsewhere than in memory), or the run would
// stall while take() waits for the feeding to end. 0: no such bound.
//
// While take() waits, it calls `idle` on the consumer's thread every few
// milliseconds: the GUI thread keeps its window painted that way. What
// `idle` throws leaves take(), and the caller then abandons the run.
//
// Abandoned before every tile was taken, the destructor calls `interrupt`
// (on its own thread) before it waits for the threads, so that the band
// and the tiles under way end early: `feed` and `produce` may then throw,
// and what they throw is dropped.
//
// Memory stays bounded: a worker starts a tile only while fewer than
// `most_tiles` are done but not taken and those hold less than `most_bytes`.
// A tile whose production threw hands its exception to take(); nothing
// after the first failure is produced any further.
//
// A tile produced without bytes and without failure (its result is kept
// elsewhere, on disk) is only counted, so the bookkeeping of a run does not
// grow with its number of tiles.
class TilesAhead {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Produce = std::function<Bytes(std::uint64_t index)>;
    using Feed = std::function<std::uint64_t()>;
    using Idle = std::function<void()>;
    using Interrupt = std::function<void()>;

    struct Limits {
        unsigned threads = 1;
        std::uint64_t most_tiles = 8;
        std::uint64_t most_bytes = std::uint64_t{16} << 20;
        unsigned bands_ahead = 0;
    };

    TilesAhead(Produce produce, std::uint64_t total, Limits limits, Feed feed = {}, Idle idle = {},
               Interrupt interrupt = {});
    ~TilesAhead();
    TilesAhead(const TilesAhead&) = delete;
    TilesAhead& operator=(const TilesAhead&) = delete;

    // The bytes of tile `index`, which must be the next one in order; waits
    // for it, and rethrows what producing it (or feeding) threw.
    Bytes take(std::uint64_t index);
    // How many tiles from the first one on are produced without failure,
    // taken or not; it only grows. Callable from any thread.
    std::uint64_t produced_in_order();

private:
    struct Done {
        Bytes bytes;
        std::exception_ptr failure;
    };

    void work();
    void stop();  // ends and joins every thread
    bool may_start() const;
    void feed_to_the_end();
    // Waits, where the limits say so, until the feeder may decode the next
    // band; false when it is to end instead.
    bool may_feed(std::unique_lock<std::mutex>& lock);
    void count_produced(std::uint64_t index);

    Produce produce_;
    Feed feed_;
    Idle idle_;
    Interrupt interrupt_;
    Limits limits_;
    std::uint64_t total_;
    std::uint64_t startable_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Done> done_;  // only those with bytes or a failure
    std::uint64_t done_bytes_ = 0;
    std::uint64_t next_to_start_ = 1;
    std::uint64_t next_to_take_ = 1;
    std::uint64_t in_flight_ = 0;
    bool stopping_ = false;
    bool fed_ = false;  // decoding is complete, or failed
    bool feeder_waits_ = false;
    std::uint64_t first_failed_ = 0;  // 0: none has failed
    std::uint64_t produced_ = 0;           // tiles 1 .. produced_ are all produced
    std::set<std::uint64_t> produced_ahead_;  // and these beyond them
    std::deque<std::uint64_t> fed_marks_;     // what each band still held made startable
    std::exception_ptr feed_failure_;
    std::vector<std::thread> workers_;
    std::thread feeder_;
};

}  // namespace korvel
