// GIF: the first frame as a viewer first shows it. That is every image up
// to the first one whose graphic control extension holds it on screen for a
// while (a delay above zero), or every image when none does, drawn in order
// on the logical screen, each after the one before was disposed of as it
// asked; but an opaque image that covers the whole screen after one that
// drew something starts a frame of its own (see walk_first_frame). A frame
// of one image that covers the screen and is not interlaced is read row by
// row; any other is drawn whole. The frame's blocks are walked twice, once
// to learn its layout and once to draw it, so that memory does not grow
// with the number of images.

#include "raster/decoders/decoder.h"
#include "raster/decoders/gif_input.h"
#include "raster/decoders/gif_lzw.h"
#include "raster/decoders/little_endian.h"
#include "raster/error.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace raster {
namespace {

constexpr std::size_t header_size = 13;
constexpr std::uint8_t extension_introducer = 0x21;
constexpr std::uint8_t image_separator = 0x2c;
constexpr std::uint8_t trailer = 0x3b;
constexpr std::uint8_t graphic_control_label = 0xf9;
constexpr std::uint8_t plain_text_label = 0x01;
// Codes start one bit wider than the minimum code size and are at most 12
// bits wide: 11 is the largest size whose first codes fit. Colour tables
// stop at 8 bits, but browsers read 9 to 11 too.
constexpr int most_min_code_size = 11;

enum Disposal : unsigned { restore_background = 2, restore_previous = 3 };

// What a graphic control extension says of the image after it.
struct Control {
    int transparent = -1;   // the index that draws nothing, if any
    unsigned disposal = 0;  // what becomes of the image before the next is drawn
    unsigned delay = 0;     // hundredths of a second the image stays on screen
};

struct GifImage {
    int number = 0;  // 1 for the file's first image, for messages
    std::int64_t left = 0, top = 0, width = 0, height = 0;
    std::uint8_t flags = 0;  // the descriptor's: colour table, interlacing
    bool interlaced = false;
    std::vector<PaletteEntry> colours;  // its own table, or the global one
    Control control;
    int min_code_size = 0;
    std::int64_t data_at = 0;  // its first data sub-block
    bool cut_short = false;    // an empty image the file ends in

    bool empty() const { return width == 0 || height == 0; }
};

bool same_colours(const std::vector<PaletteEntry>& a, const std::vector<PaletteEntry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PaletteEntry& p, const PaletteEntry& q) {
        return p.r == q.r && p.g == q.g && p.b == q.b && p.a == q.a;
    });
}

