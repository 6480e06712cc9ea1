// FITS: the first 2-D plane of the primary array, 8- and 16-bit integer
// samples, as grey. Read here: neither Qt nor a Debian library in our build
// reads FITS, and what we read of it is a header of text cards and raw rows.
// The rows are stored bottom row first, so a band is read from the end of
// the plane upwards, a few megabytes at a time: the whole image never needs
// room.

#include "raster/decoders/decoder.h"
#include "raster/decoders/seek_absolute.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/floating_point.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace raster {
namespace {

constexpr std::size_t block_size = 2880;
constexpr std::size_t card_size = 80;
// Long headers (thousands of HISTORY cards) exist, but a header without END
// in 36,000 cards is not a header; this bounds the search for it.
constexpr int most_header_blocks = 1000;
// The standard allows up to 999 axes; values beyond this bound are no image.
constexpr std::int64_t most_axis_length = std::int64_t{1} << 40;
// Bytes of stored rows read at once.
constexpr std::uint64_t chunk_bytes = std::uint64_t{4} << 20;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

class FitsDecoder final : public RowDecoder {
public:
    FitsDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "FITS";
        read_header();
        if (axes_.size() < 2)
            fail(ErrorKind::unsupported, axes_.empty() ? "a primary array with no axes (NAXIS 0) holds no image"
                                                       : "a one-dimensional primary array (NAXIS 1) is not an image");
        width = axes_[0];
        height = axes_[1];
        if (groups_ && width == 0)
            fail(ErrorKind::unsupported, "random groups are not supported");
        for (std::int64_t length : axes_)
            if (length == 0)
                fail(ErrorKind::corrupt, "no pixels (an axis of length 0)");
        if (bitpix_ == -32 || bitpix_ == -64)
            fail(ErrorKind::unsupported, std::string(floating_point_refusal));
        if (bitpix_ == 32 || bitpix_ == 64)
            fail(ErrorKind::unsupported,
                 std::to_string(bitpix_) + "-bit integer samples cannot go into PNG or JPEG tiles");
        if (bscale_ != 1.0)
            fail(ErrorKind::unsupported, "scaled samples (BSCALE " + number_text(bscale_) + ") are not supported");
        // Samples are kept as their place in the stored type's range: 16-bit
        // ones either hold unsigned values with BZERO 32768, or signed values
        // with BZERO 0, which go to 0 .. 65535 by adding 32768 so that every
        // value stays distinct and in order. Either way the stored word with
        // its top bit flipped. Bytes are unsigned with BZERO 0, or signed with
        // BZERO -128: the stored byte either way.
        const double offset = bitpix_ == 8 ? -128.0 : 32768.0;
        if (bzero_ != 0.0 && bzero_ != offset)
            fail(ErrorKind::unsupported, "BZERO " + number_text(bzero_) + " with " + std::to_string(bitpix_) +
                                             "-bit samples is not supported");
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        refuse_too_little_data();
        Image image;
        image.width = width;
        image.height = height;
        image.layout = Layout::grey;
        image.depth = bitpix_;
        return image;
    }

    // The first stored row is the bottom one: FITS counts rows up from the
    // origin at the lower left, and ImageMagick and libvips show the first
    // stored row at the bottom, as do astronomers' viewers. The band's rows
    // lie one after another in the file, its last row first: they are read
    // forwards in chunks and each put in its place from the bottom up.
    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (until <= rows_read_)
            return;
        const std::uint64_t stride = row_bytes();
        const std::uint64_t first_stored = static_cast<std::uint64_t>(height - until);
        const std::uint64_t end_stored = static_cast<std::uint64_t>(height - rows_read_);
        const std::uint64_t per_chunk = std::max<std::uint64_t>(1, chunk_bytes / stride);
        if (!seek_absolute(stream(), data_at_ + first_stored * stride))
            ran_out("row " + std::to_string(first_stored));
        for (std::uint64_t s = first_stored; s < end_stored;) {
            const std::uint64_t count = std::min(per_chunk, end_stored - s);
            chunk_.resize(static_cast<std::size_t>(count * stride));
            if (std::fread(chunk_.data(), 1, chunk_.size(), stream()) != chunk_.size())
                ran_out("row " + std::to_string(s));
            for (std::uint64_t j = 0; j < count; ++j)
                put_row(chunk_.data() + j * stride, image.row(height - 1 - static_cast<std::int64_t>(s + j)));
            s += count;
        }
        rows_read_ = until;
    }

