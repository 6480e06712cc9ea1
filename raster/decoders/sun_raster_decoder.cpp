// Sun raster: 1-bit, 8-bit (with or without a colour map), 24- and 32-bit
// images, raw or with the format's 0x80 run-length encoding, read row by
// row from the top.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raster {
namespace {

// Decodes one image in a single forward pass over the file. The constructor parses the big-endian
// header and refuses what it cannot handle. begin() then takes in the colour map, checks that
// enough data is left and sizes the line buffer. After that, read_rows() alternates between
// filling that buffer from the file and unpacking it into the image. All of these share one file
// position, so begin() has to run first and only once, and rows come in stored order.
constexpr std::size_t header_size = 32;

enum Type { old_type = 0, standard = 1, byte_encoded = 2, rgb_format = 3, tiff_format = 4, iff_format = 5 };
enum MapType { no_map = 0, rgb_map = 1, raw_map = 2 };

// Once constructed, depth_ is 1, 8, 24 or 32, type_ is at most rgb_format and map_type_ is no_map
// or rgb_map. The later methods rely on this and do not check again.
class SunRasterDecoder final : public RowDecoder {
public:
    SunRasterDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        // Set before the first read because fail() and ran_out() put it in their messages.
        format = "Sun raster";
        std::uint8_t h[header_size];
        if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h)
            ran_out("the header");
        // Each byte is widened before the shift: promoted to int, a first byte of 0x80 or more
        // would be shifted into the sign bit.
        auto be32 = [&](int at) {
            return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 |
                   h[at + 3];
        };
        if (be32(0) != 0x59a66a95)
            fail(ErrorKind::unknown_format, "not a Sun raster signature");
        width = be32(4);
        height = be32(8);
        depth_ = be32(12);
        length_ = be32(16);
        type_ = be32(20);
        map_type_ = be32(24);
        map_length_ = be32(28);
        if (width == 0 || height == 0)
            fail(ErrorKind::corrupt, "no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
        // fail() does not return, so the refusing cases cannot fall into the next. The accepted
        // types differ later in two ways only: byte_encoded is unpacked by read_line(), and
        // rgb_format changes the channel order in put_row().
        switch (type_) {
        case old_type:
        case standard:
        case byte_encoded:
        case rgb_format: break;
        case tiff_format: fail(ErrorKind::unsupported, "TIFF-format (type 4) pixel data");
        case iff_format: fail(ErrorKind::unsupported, "IFF-format (type 5) pixel data");
        case 0xffff: fail(ErrorKind::unsupported, "experimental (type 0xffff) pixel data");
        default: fail(ErrorKind::corrupt, "type " + std::to_string(type_));
        }
        if (map_type_ == raw_map)
            fail(ErrorKind::unsupported, "a raw colour map (map type 2)");
        if (map_type_ > raw_map)
            fail(ErrorKind::corrupt, "map type " + std::to_string(map_type_));
        switch (depth_) {
        case 1: layout_ = Layout::grey; break;
        case 8: layout_ = Layout::grey; break;
        case 24: layout_ = Layout::rgb; break;
        case 32: layout_ = Layout::rgb; break;  // the fourth byte is padding
        default: fail(ErrorKind::unsupported, "depth " + std::to_string(depth_));
        }
        // A map type of 1 with length 0 leaves the image grey. At 24 or 32 bits the layout stays
        // RGB even when a map is present.
        if (map_type_ == rgb_map && map_length_ > 0 && depth_ <= 8)
            layout_ = Layout::palette;
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = depth_ == 1 ? 1 : 8;
        // The map lies between header and pixels, so it must be consumed before the size check,
        // which counts what is left for pixels alone. The line buffer comes last, once its size
        // has been held against the file.
        read_colour_map(image);
        refuse_too_little_data();
        line_.resize(line_bytes());
        return image;
    }