class GifDecoder final : public RowDecoder {
public:
    GifDecoder(File file, const std::string& name)
        : name_(name), about_(about_file("GIF", name)), input_(std::move(file), about_)
    {
        format = "GIF";
        std::uint8_t h[header_size];
        input_.read(h, sizeof h, "the header");
        if (std::memcmp(h, "GIF87a", 6) != 0 && std::memcmp(h, "GIF89a", 6) != 0)
            fail(ErrorKind::unknown_format, "not a GIF signature");
        width = le16(h + 6);
        height = le16(h + 8);
        if (width == 0 || height == 0)
            fail(ErrorKind::corrupt,
                 "the logical screen is " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        background_ = h[11];
        if (h[10] & 0x80)
            global_ = read_colour_table(h[10], "the global colour table");
        frame_start_ = input_.tell();
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        learn_first_frame();
        const GifImage& first = first_;
        transparent_ = first.control.transparent;

        Image image;
        image.width = width;
        image.height = height;
        image.depth = 8;
        image.layout = layout_of_frame();
        if (image.layout == Layout::palette) {
            image.palette = first.colours;
            if (transparent_ >= static_cast<int>(image.palette.size()))
                image.palette.resize(static_cast<std::size_t>(transparent_) + 1);
            if (transparent_ >= 0)
                image.palette[static_cast<std::size_t>(transparent_)].a = 0;
        }
        check_background();

        if (image_count_ == 1 && covers_screen(first) && !first.interlaced) {
            start_image_data(first);
            lzw_ = std::make_unique<GifLzw>(input_, first.min_code_size, colour_count(first), transparent_,
                                            pixel_data_about(first), pixel_count(first));
            line_.resize(static_cast<std::size_t>(first.width));
            return image;
        }
        draw_frame(image);
        rows_read_ = height;
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (until <= rows_read_)
            return;
        const GifImage& only = first_;
        if (only.width == width) {
            // The band's rows follow one another in memory: one call for all.
            lzw_->decode(image.row(rows_read_), static_cast<std::size_t>((until - rows_read_) * width));
        } else {
            // Wider than the screen: the columns past it are decoded and dropped.
            for (std::int64_t y = rows_read_; y < until; ++y) {
                lzw_->decode(image.row(y), static_cast<std::size_t>(width));
                lzw_->decode(line_.data(), static_cast<std::size_t>(only.width - width));
            }
        }
        rows_read_ = until;
        if (rows_read_ == height) {
            // Rows below the screen must still be there, though they show nowhere.
            for (std::int64_t y = height; y < only.height; ++y)
                lzw_->decode(line_.data(), line_.size());
            input_.finish_blocks();
            lzw_.reset();
        }
    }

private:
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const
    {
        throw Error(kind, about_ + ": " + what);
    }

    static std::string image_name(const GifImage& image) { return "image " + std::to_string(image.number); }
    static std::string pixel_data(const GifImage& image) { return image_name(image) + "'s pixel data"; }
    std::string pixel_data_about(const GifImage& image) const { return about_ + ": " + pixel_data(image); }
    static unsigned colour_count(const GifImage& image) { return static_cast<unsigned>(image.colours.size()); }
    static std::uint64_t pixel_count(const GifImage& image)
    {
        return static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
    }

    static std::size_t table_entries(std::uint8_t flags) { return std::size_t{2} << (flags & 7); }
    static std::vector<PaletteEntry> colours_of(const std::uint8_t* bytes, std::size_t count)
    {
        std::vector<PaletteEntry> table(count);
        for (std::size_t i = 0; i < count; ++i)
            table[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2], 255};
        return table;
    }

    std::vector<PaletteEntry> read_colour_table(std::uint8_t flags, const std::string& what)
    {
        const std::size_t count = table_entries(flags);
        std::uint8_t bytes[3 * 256];
        input_.read(bytes, 3 * count, what);
        return colours_of(bytes, count);
    }

    // Walks the blocks of the first frame from its start, calling
    // on_image(image) for each image with its header read and the file at
    // its pixel data. With `skip_data` the walk skips the data; else
    // on_image reads it, to the end of its blocks.
    template <class OnImage>
    void walk_first_frame(OnImage on_image, bool skip_data)
    {
        input_.seek(frame_start_);
        // The last graphic control extension, until an image or text takes it.
        Control control;
        int number = 0;
        bool drew_something = false;  // an image of the frame is not empty
        for (;;) {
            std::uint8_t introducer = 0;
            if (!input_.next_byte(introducer)) {
                // A missing trailer loses nothing once an image is complete.
                if (number == 0)
                    fail(ErrorKind::truncated, "the file ends before its first image");
                return;
            }
            if (introducer == trailer) {
                if (number == 0)
                    fail(ErrorKind::corrupt, "the file holds no image");
                return;
            }
            if (introducer == extension_introducer) {
                const std::uint8_t label = input_.byte("an extension");
                if (label == graphic_control_label) {
                    control = read_graphic_control();
                    continue;
                }
                input_.skip_blocks("an extension");
                if (label == plain_text_label) {
                    // Text is not drawn, but it takes the graphic control
                    // before it, and its delay ends the frame as an image's would.
                    const bool ends_frame = control.delay > 0;
                    control = Control{};
                    if (ends_frame) {
                        if (number == 0)
                            fail(ErrorKind::corrupt, "the first frame holds text and no image");
                        return;
                    }
                }
                continue;
            }
            if (introducer == image_separator) {
                GifImage image = read_image_descriptor(number + 1);
                image.control = control;
                // Drawn over the whole screen, it hides every image before
                // it: those are frames shown one after another (an
                // animation with no delays, as viewers play it), not
                // layers of one picture.
                if (drew_something && covers_screen(image) && image.control.transparent < 0)
                    return;
                read_image_header(image);
                ++number;
                control = Control{};
                drew_something = drew_something || !image.empty();
                on_image(static_cast<const GifImage&>(image));
                if (image.control.delay > 0)
                    return;
                if (image.empty()) {
                    // It draws nothing: the file may end in what is left of it.
                    if (image.cut_short || !input_.skip_blocks_unless_end(pixel_data(image)))
                        return;
                } else if (skip_data) {
                    input_.skip_blocks(pixel_data(image));
                }
                continue;
            }
            fail(ErrorKind::corrupt, "byte " + std::to_string(introducer) + " at offset " +
                                         std::to_string(input_.tell() - 1) + ", where a block should start");
        }
    }

