// ZSoft PCX: palette images of 2 to 256 colours (bit planes or packed
// pixels), monochrome, 8-bit grey, RGB and RGBA, run-length encoded or raw,
// read row by row from the top.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace raster {
namespace {

// Bytes past a scan line's end, where a short run may be written 8 bytes wide.
constexpr std::size_t line_slack = 8;
constexpr std::size_t header_size = 128;
constexpr std::size_t end_palette_size = 769;  // 0x0c, then 256 RGB entries

// Version 3 files carry no palette in the header: the EGA's own colours.
constexpr std::uint8_t ega_colours[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xaa}, {0x00, 0xaa, 0x00}, {0x00, 0xaa, 0xaa},
    {0xaa, 0x00, 0x00}, {0xaa, 0x00, 0xaa}, {0xaa, 0x55, 0x00}, {0xaa, 0xaa, 0xaa},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xff}, {0x55, 0xff, 0x55}, {0x55, 0xff, 0xff},
    {0xff, 0x55, 0x55}, {0xff, 0x55, 0xff}, {0xff, 0xff, 0x55}, {0xff, 0xff, 0xff},
};

class PcxDecoder final : public RowDecoder {
public:
    PcxDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "PCX";
        file_size_ = bytes_left(file_.get());
        if (std::fread(h_, 1, sizeof h_, file_.get()) != sizeof h_)
            ran_out("the header");
        if (h_[0] != 0x0a)
            fail(ErrorKind::unknown_format, "not a PCX signature");
        version_ = h_[1];
        rle_ = h_[2] == 1;
        bits_ = h_[3];
        planes_ = h_[65];
        line_bytes_ = le16(66);
        if (h_[2] > 1)
            fail(ErrorKind::corrupt, "encoding " + std::to_string(h_[2]));
        const unsigned xmin = le16(4), ymin = le16(6), xmax = le16(8), ymax = le16(10);
        if (xmax < xmin || ymax < ymin)
            fail(ErrorKind::corrupt, "the window " + std::to_string(xmin) + ", " + std::to_string(ymin) + " to " +
                                         std::to_string(xmax) + ", " + std::to_string(ymax));
        width = xmax - xmin + 1;
        height = ymax - ymin + 1;
        const bool planar_index = bits_ == 1 && planes_ >= 1 && planes_ <= 4;
        const bool packed_index = (bits_ == 2 || bits_ == 4) && planes_ == 1;
        if (planar_index || packed_index) {
            layout_ = Layout::palette;
            depth_ = static_cast<int>(planar_index ? (planes_ == 3 ? 4 : planes_) : bits_);
        } else if (bits_ == 8 && planes_ == 1) {
            layout_ = Layout::palette;  // unless the file ends without a palette
        } else if (bits_ == 8 && (planes_ == 3 || planes_ == 4)) {
            layout_ = planes_ == 3 ? Layout::rgb : Layout::rgba;
        } else {
            fail(ErrorKind::unsupported, std::to_string(planes_) + " planes of " + std::to_string(bits_) + " bits");
        }
        if (line_bytes_ < (static_cast<std::uint64_t>(width) * bits_ + 7) / 8)
            fail(ErrorKind::corrupt, std::to_string(line_bytes_) + " bytes a line for " + std::to_string(width) +
                                         " pixels of " + std::to_string(bits_) + " bits");
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.depth = depth_;
        if (bits_ == 8 && planes_ == 1)
            read_end_palette(image);
        else if (layout_ == Layout::palette)
            use_header_palette(image);
        image.layout = layout_;
        refuse_too_little_data();
        line_.resize(static_cast<std::size_t>(line_bytes_) * planes_ + line_slack);
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        for (; rows_read_ < until; ++rows_read_) {
            read_line();
            put_row(image.row(rows_read_));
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

    unsigned le16(int at) const { return h_[at] | unsigned{h_[at + 1]} << 8; }

    // 256 colours follow the pixels, after a 0x0c byte; a file without
    // them holds grey levels.
    void read_end_palette(Image& image)
    {
        std::uint8_t table[end_palette_size];
        const bool room = file_size_ < 0 || file_size_ >= static_cast<long long>(header_size + end_palette_size);
        if (room && std::fseek(file_.get(), -static_cast<long>(end_palette_size), SEEK_END) == 0 &&
            std::fread(table, 1, sizeof table, file_.get()) == sizeof table && table[0] == 0x0c) {
            image.palette.resize(256);
            for (std::size_t i = 0; i < 256; ++i)
                image.palette[i] = {table[1 + 3 * i], table[2 + 3 * i], table[3 + 3 * i], 255};
            // The palette is not pixel data: the rows must end before it.
            pixel_bytes_end_ = file_size_ - static_cast<long long>(end_palette_size);
        } else {
            layout_ = Layout::grey;
        }
        if (std::fseek(file_.get(), static_cast<long>(header_size), SEEK_SET) != 0)
            ran_out("the pixel data");
    }

    // Up to 16 colours in the header. A monochrome image whose two colours
    // are black and white, alike (many writers leave them unset) or not
    // given at all (version 3) is grey.
    void use_header_palette(Image& image)
    {
        const std::size_t colours = std::size_t{1} << (bits_ * planes_);
        for (std::size_t i = 0; i < colours; ++i) {
            const std::uint8_t* c = version_ == 3 ? ega_colours[i] : h_ + 16 + 3 * i;
            image.palette.push_back({c[0], c[1], c[2], 255});
        }
        if (colours == 2) {
            const PaletteEntry &a = image.palette[0], &b = image.palette[1];
            const bool alike = a.r == b.r && a.g == b.g && a.b == b.b;
            const bool black_white =
                a.r == 0 && a.g == 0 && a.b == 0 && b.r == 255 && b.g == 255 && b.b == 255;
            if (version_ == 3 || alike || black_white) {
                layout_ = Layout::grey;
                image.palette.clear();
            }
        }
    }

    // A file too short for its rows is truncated, said before the pixels
    // are allocated: a run byte gives at most 63 bytes.
    void refuse_too_little_data() const
    {
        const long long left = bytes_left(file_.get());
        const std::uint64_t line = static_cast<std::uint64_t>(line_bytes_) * planes_;
        const std::uint64_t bytes = line * static_cast<std::uint64_t>(height);
        const std::uint64_t least = rle_ ? bytes / 63 * 2 : bytes;
        if (left >= 0 && static_cast<std::uint64_t>(left) < least)
            ran_out("the pixel data (" + std::to_string(left) + " bytes for at least " + std::to_string(least) + ")");
    }

    // The next bufferful of the pixel data, which must not be empty.
    void refill()
    {
        std::size_t want = 1 << 16;
        if (pixel_bytes_end_ >= 0)
            want = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(want), pixel_bytes_end_ - read_));
        buffer_.resize(want);
        buffer_.resize(std::fread(buffer_.data(), 1, buffer_.size(), file_.get()));
        read_ += static_cast<long long>(buffer_.size());
        at_ = 0;
        if (buffer_.empty())
            ran_out("row " + std::to_string(rows_read_));
    }

    // One scan line: every plane's bytes in turn. Runs may carry on from
    // one plane into the next, and from one line into the next, as some
    // writers let them. The buffer position and the pending run are kept in
    // locals: the line's bytes may alias any member as far as the compiler
    // knows, so members would be loaded again after every byte stored.
    void read_line()
    {
        std::uint8_t* const line = line_.data();
        const std::size_t size = line_.size() - line_slack;
        const bool rle = rle_;
        unsigned run_left = run_left_;
        std::uint8_t run_value = run_value_;
        const std::uint8_t* at = buffer_.data() + at_;
        const std::uint8_t* end = buffer_.data() + buffer_.size();
        auto ensure_a_byte = [&] {
            if (at == end) {
                refill();
                at = buffer_.data();
                end = at + buffer_.size();
            }
        };
        auto next = [&] {
            ensure_a_byte();
            return *at++;
        };
        std::size_t done = 0;
        while (done < size) {
            if (!rle) {
                ensure_a_byte();
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(end - at), size - done);
                std::memcpy(line + done, at, take);
                at += take;
                done += take;
                continue;
            }
            if (run_left == 0) {
                const std::size_t before = done;
                at = read_packets(at, end, line, size, done);
                if (done != before)
                    continue;
            }
            if (run_left == 0) {
                const std::uint8_t b = next();
                if ((b & 0xc0) == 0xc0) {
                    run_left = b & 0x3fu;
                    run_value = next();
                    continue;
                }
                line[done++] = b;
                continue;
            }
            const std::size_t take = std::min<std::size_t>(run_left, size - done);
            std::memset(line + done, run_value, take);
            done += take;
            run_left -= static_cast<unsigned>(take);
        }
        run_left_ = run_left;
        run_value_ = run_value;
        at_ = static_cast<std::size_t>(at - buffer_.data());
    }

    // Packets of a line as far as they are plain: the literal bytes up to
    // the next count byte, eight bytes looked at at once, then the run it
    // starts if that is at most 8 bytes and ends in the line. In a photo a
    // byte is a count about one time in five, at random, so a loop that
    // branched on each byte would be mispredicted that often; here the
    // lengths are computed and everything is written 8 bytes wide (the
    // line has room past its end), and the loop branches only to stop.
    // Returns where it stopped, with `done` moved on; anything else (a
    // longer run, one that goes on into the next line, the end of the
    // buffer) is left to the caller.
    static const std::uint8_t* read_packets(const std::uint8_t* at, const std::uint8_t* end, std::uint8_t* line,
                                            std::size_t size, std::size_t& done)
    {
        constexpr std::uint64_t top_bits = 0x8080808080808080;
        while (end - at >= 10 && size - done >= 8) {
            std::uint64_t eight = 0;  // the first byte lowest (one load where it is so in memory)
            for (int i = 0; i < 8; ++i)
                eight |= std::uint64_t{at[i]} << (8 * i);
            // A count byte has its two top bits set.
            const std::uint64_t counts = eight & eight << 1 & top_bits;
            const std::size_t literals = counts ? static_cast<std::size_t>(std::countr_zero(counts)) / 8 : 8;
            std::memcpy(line + done, at, 8);
            at += literals;
            done += literals;
            // A run when a count came up (at[0], at[1] are within the file).
            const std::size_t is_run = literals < 8;
            const std::size_t length = is_run * (at[0] & 0x3fu);
            if (length > 8 || length > size - done)
                break;
            const std::uint64_t run = at[1] * std::uint64_t{0x0101010101010101};
            std::memcpy(line + done, &run, sizeof run);
            done += length;
            at += 2 * is_run;
        }
        return at;
    }

    void put_row(std::uint8_t* out) const
    {
        const std::size_t w = static_cast<std::size_t>(width);
        const std::uint8_t* line = line_.data();
        const std::size_t plane = line_bytes_;
        if (bits_ == 8 && planes_ == 1) {
            std::memcpy(out, line, w);
        } else if (bits_ == 8 && planes_ == 3) {
            // RGB, the common case, with the plane count known to the compiler.
            for (std::size_t x = 0; x < w; ++x, out += 3) {
                out[0] = line[x];
                out[1] = line[plane + x];
                out[2] = line[2 * plane + x];
            }
        } else if (bits_ == 8) {
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t p = 0; p < planes_; ++p)
                    *out++ = line[p * plane + x];
        } else if (bits_ == 1) {
            for (std::size_t x = 0; x < w; ++x) {
                unsigned index = 0;
                for (std::size_t p = 0; p < planes_; ++p)
                    index |= (line[p * plane + x / 8] >> (7 - x % 8) & 1u) << p;
                *out++ = static_cast<std::uint8_t>(index);
            }
        } else {
            const unsigned per_byte = 8 / bits_, mask = (1u << bits_) - 1;
            for (std::size_t x = 0; x < w; ++x) {
                const unsigned shift = 8 - bits_ * (static_cast<unsigned>(x % per_byte) + 1);
                *out++ = static_cast<std::uint8_t>(line[x / per_byte] >> shift & mask);
            }
        }
    }

    File file_;
    std::string name_;
    std::uint8_t h_[header_size] = {};
    long long file_size_ = -1;
    long long pixel_bytes_end_ = -1;  // where a palette at the end starts
    long long read_ = static_cast<long long>(header_size);
    unsigned version_ = 0;
    bool rle_ = true;
    unsigned bits_ = 8;
    unsigned planes_ = 1;
    unsigned line_bytes_ = 0;
    Layout layout_ = Layout::palette;
    int depth_ = 8;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> line_;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
    unsigned run_left_ = 0;
    std::uint8_t run_value_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_pcx(File file, const std::string& name)
{
    return std::make_unique<PcxDecoder>(std::move(file), name);
}

}  // namespace raster
