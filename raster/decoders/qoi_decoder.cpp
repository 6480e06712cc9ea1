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

// Decodes a byte stream in which each pixel is coded relative to earlier ones, so rows can only be
// produced in order. The constructor checks the header, begin() describes the image, and
// read_rows() continues from the last finished row up to the one asked for. Between calls the
// previous pixel, the rest of a run, the table of seen pixels and the place in the buffer stay in
// members. After the last row the end marker is checked.
constexpr std::size_t header_size = 14;
constexpr std::uint8_t end_marker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

// The defaults, opaque black, are the pixel that the format starts from.
struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

class QoiDecoder final : public RowDecoder {
public:
    QoiDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "QOI";
        // The table starts with alpha 0 as well, unlike a default Pixel, whose alpha is 255.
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

    // Gives only the size and layout; the samples must be in place before read_rows() writes to
    // them.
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
        // Two instances of the loop, so that the pixel size is a constant inside it.
        if (channels_ == 4)
            decode_rows<4>(image, until);
        else
            decode_rows<3>(image, until);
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

    // The next byte of the stream from the buffer, refilled when it is used
    // up. Kept in locals of the row loop: the state in members costs a
    // load and a store for every byte.
    struct Reader {
        const std::uint8_t* at;
        const std::uint8_t* end;
    };

    // Replaces the buffer's whole contents, so it may be called only when all of them are used.
    // The buffer is cut to what fread delivered; nothing at all means that the file ended within a
    // row.
    void refill(Reader& in)
    {
        buffer_.resize(1 << 16);
        buffer_.resize(std::fread(buffer_.data(), 1, buffer_.size(), file_.get()));
        if (buffer_.empty())
            ran_out("row " + std::to_string(rows_read_));
        in = {buffer_.data(), buffer_.data() + buffer_.size()};
    }

    std::uint8_t next_byte(Reader& in)
    {
        if (in.at == in.end)
            refill(in);
        return *in.at++;
    }

    template <int channels>
    void decode_rows(Image& image, std::int64_t until)
    {
        // Resumes where the last call stopped. On the first call the buffer is empty, both
        // pointers are equal and next_byte() refills it.
        Reader in{buffer_.data() + at_, buffer_.data() + buffer_.size()};
        Pixel pixel = pixel_;
        int run = run_;
        for (; rows_read_ < until; ++rows_read_) {
            std::uint8_t* out = image.row(rows_read_);
            std::uint8_t* const end = out + static_cast<std::size_t>(width) * channels;
            for (; out != end; out += channels) {
                // `run` counts the repeats still to come, which may reach over the end of a row or
                // of a call.
                if (run > 0)
                    --run;
                else
                    next_pixel(in, pixel, run);
                out[0] = pixel.r;
                out[1] = pixel.g;
                out[2] = pixel.b;
                if constexpr (channels == 4)
                    out[3] = pixel.a;
            }
        }
        // The locals go back into the members for the next call; check_end() also relies on at_
        // and run_.
        at_ = static_cast<std::size_t>(in.at - buffer_.data());
        pixel_ = pixel;
        run_ = run;
    }

    void next_pixel(Reader& in, Pixel& pixel, int& run)
    {
        const std::uint8_t op = next_byte(in);
        // The two full-colour codes also have their top two bits set, so they must be tested
        // before the run. That leaves 61 as the largest run value, 62 pixels in all.
        if (op == 0xfe) {
            pixel.r = next_byte(in);
            pixel.g = next_byte(in);
            pixel.b = next_byte(in);
        } else if (op == 0xff) {
            pixel.r = next_byte(in);
            pixel.g = next_byte(in);
            pixel.b = next_byte(in);
            pixel.a = next_byte(in);
        } else if ((op & 0xc0) == 0x00) {
            // Here op is below 64, so it is the index itself.
            pixel = seen_[op];
        } else if ((op & 0xc0) == 0x40) {
            // Each difference is stored plus 2: 0x5B changes red by -1, green by 0 and blue by +1.
            // The cast wraps round, so 0 - 1 gives 255.
            pixel.r = static_cast<std::uint8_t>(pixel.r + ((op >> 4) & 3) - 2);
            pixel.g = static_cast<std::uint8_t>(pixel.g + ((op >> 2) & 3) - 2);
            pixel.b = static_cast<std::uint8_t>(pixel.b + (op & 3) - 2);
        } else if ((op & 0xc0) == 0x80) {
            // Red and blue are stored relative to green's change: 0xA5 and 0x79 give green +5, red
            // 5 - 1 = +4 and blue 5 + 1 = +6.
            const int green = (op & 0x3f) - 32;
            const std::uint8_t rest = next_byte(in);
            pixel.r = static_cast<std::uint8_t>(pixel.r + green + ((rest >> 4) & 0x0f) - 8);
            pixel.g = static_cast<std::uint8_t>(pixel.g + green);
            pixel.b = static_cast<std::uint8_t>(pixel.b + green + (rest & 0x0f) - 8);
        } else {
            run = op & 0x3f;  // this pixel and as many again
        }
        // Done after every code, runs included, since later index codes count on it. Opaque black
        // goes to 255 * 11 % 64 = 53.
        seen_[(pixel.r * 3 + pixel.g * 5 + pixel.b * 7 + pixel.a * 11) % 64] = pixel;
    }

    // The pixels must end exactly where the stream's end marker begins.
    void check_end()
    {
        if (run_ > 0)
            fail(ErrorKind::corrupt, "a run goes on past the last pixel");
        for (std::uint8_t expected : end_marker) {
            // The marker may be split between the buffer and the file, so the buffer is refilled
            // in mid-comparison if need be.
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
    // Rows finished, and so the next to decode; kept up to date inside the loop because refill()
    // names it in its error.
    std::int64_t rows_read_ = 0;
    Pixel pixel_;
    std::array<Pixel, 64> seen_;  // the format's running index of pixels seen
    int run_ = 0;
    std::vector<std::uint8_t> buffer_;
    // Index in buffer_ of the next unused byte, valid between calls; during decode_rows() the
    // Reader holds the place.
    std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_qoi(File file, const std::string& name)
{
    return std::make_unique<QoiDecoder>(std::move(file), name);
}

}  // namespace raster
