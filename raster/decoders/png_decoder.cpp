#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/encoders/iccp.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"
#include "raster/encoders/png_format.h"
#include "raster/decoders/png_image_data.h"
#include "raster/encoders/png_memory.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace raster {
namespace {

// Shared with libpng's callbacks. Plain data only: a longjmp may leave any
// frame that sees it. libpng has no error codes, only message texts; what
// went wrong is told by what our callbacks saw instead.
struct ReadContext {
    std::FILE* file = nullptr;
    ReadOutcome read;
    bool out_of_memory = false;  // an allocation for libpng failed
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

// libpng's read structures, destroyed with their owner on every way out.
// Plain pointers inside: the guarded frames below take them as they are.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngRead(ReadContext& context)
    {
        png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning, &context.out_of_memory,
                                       allocate_for_png, free_for_png);
        if (png)
            info = png_create_info_struct(png);
    }
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;
    ~PngRead()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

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

using png_format::be32;

// The shape of the image data before compression: each pass's rows, each
// row a filter type byte and `row_bytes` bytes.
struct RowShape {
    std::uint64_t row_bytes = 0;
    std::uint64_t rows = 0;
};

std::vector<RowShape> image_data_shape(png_uint_32 width, png_uint_32 height, int pixel_bits, bool interlaced)
{
    std::vector<RowShape> passes;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const std::uint64_t columns = interlaced ? PNG_PASS_COLS(std::uint64_t{width}, pass) : width;
        const std::uint64_t rows = interlaced ? PNG_PASS_ROWS(std::uint64_t{height}, pass) : height;
        if (columns > 0 && rows > 0)  // empty passes have no rows at all
            passes.push_back({(columns * static_cast<std::uint64_t>(pixel_bits) + 7) / 8, rows});
    }
    return passes;
}

// A chunk type of four ASCII letters and a length within libpng's limit
// for a chunk, as libpng checks every chunk header it reads.
bool header_libpng_takes(const unsigned char* header)
{
    return png_format::is_chunk_type(header + 4) && be32(header) <= limits::png_most_chunk_bytes;
}

// Whether the image data is sound as far as it goes and ends before the last
// row: every IDAT chunk's CRC right, the zlib stream undamaged, every row's
// filter type valid, and the stream or the run of IDAT chunks over (the next
// chunk's header there) before every row is complete. That is a file cut
// short in its image data rather than damaged; libpng tells the two apart
// only by its message text. Reads the file again from `start`, where the PNG
// begins (not always the file's start: icons hold whole PNG files); false when
// it cannot be read, or ends within the IDAT chunks (libpng, had it got so
// far, would have seen the end of the file itself).
bool image_data_ends_early(std::FILE* file, const std::fpos_t& start, const std::vector<RowShape>& shape)
{
    if (std::fsetpos(file, &start) != 0 || std::fseek(file, 8, SEEK_CUR) != 0)
        return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    std::vector<unsigned char> in(1 << 16), out(1 << 16);
    // Chunks that are not image data are read through too, rather than
    // skipped by seeking, which a length field of 2 GB would overflow on
    // systems with a 32-bit long.
    auto read_into = [&](std::size_t length) { return std::fread(in.data(), 1, length, file) == length; };
    std::size_t pass = 0;
    std::uint64_t row = 0, at_in_row = 0;  // at_in_row 0: the filter type byte is next
    bool in_idat = false, sound = true, over = false;
    while (sound && !over && pass < shape.size()) {
        unsigned char header[8];
        if (std::fread(header, 1, 8, file) != 8) {
            sound = false;  // the file ends
            break;
        }
        const std::uint32_t length = be32(header);
        const bool idat = std::memcmp(header + 4, "IDAT", 4) == 0;
        if (!idat && in_idat) {
            // The run of IDAT chunks is over. libpng reads this header before
            // it finds the image data short; one it refuses is damage.
            sound = header_libpng_takes(header);
            break;
        }
        in_idat = idat;
        uLong crc = crc32(0, header + 4, 4);
        for (std::uint32_t left = length; sound && !over && left > 0;) {
            const std::size_t want = std::min<std::size_t>(left, in.size());
            if (!read_into(want)) {
                sound = false;
                break;
            }
            left -= static_cast<std::uint32_t>(want);
            if (!idat)
                continue;
            crc = crc32(crc, in.data(), static_cast<uInt>(want));
            stream.next_in = in.data();
            stream.avail_in = static_cast<uInt>(want);
            // Until this input is used up and inflate holds nothing back.
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                const int status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                    sound = false;
                    break;
                }
                // Walk the rows through what came out, checking each filter type.
                const std::size_t produced = out.size() - stream.avail_out;
                for (std::size_t i = 0; i < produced && pass < shape.size();) {
                    if (at_in_row == 0 && out[i] > PNG_FILTER_VALUE_PAETH) {
                        sound = false;
                        break;
                    }
                    const std::uint64_t take =
                        std::min<std::uint64_t>(produced - i, shape[pass].row_bytes + 1 - at_in_row);
                    i += static_cast<std::size_t>(take);
                    at_in_row += take;
                    if (at_in_row == shape[pass].row_bytes + 1) {
                        at_in_row = 0;
                        if (++row == shape[pass].rows) {
                            row = 0;
                            ++pass;
                        }
                    }
                }
                over = status == Z_STREAM_END;
            } while (sound && !over && (stream.avail_in > 0 || stream.avail_out == 0));
        }
        unsigned char stored[4];
        if (sound && !over && (std::fread(stored, 1, 4, file) != 4 || (idat && be32(stored) != crc)))
            sound = false;
    }
    inflateEnd(&stream);
    return sound && pass < shape.size();
}

