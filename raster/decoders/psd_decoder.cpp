// Photoshop PSD and PSB: the flattened composite image at the end of the
// file, which Photoshop writes beside the layers so that other programs can
// show the picture, read a band of rows at a time. Layers, masks and the
// other resources are skipped.

#include "raster/decoders/decoder.h"
#include "raster/decoders/seek_absolute.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/floating_point.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raster {
namespace {

// Reads a Photoshop file strictly front to back, so the file position is part of the decoder's
// state. The constructor checks the 26-byte header and picks a layout from it; decode() then takes
// the colour mode data, the resources, the layer section and the image data in file order, each
// reader leaving the file where the next one starts. The layout and the number of channels to read
// are first settled from the header and may lose their alpha channel in the layer section, so the
// pixels can only be placed after that. The planar rows are interleaved into the image, and white
// matting is undone last.
constexpr std::size_t header_size = 26;

// Numbers of the header's colour mode field. choose_layout() takes the first five, refuses the
// last three as unsupported and calls a number not listed here corrupt.
enum Mode {
    bitmap = 0,
    greyscale = 1,
    indexed = 2,
    rgb_mode = 3,
    cmyk_mode = 4,
    multichannel = 7,
    duotone = 8,
    lab = 9,
};

// Image resources read; the rest are skipped.
constexpr unsigned icc_profile_resource = 1039;
constexpr unsigned transparency_index_resource = 1047;

class PsdDecoder final : public RowDecoder {
public:
    // Takes the file over and leaves it just past the header, at the length of the colour mode
    // data, where decode() goes on. Whatever is wrong with the header is thrown from here.
    PsdDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        // Set before the first read because fail() and ran_out() put it in their messages; it
        // becomes PSB once the version is known.
        format = "PSD";
        std::uint8_t h[header_size];
        if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h)
            ran_out("the header");
        // Numbers are stored high byte first: the bytes 1 and 44 give 1 << 8 | 44 = 300.
        auto be16 = [&](int at) { return unsigned{h[at]} << 8 | h[at + 1]; };
        auto be32 = [&](int at) { return std::uint32_t{be16(at)} << 16 | be16(at + 2); };
        if (h[0] != '8' || h[1] != 'B' || h[2] != 'P' || h[3] != 'S')
            fail(ErrorKind::unknown_format, "not a PSD signature");
        const unsigned version = be16(4);
        if (version != 1 && version != 2)
            fail(ErrorKind::unsupported, "version " + std::to_string(version));
        // Version 2 widens fields further on: the layer section's lengths take 8 bytes instead of
        // 4, and the packed row lengths 4 instead of 2.
        big_ = version == 2;
        if (big_)
            format = "PSB";
        channels_ = be16(12);
        // The height comes before the width in this header.
        height = be32(14);
        width = be32(18);
        depth_ = static_cast<int>(be16(22));
        const unsigned mode = be16(24);
        // These limits also keep the later 64-bit products small: at most 300000 rows of 4
        // channels with 600000 bytes each, 720,000,000,000 bytes.
        const std::int64_t most = big_ ? 300000 : 30000;
        if (width == 0 || height == 0 || width > most || height > most)
            fail(ErrorKind::corrupt, "size " + std::to_string(width) + " x " + std::to_string(height));
        if (channels_ < 1 || channels_ > 56)
            fail(ErrorKind::corrupt, std::to_string(channels_) + " channels");
        // Tested ahead of the general depth check, so that a floating-point file is reported as
        // unsupported and not as corrupt.
        if (depth_ == 32)
            fail(ErrorKind::unsupported, std::string(floating_point_refusal));
        if (depth_ != 1 && depth_ != 8 && depth_ != 16)
            fail(ErrorKind::corrupt, "depth " + std::to_string(depth_));
        // Comes last because it tests channels_ and depth_.
        choose_layout(mode);
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.depth = depth_ == 16 ? 16 : depth_ == 1 ? 1 : 8;
        read_colour_mode_data(image);
        read_resources(image);
        read_layer_count();
        image.layout = layout_;
        read_row_places();
        row_.resize(row_bytes_);
        if (image.depth == 8 && used_channels_ > colours_)
            make_unblend_table();
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        const std::size_t pixel_bytes = image.bytes_per_pixel();
        for (int channel = 0; channel < used_channels_; ++channel) {
            seek_to(next_row_at_[static_cast<std::size_t>(channel)], channel, rows_read_);
            for (std::int64_t y = rows_read_; y < until; ++y) {
                read_row(channel, y);
                put_row(channel, image.row(y), pixel_bytes);
            }
        }
        if (used_channels_ > colours_)
            remove_white_matte(image, rows_read_, until);
        rows_read_ = until;
    }