    // What the frame's layout and background depend on: its first image,
    // how many there are, whether they share the first one's colours and
    // transparent index, whether an image is given back to the background
    // before the last is drawn.
    void learn_first_frame()
    {
        unsigned disposal_before = 0;
        walk_first_frame(
            [&](const GifImage& image) {
                if (image_count_ == 0) {
                    first_ = image;
                } else if (image.width > 0 && image.height > 0) {
                    // An empty image draws nothing: its colours do not matter.
                    const int transparent = first_.control.transparent;
                    if (!same_colours(image.colours, first_.colours) ||
                        (transparent >= 0 && image.control.transparent != transparent))
                        one_palette_ = false;
                    background_returns_ = background_returns_ || disposal_before == restore_background;
                }
                disposal_before = image.control.disposal;
                ++image_count_;
            },
            true);
    }

    Control read_graphic_control()
    {
        const std::string what = "a graphic control extension";
        const std::size_t size = input_.byte(what);
        if (size < 4)
            fail(ErrorKind::corrupt, what + " of " + std::to_string(size) + " bytes");
        std::uint8_t b[255];
        input_.read(b, size, what);
        input_.skip_blocks(what);
        Control control;
        control.disposal = (b[0] >> 2) & 7u;
        control.delay = le16(b + 1);
        if (b[0] & 1)
            control.transparent = b[3];
        return control;
    }

    GifImage read_image_descriptor(int number)
    {
        GifImage image;
        image.number = number;
        std::uint8_t d[9];
        input_.read(d, sizeof d, image_name(image) + "'s descriptor");
        image.left = le16(d);
        image.top = le16(d + 2);
        image.width = le16(d + 4);
        image.height = le16(d + 6);
        image.flags = d[8];
        image.interlaced = (d[8] & 0x40) != 0;
        return image;
    }

    // What follows the descriptor up to the pixel data.
    void read_image_header(GifImage& image)
    {
        const std::string name = image_name(image);
        const std::uint8_t flags = image.flags;
        if (image.empty()) {
            // Nothing is drawn, so nothing is lost where the file ends in
            // what follows the descriptor, and the code size is not used.
            if (flags & 0x80) {
                const std::size_t count = table_entries(flags);
                std::uint8_t bytes[3 * 256];
                image.cut_short = !input_.read_unless_end(bytes, 3 * count, name + "'s colour table");
                if (!image.cut_short)
                    image.colours = colours_of(bytes, count);
            }
            if (image.colours.empty() && global_)
                image.colours = *global_;
            std::uint8_t code_size = 0;
            image.cut_short = image.cut_short || !input_.next_byte(code_size);
            image.min_code_size = code_size;
            image.data_at = input_.tell();
            return;
        }
        if (flags & 0x80)
            image.colours = read_colour_table(flags, name + "'s colour table");
        else if (global_)
            image.colours = *global_;
        else
            fail(ErrorKind::corrupt, name + " has no colour table, and the file no global one");
        // GIF89a: 2 for two-colour images too.
        image.min_code_size = input_.byte(pixel_data(image));
        if (image.min_code_size < 2 || image.min_code_size > most_min_code_size)
            fail(ErrorKind::corrupt, name + "'s LZW minimum code size is " + std::to_string(image.min_code_size));
        image.data_at = input_.tell();
    }

