// Windows and OS/2 bitmaps (BMP, DIB): every header size, 1 to 32 bits a
// pixel, uncompressed, bit fields, RLE8 and RLE4; a JPEG or PNG stream
// inside goes to that format's reader. Uncompressed rows are read in bands,
// from the end of the file upwards where they are stored bottom row first;
// RLE data is decoded whole, since its rows cannot be found without
// decoding every row stored before them.

#include "raster/decoders/bmp_bit_fields.h"
#include "raster/decoders/bmp_header.h"
#include "raster/decoders/bmp_rle.h"
#include "raster/decoders/decoder.h"
#include "raster/decoders/seek_absolute.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace raster {
namespace {

// Bytes of stored rows read at once from a bottom-up file.
constexpr std::uint64_t chunk_bytes = std::uint64_t{4} << 20;

class BmpDecoder final : public RowDecoder {
public:
    BmpDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name), about_(about_file("BMP", name))
    {
        format = "BMP";
        file_size_ = bytes_left(file_.get());
        header_ = read_bmp_header(file_.get(), about_);
        width = header_.width;
        height = header_.height;
        read_profile();
        if (header_.embedded_stream())
            open_embedded();
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        if (inner_)
            return begin_embedded();

        Image image;
        image.width = width;
        image.height = height;
        image.icc_profile = profile_;
        if (header_.bits <= 8) {
            image.layout = Layout::palette;
            image.depth = static_cast<int>(header_.bits);
            read_palette(image);
        } else if (header_.bits == 24) {
            image.layout = Layout::rgb;
        } else {
            bit_fields_.emplace(masks(), header_.bits, about_);
            image.layout = bit_fields_->has_alpha() ? Layout::rgba : Layout::rgb;
            image.depth = bit_fields_->depth();
        }
        if (header_.run_length_encoded()) {
            // Decoded whole: too many pixels for memory is what the user
            // needs to hear first, not that the file is short.
            reserve_samples(width, height, image.bytes_per_pixel(), about_);
            return read_rle(std::move(image));
        }
        // Read in bands, each reserved as it is read: the whole image never
        // needs room, so a file too short for its header's size says so.
        refuse_too_little_data();
        line_.resize(static_cast<std::size_t>(header_.stride()));
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (inner_rows_) {
            inner_rows_->read_rows(image, until);
            return;
        }
        if (until <= rows_read_)
            return;
        if (header_.top_down)
            read_top_down(image, until);
        else
            read_bottom_up(image, until);
        rows_read_ = until;
    }

private:
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const { throw Error(kind, about_ + ": " + what); }
    [[noreturn]] void ran_out(const std::string& what) const { throw_short_read(file_.get(), about_, what); }

    void seek(std::uint64_t position, const std::string& what)
    {
        if (!seek_absolute(file_.get(), position))
            ran_out(what);
    }

    void read_exactly(void* to, std::size_t size, const std::string& what)
    {
        if (std::fread(to, 1, size, file_.get()) != size)
            ran_out(what);
    }

    // A V5 header's embedded profile (PROFILE_EMBEDDED); a linked one names
    // a file on the writer's machine and is not followed.
    void read_profile()
    {
        if (header_.profile_size == 0)
            return;
        if (header_.profile_size > limits::most_profile_bytes)
            fail(ErrorKind::corrupt, "a colour profile of " + std::to_string(header_.profile_size) + " bytes");
        const std::uint64_t end = header_.profile_at + header_.profile_size;
        if (file_size_ >= 0 && end > static_cast<std::uint64_t>(file_size_))
            fail(ErrorKind::truncated, "the colour profile (bytes " + std::to_string(header_.profile_at) + " to " +
                                           std::to_string(end) + ") goes past the end of the file, at byte " +
                                           std::to_string(file_size_));
        profile_.resize(header_.profile_size);
        seek(header_.profile_at, "the colour profile");
        read_exactly(profile_.data(), profile_.size(), "the colour profile");
    }

    void open_embedded()
    {
        seek(header_.pixels_at, "the embedded image");
        const bool jpeg = header_.compression == bmp_jpeg;
        inner_ = jpeg ? open_jpeg(std::move(file_), name_) : open_png(std::move(file_), name_);
        if (inner_->width != width || inner_->height != height)
            fail(ErrorKind::corrupt, "the embedded " + std::string(jpeg ? "JPEG" : "PNG") + " image is " +
                                         std::to_string(inner_->width) + " x " + std::to_string(inner_->height) +
                                         " pixels, the bitmap header says " + std::to_string(width) + " x " +
                                         std::to_string(height));
        inner_rows_ = dynamic_cast<RowDecoder*>(inner_.get());
    }

