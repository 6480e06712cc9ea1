// Truevision TGA: colour-mapped, true-colour and grey images, raw and
// run-length encoded, from either origin, with their alpha. Read here: Qt's
// readers would take an uncompressed TGA for a damaged ICO and know no RLE.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"
#include "raster/decoders/tga_header.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace raster {
namespace {

// 5-bit channels of 15- and 16-bit pixels, spread over 8 bits.
std::uint8_t widen5(unsigned v)
{
    return static_cast<std::uint8_t>(v << 3 | v >> 2);
}

class TgaDecoder final : public Decoder {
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

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        reserve_samples(width, height, static_cast<std::uint64_t>(channel_count(layout_)), about_file(format, name_));
        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = 8;
        if (std::fseek(file_.get(), static_cast<long>(tga_header_size + header_.id_length), SEEK_SET) != 0)
            ran_out("the image ID");
        if (header_.colour_map_type == 1)
            read_colour_map(image);
        const std::size_t pixel_bytes = (header_.pixel_depth + 7u) / 8u;
        refuse_too_little_data(pixel_bytes);
        image.allocate_for_overwrite();

        std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * pixel_bytes);
        const bool top_down = header_.descriptor & 0x20;
        const bool right_to_left = header_.descriptor & 0x10;
        for (std::int64_t stored = 0; stored < height; ++stored) {
            if (header_.run_length_encoded())
                read_rle_row(row, pixel_bytes, stored);
            else if (std::fread(row.data(), 1, row.size(), file_.get()) != row.size())
                ran_out("row " + std::to_string(stored));
            std::uint8_t* out = image.row(top_down ? stored : height - 1 - stored);
            for (std::int64_t x = 0; x < width; ++x) {
                const std::int64_t from = right_to_left ? width - 1 - x : x;
                put_pixel(image, row.data() + static_cast<std::size_t>(from) * pixel_bytes, out);
            }
        }
        return image;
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

    // A file too short for its pixels is truncated: said before gigabytes
    // are allocated for a header that promises what the file does not hold.
    // An RLE packet holds at most 128 pixels in at least 1 + a pixel's bytes.
    void refuse_too_little_data(std::size_t pixel_bytes) const
    {
        const long long left = bytes_left(file_.get());
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        const std::uint64_t least =
            header_.run_length_encoded() ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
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

    // One stored row of an RLE image. A packet may run on into the next row,
    // as many writers let it; what is left over waits in `pending_`.
    void read_rle_row(std::vector<std::uint8_t>& row, std::size_t pixel_bytes, std::int64_t stored)
    {
        const std::size_t pixels = static_cast<std::size_t>(width);
        std::size_t done = 0;
        while (done < pixels) {
            if (pending_count_ == 0) {
                const int packet = std::fgetc(file_.get());
                if (packet == EOF)
                    ran_out("row " + std::to_string(stored));
                pending_count_ = static_cast<std::size_t>(packet & 0x7f) + 1;
                pending_run_ = packet & 0x80;
                if (pending_run_ && std::fread(run_pixel_, 1, pixel_bytes, file_.get()) != pixel_bytes)
                    ran_out("row " + std::to_string(stored));
            }
            const std::size_t take = std::min(pending_count_, pixels - done);
            std::uint8_t* out = row.data() + done * pixel_bytes;
            if (pending_run_) {
                for (std::size_t i = 0; i < take; ++i)
                    std::memcpy(out + i * pixel_bytes, run_pixel_, pixel_bytes);
            } else if (std::fread(out, 1, take * pixel_bytes, file_.get()) != take * pixel_bytes) {
                ran_out("row " + std::to_string(stored));
            }
            done += take;
            pending_count_ -= take;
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
    bool used_ = false;
    std::size_t pending_count_ = 0;
    bool pending_run_ = false;
    std::uint8_t run_pixel_[4] = {};
};

}  // namespace

std::unique_ptr<Decoder> open_tga(File file, const std::string& name)
{
    return std::make_unique<TgaDecoder>(std::move(file), name);
}

}  // namespace raster
