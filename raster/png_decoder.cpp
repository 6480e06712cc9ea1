#include "raster/decoder.h"
#include "raster/error.h"
#include "raster/iccp.h"
#include "raster/limits.h"
#include "raster/memory.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace raster {
namespace {

// Shared with libpng's callbacks. Plain data only: a longjmp may leave any
// frame that sees it.
struct ReadContext {
    std::FILE* file = nullptr;
    ReadOutcome read;
    char error[256] = {};
    char warning[256] = {};
};

void copy_message(char (&to)[256], png_const_charp message)
{
    std::snprintf(to, sizeof to, "%s", message ? message : "");
}

void on_error(png_structp png, png_const_charp message)
{
    copy_message(static_cast<ReadContext*>(png_get_error_ptr(png))->error, message);
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
    copy_message(static_cast<ReadContext*>(png_get_error_ptr(png))->warning, message);
}

void on_read(png_structp png, png_bytep data, std::size_t length)
{
    auto* context = static_cast<ReadContext*>(png_get_io_ptr(png));
    if (read_some(context->file, data, length, context->read) != length) {
        png_error(png, "unexpected end of file");
    }
}

// The functions that call setjmp hold nothing with a destructor, so the
// longjmp from libpng's error callback skips no C++ clean-up.
bool guarded_read_info(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    return true;
}

bool guarded_prepare(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_packing(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

// Reads `count` rows, or with interlacing every pass of all of them; at the
// end of the image goes on up to IEND, so that damage after the pixel data
// is noticed too.
bool guarded_read_rows(png_structp png, png_infop info, png_bytepp rows, png_uint_32 count, bool interlaced,
                       bool last)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    if (interlaced)
        png_read_image(png, rows);
    else
        png_read_rows(png, rows, nullptr, count);
    if (last)
        png_read_end(png, info);
    return true;
}

Layout layout_of(int colour_type)
{
    switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return Layout::grey;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return Layout::grey_alpha;
    case PNG_COLOR_TYPE_PALETTE: return Layout::palette;
    case PNG_COLOR_TYPE_RGB: return Layout::rgb;
    default: return Layout::rgba;
    }
}


class PngDecoder final : public RowDecoder {
public:
    PngDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        context_.file = file_.get();
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context_, on_error, on_warning);
        if (png_)
            info_ = png_create_info_struct(png_);
        if (!png_ || !info_) {
            destroy();
            throw Error(ErrorKind::too_large, "PNG '" + name_ + "': out of memory");
        }
        png_set_read_fn(png_, &context_, on_read);
        png_set_user_limits(png_, limits::png_most_width, limits::png_most_height);
        png_set_chunk_malloc_max(png_, limits::png_most_chunk_bytes);
        // Skip every ancillary chunk except tRNS and iCCP unread, so that a
        // text chunk that inflates to gigabytes costs nothing. iCCP is kept
        // as an unknown chunk, bytes as they are: libpng's own handler drops
        // profiles that real files carry, e.g. a PCS illuminant not exactly
        // D50 or a length field that disagrees with the data.
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        static const png_byte iccp[] = "iCCP";
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_ALWAYS, iccp, 1);

        if (!guarded_read_info(png_, info_))
            fail();
        format = "PNG";
        width = png_get_image_width(png_, info_);
        height = png_get_image_height(png_, info_);
    }

    ~PngDecoder() override { destroy(); }

    Image begin() override
    {
        if (!png_)
            throw Error(ErrorKind::corrupt, "PNG '" + name_ + "': the decoder was already used");
        context_.warning[0] = '\0';

        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_of(png_get_color_type(png_, info_));
        image.depth = png_get_bit_depth(png_, info_);
        check_enough_data(image);
        read_palette_and_key(image);
        read_profile(image);

        if (!guarded_prepare(png_, info_))
            fail();
        try {
            image.allocate_for_overwrite();
        } catch (...) {
            destroy();
            throw;
        }
        if (png_get_rowbytes(png_, info_) != image.row_bytes()) {
            destroy();
            throw Error(ErrorKind::unsupported, "PNG '" + name_ + "': unexpected row layout");
        }
        // Interlaced rows only come out complete after the last pass.
        if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE)
            read_rows_to(image, height, true);
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (until > rows_read_)
            read_rows_to(image, until, false);
    }

