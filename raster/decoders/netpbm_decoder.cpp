// Netpbm images: PBM, PGM and PPM, plain (P1-P3) and raw (P4-P6), and PAM
// (P7), read row by row. Read here rather than by Qt, whose reader makes
// every sample 8 bits: a file whose maximum sample value is above 255 holds
// 16-bit samples, and its tiles keep them.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace raster {
namespace {

// Parses the header in the constructor, which leaves the stream at the first sample, and then
// turns samples into image rows as read_rows() asks for them. Both header readers fill the same
// fields, from which choose_layout() derives the layout, the depth and the flags that steer the
// row readers. Samples pass through put(), which checks, inverts and scales them, except in raw
// rows that already have our form and are read straight into the image. The stream is read
// forwards without seeking, so rows come strictly from the top and rows_read_ keeps the place
// between calls.
bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Takes fgetc's int, so EOF can be passed and counts as no digit.
bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

class NetpbmDecoder final : public RowDecoder {
public:
    NetpbmDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        const int p = std::fgetc(stream());
        kind_ = std::fgetc(stream()) - '0';
        // A file of fewer than two bytes ends here too: EOF is negative, so the kind falls below
        // 1.
        if (p != 'P' || kind_ < 1 || kind_ > 7)
            fail(ErrorKind::unknown_format, "not a Netpbm signature");
        static const char* const names[] = {"PBM", "PGM", "PPM", "PBM", "PGM", "PPM", "PAM"};
        format = names[kind_ - 1];
        if (kind_ == 7)
            read_pam_header();
        else
            read_classic_header();
        // The header readers let 0 through, so it is caught here for both kinds of header.
        if (width < 1 || height < 1)
            fail(ErrorKind::corrupt, "no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
        // put() divides by the maximum, so 0 must not get past here, and above 65535 a sample
        // would not fit the two bytes that raw rows allow for it.
        if (maxval_ < 1 || maxval_ > 65535)
            fail(ErrorKind::corrupt, "maximum sample value " + std::to_string(maxval_) + " outside 1 to 65535");
        choose_layout();
    }

    // Reads nothing from the stream, as the constructor has parsed the header already.
    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = depth_;
        return image;
    }