private:
    // Being [[noreturn]], it lets the refused modes in choose_layout() stand without a break.
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_file(format, name_) + ": " + what);
    }

    [[noreturn]] void ran_out(const std::string& what) const
    {
        throw_short_read(file_.get(), about_file(format, name_), what);
    }

    // Settles layout_, colours_ and used_channels_ together. An RGB file of 5 channels gives 3
    // colours and alpha, so 4 channels are read and the fifth is left alone; a CMYK file of 5
    // gives 4 colours and no alpha.
    void choose_layout(unsigned mode)
    {
        int colours = 0;
        switch (mode) {
        case bitmap:
            layout_ = Layout::grey;
            colours = 1;
            if (depth_ != 1)
                fail(ErrorKind::corrupt, "a bitmap of depth " + std::to_string(depth_));
            break;
        case greyscale:
            layout_ = Layout::grey;
            colours = 1;
            break;
        case indexed:
            layout_ = Layout::palette;
            colours = 1;
            // With 8-bit samples an index cannot exceed 255, so it stays inside the 256 entries
            // that read_colour_mode_data() makes.
            if (depth_ != 8)
                fail(ErrorKind::corrupt, "indexed colour of depth " + std::to_string(depth_));
            break;
        case rgb_mode:
            layout_ = Layout::rgb;
            colours = 3;
            break;
        case cmyk_mode:
            layout_ = Layout::cmyk;
            colours = 4;
            break;
        case multichannel: fail(ErrorKind::unsupported, "multichannel mode");
        case duotone: fail(ErrorKind::unsupported, "duotone mode");
        case lab: fail(ErrorKind::unsupported, "Lab colour mode");
        default: fail(ErrorKind::corrupt, "colour mode " + std::to_string(mode));
        }
        // Together with the check in the bitmap case this ties depth 1 and bitmap mode to each
        // other, so read_image_data() may take depth_ == 1 to mean a bitmap of one channel.
        if (depth_ == 1 && mode != bitmap)
            fail(ErrorKind::corrupt, "depth 1 outside bitmap mode");
        if (channels_ < colours)
            fail(ErrorKind::corrupt,
                 std::to_string(channels_) + " channels for " + std::to_string(colours) + " colours");
        colours_ = colours;
        // The composite's transparency is the first channel past the colours,
        // unless the layers say otherwise (read_layer_count); later ones are
        // saved selections and spot inks. CMYK has no layout with alpha: its
        // composite, matted on white as Photoshop stores it, is the picture
        // as printed.
        const bool alpha = channels_ > colours && (mode == greyscale || mode == rgb_mode);
        // Alpha is possible for grey and RGB alone, so whatever is not grey here is RGB.
        if (alpha)
            layout_ = layout_ == Layout::grey ? Layout::grey_alpha : Layout::rgba;
        used_channels_ = colours + (alpha ? 1 : 0);
    }

    // A big-endian number of at most 8 bytes, the size of the buffer: 00 00 03 00 gives 768.
    std::uint64_t read_be(int bytes, const char* what)
    {
        std::uint8_t b[8];
        if (std::fread(b, 1, static_cast<std::size_t>(bytes), file_.get()) != static_cast<std::size_t>(bytes))
            ran_out(what);
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | b[i];
        return v;
    }

    // The layer and mask section is skipped but for the count of layers:
    // Photoshop makes it negative when the first extra channel holds the
    // composite's transparency, so a count of 0 or more means that channel
    // is a saved selection. Without layers, an extra channel is alpha, as
    // writers of flat RGBA files mean it.
    void read_layer_count()
    {
        const int length_bytes = big_ ? 8 : 4;
        const std::uint64_t length = read_be(length_bytes, "the layer and mask section");
        // Bytes of the section consumed so far, so that the skip at the end lands exactly on the
        // image data however much was looked at.
        std::uint64_t read = 0;
        // The section must have room for the inner length and the 2-byte count: 6 bytes in a PSD,
        // 10 in a PSB. A shorter one is skipped whole and the alpha from choose_layout() stands.
        if (length >= static_cast<std::uint64_t>(length_bytes) + 2) {
            const std::uint64_t info_length = read_be(length_bytes, "the layer information");
            read += static_cast<std::uint64_t>(length_bytes);
            if (info_length >= 2) {
                // The cast brings back the sign: 0xFFFD is read as 65533 and becomes -3, which
                // keeps the alpha.
                const auto count = static_cast<std::int16_t>(read_be(2, "the layer count"));
                read += 2;
                if (count >= 0 && used_channels_ > colours_) {
                    // layout_ and used_channels_ have to change together, as the number of
                    // channels read must match the samples in a pixel.
                    layout_ = layout_ == Layout::grey_alpha ? Layout::grey : Layout::rgb;
                    used_channels_ = colours_;
                }
            }
        }
        // Cannot wrap below zero: read is either 0 or at most length_bytes + 2, which the section
        // was found to hold.
        skip(length - read, "the layer and mask section");
    }

    // Compares a length with what the file still has before anything is skipped or allocated on
    // its word. If bytes_left() answers with a negative number the check passes, and a short file
    // is noticed by the read itself.
    void check_left(std::uint64_t bytes, const std::string& what) const
    {
        const long long left = bytes_left(file_.get());
        if (left >= 0 && bytes > static_cast<std::uint64_t>(left))
            ran_out(what + " (" + std::to_string(bytes) + " bytes, " + std::to_string(left) + " left)");
    }

    // fseek takes a long, 32 bits on Windows: a PSB's sections can be larger.
    void skip(std::uint64_t bytes, const std::string& what)
    {
        // Needed because fseek may move past the end of a file without an error.
        check_left(bytes, what);
        while (bytes > 0) {
            // At most 1 GiB a step, which fits a 32-bit long: 3 GiB are skipped in three steps.
            const std::uint64_t step = std::min<std::uint64_t>(bytes, 1u << 30);
            if (std::fseek(file_.get(), static_cast<long>(step), SEEK_CUR) != 0)
                ran_out(what);
            bytes -= step;
        }
    }

    std::vector<std::uint8_t> read_block(std::uint64_t bytes, const std::string& what)
    {
        // Comes before the vector is made, so that a length of nearly 4 GiB in a small file ends
        // in an error and not in a huge allocation. A length of 0 gives an empty block.
        check_left(bytes, what);
        std::vector<std::uint8_t> block(static_cast<std::size_t>(bytes));
        if (std::fread(block.data(), 1, block.size(), file_.get()) != block.size())
            ran_out(what);
        return block;
    }

    // Indexed images keep their 256 colours here, as 256 reds, 256 greens,
    // then 256 blues; other modes' data (duotone curves) is not needed.
    void read_colour_mode_data(Image& image)
    {
        const std::uint64_t length = read_be(4, "the colour mode data");
        if (layout_ != Layout::palette) {
            skip(length, "the colour mode data");
            return;
        }
        if (length != 768)
            fail(ErrorKind::corrupt, "a colour table of " + std::to_string(length) + " bytes");
        const std::vector<std::uint8_t> table = read_block(length, "the colour table");
        image.palette.resize(256);
        // Entry 5 takes its red from byte 5, green from 261 and blue from 517. All entries start
        // opaque; the transparency resource may change one later.
        for (std::size_t i = 0; i < 256; ++i)
            image.palette[i] = {table[i], table[256 + i], table[512 + i], 255};
    }

    // Loads the whole section and walks it in memory. At the top of each round `at` is not past
    // the section's end, which keeps the subtractions from size() from wrapping. Every length is
    // checked against the bytes left before it is used.
    void read_resources(Image& image)
    {
        const std::uint64_t length = read_be(4, "the image resources");
        const std::vector<std::uint8_t> section = read_block(length, "the image resources");
        std::size_t at = 0;
        auto be = [&](std::size_t from, int bytes) {
            std::uint32_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v = v << 8 | section[from + static_cast<std::size_t>(i)];
            return v;
        };
        while (at < section.size()) {
            // Signature, id, a Pascal name padded to an even length, size.
            if (section.size() - at < 8)
                fail(ErrorKind::corrupt, "an image resource cut short");
            const unsigned id = be(at + 4, 2);
            // Counts the length byte as well as the name, rounded up to even: an empty name takes
            // 2 bytes, one of 3 letters 4, one of 4 letters 6.
            const std::size_t name_bytes = (section[at + 6] + 2u) & ~std::size_t{1};
            // The check for 8 bytes above makes the 6 safe to subtract; this one covers the name
            // and the 4-byte size after it.
            if (section.size() - at - 6 < name_bytes + 4)
                fail(ErrorKind::corrupt, "image resource " + std::to_string(id) + " cut short");
            at += 6 + name_bytes;
            const std::size_t size = be(at, 4);
            at += 4;
            if (section.size() - at < size)
                fail(ErrorKind::corrupt, "image resource " + std::to_string(id) + " longer than its section");
            const std::uint8_t* data = section.data() + at;
            if (id == icc_profile_resource) {
                // If the resource occurs twice, the later profile replaces the earlier.
                image.icc_profile.assign(data, data + size);
            } else if (id == transparency_index_resource && layout_ == Layout::palette && size >= 2) {
                const unsigned index = unsigned{data[0]} << 8 | data[1];
                // The index has 16 bits, the palette 256 entries; a larger index leaves the
                // palette as it is.
                if (index < image.palette.size())
                    image.palette[index].a = 0;
            }
            // Data of odd size is followed by a padding byte. The minimum lets the last resource
            // do without it: 5 bytes with 5 left advance by 5, not 6, so `at` stops at the end of
            // the section.
            at += std::min(size + (size & 1), section.size() - at);
        }
    }

    // The composite is planar: every row of the first channel, then every
    // row of the next. Rows are read a band at a time from each channel's
    // place in the file, kept as where its next row starts; packed rows'
    // lengths come first, all of them, and are kept for the used channels.
    void read_row_places()
    {
        const unsigned compression = static_cast<unsigned>(read_be(2, "the image data"));
        if (compression == 2 || compression == 3)
            fail(ErrorKind::unsupported, "ZIP-compressed image data");
        if (compression > 1)
            fail(ErrorKind::corrupt, "compression " + std::to_string(compression));
        packed_ = compression == 1;
        const std::size_t sample_bytes = depth_ == 16 ? 2 : 1;
        row_bytes_ =
            depth_ == 1 ? (static_cast<std::size_t>(width) + 7) / 8 : static_cast<std::size_t>(width) * sample_bytes;
        const auto rows = static_cast<std::uint64_t>(height);
        std::vector<std::uint64_t> plane_bytes(static_cast<std::size_t>(used_channels_), rows * row_bytes_);
        if (packed_) {
            const int count_bytes = big_ ? 4 : 2;
            check_left(rows * static_cast<std::uint64_t>(channels_) * static_cast<std::uint64_t>(count_bytes),
                       "the row lengths");
            row_lengths_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(used_channels_));
            for (int channel = 0; channel < used_channels_; ++channel) {
                const std::vector<std::uint8_t> table = read_block(rows * static_cast<std::uint64_t>(count_bytes), "the row lengths");
                std::uint64_t total = 0;
                for (std::size_t y = 0; y < rows; ++y) {
                    std::uint32_t length = 0;
                    for (int b = 0; b < count_bytes; ++b)
                        length = length << 8 | table[y * static_cast<std::size_t>(count_bytes) + b];
                    row_lengths_[static_cast<std::size_t>(channel) * rows + y] = length;
                    total += length;
                }
                plane_bytes[static_cast<std::size_t>(channel)] = total;
            }
            skip(rows * static_cast<std::uint64_t>(channels_ - used_channels_) * static_cast<std::uint64_t>(count_bytes),
                 "the row lengths");
        }
        const std::uint64_t at = position();
        std::uint64_t total = 0;
        for (const std::uint64_t bytes : plane_bytes) {
            next_row_at_.push_back(at + total);
            total += bytes;
        }
        check_left(total, "the image data");
    }

    std::uint64_t position() const
    {
#ifdef _WIN32
        const long long at = _ftelli64(file_.get());
#else
        const long long at = ftello(file_.get());
#endif
        if (at < 0)
            fail(ErrorKind::io, "the position in the file cannot be told");
        return static_cast<std::uint64_t>(at);
    }

    // A PSB's planes can pass 2 GB.
    void seek_to(std::uint64_t at, int channel, std::int64_t y)
    {
        if (!seek_absolute(file_.get(), at))
            ran_out(row_name(channel, y));
    }

    static std::string row_name(int channel, std::int64_t y)
    {
        return "row " + std::to_string(y) + " of channel " + std::to_string(channel);
    }

    void read_row(int channel, std::int64_t y)
    {
        std::uint64_t& at = next_row_at_[static_cast<std::size_t>(channel)];
        if (packed_) {
            const std::uint32_t length =
                row_lengths_[static_cast<std::size_t>(channel) * static_cast<std::size_t>(height) +
                             static_cast<std::size_t>(y)];
            read_packbits_row(length, channel, y);
            at += length;
            return;
        }
        if (std::fread(row_.data(), 1, row_.size(), file_.get()) != row_.size())
            ran_out(row_name(channel, y));
        at += row_.size();
    }

    void put_row(int channel, std::uint8_t* out, std::size_t pixel_bytes) const
    {
        const std::uint8_t* row = row_.data();
        const auto w = static_cast<std::size_t>(width);
        if (depth_ == 1) {
            // PSD's bitmaps store ink: 1 is black.
            for (std::size_t x = 0; x < w; ++x)
                out[x] = static_cast<std::uint8_t>((row[x / 8] >> (7 - x % 8) & 1) ^ 1);
            return;
        }
        const std::size_t sample_bytes = depth_ == 16 ? 2 : 1;
        out += static_cast<std::size_t>(channel) * sample_bytes;
        const bool ink = layout_ == Layout::cmyk;  // stored as 0 for full ink
        if (sample_bytes == 1 && !ink) {
            // The common case, without a copy of a size the compiler does
            // not know for each sample.
            for (std::size_t x = 0; x < w; ++x, out += pixel_bytes)
                *out = row[x];
            return;
        }
        for (std::size_t x = 0; x < w; ++x, out += pixel_bytes)
            for (std::size_t b = 0; b < sample_bytes; ++b)
                out[b] = ink ? static_cast<std::uint8_t>(255 - row[x * sample_bytes + b]) : row[x * sample_bytes + b];
    }

    // PackBits: a byte n, then n + 1 literal bytes (n < 128) or one byte
    // repeated 257 - n times (n > 128); 128 is no operation.
    void read_packbits_row(std::uint32_t count, int channel, std::int64_t y)
    {
        std::vector<std::uint8_t>& row = row_;
        std::vector<std::uint8_t>& packed = packed_row_;
        // Each packet gives at least one byte for two; writers add a few
        // no-operation bytes (ImageMagick one a row), never more than this.
        if (count > 2 * static_cast<std::uint64_t>(row.size()) + 64)
            fail(ErrorKind::corrupt, row_name(channel, y) + " packed into " + std::to_string(count) + " bytes");
        packed.resize(count);
        if (std::fread(packed.data(), 1, packed.size(), file_.get()) != packed.size())
            ran_out(row_name(channel, y));
        std::size_t in = 0, out = 0;
        while (in < packed.size()) {
            const unsigned n = packed[in++];
            if (n == 128)
                continue;
            const std::size_t length = n < 128 ? n + 1 : 257 - n;
            if (length > row.size() - out || (n < 128 ? length : 1) > packed.size() - in)
                fail(ErrorKind::corrupt, "a run past the end of " + row_name(channel, y));
            if (n < 128) {
                std::copy_n(packed.begin() + static_cast<std::ptrdiff_t>(in), length,
                            row.begin() + static_cast<std::ptrdiff_t>(out));
                in += length;
            } else {
                std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(out), length, packed[in++]);
            }
            out += length;
        }
        if (out != row.size())
            fail(ErrorKind::corrupt, row_name(channel, y) + " ends " + std::to_string(row.size() - out) + " bytes short");
    }

    // Photoshop stores the composite's colours blended onto white where it
    // is partly transparent; the tiles keep colour and alpha apart.
    void remove_white_matte(Image& image, std::int64_t from, std::int64_t until) const
    {
        for (std::int64_t y = from; y < until; ++y) {
            if (image.depth == 16)
                remove_white_matte_16(image.row(y));
            else
                remove_white_matte_8(image.row(y));
        }
    }

    // What a colour v blended onto white with alpha a was: the blend is
    // v = c * a / most + (most - a), undone and rounded.
    static std::uint32_t unblended(std::uint32_t v, std::uint32_t a, std::uint32_t most)
    {
        // The blend cannot give less than most - a, so a smaller v counts as 0. For a = 128 and v
        // = 191 of 255, over is 191 - 127 = 64 and the result (64 * 255 + 64) / 128 = 128. The
        // alpha must not be 0, since it divides; both callers leave such pixels out.
        const std::uint32_t over = v > most - a ? v - (most - a) : 0;
        return std::min(most, (over * most + a / 2) / a);  // at most 65535 * 65535 + 32767: fits
    }

    // 8-bit samples take their answer from a table of every alpha and value
    // made once, not a division each.
    void make_unblend_table()
    {
        unblend_table_.resize(256 * 256);
        for (std::uint32_t a = 1; a < 255; ++a)
            for (std::uint32_t v = 0; v < 256; ++v)
                unblend_table_[a << 8 | v] = static_cast<std::uint8_t>(unblended(v, a, 255));
    }

    void remove_white_matte_8(std::uint8_t* p) const
    {
        const int colours = colours_;
        const auto pixel_bytes = static_cast<std::size_t>(colours + 1);
        for (std::int64_t x = 0; x < width; ++x, p += pixel_bytes) {
            const std::uint32_t a = p[colours];
            if (a == 0 || a == 255)
                continue;
            const std::uint8_t* by_value = unblend_table_.data() + (a << 8);
            for (int c = 0; c < colours; ++c)
                p[c] = by_value[p[c]];
        }
    }

    void remove_white_matte_16(std::uint8_t* p) const
    {
        const int colours = colours_;
        const auto pixel_bytes = static_cast<std::size_t>(2 * (colours + 1));
        for (std::int64_t x = 0; x < width; ++x, p += pixel_bytes) {
            auto get = [&](int c) { return std::uint32_t{p[2 * c]} << 8 | p[2 * c + 1]; };
            const std::uint32_t a = get(colours);
            if (a == 0 || a == 65535)
                continue;
            for (int c = 0; c < colours; ++c) {
                const std::uint32_t plain = unblended(get(c), a, 65535);
                p[2 * c] = static_cast<std::uint8_t>(plain >> 8);
                p[2 * c + 1] = static_cast<std::uint8_t>(plain);
            }
        }
    }

    File file_;
    std::string name_;
    bool big_ = false;
    int channels_ = 0;
    int depth_ = 8;
    int colours_ = 1;
    int used_channels_ = 1;
    Layout layout_ = Layout::rgb;
    bool begun_ = false;
    bool packed_ = false;
    std::size_t row_bytes_ = 0;
    // Where each used channel's next row starts in the file, and for
    // PackBits every row's length, channel after channel.
    std::vector<std::uint64_t> next_row_at_;
    std::vector<std::uint32_t> row_lengths_;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> row_;
    std::vector<std::uint8_t> packed_row_;
    std::vector<std::uint8_t> unblend_table_;
};
}  // namespace

// The header is checked during construction, so a file that is not a PSD throws here, before
// decode() is called.
std::unique_ptr<Decoder> open_psd(File file, const std::string& name)
{
    return std::make_unique<PsdDecoder>(std::move(file), name);
}

}  // namespace raster
