// Silicon Graphics images (.sgi, .rgb, .bw): grey, grey and alpha, RGB and
// RGBA in 8 or 16 bits a sample, raw or run-length encoded. Each channel is
// stored as a plane of its own, rows from the bottom up: a band's rows of
// each channel are found where they lie, raw ones by their size and RLE
// ones by the table of rows, and read into their place in each pixel.

#include "raster/decoders/decoder.h"
#include "raster/decoders/seek_absolute.h"
#include "raster/error.h"
#include "raster/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace raster {
namespace {

constexpr std::size_t header_size = 512;

// Bytes of a raw channel's rows read at once.
constexpr std::uint64_t chunk_bytes = std::uint64_t{4} << 20;

class SgiDecoder final : public RowDecoder {
public:
    SgiDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "SGI";
        file_size_ = bytes_left(file_.get());
        std::uint8_t h[header_size];
        if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h)
            ran_out("the header");
        auto be16 = [&](int at) { return unsigned{h[at]} << 8 | h[at + 1]; };
        auto be32 = [&](int at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); };
        if (be16(0) != 474)
            fail(ErrorKind::unknown_format, "not an SGI signature");
        rle_ = h[2] == 1;
        sample_bytes_ = h[3];
        if (h[2] > 1 || (sample_bytes_ != 1 && sample_bytes_ != 2))
            fail(ErrorKind::corrupt, "storage " + std::to_string(h[2]) + ", " + std::to_string(sample_bytes_) +
                                         " bytes a sample");
        const unsigned dimension = be16(4);
        width = be16(6);
        height = dimension == 1 ? 1 : be16(8);
        channels_ = dimension == 3 ? static_cast<int>(be16(10)) : 1;
        if (dimension < 1 || dimension > 3)
            fail(ErrorKind::corrupt, "dimension " + std::to_string(dimension));
        if (width == 0 || height == 0 || channels_ == 0)
            fail(ErrorKind::corrupt, "size " + std::to_string(width) + " x " + std::to_string(height) + " x " +
                                         std::to_string(channels_));
        if (channels_ > 4)
            fail(ErrorKind::unsupported, std::to_string(channels_) + " channels");
        switch (be32(104)) {
        case 0: break;
        case 1: fail(ErrorKind::unsupported, "dithered (colour map type 1) pixels");
        case 2: fail(ErrorKind::unsupported, "screen (colour map type 2) pixels");
        case 3: fail(ErrorKind::unsupported, "a colour map (colour map type 3) instead of pixels");
        default: fail(ErrorKind::corrupt, "colour map type " + std::to_string(be32(104)));
        }
        static const Layout layouts[] = {Layout::grey, Layout::grey_alpha, Layout::rgb, Layout::rgba};
        layout_ = layouts[channels_ - 1];
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        const std::uint64_t rows = static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(channels_);
        line_.resize(static_cast<std::size_t>(width) * sample_bytes_);
        if (rle_)
            read_row_table(rows, line_.size());
        else
            check_left(rows * line_.size(), "the pixel data");

        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = sample_bytes_ * 8;
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (until <= rows_read_)
            return;
        // Stored bottom row first: the band's rows are one run of stored
        // rows in each channel, its last row first.
        const std::int64_t first = height - until;
        const std::int64_t end = height - rows_read_;
        for (int channel = 0; channel < channels_; ++channel) {
            if (rle_)
                read_rle_rows(image, channel, first, end);
            else
                read_raw_rows(image, channel, first, end);
        }
        rows_read_ = until;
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

    // One channel's row into its place in each pixel, the sample size fixed
    // for the compiler: a copy of a size known only at run time is a call
    // of memmove for every sample.
    void spread(const std::uint8_t* in, std::uint8_t* out, std::size_t pixel_bytes) const
    {
        const std::size_t w = static_cast<std::size_t>(width);
        if (sample_bytes_ == 1) {
            for (std::size_t x = 0; x < w; ++x, out += pixel_bytes)
                *out = in[x];
        } else {
            for (std::size_t x = 0; x < w; ++x, out += pixel_bytes, in += 2) {
                out[0] = in[0];
                out[1] = in[1];
            }
        }
    }

    void check_left(std::uint64_t bytes, const std::string& what) const
    {
        const long long left = bytes_left(file_.get());
        if (left >= 0 && bytes > static_cast<std::uint64_t>(left))
            ran_out(what + " (" + std::to_string(bytes) + " bytes, " + std::to_string(left) + " left)");
    }

    // Where each row of each channel starts in the file and how many bytes
    // it packs into; rows may share their data.
    void read_row_table(std::uint64_t rows, std::size_t row_bytes)
    {
        check_left(rows * 8, "the row table");
        std::vector<std::uint8_t> table(static_cast<std::size_t>(rows) * 8);
        if (std::fread(table.data(), 1, table.size(), file_.get()) != table.size())
            ran_out("the row table");
        auto be32 = [&](std::size_t at) {
            return std::uint32_t{table[at]} << 24 | std::uint32_t{table[at + 1]} << 16 |
                   std::uint32_t{table[at + 2]} << 8 | table[at + 3];
        };
        // A packet holds at least one sample after its count: twice the
        // row's bytes and the closing count is the most a row needs; some
        // slack for writers that pad.
        const std::uint64_t most = 2 * static_cast<std::uint64_t>(row_bytes) + 16;
        starts_.resize(static_cast<std::size_t>(rows));
        lengths_.resize(static_cast<std::size_t>(rows));
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            starts_[i] = be32(i * 4);
            lengths_[i] = be32(table.size() / 2 + i * 4);
            if (lengths_[i] > most)
                fail(ErrorKind::corrupt, "row " + std::to_string(i) + " packed into " + std::to_string(lengths_[i]) +
                                             " bytes");
            if (starts_[i] < header_size)
                fail(ErrorKind::corrupt, "row " + std::to_string(i) + " starting inside the header");
            if (file_size_ >= 0 && starts_[i] + lengths_[i] > static_cast<std::uint64_t>(file_size_))
                ran_out("row " + std::to_string(i) + " (at " + std::to_string(starts_[i]) + ", " +
                        std::to_string(lengths_[i]) + " bytes)");
        }
    }

    void seek(std::uint64_t to, const std::string& what)
    {
        if (!seek_absolute(file_.get(), to))
            ran_out(what);
    }

    std::string where(int channel, std::int64_t stored) const
    {
        return "row " + std::to_string(stored) + " of channel " + std::to_string(channel);
    }

    std::uint8_t* place_of(Image& image, int channel, std::int64_t stored) const
    {
        return image.row(height - 1 - stored) + static_cast<std::size_t>(channel) * sample_bytes_;
    }

    std::size_t pixel_bytes() const { return static_cast<std::size_t>(channels_) * sample_bytes_; }

    void read_rle_rows(Image& image, int channel, std::int64_t first, std::int64_t end)
    {
        for (std::int64_t stored = first; stored < end; ++stored) {
            read_rle_row(static_cast<std::size_t>(channel * height + stored), packed_, line_, where(channel, stored));
            spread(line_.data(), place_of(image, channel, stored), pixel_bytes());
        }
    }

    // A channel's raw rows follow one another: read forwards in chunks.
    void read_raw_rows(Image& image, int channel, std::int64_t first, std::int64_t end)
    {
        const std::uint64_t stride = line_.size();
        const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk_bytes / stride);
        const std::uint64_t plane_row = static_cast<std::uint64_t>(channel) * static_cast<std::uint64_t>(height);
        seek(header_size + (plane_row + static_cast<std::uint64_t>(first)) * stride, where(channel, first));
        for (std::int64_t stored = first; stored < end;) {
            const std::uint64_t count = std::min<std::uint64_t>(per_chunk, static_cast<std::uint64_t>(end - stored));
            chunk_.resize(static_cast<std::size_t>(count * stride));
            if (std::fread(chunk_.data(), 1, chunk_.size(), file_.get()) != chunk_.size())
                ran_out(where(channel, stored));
            for (std::uint64_t j = 0; j < count; ++j, ++stored)
                spread(chunk_.data() + j * stride, place_of(image, channel, stored), pixel_bytes());
        }
    }

    // A count (a byte, or the low byte of a 16-bit word) whose low 7 bits
    // are a number of samples: copied as they follow when the high bit is
    // set, else one sample repeated. A count of 0 ends the row.
    void read_rle_row(std::size_t index, std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& row,
                      const std::string& where)
    {
        seek(starts_[index], where);
        packed.resize(lengths_[index]);
        if (std::fread(packed.data(), 1, packed.size(), file_.get()) != packed.size())
            ran_out(where);
        const std::size_t unit = sample_bytes_;
        std::size_t in = 0, out = 0;
        while (true) {
            if (packed.size() - in < unit) {
                if (out == row.size())
                    return;  // the row's bytes end without a closing count
                fail(ErrorKind::corrupt, where + " ends " + std::to_string(row.size() - out) + " bytes short");
            }
            const unsigned count = packed[in + unit - 1] & 0x7fu;
            const bool literal = packed[in + unit - 1] & 0x80u;
            in += unit;
            if (count == 0) {
                if (out != row.size())
                    fail(ErrorKind::corrupt, where + " ends " + std::to_string(row.size() - out) + " bytes short");
                return;
            }
            const std::size_t bytes = count * unit;
            if (bytes > row.size() - out || (literal ? bytes : unit) > packed.size() - in)
                fail(ErrorKind::corrupt, "a run past the end of " + where);
            if (literal) {
                std::copy_n(packed.data() + in, bytes, row.data() + out);
                in += bytes;
            } else if (unit == 1) {
                std::memset(row.data() + out, packed[in], count);
                in += unit;
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    row[out + 2 * i] = packed[in];
                    row[out + 2 * i + 1] = packed[in + 1];
                }
                in += unit;
            }
            out += bytes;
        }
    }

    File file_;
    std::string name_;
    long long file_size_ = -1;
    bool rle_ = false;
    int sample_bytes_ = 1;
    int channels_ = 1;
    Layout layout_ = Layout::grey;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> line_;
    std::vector<std::uint8_t> packed_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint64_t> lengths_;
};

}  // namespace

std::unique_ptr<Decoder> open_sgi(File file, const std::string& name)
{
    return std::make_unique<SgiDecoder>(std::move(file), name);
}

}  // namespace raster
