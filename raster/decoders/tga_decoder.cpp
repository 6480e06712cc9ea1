// Truevision TGA: colour-mapped, true-colour and grey images, raw and
// run-length encoded, from either origin, with their alpha. Read here: Qt's
// readers would take an uncompressed TGA for a damaged ICO and know no RLE.
// Rows are read in bands: raw rows from where they are stored, an RLE
// image stored bottom row first from the place of each stored row, found
// in one pass over the packets before the first band.

#include "raster/decoders/decoder.h"
#include "raster/decoders/seek_absolute.h"
#include "raster/decoders/tga_header.h"
#include "raster/decoders/tga_rle.h"
#include "raster/error.h"
#include "raster/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace raster {
namespace {

// Bytes of raw stored rows read at once.
constexpr std::uint64_t chunk_bytes = std::uint64_t{4} << 20;

// 5-bit channels of 15- and 16-bit pixels, spread over 8 bits.
std::uint8_t widen5(unsigned v)
{
    return static_cast<std::uint8_t>(v << 3 | v >> 2);
}

class TgaDecoder final : public RowDecoder {
public:
    TgaDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "TGA";
        std::uint8_t bytes[tga_header_size];
        if (std::fread(bytes, 1, sizeof bytes, file_.get()) != sizeof bytes)
            ran_out("the header");
        if (!read_tga_header(bytes, header_))
            fail(ErrorKind::unknown_format, "not a TGA header");
        width = header_.width;
        height = header_.height;
        pixel_bytes_ = (header_.pixel_depth + 7u) / 8u;
        const int alpha_bits = header_.descriptor & 0x0f;
        if (header_.colour_mapped()) {
            layout_ = Layout::palette;
        } else if (header_.grey()) {
            layout_ = header_.pixel_depth == 16 ? Layout::grey_alpha : Layout::grey;
        } else {
            // 16-bit pixels carry one bit of alpha where the descriptor says
            // so; 32-bit ones eight.
            const bool alpha = (header_.pixel_depth == 16 && alpha_bits == 1) || (header_.pixel_depth == 32 && alpha_bits == 8);
            layout_ = alpha ? Layout::rgba : Layout::rgb;
        }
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
        image.depth = 8;
        pixels_at_ = tga_header_size + header_.id_length;
        if (!seek_absolute(file_.get(), pixels_at_))
            ran_out("the image ID");
        if (header_.colour_map_type == 1)
            read_colour_map(image);
        refuse_too_little_data();
        line_.resize(static_cast<std::size_t>(width) * pixel_bytes_);
        if (header_.run_length_encoded()) {
            rle_.emplace(file_.get(), pixel_bytes_, static_cast<std::size_t>(width));
            TgaRlePlace first;
            first.at = pixels_at_;
            if (!rle_->start_at(first))
                ran_out("row 0");
            if (!top_down())
                find_stored_rows();
        }
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (until <= rows_read_)
            return;
        // The band's rows as stored: one run of stored rows either way,
        // its last row first when the file starts at the bottom.
        const std::int64_t first = top_down() ? rows_read_ : height - until;
        const std::int64_t end = top_down() ? until : height - rows_read_;
        if (rle_)
            read_rle_rows(image, first, end);
        else
            read_raw_rows(image, first, end);
        rows_read_ = until;
    }

private:
    bool top_down() const { return header_.descriptor & 0x20; }
    std::int64_t image_row(std::int64_t stored) const { return top_down() ? stored : height - 1 - stored; }

    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(file_.get(), about_file(format, name_), what);
    }

    // A file too short for its pixels is truncated: said before the first
    // band, for a header that promises what the file does not hold. An RLE
    // packet holds at most 128 pixels in at least 1 + a pixel's bytes.
    void refuse_too_little_data() const
    {
        const long long left = bytes_left(file_.get());
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const std::uint64_t least =
            header_.run_length_encoded() ? (pixels + 127) / 128 * (1 + pixel_bytes_) : pixels * pixel_bytes_;
        if (left >= 0 && static_cast<std::uint64_t>(left) < least)
            ran_out("the pixel data (" + std::to_string(left) + " bytes for at least " + std::to_string(least) + ")");
    }

    // The colour map as the palette; entries before the first index used are
    // not stored, and pixels index the map from that first entry.
    void read_colour_map(Image& image)
    {
        const std::size_t entry_bytes = (header_.map_entry_size + 7u) / 8u;
        std::vector<std::uint8_t> map(header_.map_length * entry_bytes);
        if (std::fread(map.data(), 1, map.size(), file_.get()) != map.size())
            ran_out("the colour map");
        pixels_at_ += map.size();
        if (!header_.colour_mapped())
            return;  // a map beside true-colour pixels is only a suggestion
        if (header_.map_first + header_.map_length > 256)
            fail(ErrorKind::unsupported, "a colour map of more than 256 entries");
        image.palette.assign(header_.map_first + header_.map_length, PaletteEntry{0, 0, 0, 255});
        for (std::size_t i = 0; i < header_.map_length; ++i) {
            const std::uint8_t* e = map.data() + i * entry_bytes;
            PaletteEntry& entry = image.palette[header_.map_first + i];
            if (entry_bytes == 2) {
                const unsigned v = e[0] | e[1] << 8;
                entry = {widen5(v >> 10 & 31), widen5(v >> 5 & 31), widen5(v & 31), 255};
            } else {
                entry = {e[2], e[1], e[0], entry_bytes == 4 ? e[3] : std::uint8_t{255}};
            }
        }
    }

    // The place of every stored row, found by passing over the packets
    // once: an image stored bottom row first is read from its end, and an
    // RLE row can only be found from the one before it. Data cut short is
    // found here, before the first band.
    void find_stored_rows()
    {
        places_.resize(static_cast<std::size_t>(height));
        for (std::int64_t stored = 0; stored < height; ++stored) {
            places_[static_cast<std::size_t>(stored)] = rle_->place();
            if (!rle_->next_row(nullptr))
                ran_out("row " + std::to_string(stored));
        }
    }

    void read_rle_rows(Image& image, std::int64_t first, std::int64_t end)
    {
        if (!top_down() && !rle_->start_at(places_[static_cast<std::size_t>(first)]))
            ran_out("row " + std::to_string(first));
        for (std::int64_t stored = first; stored < end; ++stored) {
            if (!rle_->next_row(line_.data()))
                ran_out("row " + std::to_string(stored));
            convert_row(image, line_.data(), image.row(image_row(stored)));
        }
    }

    // Raw rows are stored one after another: read forwards in chunks.
    void read_raw_rows(Image& image, std::int64_t first, std::int64_t end)
    {
        const std::uint64_t stride = line_.size();
        const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk_bytes / stride);
        if (!seek_absolute(file_.get(), pixels_at_ + static_cast<std::uint64_t>(first) * stride))
            ran_out("row " + std::to_string(first));
        for (std::int64_t stored = first; stored < end;) {
            const std::uint64_t count = std::min<std::uint64_t>(per_chunk, static_cast<std::uint64_t>(end - stored));
            chunk_.resize(static_cast<std::size_t>(count * stride));
            if (std::fread(chunk_.data(), 1, chunk_.size(), file_.get()) != chunk_.size())
                ran_out("row " + std::to_string(stored));
            for (std::uint64_t j = 0; j < count; ++j, ++stored)
                convert_row(image, chunk_.data() + j * stride, image.row(image_row(stored)));
        }
    }

    void convert_row(const Image& image, const std::uint8_t* row, std::uint8_t* out) const
    {
        const bool right_to_left = header_.descriptor & 0x10;
        for (std::int64_t x = 0; x < width; ++x) {
            const std::int64_t from = right_to_left ? width - 1 - x : x;
            put_pixel(image, row + static_cast<std::size_t>(from) * pixel_bytes_, out);
        }
    }

    void put_pixel(const Image& image, const std::uint8_t* p, std::uint8_t*& out) const
    {
        switch (layout_) {
        case Layout::palette:
            if (p[0] >= image.palette.size())
                fail(ErrorKind::corrupt, "colour index " + std::to_string(p[0]) + " past the colour map");
            *out++ = p[0];
            return;
        case Layout::grey:
            *out++ = p[0];
            return;
        case Layout::grey_alpha:
            *out++ = p[0];
            *out++ = p[1];
            return;
        default:
            break;
        }
        if (header_.pixel_depth <= 16) {
            const unsigned v = p[0] | p[1] << 8;
            *out++ = widen5(v >> 10 & 31);
            *out++ = widen5(v >> 5 & 31);
            *out++ = widen5(v & 31);
            if (layout_ == Layout::rgba)
                *out++ = v & 0x8000 ? 255 : 0;
            return;
        }
        *out++ = p[2];
        *out++ = p[1];
        *out++ = p[0];
        if (layout_ == Layout::rgba)
            *out++ = p[3];
    }

    File file_;
    std::string name_;
    TgaHeader header_;
    Layout layout_ = Layout::rgb;
    std::size_t pixel_bytes_ = 1;
    std::uint64_t pixels_at_ = 0;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> line_;
    std::vector<std::uint8_t> chunk_;
    std::optional<TgaRleRows> rle_;
    std::vector<TgaRlePlace> places_;  // of each stored row, for an RLE image stored bottom row first
};

}  // namespace

std::unique_ptr<Decoder> open_tga(File file, const std::string& name)
{
    return std::make_unique<TgaDecoder>(std::move(file), name);
}

}  // namespace raster