    bool covers_screen(const GifImage& image) const
    {
        return image.left == 0 && image.top == 0 && image.width >= width && image.height >= height;
    }

    // One palette when every image takes the same colours and the first
    // image's transparent index is transparent wherever it shows: no later
    // image may draw that index as a colour. Otherwise RGB, with alpha
    // when the screen starts out transparent.
    Layout layout_of_frame() const
    {
        if (one_palette_)
            return Layout::palette;
        return transparent_ >= 0 ? Layout::rgba : Layout::rgb;
    }

    // The screen starts out as the first image's transparent index, or
    // else as the background colour; an image disposed of to the
    // background gives its place back to the same. A background index
    // beyond the first image's colour table is refused where it would show.
    void check_background() const
    {
        const GifImage& first = first_;
        if (transparent_ >= 0)
            return;
        const bool shows = !covers_screen(first) || background_returns_;
        if (shows && background_ >= first.colours.size())
            fail(ErrorKind::corrupt, "the background colour is entry " + std::to_string(background_) +
                                         " of a colour table of " + std::to_string(first.colours.size()));
    }

    void start_image_data(const GifImage& image)
    {
        input_.seek(image.data_at);
        input_.start_blocks(pixel_data(image));
    }

    // The part of the screen an image covers.
    struct Box {
        std::int64_t x0, y0, x1, y1;
        bool empty() const { return x0 >= x1 || y0 >= y1; }
    };
    Box box_of(const GifImage& image) const
    {
        return {std::min(image.left, width), std::min(image.top, height), std::min(image.left + image.width, width),
                std::min(image.top + image.height, height)};
    }

    void draw_frame(Image& image)
    {
        const std::size_t channels = image.bytes_per_pixel();
        reserve_samples(width, height, channels, about_);
        image.allocate_for_overwrite();
        if (image.layout == Layout::palette)
            background_pixel_ = {static_cast<std::uint8_t>(transparent_ >= 0 ? transparent_ : background_)};
        else if (image.layout == Layout::rgb) {
            // A background beyond the table is refused where it shows
            // (check_background), so black here is always drawn over.
            const std::vector<PaletteEntry>& table = first_.colours;
            const PaletteEntry c = background_ < table.size() ? table[background_] : PaletteEntry{};
            background_pixel_ = {c.r, c.g, c.b};
        } else
            background_pixel_ = {0, 0, 0, 0};
        fill(image, {0, 0, width, height});

        std::vector<std::uint8_t> previous;
        int drawn = 0;
        Box box_before{};
        unsigned disposal_before = 0;
        walk_first_frame(
            [&](const GifImage& next) {
                if (disposal_before == restore_background)
                    fill(image, box_before);
                else if (disposal_before == restore_previous)
                    copy_box(image, box_before, previous, false);
                box_before = box_of(next);
                disposal_before = next.control.disposal;
                if (disposal_before == restore_previous && drawn + 1 < image_count_)
                    copy_box(image, box_before, previous, true);
                draw_image(image, next);
                ++drawn;
            },
            false);
    }

    void fill(Image& image, Box box) const
    {
        const std::size_t channels = background_pixel_.size();
        for (std::int64_t y = box.y0; y < box.y1; ++y) {
            std::uint8_t* out = image.row(y) + static_cast<std::size_t>(box.x0) * channels;
            if (channels == 1) {
                std::memset(out, background_pixel_[0], static_cast<std::size_t>(box.x1 - box.x0));
                continue;
            }
            for (std::int64_t x = box.x0; x < box.x1; ++x, out += channels)
                std::memcpy(out, background_pixel_.data(), channels);
        }
    }

