/*
 * Counts decoded pixels row by row, so that rows can leave in order. aim_at() opens a band's turn:
 * place() then sends its rows straight to it and later ones to held buffers. whole_rows() moves
 * the mark that hand_over() tests, so it has to run before hand_over() closes the turn. One mutex
 * guards this shared state.
 */
#include "raster/decoders/jpeg_xl_rows.h"

#include "raster/error.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace raster {

ScatteredRows::ScatteredRows(std::int64_t width, std::int64_t height, std::size_t bytes_per_pixel)
    : width_(width), height_(height), bytes_per_pixel_(bytes_per_pixel),
      row_bytes_(static_cast<std::size_t>(width) * bytes_per_pixel)
{
}

void ScatteredRows::aim_at(Image& band, std::int64_t until)
{
    until = std::min(until, height_);
    // max() keeps an image of width 0 from dividing by zero.
    const auto band_rows = static_cast<std::int64_t>(band.samples.size() / std::max<std::size_t>(row_bytes_, 1));
    if (band.row_bytes() != row_bytes_ || band.top > given_ || band.top + band_rows < until)
        throw std::logic_error("ScatteredRows: the band does not hold the rows asked for");
    const std::lock_guard lock(mutex_);
    for (auto it = begun_.lower_bound(given_); it != begun_.end() && it->first < until; ++it) {
        Row& row = it->second;
        if (row.held.empty())
            continue;
        std::memcpy(band.row(it->first), row.held.data(), row_bytes_);
        spare_.push_back(std::move(row.held));
        // An empty `held` is how this loop and place_for() know that a row has no buffer, hence
        // the explicit reset after the move.
        row.held = Samples();
    }
    band_ = &band;
    band_until_ = until;
}

void ScatteredRows::hand_over()
{
    const std::lock_guard lock(mutex_);
    if (whole_ < band_until_)
        throw std::logic_error("ScatteredRows: the band is not whole");
    begun_.erase(begun_.begin(), begun_.lower_bound(band_until_));
    given_ = band_until_;
    band_ = nullptr;
}

std::uint8_t* ScatteredRows::place_for(std::int64_t y, Row& row)
{
    if (band_ && y < band_until_)
        return band_->row(y);
    if (row.held.empty()) {
        if (spare_.empty()) {
            row.held.resize(row_bytes_);
        } else {
            row.held = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    return row.held.data();
}

std::uint8_t* ScatteredRows::place(std::uint64_t x, std::uint64_t y, std::uint64_t count) noexcept
{
    const std::lock_guard lock(mutex_);
    const auto width = static_cast<std::uint64_t>(width_);
    // x is tested first so that width - x cannot wrap: with width 100, a run of 20 from x 90 is
    // refused, as 20 > 10.
    if (y >= static_cast<std::uint64_t>(height_) || x > width || count > width - x ||
        static_cast<std::int64_t>(y) < given_) {
        out_of_place_ = true;
        return nullptr;
    }
    try {
        Row& row = begun_[static_cast<std::int64_t>(y)];
        if (row.pixels_delivered + count > width) {
            out_of_place_ = true;
            return nullptr;
        }
        std::uint8_t* at = place_for(static_cast<std::int64_t>(y), row) + x * bytes_per_pixel_;
        // Counted only once a place is found, so a failed allocation leaves the row short of
        // whole. The caller writes after the lock is released: while the decoder runs, a full
        // count does not mean the pixels are there.
        row.pixels_delivered += count;
        return at;
    } catch (...) {
        if (!failure_)
            failure_ = std::current_exception();
        return nullptr;
    }
}

void ScatteredRows::check(const std::string& about) const
{
    const std::lock_guard lock(mutex_);
    if (failure_) {
        try {
            std::rethrow_exception(failure_);
        } catch (const Error&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about + ": no memory for the rows decoded ahead of the band");
        }
    }
    if (out_of_place_)
        throw Error(ErrorKind::corrupt,
                    about + ": the decoder gave pixels outside the image, or more than a row holds");
}

std::int64_t ScatteredRows::whole_rows()
{
    const std::lock_guard lock(mutex_);
    // Goes on from the last answer and stops at the first gap: with rows 0, 1 and 3 complete, the
    // result is 2.
    for (auto it = begun_.lower_bound(whole_); whole_ < height_; ++it, ++whole_) {
        if (it == begun_.end() || it->first != whole_ ||
            it->second.pixels_delivered != static_cast<std::uint64_t>(width_))
            break;
    }
    return whole_;
}

}  // namespace raster
