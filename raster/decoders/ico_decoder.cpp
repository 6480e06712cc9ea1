// Windows icons (ICO) and cursors (CUR): the largest entry of the directory,
// its pixels exactly as stored. An entry is a bitmap (a BMP without its file
// header, twice as high as the image: the colour rows, then a 1-bit AND
// mask) or a whole PNG file, which goes to our PNG reader. Read here because
// Qt's reader picks another entry in some files and premultiplies partial
// alpha, which changes the pixels.

#include "raster/decoders/decoder.h"
#include "raster/decoders/little_endian.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace raster {
namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t header_size = 6;
constexpr std::size_t entry_size = 16;
// BITMAPINFOHEADER; the later versions only add fields after it.
constexpr std::uint32_t dib_header_least = 40;
// The signature, IHDR's length and type, and its 13 bytes.
constexpr std::size_t png_head_size = 8 + 8 + 13;

std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// 5-bit channels of 16-bit pixels, spread over 8 bits.
std::uint8_t widen5(unsigned v)
{
    return static_cast<std::uint8_t>(v << 3 | v >> 2);
}

// Moves to an absolute offset, in steps where a long (32 bits on Windows)
// cannot hold it.
bool seek_to(std::FILE* file, std::uint64_t offset)
{
    if (offset <= static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
        return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
    std::rewind(file);
    while (offset > 0) {
        const auto step = std::min<std::uint64_t>(offset, std::uint64_t{1} << 30);
        if (std::fseek(file, static_cast<long>(step), SEEK_CUR) != 0)
            return false;
        offset -= step;
    }
    return true;
}

struct Entry {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    // The entry's own header's where it could be read, else the directory's.
    std::int64_t width = 0;
    std::int64_t height = 0;
    int bits = 0;  // bits per pixel, which decides between entries of one size
    bool png = false;
    std::uint64_t png_bytes_per_pixel = 0;
    // The bitmap's header: its length, and the colour table after it.
    std::uint32_t dib_header = 0;
    std::uint32_t colours = 0;
};

class IcoDecoder final : public Decoder {
public:
    IcoDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "ICO";
        std::uint8_t head[header_size];
        read_exactly(head, sizeof head, "the header");
        if (le16(head + 2) == 2)
            format = "CUR";
        if (le16(head) != 0 || (le16(head + 2) != 1 && le16(head + 2) != 2))
            fail(ErrorKind::corrupt, "not an icon directory");
        const std::size_t count = le16(head + 4);
        if (count == 0)
            fail(ErrorKind::corrupt, "the directory has no entries");
        std::vector<std::uint8_t> directory(count * entry_size);
        read_exactly(directory.data(), directory.size(), "the directory");
        const long long left = bytes_left(file_.get());
        file_size_ = left < 0 ? -1 : left + static_cast<long long>(header_size + directory.size());

        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* d = directory.data() + i * entry_size;
            Entry entry;
            entry.width = d[0] == 0 ? 256 : d[0];
            entry.height = d[1] == 0 ? 256 : d[1];
            entry.bits = format == "ICO" ? static_cast<int>(le16(d + 6)) : 0;  // a cursor's hot spot there
            entry.size = le32(d + 8);
            entry.offset = le32(d + 12);
            // Damage is told when the pixels are asked for, as for any
            // damage found later, so long as the size is known.
            try {
                read_entry_header(entry, i, header_size + directory.size());
            } catch (const Error&) {
                if (!damage_)
                    damage_ = std::current_exception();
            }
            // The largest by area, then by depth; the first of equals.
            const auto area = [](const Entry& e) {
                return static_cast<std::uint64_t>(e.width) * static_cast<std::uint64_t>(e.height);
            };
            if (i == 0 || area(entry) > area(chosen_) || (area(entry) == area(chosen_) && entry.bits > chosen_.bits))
                chosen_ = entry;
        }
        width = chosen_.width;
        height = chosen_.height;
        if (chosen_.png && !damage_)
            open_png_entry();
    }

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        reserve_samples(width, height, chosen_.png ? chosen_.png_bytes_per_pixel : 4, about_file(format, name_));
        if (damage_)
            std::rethrow_exception(damage_);
        if (png_)
            return png_->decode();
        return read_bitmap();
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

    void read_exactly(void* to, std::size_t size, const std::string& what)
    {
        if (std::fread(to, 1, size, file_.get()) != size)
            ran_out(what);
    }

    // The entry's place in the file, then its own header, which decides its
    // size where the directory says otherwise: directories hold 0 for 256
    // and for anything larger, and writers get the depth wrong.
    void read_entry_header(Entry& e, std::size_t index, std::size_t directory_end)
    {
        const std::string which = "entry " + std::to_string(index + 1);
        if (e.offset < directory_end)
            fail(ErrorKind::corrupt, which + " starts inside the directory (at byte " + std::to_string(e.offset) + ")");
        if (file_size_ >= 0 && std::uint64_t{e.offset} + e.size > static_cast<std::uint64_t>(file_size_))
            fail(ErrorKind::truncated, which + " (" + std::to_string(e.size) + " bytes at byte " +
                                           std::to_string(e.offset) + ") goes past the end of the file, at byte " +
                                           std::to_string(file_size_));
        if (e.size < sizeof png_signature)
            fail(ErrorKind::corrupt, which + " is only " + std::to_string(e.size) + " bytes");
        std::uint8_t h[dib_header_least];
        const std::size_t got = std::min<std::size_t>(e.size, sizeof h);
        if (!seek_to(file_.get(), e.offset))
            ran_out(which);
        read_exactly(h, got, which);
        if (std::memcmp(h, png_signature, sizeof png_signature) == 0) {
            if (got < png_head_size || std::memcmp(h + 12, "IHDR", 4) != 0)
                fail(ErrorKind::corrupt, which + " is a PNG file without its IHDR chunk");
            if (be32(h + 16) == 0 || be32(h + 20) == 0)
                fail(ErrorKind::corrupt, which + " is a PNG file of no pixels");
            e.png = true;
            e.width = be32(h + 16);
            e.height = be32(h + 20);
            const int depth = h[24];
            const int channels = h[25] == 2 ? 3 : h[25] == 4 ? 2 : h[25] == 6 ? 4 : 1;
            e.bits = depth * channels;
            e.png_bytes_per_pixel = static_cast<std::uint64_t>(channels) * (depth == 16 ? 2 : 1);
            return;
        }
        if (got < dib_header_least || le32(h) < dib_header_least || le32(h) > e.size)
            fail(ErrorKind::corrupt, which + " has no bitmap header (" + std::to_string(le32(h)) + " bytes)");
        e.dib_header = le32(h);
        const auto dib_width = static_cast<std::int32_t>(le32(h + 4));
        const auto dib_height = static_cast<std::int32_t>(le32(h + 8));
        const std::uint32_t planes = le16(h + 12);
        const std::uint32_t bits = le16(h + 14);
        const std::uint32_t compression = le32(h + 16);
        const std::uint32_t colours_used = le32(h + 32);
        // The height counts the colour rows and the mask's, always bottom-up.
        if (dib_width <= 0 || dib_height <= 0 || dib_height % 2 != 0)
            fail(ErrorKind::corrupt, which + ": a bitmap of " + std::to_string(dib_width) + " x " +
                                         std::to_string(dib_height) + " (colour and mask rows)");
        e.width = dib_width;
        e.height = dib_height / 2;
        if (planes != 1)
            fail(ErrorKind::corrupt, which + ": " + std::to_string(planes) + " colour planes");
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            fail(ErrorKind::corrupt, which + ": " + std::to_string(bits) + " bits per pixel");
        e.bits = static_cast<int>(bits);
        if (compression != 0)
            fail(ErrorKind::unsupported, which + ": bitmap compression " + std::to_string(compression) +
                                             (compression == 3 ? " (bit fields)" : ""));
        // Indexed pixels have a table of all their colours unless it says
        // how many; others may carry one, unused.
        e.colours = bits <= 8 && colours_used == 0 ? 1u << bits : colours_used;
        if (bits <= 8 && e.colours > 1u << bits)
            fail(ErrorKind::corrupt, which + ": " + std::to_string(e.colours) + " colours for " + std::to_string(bits) +
                                         "-bit pixels");
        if (e.colours > (e.size - e.dib_header) / 4)
            fail(ErrorKind::corrupt, which + ": a colour table of " + std::to_string(e.colours) + " entries in " +
                                         std::to_string(e.size) + " bytes");
    }

    void open_png_entry()
    {
        try {
            if (!seek_to(file_.get(), chosen_.offset))
                ran_out("the PNG entry");
            png_ = open_png(std::move(file_), name_);
            if (png_->width != width || png_->height != height)
                fail(ErrorKind::corrupt, "the PNG entry's size changed while it was read");
        } catch (const Error&) {
            damage_ = std::current_exception();
        }
    }

    Image read_bitmap()
    {
        const Entry& e = chosen_;
        const auto w = static_cast<std::uint64_t>(e.width);
        const auto h = static_cast<std::uint64_t>(e.height);
        if (!seek_to(file_.get(), std::uint64_t{e.offset} + e.dib_header))
            ran_out("the bitmap");
        std::vector<std::uint8_t> table(std::size_t{e.colours} * 4);
        read_exactly(table.data(), table.size(), "the colour table");

        // Rows are padded to four bytes. The sizes were checked against
        // memory already, so the products below stay far inside 64 bits.
        const std::uint64_t colour_stride = (w * static_cast<std::uint64_t>(e.bits) + 31) / 32 * 4;
        const std::uint64_t mask_stride = (w + 31) / 32 * 4;
        const std::uint64_t room = e.size - e.dib_header - table.size();
        if (room / colour_stride < h)
            fail(ErrorKind::corrupt, "the entry's " + std::to_string(room) + " bytes of pixels cannot hold " +
                                         std::to_string(w) + " x " + std::to_string(h) + " at " +
                                         std::to_string(e.bits) + " bits");
        // Every entry has its mask, except that some writers leave it out
        // of 32-bit ones, which have their alpha.
        const bool has_mask = (room - colour_stride * h) / mask_stride >= h;
        if (!has_mask && e.bits != 32)
            fail(ErrorKind::corrupt, "the entry has no room for its AND mask");
        std::vector<std::uint8_t> colour(static_cast<std::size_t>(colour_stride * h));
        read_exactly(colour.data(), colour.size(), "the pixels");
        std::vector<std::uint8_t> mask(has_mask ? static_cast<std::size_t>(mask_stride * h) : 0);
        read_exactly(mask.data(), mask.size(), "the AND mask");

        // Both stored bottom row first.
        const auto colour_row = [&](std::uint64_t y) { return colour.data() + (h - 1 - y) * colour_stride; };
        const auto masked = [&](std::uint64_t x, std::uint64_t y) {
            return has_mask && (mask[(h - 1 - y) * mask_stride + x / 8] >> (7 - x % 8) & 1) != 0;
        };
        bool any_masked = false;
        for (std::uint64_t y = 0; y < h && !any_masked; ++y)
            for (std::uint64_t x = 0; x < w && !any_masked; ++x)
                any_masked = masked(x, y);

        Image image;
        image.width = e.width;
        image.height = e.height;
        image.depth = 8;
        if (e.bits <= 8) {
            for (std::size_t i = 0; i < e.colours; ++i)
                image.palette.push_back({table[i * 4 + 2], table[i * 4 + 1], table[i * 4], 255});
            // Pixels the mask takes out (also the rare "inverted screen"
            // ones, which an image cannot hold) point to an added
            // transparent entry where the depth has room for one; else the
            // image becomes RGBA.
            const std::size_t room_for = std::size_t{1} << e.bits;
            const bool as_palette = !any_masked || image.palette.size() < room_for;
            const std::uint8_t clear = static_cast<std::uint8_t>(image.palette.size());
            if (any_masked && as_palette)
                image.palette.push_back({0, 0, 0, 0});
            image.layout = as_palette ? Layout::palette : Layout::rgba;
            image.depth = as_palette ? e.bits : 8;
            image.allocate_for_overwrite();
            const unsigned index_mask = (1u << e.bits) - 1;
            for (std::uint64_t y = 0; y < h; ++y) {
                const std::uint8_t* in = colour_row(y);
                std::uint8_t* out = image.row(static_cast<std::int64_t>(y));
                for (std::uint64_t x = 0; x < w; ++x) {
                    const std::uint64_t bit = x * static_cast<std::uint64_t>(e.bits);
                    const unsigned index = in[bit / 8] >> (8 - e.bits - bit % 8) & index_mask;
                    if (index >= e.colours)
                        fail(ErrorKind::corrupt, "pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                                     ") uses colour " + std::to_string(index) + " of " +
                                                     std::to_string(e.colours));
                    const bool clear_here = masked(x, y);
                    if (as_palette) {
                        *out++ = clear_here ? clear : static_cast<std::uint8_t>(index);
                    } else {
                        const PaletteEntry& p = image.palette[index];
                        *out++ = p.r;
                        *out++ = p.g;
                        *out++ = p.b;
                        *out++ = clear_here ? 0 : 255;
                    }
                }
            }
            if (!as_palette)
                image.palette.clear();
            return image;
        }

        // 32-bit pixels carry alpha, kept as stored; where every alpha is 0
        // the icon predates alpha and the mask says what is transparent.
        bool alpha_stored = false;
        if (e.bits == 32)
            for (std::uint64_t y = 0; y < h && !alpha_stored; ++y)
                for (std::uint64_t x = 0; x < w && !alpha_stored; ++x)
                    alpha_stored = colour_row(y)[x * 4 + 3] != 0;
        image.layout = e.bits == 32 || any_masked ? Layout::rgba : Layout::rgb;
        image.allocate_for_overwrite();
        if (e.bits == 32 && alpha_stored) {
            // BGRA with its alpha, the usual icon: two bytes swapped a pixel,
            // in a loop of its own (in the general one below, every byte
            // stored makes the compiler load the entry's fields again).
            for (std::uint64_t y = 0; y < h; ++y) {
                const std::uint8_t* in = colour_row(y);
                std::uint8_t* out = image.row(static_cast<std::int64_t>(y));
                for (std::uint64_t x = 0; x < w; ++x, in += 4, out += 4) {
                    out[0] = in[2];
                    out[1] = in[1];
                    out[2] = in[0];
                    out[3] = in[3];
                }
            }
            return image;
        }
        for (std::uint64_t y = 0; y < h; ++y) {
            const std::uint8_t* in = colour_row(y);
            std::uint8_t* out = image.row(static_cast<std::int64_t>(y));
            for (std::uint64_t x = 0; x < w; ++x) {
                if (e.bits == 16) {
                    const unsigned v = le16(in + x * 2);
                    *out++ = widen5(v >> 10 & 31);
                    *out++ = widen5(v >> 5 & 31);
                    *out++ = widen5(v & 31);
                } else {
                    const std::uint8_t* p = in + x * static_cast<std::uint64_t>(e.bits / 8);
                    *out++ = p[2];
                    *out++ = p[1];
                    *out++ = p[0];
                }
                if (image.layout == Layout::rgba)
                    *out++ = alpha_stored ? in[x * 4 + 3] : masked(x, y) ? 0 : 255;
            }
        }
        return image;
    }

    File file_;
    std::string name_;
    long long file_size_ = -1;
    Entry chosen_;
    std::unique_ptr<Decoder> png_;
    std::exception_ptr damage_;
    bool used_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_ico(File file, const std::string& name)
{
    return std::make_unique<IcoDecoder>(std::move(file), name);
}

}  // namespace raster