    // `until` is the row to stop before, not a count: after a call with 16, a call with 32 reads
    // rows 16 to 31, and one with 16 again reads nothing. It must not exceed the height.
    void read_rows(Image& image, std::int64_t until) override
    {
        for (; rows_read_ < until; ++rows_read_) {
            std::uint8_t* out = image.row(rows_read_);
            // P4 alone packs its pixels into bits. PAM goes to read_raw_row() even when it is
            // black and white, since it spends a whole byte on each sample.
            if (kind_ == 4)
                read_packed_bits_row(out);
            else if (kind_ <= 3)
                read_plain_row(out);
            else
                read_raw_row(out);
        }
    }

private:
    std::FILE* stream() const { return file_.get(); }

    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(stream(), about_file(format, name_), what);
    }

    int next_char() { return std::fgetc(stream()); }

    // A header number, after white space and comments; the character that
    // ends it (white space) is consumed.
    std::int64_t read_header_number(const char* what)
    {
        int c = next_char();
        // A comment runs to its line end, which is then stepped over like other white space: "640
        // # wide", a line break and "480" give 640 and then 480. At the end of the file the next
        // read gives EOF again and ends the loop.
        while (is_space(c) || c == '#') {
            if (c == '#')
                while (c != '\n' && c != '\r' && c != EOF)
                    c = next_char();
            c = next_char();
        }
        if (c == EOF)
            ran_out("the header");
        if (!is_digit(c))
            fail(ErrorKind::corrupt, std::string("the ") + what + " is not a number");
        std::int64_t value = 0;
        for (; is_digit(c); c = next_char()) {
            value = value * 10 + (c - '0');
            // Checked after each digit, so the value stays far below what 64 bits hold however
            // many digits follow.
            if (value > std::numeric_limits<std::int32_t>::max())
                fail(ErrorKind::corrupt, std::string("the ") + what + " is too large");
        }
        if (c == EOF)
            ran_out("the header");
        // Exactly one character is consumed after the number. In a raw file the samples start
        // right behind the last one, and a sample byte may itself look like white space, so
        // skipping more would shift the pixels.
        if (!is_space(c))
            fail(ErrorKind::corrupt, std::string("the ") + what + " is not a number");
        return value;
    }

    void read_classic_header()
    {
        width = read_header_number("width");
        height = read_header_number("height");
        channels_ = kind_ == 3 || kind_ == 6 ? 3 : 1;
        // PBM has no maximum in its header. Asking for one would eat into the pixels, so it is set
        // to 1.
        maxval_ = kind_ == 1 || kind_ == 4 ? 1 : read_header_number("maximum sample value");
        // The same names as in PAM, so choose_layout() needs one table for both kinds of header.
        tuple_type_ = kind_ == 1 || kind_ == 4 ? "BLACKANDWHITE" : channels_ == 3 ? "RGB" : "GRAYSCALE";
    }

    // "WIDTH 640" lines up to "ENDHDR"; TUPLTYPE lines add up.
    void read_pam_header()
    {
        // One character is taken. After "P7\r\n" the line feed is left over, reads as an empty
        // line and is skipped below.
        if (!is_space(next_char()))
            fail(ErrorKind::corrupt, "no line break after P7");
        // -1 marks a field not seen yet. The number check below lets no sign through, so a header
        // line cannot produce it.
        width = height = channels_ = maxval_ = -1;
        for (;;) {
            std::string line;
            int c = next_char();
            for (; c != '\n' && c != EOF; c = next_char()) {
                line += static_cast<char>(c);
                // Keeps a file without line breaks from being gathered whole into one string.
                if (line.size() > 4096)
                    fail(ErrorKind::corrupt, "a header line is too long");
            }
            // Even ENDHDR needs its line break, since the samples start after it.
            if (c == EOF)
                ran_out("the header");
            // Splits the line into a keyword and the trimmed rest: "WIDTH  640\r" gives "WIDTH"
            // and "640", so files with CR LF line ends work too.
            std::size_t at = 0;
            while (at < line.size() && is_space(line[at]))
                ++at;
            std::size_t end = at;
            while (end < line.size() && !is_space(line[end]))
                ++end;
            const std::string keyword = line.substr(at, end - at);
            std::size_t value_at = end;
            while (value_at < line.size() && is_space(line[value_at]))
                ++value_at;
            std::string value = line.substr(value_at);
            while (!value.empty() && is_space(value.back()))
                value.pop_back();
            if (keyword.empty() || keyword[0] == '#')
                continue;
            if (keyword == "ENDHDR")
                break;
            if (keyword == "TUPLTYPE") {
                // Two lines "RGB" and "ALPHA" make "RGB ALPHA". That is not in choose_layout()'s
                // table, so the layout then follows from DEPTH.
                tuple_type_ += (tuple_type_.empty() ? "" : " ") + value;
                continue;
            }
            // A repeated keyword overwrites the earlier value, so the last one counts.
            std::int64_t* field = keyword == "WIDTH"    ? &width
                                  : keyword == "HEIGHT" ? &height
                                  : keyword == "DEPTH"  ? &channels_
                                  : keyword == "MAXVAL" ? &maxval_
                                                        : nullptr;
            if (!field)
                fail(ErrorKind::corrupt, "unknown header line '" + keyword + "'");
            // stoll would also take a sign or leading space, and throw its own exception on a
            // number too long. Digits alone, at most 9 of them, rule all of that out.
            if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
                fail(ErrorKind::corrupt, keyword + " is not a number");
            *field = std::stoll(value);
        }
        if (width < 0 || height < 0 || channels_ < 0 || maxval_ < 0)
            fail(ErrorKind::corrupt, "the header lacks WIDTH, HEIGHT, DEPTH or MAXVAL");
    }

    // The tiles' layout and depth: the file's own, so samples are kept as
    // they are wherever PNG can hold them, and scaled to 8 or 16 bits
    // otherwise (a maximum of 1000, say).
    void choose_layout()
    {
        struct Tuple {
            const char* name;
            int channels;
            Layout layout;
        };
        static const Tuple tuples[] = {
            {"BLACKANDWHITE", 1, Layout::grey},      {"GRAYSCALE", 1, Layout::grey},
            {"RGB", 3, Layout::rgb},                 {"BLACKANDWHITE_ALPHA", 2, Layout::grey_alpha},
            {"GRAYSCALE_ALPHA", 2, Layout::grey_alpha}, {"RGB_ALPHA", 4, Layout::rgba},
            {"CMYK", 4, Layout::cmyk},
        };
        static const Layout by_channels[] = {Layout::grey, Layout::grey_alpha, Layout::rgb, Layout::rgba};
        bool known = false;
        for (const Tuple& tuple : tuples) {
            if (tuple_type_ != tuple.name)
                continue;
            // A known name fixes the sample count. Going on with another count would make the rows
            // read from the file differ in length from the image's rows.
            if (channels_ != tuple.channels)
                fail(ErrorKind::corrupt, "tuple type " + tuple_type_ + " with " + std::to_string(channels_) +
                                             " samples a pixel");
            layout_ = tuple.layout;
            known = true;
        }
        if (!known) {
            // A tuple type of the writer's own: its samples by their count.
            if (channels_ < 1 || channels_ > 4)
                fail(ErrorKind::unsupported, std::to_string(channels_) + " samples a pixel (tuple type '" +
                                                 tuple_type_ + "')");
            layout_ = by_channels[channels_ - 1];
        }
        // sample_bytes_ describes the file and depth_ our image, and they can differ: CMYK with a
        // maximum of 65535 is read as 2 bytes a sample and stored as 1.
        sample_bytes_ = maxval_ > 255 ? 2 : 1;
        depth_ = maxval_ > 255 ? 16 : 8;
        // PNG has depths of 1, 2 and 4 bits for grey but not for RGB or alpha. Grey with a maximum
        // of 15 thus keeps its values at 4 bits, while RGB with 15 is scaled to 8 bits.
        if (layout_ == Layout::grey && (maxval_ == 1 || maxval_ == 3 || maxval_ == 15))
            depth_ = maxval_ == 1 ? 1 : maxval_ == 3 ? 2 : 4;
        if (layout_ == Layout::cmyk)
            depth_ = 8;  // CMYK images are 8-bit throughout
        out_max_ = (1u << depth_) - 1;
        // PBM stores ink: 1 is black.
        invert_ = kind_ == 1 || kind_ == 4;
        // Equal maxima are not enough: with a maximum of 15 a byte can still hold 200, so those
        // rows must go through put() for its range check. At 255 and 65535 no stored value can be
        // too large.
        samples_as_stored_ = !invert_ && out_max_ == static_cast<std::uint32_t>(maxval_) &&
                             (maxval_ == 255 || maxval_ == 65535);
    }

    // Writes one sample and moves `out` past it. Depths below 8 still take a whole byte a sample.
    void put(std::uint8_t*& out, std::uint32_t value)
    {
        // Must come before the inversion, where a value above the maximum would wrap round to a
        // huge number.
        if (value > static_cast<std::uint32_t>(maxval_))
            fail(ErrorKind::corrupt, "sample value " + std::to_string(value) + " above the maximum " +
                                         std::to_string(maxval_) + " in row " + std::to_string(rows_read_));
        if (invert_)
            value = static_cast<std::uint32_t>(maxval_) - value;
        // Scales with rounding to the nearest, by adding half the divisor. With a maximum of 1000
        // and 16 bits, 500 becomes (500 * 65535 + 500) / 1000 = 32768, and 1000 becomes exactly
        // 65535.
        if (out_max_ != static_cast<std::uint32_t>(maxval_))
            value = static_cast<std::uint32_t>((std::uint64_t{value} * out_max_ + static_cast<std::uint64_t>(maxval_) / 2) /
                                               static_cast<std::uint64_t>(maxval_));
        if (depth_ == 16)
            *out++ = static_cast<std::uint8_t>(value >> 8);
        *out++ = static_cast<std::uint8_t>(value);
    }

    std::string where() const { return "row " + std::to_string(rows_read_); }

    void read_raw_row(std::uint8_t* out)
    {
        const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels_);
        if (samples_as_stored_) {
            // Every 8- or 16-bit value is in range and big-endian like ours.
            if (std::fread(out, 1, samples * sample_bytes_, stream()) != samples * sample_bytes_)
                ran_out(where());
            return;
        }
        // Every row has the same size, so the buffer is allocated for the first one and then
        // reused.
        raw_.resize(samples * sample_bytes_);
        if (std::fread(raw_.data(), 1, raw_.size(), stream()) != raw_.size())
            ran_out(where());
        const std::uint8_t* in = raw_.data();
        // Two-byte samples have their high byte first: 0x03 0xe8 is 1000.
        for (std::size_t i = 0; i < samples; ++i, in += sample_bytes_)
            put(out, sample_bytes_ == 2 ? std::uint32_t{in[0]} << 8 | in[1] : in[0]);
    }

    // P4: eight pixels a byte, the first in the high bit; rows start on a byte.
    void read_packed_bits_row(std::uint8_t* out)
    {
        // A row 10 pixels wide takes (10 + 7) / 8 = 2 bytes, and the last 6 bits are padding that
        // the loop never looks at. Pixel 9 is in byte 1, shifted down by 7 - 1 = 6.
        raw_.resize((static_cast<std::size_t>(width) + 7) / 8);
        if (std::fread(raw_.data(), 1, raw_.size(), stream()) != raw_.size())
            ran_out(where());
        for (std::int64_t x = 0; x < width; ++x)
            put(out, raw_[static_cast<std::size_t>(x / 8)] >> (7 - x % 8) & 1u);
    }

    // P1 to P3: decimal samples between white space; P1's single digits
    // may also stand side by side.
    void read_plain_row(std::uint8_t* out)
    {
        const std::int64_t samples = width * channels_;
        // Counts samples, not lines: a row may be spread over several lines of text, or share one
        // with the next row.
        for (std::int64_t i = 0; i < samples; ++i) {
            int c = next_char();
            while (is_space(c))
                c = next_char();
            if (c == EOF)
                ran_out(where());
            if (!is_digit(c))
                fail(ErrorKind::corrupt, "a sample in " + where() + " is not a number");
            std::uint32_t value = static_cast<std::uint32_t>(c - '0');
            // For P1 one digit is the whole sample, so "0110" is four pixels. A digit above 1 is
            // refused in put().
            if (kind_ != 1) {
                for (c = next_char(); is_digit(c); c = next_char()) {
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    if (value > 65535)
                        fail(ErrorKind::corrupt, "a sample in " + where() + " is too large");
                }
                // The last number may end with the file, without white space after it. Otherwise
                // the one character that ends a number is consumed here.
                if (c != EOF && !is_space(c))
                    fail(ErrorKind::corrupt, "a sample in " + where() + " is not a number");
            }
            put(out, value);
        }
    }

    File file_;
    std::string name_;
    int kind_ = 0;  // the digit after 'P'
    std::int64_t channels_ = 1;
    std::int64_t maxval_ = 255;
    std::string tuple_type_;
    Layout layout_ = Layout::grey;
    int depth_ = 8;
    // Bytes a sample takes in a raw file, 1 or 2.
    std::size_t sample_bytes_ = 1;
    // The largest sample value at depth_ bits, to which maxval_ is scaled.
    std::uint32_t out_max_ = 255;
    bool invert_ = false;
    bool samples_as_stored_ = false;  // raw rows are our rows, byte for byte
    bool begun_ = false;
    // The next row to read, which is also the row named in messages when reading it fails.
    std::int64_t rows_read_ = 0;
    // One row as the file stores it, before put() converts it.
    std::vector<std::uint8_t> raw_;
};

}  // namespace

std::unique_ptr<Decoder> open_netpbm(File file, const std::string& name)
{
    return std::make_unique<NetpbmDecoder>(std::move(file), name);
}

}  // namespace raster
