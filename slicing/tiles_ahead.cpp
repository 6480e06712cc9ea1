#include "slicing/tiles_ahead.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace korvel {

TilesAhead::TilesAhead(Produce produce, std::uint64_t total, Limits limits, Feed feed, Idle idle,
                       Interrupt interrupt)
    : produce_(std::move(produce)), feed_(std::move(feed)), idle_(std::move(idle)),
      interrupt_(std::move(interrupt)), limits_(limits), total_(total),
      startable_(feed_ ? 0 : total), fed_(!feed_)
{
    limits_.most_tiles = std::max<std::uint64_t>(1, limits_.most_tiles);
    const auto needed = static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, limits_.threads), total));
    try {
        // The feeder first: every tile waits for it, so it must run even
        // where the system gives fewer threads than there are workers.
        if (feed_ && total > 0)
            feeder_ = std::thread([this] { feed_to_the_end(); });
        workers_.reserve(needed);
        for (unsigned i = 0; i < needed; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // The system starts no more threads (a cap on threads or on
                // the address space their stacks take): the run goes on
                // with the workers it has, only the first one is required.
                if (workers_.empty())
                    throw;
                std::lock_guard lock(mutex_);
                limits_.threads = static_cast<unsigned>(workers_.size());
                break;
            }
        }
    } catch (...) {
        // A thread that could not start: the destructor does not run for a
        // constructor that throws, so the threads already running are
        // stopped here, or their std::thread would end the program.
        stop();
        throw;
    }
}

TilesAhead::~TilesAhead()
{
    stop();
}

void TilesAhead::stop()
{
    bool abandoned = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandoned = !fed_ || next_to_take_ <= total_;
    }
    changed_.notify_all();
    if (abandoned && interrupt_)
        interrupt_();
    for (std::thread& worker : workers_)
        worker.join();
    if (feeder_.joinable())
        feeder_.join();  // it stops after the band it is decoding, or sooner when interrupted
}

bool TilesAhead::may_start() const
{
    // While the source decodes, one core is left to the feeder: decoding is
    // one stream that nothing can shorten and every tile waits for, so a
    // worker competing for its core would only lengthen the run.
    const bool core_free = fed_ || feeder_waits_ || in_flight_ + 1 < limits_.threads || in_flight_ == 0;
    // The next tile to take always may start, so that the consumer can
    // never wait on a full budget.
    const bool is_next = next_to_start_ == next_to_take_;
    const std::uint64_t done_not_taken = produced_ + produced_ahead_.size() - (next_to_take_ - 1);
    return core_free && next_to_start_ <= startable_ && next_to_start_ <= total_ &&
           (is_next || (done_not_taken + in_flight_ < limits_.most_tiles && done_bytes_ < limits_.most_bytes));
}

void TilesAhead::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || next_to_start_ > total_ || may_start(); });
        if (stopping_ || next_to_start_ > total_)
            return;
        const std::uint64_t index = next_to_start_++;
        ++in_flight_;
        lock.unlock();
        Done done;
        try {
            done.bytes = produce_(index);
        } catch (...) {
            done.failure = std::current_exception();
        }
        lock.lock();
        --in_flight_;
        count_produced(index);
        if (done.failure) {
            total_ = std::min(total_, index);  // nothing after a failed tile is wanted
            first_failed_ = first_failed_ == 0 ? index : std::min(first_failed_, index);
        }
        if (done.failure || !done.bytes.empty()) {
            done_bytes_ += done.bytes.size();
            done_.emplace(index, std::move(done));
        }
        changed_.notify_all();
    }
}

void TilesAhead::count_produced(std::uint64_t index)
{
    produced_ahead_.insert(index);
    while (!produced_ahead_.empty() && *produced_ahead_.begin() == produced_ + 1) {
        produced_ahead_.erase(produced_ahead_.begin());
        ++produced_;
    }
}

bool TilesAhead::may_feed(std::unique_lock<std::mutex>& lock)
{
    if (limits_.bands_ahead > 0 && fed_marks_.size() > limits_.bands_ahead) {
        const std::uint64_t oldest = fed_marks_.front();
        fed_marks_.pop_front();
        feeder_waits_ = true;
        changed_.notify_all();  // a worker may take the feeder's core meanwhile
        changed_.wait(lock, [&] { return stopping_ || produced_ >= std::min(oldest, total_); });
        feeder_waits_ = false;
    }
    if (stopping_)
        return false;
    if (first_failed_ != 0) {
        // Nothing after the failed tile is wanted: the rest of the source
        // would be decoded for nothing.
        fed_ = true;
        return false;
    }
    return true;
}

void TilesAhead::feed_to_the_end()
{
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!may_feed(lock)) {
                lock.unlock();
                changed_.notify_all();
                return;
            }
        }
        std::uint64_t startable = 0;
        std::exception_ptr failure;
        try {
            startable = feed_();  // decodes a band, unlocked
        } catch (...) {
            failure = std::current_exception();
        }
        bool finished = false;
        {
            std::lock_guard lock(mutex_);
            if (failure) {
                feed_failure_ = failure;
                fed_ = true;
            } else {
                startable_ = std::min(startable, total_);
                fed_ = startable >= total_;
                fed_marks_.push_back(startable_);
            }
            finished = fed_ || stopping_;
        }
        changed_.notify_all();
        if (finished)
            return;
    }
}

TilesAhead::Bytes TilesAhead::take(std::uint64_t index)
{
    std::unique_lock lock(mutex_);
    if (index != next_to_take_ || index > total_)
        throw std::logic_error("tiles must be taken in order");
    auto ready = [&] { return fed_ && (feed_failure_ || index <= produced_); };
    while (!ready()) {
        if (!idle_) {
            changed_.wait(lock, ready);
            break;
        }
        if (!changed_.wait_for(lock, std::chrono::milliseconds(5), ready)) {
            lock.unlock();
            idle_();
            lock.lock();
        }
    }
    if (feed_failure_)
        std::rethrow_exception(feed_failure_);
    Done taken;
    if (auto found = done_.find(index); found != done_.end()) {
        taken = std::move(found->second);
        done_.erase(found);
        done_bytes_ -= taken.bytes.size();
    }
    ++next_to_take_;
    lock.unlock();
    changed_.notify_all();
    if (taken.failure)
        std::rethrow_exception(taken.failure);
    return std::move(taken.bytes);
}

std::uint64_t TilesAhead::produced_in_order()
{
    std::lock_guard lock(mutex_);
    return first_failed_ == 0 ? produced_ : std::min(produced_, first_failed_ - 1);
}

}  // namespace korvel
