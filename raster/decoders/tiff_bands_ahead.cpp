/*
 * Plans bands of a TIFF on the reader's thread, decodes their pieces on worker threads and returns
 * the bands in row order. fill() queues planned bands in slots_, workers claim pieces from the
 * oldest one first, and take() waits for the front band's outcomes in piece order. mutex_ guards
 * the queue, the claims and the outcomes until done, and one condition variable wakes both sides.
 * When a piece fails or brings the first message, take() joins the threads and lets the caller's
 * handle continue from there.
 */
#include "raster/decoders/tiff_bands_ahead.h"

#include "raster/error.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>

namespace raster {
namespace {

// Enough bands ahead that no thread waits while the reader converts one,
// few enough that a wide image does not fill the memory with them.
constexpr std::size_t most_bytes_ahead = std::size_t{16} << 20;
constexpr std::size_t pieces_beyond_threads = 2;

// How often a reader waiting for a band looks for a stop: the threads have
// stopped taking pieces then, and nothing else would wake it.
constexpr auto stop_look = std::chrono::milliseconds(10);

}  // namespace

TiffBandsAhead::TiffBandsAhead(SharedTiffStream& stream, const std::string& name, unsigned threads,
                               std::uint32_t height, Plan plan, StopRequested stop_requested)
    : height_(height), plan_(std::move(plan)), stop_requested_(std::move(stop_requested))
{
    for (unsigned i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->reader.stream = &stream;
        try {
            worker->tiff = open_tiff_shared(worker->reader, name);
        } catch (const std::bad_alloc&) {
            break;
        }
        if (!worker->tiff)
            break;
        // What the header told, the caller's handle told first.
        worker->reader.context.error.clear();
        worker->reader.context.read = {};
        handles_.push_back(std::move(worker));
    }
    // With the room reserved, growing the vector cannot throw while threads run: a constructor
    // that throws skips the destructor, so nothing would join them.
    workers_.reserve(handles_.size());
    for (auto& worker : handles_) {
        try {
            workers_.emplace_back([this, &worker = *worker] { work(worker); });
        } catch (const std::system_error&) {
            break;  // the system starts no more threads: those there are do the work
        }
    }
}

TiffBandsAhead::~TiffBandsAhead()
{
    end_threads();
}

void TiffBandsAhead::end_threads()
{
    {
        // Set under the mutex, or a worker that has just tested the flag and is about to sleep
        // could miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Runs again from the destructor after take() ended the threads; joinable() is false by then.
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
}

// The caller holds mutex_. A band whose planning failed has no pieces, so it is passed over.
TiffBandsAhead::Slot* TiffBandsAhead::next_to_start()
{
    for (auto& slot : slots_)
        if (slot->next_piece < slot->plan.pieces.size())
            return slot.get();
    return nullptr;
}

void TiffBandsAhead::work(Worker& worker)
{
    std::vector<std::uint8_t> tile;
    std::unique_lock lock(mutex_);
    for (;;) {
        Slot* slot = nullptr;
        changed_.wait(lock, [&] { return stopping_ || (slot = next_to_start()) != nullptr; });
        if (stopping_)
            return;
        const std::size_t index = slot->next_piece++;
        // The slot outlives the unlocked decode: take() pops it only once all its outcomes are
        // done, and the queue holds pointers, so adding bands does not move it.
        lock.unlock();
        if (stop_requested_())
            return;  // the reader stops waiting by itself
        TiffContext& context = worker.reader.context;
        context.error.clear();
        context.read = {};
        Outcome outcome;
        try {
            outcome.ok = read_piece(worker.tiff.get(), slot->plan, slot->plan.pieces[index], tile);
        } catch (...) {
            outcome.thrown = std::current_exception();
        }
        outcome.error = std::move(context.error);
        outcome.read = context.read;
        outcome.done = true;
        lock.lock();
        slot->outcomes[index] = std::move(outcome);
        // Wakes all, since workers wait on the same variable and a single wake-up could go to one
        // of them instead of the reader.
        changed_.notify_all();
    }
}

// Reads slots_ without the lock because only the reader's thread, which calls this, changes the
// queue.
bool TiffBandsAhead::has_room() const
{
    if (next_row_ >= height_)
        return false;
    if (slots_.empty())
        return true;
    std::size_t pieces = 0, bytes = 0;
    for (const auto& slot : slots_) {
        pieces += slot->plan.pieces.size();
        bytes += slot->bytes;
    }
    const bool enough_pieces = slots_.size() >= 2 && pieces >= workers_.size() + pieces_beyond_threads;
    // The last band's size stands in for the next one's. With 4 threads and one-piece bands of 5
    // MB, two queued bands allow a third (10 + 5), but three do not allow a fourth (15 + 5 is over
    // 16).
    return !enough_pieces && bytes + last_bytes_ <= most_bytes_ahead;
}

void TiffBandsAhead::fill()
{
    while (has_room()) {
        auto slot = std::make_unique<Slot>();
        try {
            slot->plan = plan_(next_row_);
            next_row_ = slot->plan.band.first_row + slot->plan.band.rows;
            for (const Samples& plane : slot->plan.band.planes)
                slot->bytes += plane.size();
            slot->outcomes.resize(slot->plan.pieces.size());
        } catch (...) {
            // Told when this band is due; nothing after it is planned.
            slot->failure = std::current_exception();
            slot->plan.pieces.clear();
            // Makes has_room() false, which ends the planning for good.
            next_row_ = height_;
        }
        last_bytes_ = slot->bytes;
        {
            std::lock_guard lock(mutex_);
            // Queued only once outcomes has its full size, since a worker may claim a piece at
            // once.
            slots_.push_back(std::move(slot));
        }
        changed_.notify_all();
    }
}

TiffBand TiffBandsAhead::take(std::uint32_t first_row, TiffContext& context, const ReadHere& read_here)
{
    if (ended_)
        throw std::logic_error("TIFF: the bands ahead ended");
    fill();
    if (slots_.empty())
        throw std::logic_error("TIFF: a band past the last one was asked for");
    Slot& slot = *slots_.front();
    if (slot.failure)
        std::rethrow_exception(slot.failure);
    if (slot.plan.band.first_row != first_row)
        throw std::logic_error("TIFF: the bands must be taken in order");
    for (std::size_t i = 0; i < slot.plan.pieces.size(); ++i) {
        {
            std::unique_lock lock(mutex_);
            while (!changed_.wait_for(lock, stop_look, [&] { return slot.outcomes[i].done; }))
                if (stop_requested_())
                    throw Stopped();
        }
        Outcome& outcome = slot.outcomes[i];
        if (outcome.thrown)
            std::rethrow_exception(outcome.thrown);
        // Only the first message is kept, so once context holds one, a later piece that decoded
        // well is accepted whatever it said.
        if (!outcome.ok || (context.error.empty() && !outcome.error.empty())) {
            end_threads();  // the caller's handle reads the stream now
            ended_ = true;
            if (i > 0)
                read_here(slot.plan, &slot.plan.pieces[i - 1], slot.plan, i);
            else if (before_) {
                // The kept plan has no samples, so the one plane this piece writes to gets its
                // room back; the result is not used.
                before_plan_.band.planes[before_->plane].assign(before_bytes_, 0);
                read_here(before_plan_, &*before_, slot.plan, i);
            } else {
                read_here(slot.plan, nullptr, slot.plan, i);
            }
            return std::move(slot.plan.band);
        }
        context.read.hit_eof = context.read.hit_eof || outcome.read.hit_eof;
        context.read.io_failed = context.read.io_failed || outcome.read.io_failed;
    }
    TiffBand band = std::move(slot.plan.band);
    before_ = slot.plan.pieces.back();
    before_bytes_ = band.planes[before_->plane].size();
    before_plan_.band.stride = band.stride;
    before_plan_.band.first_row = band.first_row;
    before_plan_.band.rows = band.rows;
    before_plan_.band.planes.assign(band.planes.size(), Samples());
    before_plan_.tile_row = slot.plan.tile_row;
    before_plan_.tile_size = slot.plan.tile_size;
    {
        std::lock_guard lock(mutex_);
        slots_.pop_front();
    }
    // Refills before returning, so the workers decode while the caller converts this band.
    fill();
    return band;
}

}  // namespace raster