private:
    void read_rows_to(Image& image, std::int64_t until, bool interlaced)
    {
        if (!png_)
            throw Error(ErrorKind::corrupt, "PNG '" + name_ + "': the decoder was already used");
        const std::int64_t first = interlaced ? 0 : rows_read_;
        std::vector<png_bytep> rows;
        try {
            rows.resize(static_cast<std::size_t>(until - first));
        } catch (const std::bad_alloc&) {
            destroy();
            throw Error(ErrorKind::too_large, "PNG '" + name_ + "': out of memory");
        }
        for (std::int64_t y = first; y < until; ++y)
            rows[static_cast<std::size_t>(y - first)] = image.row(y);
        if (!guarded_read_rows(png_, info_, rows.data(), static_cast<png_uint_32>(until - first), interlaced,
                               until == height))
            fail();
        rows_read_ = until;
        if (until == height)
            destroy();
    }

    // Deflate turns at most 258 bytes into 2 bits, so a file shorter than
    // 1/1032 of the filtered rows cannot hold them. Refusing here keeps a
    // lying header from allocating gigabytes for a few hundred bytes.
    // An image that cannot fit in memory is reported as such first.
    void check_enough_data(const Image& image)
    {
        reserve_pixels(image.width, image.height, image.bytes_per_pixel(), "PNG '" + name_ + "'");
        const long long left = bytes_left(file_.get());
        if (left < 0 || left > (1LL << 50))
            return;
        const int channels = channel_count(image.layout);
        const unsigned long long row = (static_cast<unsigned long long>(image.width) * channels * image.depth + 7) / 8 + 1;
        const unsigned long long most_rows = (static_cast<unsigned long long>(left) + 1024) * 1032 / row;
        if (static_cast<unsigned long long>(image.height) > most_rows) {
            destroy();
            throw Error(ErrorKind::truncated, "PNG '" + name_ + "': the " + std::to_string(left) +
                                                  " bytes after the header cannot hold " + std::to_string(image.width) +
                                                  " x " + std::to_string(image.height) + " pixels");
        }
    }

    void read_palette_and_key(Image& image)
    {
        png_bytep alpha = nullptr;
        int alpha_count = 0;
        png_color_16p key = nullptr;
        const bool has_trns = png_get_tRNS(png_, info_, &alpha, &alpha_count, &key) != 0;

        if (image.layout == Layout::palette) {
            png_colorp entries = nullptr;
            int count = 0;
            if (png_get_PLTE(png_, info_, &entries, &count) == 0 || count <= 0) {
                destroy();
                throw Error(ErrorKind::corrupt, "PNG '" + name_ + "': palette image without a palette");
            }
            image.palette.resize(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                PaletteEntry& entry = image.palette[static_cast<std::size_t>(i)];
                entry.r = entries[i].red;
                entry.g = entries[i].green;
                entry.b = entries[i].blue;
                if (has_trns && alpha && i < alpha_count)
                    entry.a = alpha[i];
            }
        } else if (has_trns && key && (image.layout == Layout::grey || image.layout == Layout::rgb)) {
            // libpng's readers match only the low `depth` bits of a key that
            // is out of range, so keep what they see.
            const unsigned mask = image.depth == 16 ? 0xffffu : (1u << image.depth) - 1u;
            if (image.layout == Layout::grey)
                image.colour_key = std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(key->gray & mask), 0, 0};
            else
                image.colour_key = std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(key->red & mask),
                                                                static_cast<std::uint16_t>(key->green & mask),
                                                                static_cast<std::uint16_t>(key->blue & mask)};
        }
    }

    void read_profile(Image& image)
    {
        png_unknown_chunkp chunks = nullptr;
        const int count = png_get_unknown_chunks(png_, info_, &chunks);
        for (int i = 0; i < count; ++i)
            if (std::memcmp(chunks[i].name, "iCCP", 4) == 0 && chunks[i].size > 0) {
                image.icc_chunk.assign(chunks[i].data, chunks[i].data + chunks[i].size);
                image.icc_profile = profile_in_iccp(image.icc_chunk);
                return;
            }
    }

    // Ends the decoder after libpng gave up, and throws what it said.
    [[noreturn]] void fail()
    {
        ErrorKind kind = ErrorKind::corrupt;
        std::string message = context_.error;
        if (context_.read.io_failed)
            kind = ErrorKind::io;
        else if (context_.read.hit_eof || message == "Not enough image data")
            kind = ErrorKind::truncated;
        else if (message.find("memory") != std::string::npos)
            kind = ErrorKind::too_large;
        std::string detail = "PNG '" + name_ + "': " + (message.empty() ? "decoding failed" : message);
        if (context_.warning[0] != '\0' && message != context_.warning)
            detail += std::string(" (") + context_.warning + ")";
        destroy();
        throw Error(kind, detail);
    }

    void destroy()
    {
        if (png_)
            png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        file_ = File();
    }

    File file_;
    std::string name_;
    std::int64_t rows_read_ = 0;
    ReadContext context_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> open_png(File file, const std::string& name)
{
    return std::make_unique<PngDecoder>(std::move(file), name);
}

}  // namespace raster
