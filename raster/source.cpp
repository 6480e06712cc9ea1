#include "raster/source.h"

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace raster {
namespace {

// Trivially destructible: threads may still count down while the process
// ends.
std::atomic<std::size_t> running_apart{0};

// The rows read between two looks for a stop: a few milliseconds of
// decoding, and few enough calls that their cost does not show.
constexpr std::int64_t bytes_between_looks = std::int64_t{4} << 20;

}  // namespace

// What a call on a thread of its own shares with the source that waits for
// it; shared, so that a call left to finish alone has all it uses however
// long it outlives the source.
struct SourceImage::Apart {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    // The last call's outcome, under mutex.
    bool done = false;
    std::optional<Image> result;
    std::exception_ptr failure;
};

// The samples of the last band its holders let go of, for the next band to
// be decoded into: shared with the bands' deleters, which may run on any
// thread and after the source is gone. Closed once the last band is given,
// so that nothing is kept that no band will use.
//
// A band is kept only when no other band given is still held: then what is
// kept and the band being decoded are two bands, as many as a run in bands
// holds anyway. Kept beside bands that are still held, it would add a band
// to the run's peak until the next band took it.
struct SourceImage::Shelf {
    std::mutex mutex;
    Samples kept;
    std::size_t held = 0;  // bands given and not yet let go of
    bool open = true;

    void given()
    {
        const std::lock_guard lock(mutex);
        ++held;
    }
    void keep(Samples& samples)
    {
        const std::lock_guard lock(mutex);
        --held;
        if (open && held == 0 && kept.capacity() == 0)
            kept.swap(samples);
    }
    // Room for `bytes`, or nothing when what is kept is too small (and
    // then let go of, so that it does not stay beside a new band).
    Samples take(std::size_t bytes)
    {
        Samples room;
        {
            const std::lock_guard lock(mutex);
            room.swap(kept);
        }
        if (room.capacity() < bytes)
            Samples().swap(room);
        return room;
    }
    void close()
    {
        Samples dropped;
        const std::lock_guard lock(mutex);
        open = false;
        dropped.swap(kept);
    }
};

std::size_t decodes_still_running()
{
    return running_apart.load();
}

SourceImage::SourceImage(const std::filesystem::path& path) : SourceImage(open_for_reading(path), display_path(path))
{
}

SourceImage::SourceImage(File file, const std::string& name)
    : apart_(std::make_shared<Apart>()), shelf_(std::make_shared<Shelf>()),
      decoder_(open_by_content(std::move(file), name))
{
    decoder_->listen_for_stop(std::shared_ptr<const std::atomic<bool>>(apart_, &apart_->stop));
    format_ = decoder_->format;
    width_ = decoder_->width;
    height_ = decoder_->height;
    about_ = about_file(format_, name);
}

SourceImage::~SourceImage()
{
    shelf_->close();
}

const Image& SourceImage::pixels()
{
    if (!whole_) {
        // After a failure this falls through, so that next_band rethrows the original error.
        if (rows_done_ != 0 && !failure_)
            throw std::logic_error(about_ + ": the source is being read in bands");
        whole_ = next_band(height_);
    }
    return *whole_;
}

std::shared_ptr<const Image> SourceImage::next_band(std::int64_t rows)
{
    if (failure_)
        std::rethrow_exception(failure_);
    if (rows_done_ >= height_)
        return nullptr;
    try {
        auto* by_rows = dynamic_cast<RowDecoder*>(decoder_.get());
        if (!description_) {
            // A reader in rows begins on this thread and stops by itself: a
            // thread of its own would cost every run a stack and a malloc
            // arena, which a run in capped memory cannot spare. One whose
            // beginning is the whole decode begins apart, as a whole decode.
            Image begun = !by_rows ? call_apart([](Decoder& d) { return d.decode(); })
                          : by_rows->begins_with_the_whole_decode()
                              ? call_apart([](Decoder& d) { return static_cast<RowDecoder&>(d).begin(); })
                              : by_rows->begin();
            if (!by_rows || !begun.samples.empty()) {
                // A format without row order, or a reader that needed all
                // the data at once: the whole image is the one band.
                if (by_rows)
                    read_in_steps(begun, 0, height_);
                return give(std::move(begun), height_);
            }
            description_ = std::make_unique<Image>(std::move(begun));
        }
        const std::int64_t count = std::clamp<std::int64_t>(rows, 1, height_ - rows_done_);
        const std::size_t bytes = static_cast<std::size_t>(count) * description_->row_bytes();
        Image band;
        std::optional<PagesFaultedAhead> fresh_pages;  // ended before the band is given or dropped
        if (Samples room = shelf_->take(bytes); room.capacity() != 0) {
            band = *description_;
            band.top = rows_done_;
            band.samples = std::move(room);
            band.samples.resize(bytes);
        } else {
            // Checked here too, so that a refusal names the file.
            reserve_samples(width_, count, description_->bytes_per_pixel(), about_);
            band = Image::band_of(*description_, rows_done_, count);
            fresh_pages.emplace(band.samples.data(), band.samples.size());
        }
        read_in_steps(band, rows_done_, rows_done_ + count);
        fresh_pages.reset();
        return give(std::move(band), rows_done_ + count);
    } catch (...) {
        failure_ = std::current_exception();
        decoder_.reset();
        shelf_->close();
        throw;
    }
}

void SourceImage::stop()
{
    {
        std::lock_guard lock(apart_->mutex);
        apart_->stop = true;
    }
    apart_->changed.notify_all();
}

Image SourceImage::call_apart(Image (*call)(Decoder&))
{
    if (apart_->stop)
        throw Stopped();
    {
        std::lock_guard lock(apart_->mutex);
        apart_->done = false;
    }
    // What the thread holds, let go of before it counts itself out, so that
    // nothing of it runs once the count is 0: the decoder (the last holder
    // after a stop destroys it) and what it shares with this source.
    auto run = [call](std::shared_ptr<Decoder> decoder, std::shared_ptr<Apart> apart) {
        std::optional<Image> result;
        std::exception_ptr failure;
        try {
            result.emplace(call(*decoder));
        } catch (...) {
            failure = std::current_exception();
        }
        decoder.reset();
        {
            std::lock_guard lock(apart->mutex);
            apart->result = std::move(result);
            apart->failure = std::move(failure);
            apart->done = true;
        }
        apart->changed.notify_all();
        apart.reset();
        --running_apart;
    };
    std::thread thread;
    ++running_apart;
    try {
        thread = std::thread(run, decoder_, apart_);
    } catch (const std::system_error&) {
        // No thread to spare: the call runs here, where a stop cannot cut
        // it short.
        run(decoder_, apart_);
    }
    std::unique_lock lock(apart_->mutex);
    apart_->changed.wait(lock, [this] { return apart_->done || apart_->stop; });
    if (!apart_->done) {
        lock.unlock();
        if (thread.joinable())
            thread.detach();
        throw Stopped();
    }
    std::optional<Image> result = std::move(apart_->result);
    const std::exception_ptr failure = std::move(apart_->failure);
    apart_->result.reset();
    lock.unlock();
    if (thread.joinable())
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

void SourceImage::read_in_steps(Image& image, std::int64_t from, std::int64_t until)
{
    auto& by_rows = static_cast<RowDecoder&>(*decoder_);
    const auto row_bytes = static_cast<std::int64_t>(std::max<std::size_t>(1, image.row_bytes()));
    const std::int64_t step = std::max<std::int64_t>(1, bytes_between_looks / row_bytes);
    for (std::int64_t done = from; done < until;) {
        if (apart_->stop)
            throw Stopped();
        done = std::min(until, done + step);
        by_rows.read_rows(image, done);
    }
}

std::shared_ptr<const Image> SourceImage::give(Image band, std::int64_t rows_done)
{
    rows_done_ = rows_done;
    if (rows_done_ == height_) {
        decoder_.reset();  // closes the file
        shelf_->close();
    }
    shelf_->given();
    return std::shared_ptr<const Image>(new Image(std::move(band)), [shelf = shelf_](const Image* given) {
        std::unique_ptr<Image> image(const_cast<Image*>(given));
        shelf->keep(image->samples);
    });
}

}  // namespace raster
