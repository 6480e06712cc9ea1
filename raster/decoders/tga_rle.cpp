/*
 * Unpacks the rows of a run-length encoded TGA through one buffer, carrying an unfinished packet
 * over from row to row. next_row() draws counts and pixels through take(), which calls fill() when
 * the buffer runs dry. place() captures the position together with the packet's state, so
 * start_at() can resume in mid-packet.
 */
#include "raster/decoders/tga_rle.h"

#include "raster/decoders/seek_absolute.h"

#include <algorithm>
#include <cstring>

namespace raster {

namespace {

constexpr std::size_t buffer_bytes = 256 << 10;

}  // namespace

TgaRleRows::TgaRleRows(std::FILE* file, std::size_t pixel_bytes, std::size_t width)
    : file_(file), pixel_bytes_(pixel_bytes), width_(width), buffer_(buffer_bytes)
{
}

bool TgaRleRows::start_at(const TgaRlePlace& place)
{
    left_ = place.left;
    run_ = place.run;
    std::memcpy(run_pixel_, place.run_pixel, sizeof run_pixel_);
    // No seek within the held bytes or right at their end: the file stands at buffer_at_ + held_,
    // provided nothing else moves it.
    if (place.at >= buffer_at_ && place.at <= buffer_at_ + held_) {
        next_ = static_cast<std::size_t>(place.at - buffer_at_);
        return true;
    }
    buffer_at_ = place.at;
    next_ = held_ = 0;
    return seek_absolute(file_, place.at);
}

TgaRlePlace TgaRleRows::place() const
{
    TgaRlePlace place;
    place.at = buffer_at_ + next_;
    place.left = left_;
    place.run = run_;
    std::memcpy(place.run_pixel, run_pixel_, sizeof run_pixel_);
    return place;
}

bool TgaRleRows::fill()
{
    // Must come before the read, while held_ still counts the old bytes.
    buffer_at_ += held_;
    next_ = 0;
    held_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    return held_ > 0;
}

bool TgaRleRows::take(std::uint8_t* to, std::size_t size)
{
    while (size > 0) {
        if (next_ == held_ && !fill())
            return false;
        const std::size_t step = std::min(size, held_ - next_);
        if (to) {
            std::memcpy(to, buffer_.data() + next_, step);
            to += step;
        }
        next_ += step;
        size -= step;
    }
    return true;
}

bool TgaRleRows::next_row(std::uint8_t* row)
{
    std::size_t done = 0;
    while (done < width_) {
        if (left_ == 0) {
            std::uint8_t packet = 0;
            if (!take(&packet, 1))
                return false;
            // The low 7 bits hold the count less one: 0x83 is a run of 4 pixels.
            left_ = static_cast<std::uint8_t>((packet & 0x7f) + 1);
            run_ = packet & 0x80;
            if (run_ && !take(run_pixel_, pixel_bytes_))
                return false;
        }
        // With 10 pixels left and room for 4, takes 4 and leaves 6 for the next row.
        const std::size_t count = std::min<std::size_t>(left_, width_ - done);
        std::uint8_t* out = row ? row + done * pixel_bytes_ : nullptr;
        if (!run_) {
            if (!take(out, count * pixel_bytes_))
                return false;
        } else if (out) {
            // The pixel, then what is written so far copied on after itself.
            std::memcpy(out, run_pixel_, pixel_bytes_);
            // For 7 pixels, copies 1, 2, then 3; a step never exceeds what is filled, so memcpy's
            // ranges do not overlap.
            for (std::size_t filled = 1; filled < count;) {
                const std::size_t step = std::min(filled, count - filled);
                std::memcpy(out + filled * pixel_bytes_, out, step * pixel_bytes_);
                filled += step;
            }
        }
        done += count;
        left_ = static_cast<std::uint8_t>(left_ - count);
    }
    return true;
}

}  // namespace raster