    // until is an absolute row number, exclusive: after a call with 10, a call with 25 reads rows
    // 10 to 24, and a repeated 25 reads nothing.
    void read_rows(Image& image, std::int64_t until) override
    {
        for (; rows_read_ < until; ++rows_read_) {
            read_line();
            put_row(image, image.row(rows_read_));
        }
    }

private:
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(file_.get(), about_file(format, name_), what);
    }

    // Rows are padded to a multiple of 16 bits.
    std::size_t line_bytes() const
    {
        // At 1 bit, 10 pixels take (10 + 15) / 16 * 2 = 2 bytes; at 24 bits, 3 pixels take (72 +
        // 15) / 16 * 2 = 10 bytes, 9 of them data.
        return static_cast<std::size_t>((static_cast<std::uint64_t>(width) * depth_ + 15) / 16 * 2);
    }

    // All the reds, then the greens, then the blues. Beside 24- and 32-bit
    // pixels a map is not used and only skipped.
    void read_colour_map(Image& image)
    {
        // Checked before the vector is allocated, as the length is a 32-bit number straight from
        // the header. When the size left is unknown (negative), the short fread below reports the
        // problem instead.
        const long long left = bytes_left(file_.get());
        if (left >= 0 && map_length_ > static_cast<std::uint64_t>(left))
            ran_out("the colour map (" + std::to_string(map_length_) + " bytes, " + std::to_string(left) + " left)");
        std::vector<std::uint8_t> map(map_length_);
        if (std::fread(map.data(), 1, map.size(), file_.get()) != map.size())
            ran_out("the colour map");
        if (layout_ != Layout::palette)
            return;
        // With 768 bytes there are 256 entries, and entry 5 takes its red from 5, green from 261
        // and blue from 517. Fewer entries than the depth allows are accepted; put_row() checks
        // the indices.
        const std::size_t entries = map.size() / 3;
        if (map.size() % 3 != 0 || entries > (std::size_t{1} << depth_))
            fail(ErrorKind::corrupt, "a colour map of " + std::to_string(map.size()) + " bytes for depth " +
                                         std::to_string(depth_));
        for (std::size_t i = 0; i < entries; ++i)
            image.palette.push_back({map[i], map[entries + i], map[2 * entries + i], 255});
    }

    // A file too short for its rows is truncated, said before the pixels
    // are allocated: three bytes of a run give at most 256.
    void refuse_too_little_data() const
    {
        const long long left = bytes_left(file_.get());
        const std::uint64_t bytes = static_cast<std::uint64_t>(line_bytes()) * static_cast<std::uint64_t>(height);
        // For 640 x 480 at 8 bits, 307200 bytes need at least 307200 / 256 * 3 = 3600 encoded
        // ones. The division rounds down, so the bound never asks for too much.
        const std::uint64_t least = type_ == byte_encoded ? bytes / 256 * 3 : bytes;
        if (left >= 0 && static_cast<std::uint64_t>(left) < least)
            ran_out("the pixel data (" + std::to_string(left) + " bytes for at least " + std::to_string(least) + ")");
    }

    // Refills in blocks of up to 64 KiB, then shrinks the buffer to what fread delivered. With a
    // length of 70000 the refills ask for 65536, 4464 and then 0 bytes, and that last empty one
    // ends in ran_out(). consumed_ cannot pass a given length_, so the subtraction does not wrap.
    std::uint8_t next_byte()
    {
        if (at_ == buffer_.size()) {
            std::uint64_t want = 1 << 16;
            // The encoded length, where given, bounds the pixel data.
            if (type_ == byte_encoded && length_ > 0)
                want = std::min<std::uint64_t>(want, length_ - consumed_);
            buffer_.resize(static_cast<std::size_t>(want));
            buffer_.resize(std::fread(buffer_.data(), 1, buffer_.size(), file_.get()));
            consumed_ += buffer_.size();
            at_ = 0;
            if (buffer_.empty())
                ran_out("row " + std::to_string(rows_read_));
        }
        return buffer_[at_++];
    }

    // 0x80 starts a run: 0x80 0 is one 0x80 byte, 0x80 n v is n + 1 bytes
    // v. Runs carry on from one row into the next.
    void read_line()
    {
        if (type_ != byte_encoded) {
            if (std::fread(line_.data(), 1, line_.size(), file_.get()) != line_.size())
                ran_out("row " + std::to_string(rows_read_));
            return;
        }
        std::size_t done = 0;
        while (done < line_.size()) {
            if (run_left_ == 0) {
                const std::uint8_t b = next_byte();
                if (b != 0x80) {
                    line_[done++] = b;
                    continue;
                }
                const std::uint8_t n = next_byte();
                if (n == 0) {
                    line_[done++] = 0x80;
                    continue;
                }
                run_left_ = n + 1u;
                run_value_ = next_byte();
            }
            // With 4 bytes of the row to go, 0x80 5 7 gives a run of 6: 4 sevens finish this row
            // and run_left_ keeps 2, which the next call writes before it reads another byte.
            // Padding bytes are part of the encoded stream and are filled like the rest.
            const std::size_t take = std::min<std::size_t>(run_left_, line_.size() - done);
            std::fill_n(line_.begin() + static_cast<std::ptrdiff_t>(done), take, run_value_);
            done += take;
            run_left_ -= static_cast<unsigned>(take);
        }
    }

    // Writes one byte per sample even at depth 1, and leaves the padding at the end of line_
    // behind.
    void put_row(const Image& image, std::uint8_t* out) const
    {
        const std::size_t w = static_cast<std::size_t>(width);
        const std::uint8_t* in = line_.data();
        switch (depth_) {
        case 1:
            for (std::size_t x = 0; x < w; ++x) {
                // The leftmost pixel is the high bit: pixel 10 is bit 5 of byte 1.
                const unsigned bit = in[x / 8] >> (7 - x % 8) & 1u;
                // Without a map, 1 is black (ink) and ours 0.
                out[x] = static_cast<std::uint8_t>(layout_ == Layout::palette ? bit : bit ^ 1u);
            }
            break;
        case 8:
            std::copy_n(in, w, out);
            break;
        default: {
            const std::size_t step = depth_ / 8;
            // Blue comes first except in rgb_format. A 32-bit standard pixel is pad, blue, green,
            // red, so red is taken from in[3] and blue from in[1].
            const bool bgr = type_ != rgb_format;
            const std::size_t first = depth_ == 32 ? 1 : 0;  // past the pad byte
            for (std::size_t x = 0; x < w; ++x, in += step, out += 3) {
                out[0] = in[first + (bgr ? 2 : 0)];
                out[1] = in[first + 1];
                out[2] = in[first + (bgr ? 0 : 2)];
            }
            return;
        }
        }
        // A map may be shorter than the depth allows: with a single entry at depth 1, a set bit is
        // already out of range.
        if (layout_ == Layout::palette)
            for (std::size_t x = 0; x < w; ++x)
                if (out[x] >= image.palette.size())
                    fail(ErrorKind::corrupt, "colour index " + std::to_string(out[x]) + " past the colour map in row " +
                                                 std::to_string(rows_read_));
    }

    File file_;
    std::string name_;
    std::uint32_t depth_ = 8;
    // Encoded size from the header; 0 means not given, and raw rows ignore it.
    std::uint64_t length_ = 0;
    std::uint32_t type_ = standard;
    std::uint32_t map_type_ = no_map;
    std::uint64_t map_length_ = 0;
    Layout layout_ = Layout::grey;
    bool begun_ = false;
    // Also the row named in error messages, so it advances only after the row is stored.
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> line_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    std::uint64_t consumed_ = 0;
    // Rest of a run that crossed a row's end, kept with run_value_ between calls of read_line().
    unsigned run_left_ = 0;
    std::uint8_t run_value_ = 0;
};

}  // namespace

// Takes over the file and parses the header at once, so an unsuitable file throws here and not in
// begin().
std::unique_ptr<Decoder> open_sun_raster(File file, const std::string& name)
{
    return std::make_unique<SunRasterDecoder>(std::move(file), name);
}

}  // namespace raster