class PngDecoder final : public RowDecoder {
public:
    PngDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        context_.file = file_.get();
        know_start_ = std::fgetpos(file_.get(), &start_) == 0;
        // png_create_* fail only for want of memory (or a libpng older than
        // the headers, which the build rules out).
        if (!read_.info)
            throw Error(ErrorKind::too_large, about_file("PNG", name_) + ": out of memory");
        png_set_read_fn(read_.png, &context_, on_read);
        png_set_user_limits(read_.png, limits::png_most_width, limits::png_most_height);
        png_set_chunk_malloc_max(read_.png, limits::png_most_chunk_bytes);
        // Skip every ancillary chunk except tRNS and iCCP unread, so that a
        // text chunk that inflates to gigabytes costs nothing. iCCP is kept
        // as an unknown chunk, bytes as they are: libpng's own handler drops
        // profiles that real files carry, e.g. a PCS illuminant not exactly
        // D50 or a length field that disagrees with the data.
        png_set_keep_unknown_chunks(read_.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        static const png_byte iccp[] = "iCCP";
        png_set_keep_unknown_chunks(read_.png, PNG_HANDLE_CHUNK_ALWAYS, iccp, 1);

        if (!guarded_read_info(read_.png, read_.info))
            fail(false);
        format = "PNG";
        width = png_get_image_width(read_.png, read_.info);
        height = png_get_image_height(read_.png, read_.info);
    }

    Image begin() override
    {
        if (stage_ != Stage::opened)
            used_out_of_turn(name_);
        stage_ = Stage::over;  // unless every step below succeeds
        context_.warning[0] = '\0';

        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_of(png_get_color_type(read_.png, read_.info));
        image.depth = png_get_bit_depth(read_.png, read_.info);
        interlaced_ = png_get_interlace_type(read_.png, read_.info) != PNG_INTERLACE_NONE;
        shape_ = image_data_shape(png_get_image_width(read_.png, read_.info),
                                  png_get_image_height(read_.png, read_.info),
                                  png_get_channels(read_.png, read_.info) * image.depth, interlaced_);
        check_enough_data(image);
        read_palette_and_key(image);
        read_profile(image);

        if (!guarded_prepare(read_.png, read_.info))
            fail(false);
        if (png_get_rowbytes(read_.png, read_.info) != image.row_bytes())
            throw Error(ErrorKind::unsupported, about_file("PNG", name_) + ": unexpected row layout");
        in_one_piece_ = !interlaced_ && image.depth >= 8 && image_data_fits_in_memory() &&
                        decoded_fits_at_once(image) && inflate_image_data(file_.get(), image);
        if (!interlaced_ && image.depth >= 8 && !in_one_piece_)
            start_stream(image);
        // Interlaced rows only come out complete after the last pass.
        if (interlaced_)
            image.allocate_for_overwrite();
        stage_ = Stage::reading;
        if (interlaced_)
            read_rows_to(image, height);
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (until <= rows_read_)
            return;
        if (stage_ != Stage::reading)
            used_out_of_turn(name_);
        read_rows_to(image, until);
    }

