#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel {

// Produces tiles 1..total on worker threads, ahead of a consumer that takes
// them strictly in order on its own thread. At most `window` tiles are in
// flight, so memory stays bounded however large the grid. A tile whose
// production threw hands its exception to take(); nothing after the first
// failure is produced any further.
class TilesAhead {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Produce = std::function<Bytes(std::uint64_t index)>;

    TilesAhead(Produce produce, std::uint64_t total, unsigned threads, unsigned window);
    ~TilesAhead();
    TilesAhead(const TilesAhead&) = delete;
    TilesAhead& operator=(const TilesAhead&) = delete;

    // The bytes of tile `index`, which must be the next one in order; waits
    // for it, and rethrows what producing it threw.
    Bytes take(std::uint64_t index);

private:
    struct Slot {
        bool ready = false;
        Bytes bytes;
        std::exception_ptr failure;
    };

    void work();
    Slot& slot(std::uint64_t index) { return slots_[index % slots_.size()]; }

    Produce produce_;
    std::uint64_t total_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::uint64_t next_to_start_ = 1;
    std::uint64_t next_to_take_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// One worker per core, and a window of a few tiles per worker.
unsigned worker_count();

}  // namespace korvel
