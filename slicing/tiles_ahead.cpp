#include "slicing/tiles_ahead.h"

#include <algorithm>
#include <stdexcept>

namespace korvel {

unsigned worker_count()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

TilesAhead::TilesAhead(Produce produce, std::uint64_t total, unsigned threads, unsigned window)
    : produce_(std::move(produce)), total_(total), slots_(std::max(1u, window))
{
    const auto needed = static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, threads), total));
    workers_.reserve(needed);
    for (unsigned i = 0; i < needed; ++i)
        workers_.emplace_back([this] { work(); });
}

TilesAhead::~TilesAhead()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void TilesAhead::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // A tile may start once its slot has been taken by the consumer.
        changed_.wait(lock, [this] {
            return stopping_ || next_to_start_ > total_ || next_to_start_ < next_to_take_ + slots_.size();
        });
        if (stopping_ || next_to_start_ > total_)
            return;
        const std::uint64_t index = next_to_start_++;
        lock.unlock();
        Slot done;
        try {
            done.bytes = produce_(index);
        } catch (...) {
            done.failure = std::current_exception();
        }
        done.ready = true;
        lock.lock();
        if (done.failure)
            total_ = std::min(total_, index);  // nothing after a failed tile is wanted
        slot(index) = std::move(done);
        changed_.notify_all();
    }
}

TilesAhead::Bytes TilesAhead::take(std::uint64_t index)
{
    std::unique_lock lock(mutex_);
    if (index != next_to_take_ || index > total_)
        throw std::logic_error("tiles must be taken in order");
    changed_.wait(lock, [&] { return slot(index).ready; });
    Slot taken = std::move(slot(index));
    slot(index) = Slot{};
    ++next_to_take_;
    lock.unlock();
    changed_.notify_all();
    if (taken.failure)
        std::rethrow_exception(taken.failure);
    return std::move(taken.bytes);
}

}  // namespace korvel
