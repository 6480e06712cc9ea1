// QOI, the "Quite OK Image" format: 8-bit RGB or RGBA, read row by row.
// Debian has no library for it and Qt no reader, and the format is a page
// long, so it is read here.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raster {
namespace {

constexpr std::size_t header_size = 14;
constexpr std::uint8_t end_marker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

class QoiDecoder final : public RowDecoder {
public:
    QoiDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "QOI";
        seen_.fill(Pixel{0, 0, 0, 0});
        std::uint8_t h[header_size];
        if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h)
            ran_out("the header");
        auto be32 = [&](int at) {
            return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 | h[at + 3];
        };
        if (h[0] != 'q' || h[1] != 'o' || h[2] != 'i' || h[3] != 'f')
            fail(ErrorKind::unknown_format, "not a QOI signature");
        width = be32(4);
        height = be32(8);
        channels_ = h[12];
        if (width == 0 || height == 0)
            fail(ErrorKind::corrupt, "no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
        if ((channels_ != 3 && channels_ != 4) || h[13] > 1)
            fail(ErrorKind::corrupt, "channels " + std::to_string(channels_) + ", colour space " + std::to_string(h[13]));
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = channels_ == 4 ? Layout::rgba : Layout::rgb;
        image.depth = 8;
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        for (; rows_read_ < until; ++rows_read_) {
            std::uint8_t* out = image.row(rows_read_);
            for (std::int64_t x = 0; x < width; ++x) {
                next_pixel();
                *out++ = pixel_.r;
                *out++ = pixel_.g;
                *out++ = pixel_.b;
                if (channels_ == 4)
                    *out++ = pixel_.a;
            }
        }
        if (rows_read_ == height)
            check_end();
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

    std::uint8_t next_byte()
    {
        if (at_ == buffer_.size()) {
            buffer_.resize(1 << 16);
            buffer_.resize(std::fread(buffer_.data(), 1, buffer_.size(), file_.get()));
            at_ = 0;
            if (buffer_.empty())
                ran_out("row " + std::to_string(rows_read_));
        }
        return buffer_[at_++];
    }

    void next_pixel()
    {
        if (run_ > 0) {
            --run_;
            return;
        }
        const std::uint8_t op = next_byte();
        if (op == 0xfe) {
            pixel_.r = next_byte();
            pixel_.g = next_byte();
            pixel_.b = next_byte();
        } else if (op == 0xff) {
            pixel_.r = next_byte();
            pixel_.g = next_byte();
            pixel_.b = next_byte();
            pixel_.a = next_byte();
        } else if ((op & 0xc0) == 0x00) {
            pixel_ = seen_[op];
        } else if ((op & 0xc0) == 0x40) {
            pixel_.r = static_cast<std::uint8_t>(pixel_.r + ((op >> 4) & 3) - 2);
            pixel_.g = static_cast<std::uint8_t>(pixel_.g + ((op >> 2) & 3) - 2);
            pixel_.b = static_cast<std::uint8_t>(pixel_.b + (op & 3) - 2);
        } else if ((op & 0xc0) == 0x80) {
            const int green = (op & 0x3f) - 32;
            const std::uint8_t rest = next_byte();
            pixel_.r = static_cast<std::uint8_t>(pixel_.r + green + ((rest >> 4) & 0x0f) - 8);
            pixel_.g = static_cast<std::uint8_t>(pixel_.g + green);
            pixel_.b = static_cast<std::uint8_t>(pixel_.b + green + (rest & 0x0f) - 8);
        } else {
            run_ = op & 0x3f;  // this pixel and as many again
        }
        seen_[(pixel_.r * 3 + pixel_.g * 5 + pixel_.b * 7 + pixel_.a * 11) % 64] = pixel_;
    }

    // The pixels must end exactly where the stream's end marker begins.
    void check_end()
    {
        if (run_ > 0)
            fail(ErrorKind::corrupt, "a run goes on past the last pixel");
        for (std::uint8_t expected : end_marker) {
            if (at_ == buffer_.size()) {
                buffer_.resize(sizeof end_marker);
                buffer_.resize(std::fread(buffer_.data(), 1, buffer_.size(), file_.get()));
                at_ = 0;
                if (buffer_.empty())
                    ran_out("the end marker");
            }
            if (buffer_[at_++] != expected)
                fail(ErrorKind::corrupt, "no end marker after the last pixel");
        }
    }

    File file_;
    std::string name_;
    int channels_ = 3;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    Pixel pixel_;
    std::array<Pixel, 64> seen_;  // the format's running index of pixels seen
    int run_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_qoi(File file, const std::string& name)
{
    return std::make_unique<QoiDecoder>(std::move(file), name);
}

}  // namespace raster