private:
    std::FILE* stream() const { return file_.get(); }

    std::uint64_t row_bytes() const { return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bitpix_ / 8); }

    // Samples go out as stored, 16-bit ones with their top bit flipped (see
    // the constructor).
    void put_row(const std::uint8_t* stored, std::uint8_t* out) const
    {
        const std::size_t size = static_cast<std::size_t>(row_bytes());
        std::memcpy(out, stored, size);
        if (bitpix_ == 16)
            for (std::size_t i = 0; i < size; i += 2)
                out[i] ^= 0x80;
    }

    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(stream(), about_file(format, name_), what);
    }

    static std::string number_text(double value)
    {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        return std::string(text, end);
    }

    // The whole array must be there, every plane, though only the first is
    // read: a file shorter than its header says has lost data. The padding
    // of the last block is not asked for. Said before any row is read, so
    // no band of a damaged file goes out. Rows are read a band at a time and
    // the whole image never needs room; but where the data falls short of
    // an image that could not be held anyway, that is what is told, as
    // when the image was read whole.
    void refuse_too_little_data() const
    {
        const long long left = bytes_left(stream());
        if (left < 0)
            return;
        // Every length is at least 1, and a product past 64 bits stays at
        // the most, which no file holds.
        auto times = [](std::uint64_t a, std::uint64_t b) {
            return b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max() : a * b;
        };
        std::uint64_t need = times(row_bytes(), static_cast<std::uint64_t>(height));
        for (std::size_t i = 2; i < axes_.size() && need <= static_cast<std::uint64_t>(left); ++i)
            need = times(need, static_cast<std::uint64_t>(axes_[i]));
        if (static_cast<std::uint64_t>(left) >= need)
            return;
        reserve_samples(width, height, static_cast<std::uint64_t>(bitpix_ / 8), about_file(format, name_));
        ran_out("the data array (" + std::to_string(left) + " bytes for " + std::to_string(need) + ")");
    }

    void read_header()
    {
        std::size_t index = 0;  // of the card in the header
        for (int block = 0; block < most_header_blocks; ++block) {
            char bytes[block_size];
            if (std::fread(bytes, 1, sizeof bytes, stream()) != sizeof bytes)
                ran_out("the header");
            for (std::size_t at = 0; at < block_size; at += card_size, ++index)
                if (read_card(std::string_view(bytes + at, card_size), index)) {
                    data_at_ = static_cast<std::uint64_t>(block + 1) * block_size;
                    return;
                }
        }
        fail(ErrorKind::corrupt, "no END card in the first " + std::to_string(most_header_blocks) + " header blocks");
    }

    // Takes one card; true at END. The header must open with SIMPLE, BITPIX,
    // NAXIS and NAXIS1 .. NAXISn in that order.
    bool read_card(std::string_view card, std::size_t index)
    {
        for (char c : card)
            if (c < 0x20 || c > 0x7e)
                fail(ErrorKind::corrupt, "card " + std::to_string(index + 1) + " holds a byte that is not text");
        const std::string_view keyword = trim(card.substr(0, 8));
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = card[i];
            const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                                 (c == ' ' && i >= keyword.size());
            if (!allowed)
                fail(ErrorKind::corrupt, "card " + std::to_string(index + 1) + " has no valid keyword");
        }
        if (index == 0) {
            if (keyword != "SIMPLE")
                fail(ErrorKind::corrupt, "the header does not open with SIMPLE");
            if (!logical(card))
                fail(ErrorKind::unsupported, "SIMPLE = F: the file says it does not follow the FITS standard");
        } else if (index == 1) {
            expect(keyword, "BITPIX", index);
            const std::int64_t bits = integer(card);
            if (bits != 8 && bits != 16 && bits != 32 && bits != 64 && bits != -32 && bits != -64)
                fail(ErrorKind::corrupt, "BITPIX " + std::to_string(bits));
            bitpix_ = static_cast<int>(bits);
        } else if (index == 2) {
            expect(keyword, "NAXIS", index);
            const std::int64_t count = integer(card);
            if (count < 0 || count > 999)
                fail(ErrorKind::corrupt, "NAXIS " + std::to_string(count));
            axes_.reserve(static_cast<std::size_t>(count));
            axis_count_ = static_cast<std::size_t>(count);
        } else if (index < 3 + axis_count_) {
            expect(keyword, "NAXIS" + std::to_string(index - 2), index);
            const std::int64_t length = integer(card);
            if (length < 0 || length > most_axis_length)
                fail(ErrorKind::corrupt, std::string(keyword) + " " + std::to_string(length));
            axes_.push_back(length);
        } else if (keyword == "END") {
            if (trim(card.substr(3)).size() != 0)
                fail(ErrorKind::corrupt, "text after END on its card");
            return true;
        } else if (keyword == "BSCALE") {
            bscale_ = real(card);
        } else if (keyword == "BZERO") {
            bzero_ = real(card);
        } else if (keyword == "GROUPS") {
            groups_ = logical(card);
        }
        return false;
    }

    void expect(std::string_view keyword, const std::string& wanted, std::size_t index) const
    {
        if (keyword != wanted)
            fail(ErrorKind::corrupt,
                 "card " + std::to_string(index + 1) + " is " + std::string(keyword) + " where " + wanted + " belongs");
    }

    // The value of a value card, up to its comment; only for the numbers and
    // logicals we read, never strings, which may hold a '/'.
    std::string_view value(std::string_view card) const
    {
        if (card.substr(8, 2) != "= ")
            fail(ErrorKind::corrupt, std::string(trim(card.substr(0, 8))) + " has no value");
        std::string_view text = card.substr(10);
        text = text.substr(0, text.find('/'));
        return trim(text);
    }

    bool logical(std::string_view card) const
    {
        const std::string_view text = value(card);
        if (text != "T" && text != "F")
            fail(ErrorKind::corrupt, std::string(trim(card.substr(0, 8))) + " is not T or F");
        return text == "T";
    }

    std::int64_t integer(std::string_view card) const
    {
        std::string_view text = value(card);
        if (!text.empty() && text.front() == '+')
            text.remove_prefix(1);
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            fail(ErrorKind::corrupt, std::string(trim(card.substr(0, 8))) + " is not a whole number");
        return number;
    }

    // Reals may write their exponent with D, as Fortran does.
    double real(std::string_view card) const
    {
        std::string text(value(card));
        if (!text.empty() && text.front() == '+')
            text.erase(0, 1);
        for (char& c : text)
            if (c == 'D' || c == 'd')
                c = 'E';
        double number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            fail(ErrorKind::corrupt, std::string(trim(card.substr(0, 8))) + " is not a number");
        return number;
    }

    File file_;
    std::string name_;
    int bitpix_ = 0;
    std::size_t axis_count_ = 0;
    std::vector<std::int64_t> axes_;
    double bscale_ = 1.0;
    double bzero_ = 0.0;
    bool groups_ = false;
    std::uint64_t data_at_ = 0;  // where the data array starts: the file opens with the header
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> chunk_;
};

}  // namespace

std::unique_ptr<Decoder> open_fits(File file, const std::string& name)
{
    return std::make_unique<FitsDecoder>(std::move(file), name);
}

}  // namespace raster