    Image begin_embedded()
    {
        Image image = inner_rows_ ? inner_rows_->begin() : inner_->decode();
        if (!inner_rows_)
            rows_read_ = height;
        if (image.icc_profile.empty())
            image.icc_profile = profile_;
        return image;
    }

    // The masks in effect: the header's for bit fields, else the
    // defaults, 5-5-5 and 8-8-8 with the top bits unused (never alpha).
    std::array<std::uint32_t, 4> masks() const
    {
        if (header_.bit_fields())
            return header_.masks;
        if (header_.bits == 16)
            return {0x7c00, 0x03e0, 0x001f, 0};
        return {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
    }

    // The colours between the headers and the pixels: as many as the
    // header counts, or 2^bits when it counts none, then cut to what fits
    // there (OS/2 1.x files end theirs early) and to 2^bits. An explicit
    // count that does not fit is damage.
    void read_palette(Image& image)
    {
        const std::uint64_t room = (header_.pixels_at - header_.palette_at) / header_.palette_entry_bytes;
        const std::uint64_t possible = std::uint64_t{1} << header_.bits;
        if (header_.colours_used > room)
            fail(ErrorKind::corrupt, "a palette of " + std::to_string(header_.colours_used) + " colours in the " +
                                         std::to_string(header_.pixels_at - header_.palette_at) +
                                         " bytes before the pixels");
        const std::uint64_t count = std::min(header_.colours_used != 0 ? header_.colours_used : possible, room);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count * header_.palette_entry_bytes));
        seek(header_.palette_at, "the palette");
        read_exactly(bytes.data(), bytes.size(), "the palette");
        const std::size_t kept = static_cast<std::size_t>(std::min(count, possible));
        for (std::size_t i = 0; i < kept; ++i) {
            const std::uint8_t* e = bytes.data() + i * header_.palette_entry_bytes;
            image.palette.push_back({e[2], e[1], e[0], 255});  // stored blue, green, red; the fourth byte is reserved
        }
        // Indices beyond the colours show as opaque black, as Windows and
        // Qt draw them. Rows read in bands are not known in advance, so
        // every index the depth can hold gets an entry; RLE, read whole,
        // only up to the highest index used.
        if (!header_.run_length_encoded())
            image.palette.resize(static_cast<std::size_t>(possible), PaletteEntry{0, 0, 0, 255});
    }

    // Said before any pixel is read: a short file is truncated.
    void refuse_too_little_data()
    {
        const std::uint64_t stride = header_.stride();
        const std::uint64_t rows = static_cast<std::uint64_t>(height);
        const bool too_many = stride > (std::numeric_limits<std::uint64_t>::max() - header_.pixels_at) / rows;
        const std::uint64_t needed = too_many ? std::numeric_limits<std::uint64_t>::max() : header_.pixels_at + stride * rows;
        if (file_size_ >= 0 && static_cast<std::uint64_t>(file_size_) < needed)
            fail(ErrorKind::truncated, "the file holds " + std::to_string(file_size_) + " bytes, its pixels need " +
                                           (too_many ? std::string("more than 2^64") : std::to_string(needed)));
        if (header_.top_down)
            seek(header_.pixels_at, "the pixel data");
    }

    void read_top_down(Image& image, std::int64_t until)
    {
        for (std::int64_t y = rows_read_; y < until; ++y) {
            read_exactly(line_.data(), line_.size(), "row " + std::to_string(y));
            convert_row(line_.data(), image.row(y));
        }
    }

    // The band's rows are stored one after another, its last row first:
    // read forwards in chunks, each row put in its place from the bottom up.
    void read_bottom_up(Image& image, std::int64_t until)
    {
        const std::uint64_t stride = header_.stride();
        const std::uint64_t first_stored = static_cast<std::uint64_t>(height - until);
        const std::uint64_t end_stored = static_cast<std::uint64_t>(height - rows_read_);
        const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk_bytes / stride);
        seek(header_.pixels_at + first_stored * stride, "row " + std::to_string(until - 1));
        for (std::uint64_t s = first_stored; s < end_stored;) {
            const std::uint64_t count = std::min(per_chunk, end_stored - s);
            chunk_.resize(static_cast<std::size_t>(count * stride));
            read_exactly(chunk_.data(), chunk_.size(), "row " + std::to_string(static_cast<std::uint64_t>(height) - 1 - s));
            for (std::uint64_t j = 0; j < count; ++j)
                convert_row(chunk_.data() + j * stride, image.row(height - 1 - static_cast<std::int64_t>(s + j)));
            s += count;
        }
    }

    void convert_row(const std::uint8_t* in, std::uint8_t* out) const
    {
        const std::size_t w = static_cast<std::size_t>(width);
        switch (header_.bits) {
        case 1:
        case 2:
        case 4: {
            const unsigned bits = header_.bits, per_byte = 8 / bits, mask = (1u << bits) - 1;
            for (std::size_t x = 0; x < w; ++x) {
                const unsigned shift = 8 - bits * (static_cast<unsigned>(x % per_byte) + 1);
                out[x] = static_cast<std::uint8_t>(in[x / per_byte] >> shift & mask);
            }
            break;
        }
        case 8: std::memcpy(out, in, w); break;
        case 24:
            for (std::size_t x = 0; x < w; ++x, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
            break;
        default: bit_fields_->convert_row(in, out, w); break;
        }
    }

    // RLE data, decoded whole. Pixels it skips are transparent black: a
    // palette entry added for them where the palette has room, else the
    // image becomes RGBA.
    Image read_rle(Image image)
    {
        const bool four_bit = header_.compression == bmp_rle4;
        if (file_size_ >= 0 && static_cast<std::uint64_t>(file_size_) <= header_.pixels_at)
            fail(ErrorKind::truncated, "the file ends before its pixel data, at byte " + std::to_string(header_.pixels_at));
        seek(header_.pixels_at, "the pixel data");
        const std::vector<std::uint8_t> data = read_to_end(file_.get(), about_);
        image.depth = 8;
        image.allocate_for_overwrite();
        const BmpRleOutcome outcome = decode_bmp_rle(data.data(), data.size(), four_bit, header_.top_down, image, about_);
        rows_read_ = height;

        if (image.palette.size() <= outcome.highest_index)
            image.palette.resize(outcome.highest_index + std::size_t{1}, PaletteEntry{0, 0, 0, 255});
        if (!outcome.skipped.empty() && image.palette.size() >= 256)
            return as_rgba(image, outcome);
        if (!outcome.skipped.empty()) {
            const std::uint8_t clear = static_cast<std::uint8_t>(image.palette.size());
            image.palette.push_back({0, 0, 0, 0});
            for_each_skipped(outcome, [&](std::int64_t y, std::uint64_t x0, std::uint64_t x1) {
                std::memset(image.row(y) + x0, clear, static_cast<std::size_t>(x1 - x0));
            });
        }
        if (four_bit && image.palette.size() <= 16)
            image.depth = 4;
        return image;
    }

    template <class Fill>
    void for_each_skipped(const BmpRleOutcome& outcome, Fill fill) const
    {
        const std::uint64_t w = static_cast<std::uint64_t>(width);
        for (const auto& [first, last] : outcome.skipped)
            for (std::uint64_t at = first; at < last;) {
                const std::uint64_t stored = at / w, x0 = at % w, x1 = std::min(w, x0 + (last - at));
                fill(header_.top_down ? static_cast<std::int64_t>(stored) : height - 1 - static_cast<std::int64_t>(stored),
                     x0, x1);
                at += x1 - x0;
            }
    }

    Image as_rgba(const Image& indexed, const BmpRleOutcome& outcome) const
    {
        Image image;
        image.width = width;
        image.height = height;
        image.layout = Layout::rgba;
        image.icc_profile = indexed.icc_profile;
        image.allocate_for_overwrite();
        for (std::int64_t y = 0; y < height; ++y) {
            const std::uint8_t* in = indexed.row(y);
            std::uint8_t* out = image.row(y);
            for (std::int64_t x = 0; x < width; ++x, out += 4) {
                const PaletteEntry& c = indexed.palette[in[x]];
                out[0] = c.r;
                out[1] = c.g;
                out[2] = c.b;
                out[3] = 255;
            }
        }
        for_each_skipped(outcome, [&](std::int64_t y, std::uint64_t x0, std::uint64_t x1) {
            std::memset(image.row(y) + 4 * x0, 0, static_cast<std::size_t>(4 * (x1 - x0)));
        });
        return image;
    }

    File file_;
    std::string name_;
    std::string about_;
    long long file_size_ = -1;
    BmpHeader header_;
    std::vector<std::uint8_t> profile_;
    std::optional<BmpBitFields> bit_fields_;
    std::unique_ptr<Decoder> inner_;  // a JPEG or PNG stream's reader
    RowDecoder* inner_rows_ = nullptr;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> line_;
    std::vector<std::uint8_t> chunk_;
};

}  // namespace

std::unique_ptr<Decoder> open_bmp(File file, const std::string& name)
{
    return std::make_unique<BmpDecoder>(std::move(file), name);
}

}  // namespace raster