    bool begins_with_the_whole_decode() const override
    {
        return png_get_interlace_type(read_.png, read_.info) != PNG_INTERLACE_NONE;
    }

private:
    enum class Stage { opened, reading, over };

    void read_rows_to(Image& image, std::int64_t until)
    {
        stage_ = Stage::over;  // unless the rows are read
        if (in_one_piece_) {
            unfilter_rows(image, rows_read_, until);
            rows_read_ = until;
            if (until < height)
                stage_ = Stage::reading;
            return;
        }
        if (stream_) {
            if (stream_->read_rows(image, rows_read_, until)) {
                rows_read_ = until;
                if (until < height)
                    stage_ = Stage::reading;
                return;
            }
            read_by_libpng_from_here();
        }
        const std::int64_t first = interlaced_ ? 0 : rows_read_;
        std::vector<png_bytep> rows;
        try {
            rows.resize(static_cast<std::size_t>(until - first));
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about_file("PNG", name_) + ": out of memory");
        }
        for (std::int64_t y = first; y < until; ++y)
            rows[static_cast<std::size_t>(y - first)] = image.row(y);
        if (!guarded_read_rows(read_.png, read_.info, rows.data(), static_cast<png_uint_32>(until - first),
                               interlaced_, until == height))
            fail(true);
        rows_read_ = until;
        if (until < height)
            stage_ = Stage::reading;
    }

    void start_stream(const Image& image)
    {
        try {
            stream_ = std::make_unique<ImageDataStream>(file_.get(), image);
        } catch (const std::bad_alloc&) {
            return;  // libpng reads the rows
        }
        if (!stream_->ready())
            stream_.reset();
    }

    // The stream met something out of the ordinary: libpng reads the image
    // data from its start, and the rows already given again, unkept, so
    // that it goes on from here as if it had read every row, and tells
    // what is wrong as it always has.
    void read_by_libpng_from_here()
    {
        const bool rewound = stream_->rewind();
        stream_.reset();
        if (!rewound)
            throw Error(ErrorKind::io, about_file("PNG", name_) + ": the file cannot be read again");
        std::vector<std::uint8_t> row;
        try {
            row.resize(png_get_rowbytes(read_.png, read_.info));
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about_file("PNG", name_) + ": out of memory");
        }
        png_bytep into = row.data();
        for (std::int64_t y = 0; y < rows_read_; ++y)
            if (!guarded_read_rows(read_.png, read_.info, &into, 1, false, false))
                fail(true);
    }

    // Deflate turns at most 258 bytes into 2 bits, so a file shorter than
    // 1/1032 of the filtered rows cannot hold them. Refusing here keeps a
    // lying header from allocating gigabytes for a few hundred bytes.
    // An image that cannot fit in memory is reported as such first.
    void check_enough_data(const Image& image)
    {
        const long long left = bytes_left(file_.get());
        if (left < 0 || left > (1LL << 50))
            return;
        const int channels = channel_count(image.layout);
        const unsigned long long row = (static_cast<unsigned long long>(image.width) * channels * image.depth + 7) / 8 + 1;
        const unsigned long long most_rows = (static_cast<unsigned long long>(left) + 1024) * 1032 / row;
        if (static_cast<unsigned long long>(image.height) > most_rows)
            throw Error(ErrorKind::truncated, about_file("PNG", name_) + ": the " + std::to_string(left) +
                                                  " bytes after the header cannot hold " + std::to_string(image.width) +
                                                  " x " + std::to_string(image.height) + " pixels");
    }

    // The rest of the file, nearly all of it image data, is small enough to
    // be read into memory at once.
    bool image_data_fits_in_memory()
    {
        const long long left = bytes_left(file_.get());
        return left >= 0 && static_cast<unsigned long long>(left) <= limits::most_image_data_at_once;
    }

    // Smooth content compresses a thousandfold, so the compressed size
    // alone would let a small file take gigabytes in one piece; and where
    // memory is short, bands keep a run within it.
    static bool decoded_fits_at_once(const Image& image)
    {
        const std::uint64_t bytes = static_cast<std::uint64_t>(image.height) * (image.row_bytes() + 1);
        if (bytes < limits::memory_check_from)
            return true;
        const std::optional<std::uint64_t> available = available_memory();
        return bytes <= limits::most_decoded_at_once && (!available || bytes <= *available / 4);
    }

    void read_palette_and_key(Image& image)
    {
        png_bytep alpha = nullptr;
        int alpha_count = 0;
        png_color_16p key = nullptr;
        const bool has_trns = png_get_tRNS(read_.png, read_.info, &alpha, &alpha_count, &key) != 0;

        if (image.layout == Layout::palette) {
            png_colorp entries = nullptr;
            int count = 0;
            if (png_get_PLTE(read_.png, read_.info, &entries, &count) == 0 || count <= 0)
                throw Error(ErrorKind::corrupt, about_file("PNG", name_) + ": palette image without a palette");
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
        const int count = png_get_unknown_chunks(read_.png, read_.info, &chunks);
        for (int i = 0; i < count; ++i)
            if (std::memcmp(chunks[i].name, "iCCP", 4) == 0 && chunks[i].size > 0) {
                image.icc_chunk.assign(chunks[i].data, chunks[i].data + chunks[i].size);
                image.icc_profile = profile_in_iccp(image.icc_chunk);
                return;
            }
    }

    // The one place that decides the kind of libpng's failure, from what
    // our callbacks saw and, while the rows were read, from our own look at
    // the image data; libpng's message is only the detail.
    ErrorKind failure_kind(bool reading_rows)
    {
        ErrorKind otherwise = ErrorKind::corrupt;
        if (context_.out_of_memory)
            otherwise = ErrorKind::too_large;
        else if (reading_rows && !context_.read.hit_eof && !context_.read.io_failed && know_start_ &&
                 image_data_ends_early(file_.get(), start_, shape_))
            otherwise = ErrorKind::truncated;
        return kind_after(context_.read, otherwise);
    }

    // Throws what libpng said when it gave up.
    [[noreturn]] void fail(bool reading_rows)
    {
        const ErrorKind kind = failure_kind(reading_rows);
        const std::string message = context_.error;
        std::string detail = about_file("PNG", name_) + ": " + (message.empty() ? "decoding failed" : message);
        if (context_.warning[0] != '\0' && message != context_.warning)
            detail += std::string(" (") + context_.warning + ")";
        throw Error(kind, detail);
    }

    // Destroyed in reverse order: libpng's structures, then the file.
    File file_;
    std::string name_;
    std::fpos_t start_{};  // where the PNG's signature is, when the stream can tell
    bool know_start_ = false;
    ReadContext context_;
    PngRead read_{context_};
    Stage stage_ = Stage::opened;
    bool interlaced_ = false;
    bool in_one_piece_ = false;  // the image data inflated at once, see inflate_image_data()
    std::unique_ptr<ImageDataStream> stream_;  // the image data read in rows without libpng, until it meets a fault
    std::vector<RowShape> shape_;
    std::int64_t rows_read_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_png(File file, const std::string& name)
{
    return std::make_unique<PngDecoder>(std::move(file), name);
}

}  // namespace raster
