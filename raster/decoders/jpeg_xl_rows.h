#pragma once

#include "raster/image.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace raster {

// The rows of an image whose decoder delivers runs of pixels in any order,
// from several threads at once, gathered so that they can be handed out top
// to bottom, a band at a time, once each row is whole. Pixels of the band
// being read go straight into it; pixels of rows further down are held
// here, a row at a time, until their band is asked for, when the row's
// buffer is copied into the band and kept for a row further down. So what
// is held is the rows begun but not yet given, and buffers for as many.
class ScatteredRows {
public:
    ScatteredRows(std::int64_t width, std::int64_t height, std::size_t bytes_per_pixel);

    // Between decoder calls: the rows from the next not yet given up to
    // `until` go into `band` (an image holding them at least) from now on,
    // with what was held of them copied in.
    void aim_at(Image& band, std::int64_t until);
    // Between decoder calls, once the band is whole: its rows count as
    // given, and nothing goes into it any more.
    void hand_over();

    // From any thread, while the decoder runs: where `count` pixels of row y
    // from column x on go, for the caller to write before the decoder call
    // returns. They count as delivered from now on. Never throws: nothing
    // when they cannot be placed, the failure kept for check().
    std::uint8_t* place(std::uint64_t x, std::uint64_t y, std::uint64_t count) noexcept;
    // Between decoder calls: throws what place() met (a failed allocation,
    // pixels outside the image, in a row already given or beyond a row's
    // width in all) as Error, `about` opening the message. Runs that
    // overlap within a row are not told apart: libjxl visits each pixel
    // once.
    void check(const std::string& about) const;

    // Between decoder calls: how many rows from the top are whole.
    std::int64_t whole_rows();

private:
    struct Row {
        std::uint64_t pixels_delivered = 0;
        Samples held;  // empty while the row goes straight into the band
    };
    std::uint8_t* place_for(std::int64_t y, Row& row);

    std::int64_t width_;
    std::int64_t height_;
    std::size_t bytes_per_pixel_;
    std::size_t row_bytes_;

    mutable std::mutex mutex_;
    std::map<std::int64_t, Row> begun_;  // rows with some pixels, not yet given
    // Row buffers copied into a band, for the rows after: allocated on
    // libjxl's threads and freed on this one, a buffer a row would scatter
    // the heap over the allocator's arenas of many threads, whose freed
    // memory the system does not get back.
    std::vector<Samples> spare_;
    Image* band_ = nullptr;
    std::int64_t band_until_ = 0;
    std::int64_t given_ = 0;  // rows above this were handed out
    std::int64_t whole_ = 0;  // rows above this are whole
    bool out_of_place_ = false;
    std::exception_ptr failure_;
};

}  // namespace raster
