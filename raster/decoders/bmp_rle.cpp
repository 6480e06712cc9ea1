/*
 * Expands RLE8 or RLE4 data into one palette index per byte of the image. A cursor of pixel and
 * stored row moves through a loop of two-byte codes: runs and literal pixels write and advance it,
 * while line ends, deltas and the end of bitmap move it through skip_to, which records the pixels
 * passed over. Those pixels are not written here, so the caller has to fill them from the outcome.
 * A run that would cross the end of its row throws instead of wrapping.
 */
#include "raster/decoders/bmp_rle.h"

#include "raster/error.h"

#include <algorithm>
#include <cstring>

namespace raster {

BmpRleOutcome decode_bmp_rle(const std::uint8_t* data, std::size_t size, bool four_bit, bool top_down, Image& image,
                             const std::string& about)
{
    const std::uint64_t width = static_cast<std::uint64_t>(image.width);
    const std::uint64_t height = static_cast<std::uint64_t>(image.height);
    BmpRleOutcome outcome;
    // x never exceeds width nor row height, and x is 0 once row equals height. The unsigned
    // subtractions below rely on this.
    std::uint64_t x = 0, row = 0;  // row counts stored rows
    std::size_t at = 0;
    unsigned highest = 0;  // the highest index written

    auto fail = [&](const std::string& what) {
        throw Error(ErrorKind::corrupt, about + ": " + what + " (stored row " + std::to_string(row) + ", pixel " +
                                            std::to_string(x) + ", data byte " + std::to_string(at) + ")");
    };
    auto skip_to = [&](std::uint64_t to_x, std::uint64_t to_row) {
        // Positions are numbered along the stored rows, whichever way up the image is. With a
        // width of 10, a line end at pixel 7 of row 0 records 7 to 10, end excluded; a second one
        // adds 10 to 20, merged into 7 to 20. A line end at pixel 10 records nothing.
        const std::uint64_t from = row * width + x, to = to_row * width + to_x;
        if (to > from) {
            if (!outcome.skipped.empty() && outcome.skipped.back().second == from)
                outcome.skipped.back().second = to;
            else
                outcome.skipped.push_back({from, to});
        }
        x = to_x;
        row = to_row;
    };
    // Needs room_for first: with row equal to height, the bottom-up subtraction would wrap.
    auto out_row = [&] { return image.row(static_cast<std::int64_t>(top_down ? row : height - 1 - row)); };
    auto room_for = [&](std::uint64_t count) {
        if (row >= height)
            fail("a run past the image's last row");
        if (count > width - x)
            fail("a run of " + std::to_string(count) + " pixels past the end of its row");
    };

    for (;;) {
        if (size - at < 2) {
            // Data that stops once every row is complete loses nothing.
            if (row >= height || (row == height - 1 && x == width))
                break;
            throw Error(ErrorKind::truncated, about + ": the RLE data ends at stored row " + std::to_string(row) +
                                                  " of " + std::to_string(height) + ", without an end of bitmap");
        }
        const unsigned count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            room_for(count);
            std::uint8_t* out = out_row() + x;
            if (!four_bit) {
                std::memset(out, static_cast<int>(value), count);
                highest = std::max(highest, value);
            } else {
                const std::uint8_t pair[2] = {static_cast<std::uint8_t>(value >> 4),
                                              static_cast<std::uint8_t>(value & 15)};
                for (unsigned i = 0; i < count; ++i)
                    out[i] = pair[i & 1];
                // A run of one pixel writes only the high half of its byte. For value 0x1F that is
                // index 1, and counting the unused 15 would make the caller enlarge the palette
                // for nothing.
                highest = std::max<unsigned>(highest, count > 1 ? std::max(pair[0], pair[1]) : pair[0]);
            }
            x += count;
            continue;
        }
        if (value == 0) {  // end of line; more of them after the last row move nowhere
            if (row < height)
                skip_to(0, row + 1);
        } else if (value == 1) {  // end of bitmap
            // Whatever the data has not reached by now counts as skipped, up to the image's last
            // pixel.
            skip_to(0, height);
            break;
        } else if (value == 2) {  // delta: right and up the stored rows
            if (size - at < 2)
                throw Error(ErrorKind::truncated, about + ": the RLE data ends in a delta");
            const std::uint64_t right = data[at], up = data[at + 1];
            at += 2;
            const std::uint64_t to_x = x + right, to_row = row + up;
            // A delta may stop just past a row's last pixel or at the start of the row after the
            // last, but no further, which keeps the skipped ranges inside the image.
            if (to_x > width || to_row > height || (to_row == height && to_x > 0))
                fail("a delta of " + std::to_string(right) + ", " + std::to_string(up) + " past the image");
            skip_to(to_x, to_row);
        } else {  // absolute: `value` pixels as stored, padded to an even number of bytes
            // Five pixels take 3 bytes in RLE4, padded to 4, and 5 bytes in RLE8, padded to 6.
            const std::size_t bytes = four_bit ? (value + 1u) / 2 : value;
            const std::size_t padded = bytes + (bytes & 1);
            room_for(value);
            if (size - at < bytes)
                throw Error(ErrorKind::truncated, about + ": the RLE data ends in a run of " + std::to_string(value) +
                                                      " pixels");
            std::uint8_t* out = out_row() + x;
            const std::uint8_t* in = data + at;
            if (!four_bit) {
                std::memcpy(out, in, value);
                highest = std::max<unsigned>(highest, *std::max_element(in, in + value));
            } else {
                for (unsigned i = 0; i < value; ++i) {
                    out[i] = static_cast<std::uint8_t>(i & 1 ? in[i / 2] & 15 : in[i / 2] >> 4);
                    highest = std::max<unsigned>(highest, out[i]);
                }
            }
            x += value;
            // Only the pixel bytes were required above, so a missing pad byte at the end of the
            // data is accepted; the minimum keeps at from passing size.
            at += std::min(padded, size - at);
        }
    }
    outcome.highest_index = highest;
    return outcome;
}

}  // namespace raster