    // Keeps the box's pixels in `saved`, or puts them back from it.
    void copy_box(Image& image, Box box, std::vector<std::uint8_t>& saved, bool keep) const
    {
        if (box.empty())
            return;
        const std::size_t channels = image.bytes_per_pixel();
        const std::size_t row_bytes = static_cast<std::size_t>(box.x1 - box.x0) * channels;
        if (keep) {
            reserve_pixels(box.x1 - box.x0, box.y1 - box.y0, channels, about_);
            saved.resize(row_bytes * static_cast<std::size_t>(box.y1 - box.y0));
        }
        std::uint8_t* at = saved.data();
        for (std::int64_t y = box.y0; y < box.y1; ++y, at += row_bytes) {
            std::uint8_t* row = image.row(y) + static_cast<std::size_t>(box.x0) * channels;
            if (keep)
                std::memcpy(at, row, row_bytes);
            else
                std::memcpy(row, at, row_bytes);
        }
    }

    // Decodes every row of the image, also those off the screen, and draws
    // the part on it; its transparent index draws nothing.
    void draw_image(Image& canvas, const GifImage& image)
    {
        if (image.empty())
            return;  // walk_first_frame skips its data
        start_image_data(image);
        {
            const int transparent = image.control.transparent;
            GifLzw lzw(input_, image.min_code_size, colour_count(image), transparent, pixel_data_about(image),
                       pixel_count(image));
            const std::size_t channels = canvas.bytes_per_pixel();
            std::array<std::array<std::uint8_t, 4>, 256> colour{};
            for (std::size_t i = 0; i < image.colours.size(); ++i) {
                const PaletteEntry& c = image.colours[i];
                colour[i] = channels == 1 ? std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(i)}
                                          : std::array<std::uint8_t, 4>{c.r, c.g, c.b, 255};
            }
            line_.resize(static_cast<std::size_t>(image.width));
            const Box box = box_of(image);
            auto draw_row = [&](std::int64_t y) {
                lzw.decode(line_.data(), line_.size());
                const std::int64_t screen_y = image.top + y;
                if (screen_y >= box.y1 || box.empty())
                    return;
                std::uint8_t* out = canvas.row(screen_y) + static_cast<std::size_t>(box.x0) * channels;
                const std::size_t count = static_cast<std::size_t>(box.x1 - box.x0);
                if (channels == 1 && transparent < 0) {
                    std::memcpy(out, line_.data(), count);
                    return;
                }
                for (std::size_t x = 0; x < count; ++x, out += channels)
                    if (line_[x] != transparent)
                        std::memcpy(out, colour[line_[x]].data(), channels);
            };
            if (image.interlaced) {
                static constexpr int start[] = {0, 4, 2, 1};
                static constexpr int step[] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass)
                    for (std::int64_t y = start[pass]; y < image.height; y += step[pass])
                        draw_row(y);
            } else {
                for (std::int64_t y = 0; y < image.height; ++y)
                    draw_row(y);
            }
        }
        input_.finish_blocks();
    }

    std::string name_;
    std::string about_;
    GifInput input_;
    std::optional<std::vector<PaletteEntry>> global_;
    unsigned background_ = 0;  // the logical screen's background colour index
    bool begun_ = false;

    std::int64_t frame_start_ = 0;  // the first block after the global colour table
    GifImage first_;                // the first frame's first image
    int image_count_ = 0;           // the first frame's images
    bool one_palette_ = true;       // they share the first one's colours and transparent index
    bool background_returns_ = false;  // one before the last is given back to the background
    int transparent_ = -1;          // the first image's transparent index
    std::vector<std::uint8_t> background_pixel_;
    std::unique_ptr<GifLzw> lzw_;  // the one image's, while it is read in bands
    std::vector<std::uint8_t> line_;
    std::int64_t rows_read_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_gif(File file, const std::string& name)
{
    return std::make_unique<GifDecoder>(std::move(file), name);
}

}  // namespace raster
