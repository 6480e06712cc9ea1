#include "raster/encoders/encoders.h"
#include "raster/error.h"
#include "raster/encoders/iccp.h"
#include "raster/limits.h"
#include "raster/encoders/png_memory.h"
#include "raster/encoders/png_rows.h"

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace raster {
namespace {

// Shared with libpng's callbacks. Plain data only: a longjmp may leave any
// frame that sees it.
struct WriteContext {
    std::vector<std::uint8_t>* out = nullptr;
    bool out_of_memory = false;  // an allocation for libpng, or for the output, failed
    char error[256] = {};
    char warning[256] = {};
};

// Everything png_set_* needs, prepared on the C++ side beforehand.
struct WriteSetup {
    const Image* image = nullptr;
    Box box;  // the part of `image` that is written
    int colour_type = 0;
    png_color palette[256] = {};
    int palette_count = 0;
    png_byte alpha[256] = {};
    int alpha_count = 0;
    png_color_16 key = {};
    bool has_key = false;
    const std::vector<std::uint8_t>* iccp = nullptr;  // iCCP chunk data, if any
    // The whole zlib stream of the image data, when compressed beforehand.
    const std::uint8_t* idat = nullptr;
    std::size_t idat_size = 0;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
};

void on_error(png_structp png, png_const_charp message)
{
    auto* context = static_cast<WriteContext*>(png_get_error_ptr(png));
    std::snprintf(context->error, sizeof context->error, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message)
{
    auto* context = static_cast<WriteContext*>(png_get_error_ptr(png));
    std::snprintf(context->warning, sizeof context->warning, "%s", message ? message : "");
}

bool append(std::vector<std::uint8_t>& out, const png_byte* data, std::size_t length) noexcept
{
    try {
        out.insert(out.end(), data, data + length);
        return true;
    } catch (...) {
        return false;
    }
}

void on_write(png_structp png, png_bytep data, std::size_t length)
{
    auto* context = static_cast<WriteContext*>(png_get_io_ptr(png));
    if (!append(*context->out, data, length)) {
        context->out_of_memory = true;
        png_error(png, "out of memory");
    }
}

void on_flush(png_structp)
{
}

// libpng's write structures, destroyed with their owner on every way out.
// Plain pointers inside: the guarded frame takes them as they are.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngWrite(WriteContext& context)
    {
        png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning, &context.out_of_memory,
                                        allocate_for_png, free_for_png);
        if (png)
            info = png_create_info_struct(png);
    }
    PngWrite(const PngWrite&) = delete;
    PngWrite& operator=(const PngWrite&) = delete;
    ~PngWrite()
    {
        if (png)
            png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

// Holds nothing with a destructor, so the longjmp from libpng's error
// callback skips no C++ clean-up.
bool guarded_write(png_structp png, png_infop info, WriteSetup* setup)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    const Image& image = *setup->image;
    const Box& box = setup->box;
    png_set_IHDR(png, info, static_cast<png_uint_32>(box.right - box.left),
                 static_cast<png_uint_32>(box.bottom - box.top), image.depth,
                 setup->colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_set_compression_level(png, 6);
    if (setup->palette_count > 0)
        png_set_PLTE(png, info, setup->palette, setup->palette_count);
    if (setup->alpha_count > 0)
        png_set_tRNS(png, info, setup->alpha, setup->alpha_count, nullptr);
    if (setup->has_key)
        png_set_tRNS(png, info, nullptr, 0, &setup->key);
    // iCCP goes right after IHDR, before PLTE, as libpng would place it.
    png_write_info_before_PLTE(png, info);
    if (setup->iccp)
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("iCCP"), setup->iccp->data(), setup->iccp->size());
    png_write_info(png, info);
    if (setup->idat) {
        static constexpr std::size_t most_per_chunk = std::size_t{1} << 30;
        for (std::size_t at = 0; at < setup->idat_size; at += most_per_chunk)
            png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), setup->idat + at,
                            std::min(most_per_chunk, setup->idat_size - at));
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
        return true;
    }
    if (image.depth < 8)
        png_set_packing(png);
    const std::size_t left = static_cast<std::size_t>(box.left) * image.bytes_per_pixel();
    for (std::int64_t y = box.top; y < box.bottom; ++y) {
        if (setup->stop && setup->stop->load(std::memory_order_relaxed)) {
            setup->stopped = true;
            return false;
        }
        png_write_row(png, image.row(y) + left);
    }
    png_write_end(png, nullptr);
    return true;
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

struct EndDeflate {
    void operator()(z_stream* stream) const
    {
        deflateEnd(stream);
        delete stream;
    }
};
using HuffmanCoder = std::unique_ptr<z_stream, EndDeflate>;

// zlib set to code bytes by their frequencies alone, with no matches: on
// noisy photographic rows (grey above all) the short matches that every
// level of libdeflate takes cost more than they save, and coding without
// them comes out 6% smaller than libdeflate's level 6 and than zlib's, in
// less time than either.
HuffmanCoder new_huffman_coder()
{
    HuffmanCoder coder(new z_stream{});
    // memLevel 9: blocks of 32 Ki symbols, each with its own code.
    if (deflateInit2(coder.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 9, Z_HUFFMAN_ONLY) != Z_OK) {
        coder.release();  // nothing to end
        throw std::bad_alloc();
    }
    return coder;
}

// What compressing one tile needs. A compressor is costly to set up, and
// buffers kept from tile to tile spare each tile the allocation and page
// faults of several hundred kilobytes, so a finished set waits in the pool
// for the next tile on any thread. A pool rather than thread_local: MinGW
// frees a thread's thread_local storage before it runs their destructors,
// so a worker ending would free a compressor through a dangling pointer.
struct Scratch {
    Compressor compressor;
    HuffmanCoder huffman;  // made when first needed
    std::vector<std::uint8_t> filtered;
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> huffman_coded;
};

class ScratchPool {
public:
    std::unique_ptr<Scratch> take()
    {
        {
            const std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Scratch> scratch = std::move(idle_.back());
                idle_.pop_back();
                return scratch;
            }
        }
        auto scratch = std::make_unique<Scratch>();
        scratch->compressor.reset(libdeflate_alloc_compressor(6));
        if (!scratch->compressor)
            throw std::bad_alloc();
        return scratch;
    }

    // Buffers grown for unusually large tiles are let go rather than held
    // for the rest of the process. Without memory to keep it, the set is
    // simply freed.
    void give_back(std::unique_ptr<Scratch> scratch) noexcept
    {
        for (auto* buffer : {&scratch->filtered, &scratch->compressed, &scratch->huffman_coded})
            if (buffer->size() > most_kept_bytes)
                *buffer = {};
        const std::lock_guard lock(mutex_);
        try {
            idle_.push_back(std::move(scratch));
        } catch (const std::bad_alloc&) {
        }
    }

private:
    static constexpr std::size_t most_kept_bytes = std::size_t{4} << 20;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> idle_;
};

ScratchPool scratch_pool;

// Returns a Scratch to the pool on every way out.
class ScratchLoan {
public:
    ScratchLoan() : scratch_(scratch_pool.take()) {}
    ~ScratchLoan() { scratch_pool.give_back(std::move(scratch_)); }
    ScratchLoan(const ScratchLoan&) = delete;
    ScratchLoan& operator=(const ScratchLoan&) = delete;
    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

private:
    std::unique_ptr<Scratch> scratch_;
};

// The first `size` bytes of scratch.filtered coded without matches into
// scratch.huffman_coded; returns the zlib stream's size.
std::size_t huffman_code(Scratch& scratch, std::size_t size)
{
    if (!scratch.huffman)
        scratch.huffman = new_huffman_coder();
    z_stream& stream = *scratch.huffman;
    if (deflateReset(&stream) != Z_OK)
        throw std::logic_error("deflateReset refused a sound stream");
    const std::size_t bound = deflateBound(&stream, static_cast<uLong>(size));
    if (scratch.huffman_coded.size() < bound)
        scratch.huffman_coded.resize(bound);
    stream.next_in = scratch.filtered.data();
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = scratch.huffman_coded.data();
    stream.avail_out = static_cast<uInt>(scratch.huffman_coded.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw Error(ErrorKind::unsupported, about_tile("PNG") + ": the image data could not be compressed");
    return stream.total_out;
}

// The Huffman estimate of `size` bytes of scratch data, from all of them.
std::size_t huffman_bytes(const std::uint8_t* data, std::size_t size)
{
    std::array<std::uint64_t, 256> counts{};
    for (std::size_t i = 0; i < size; ++i)
        ++counts[data[i]];
    return huffman_coded_bytes(counts, size, size);
}

std::size_t deflate_into(Scratch& scratch, std::size_t size)
{
    const std::size_t bound = libdeflate_zlib_compress_bound(scratch.compressor.get(), size);
    if (scratch.compressed.size() < bound)
        scratch.compressed.resize(bound);
    const std::size_t compressed = libdeflate_zlib_compress(scratch.compressor.get(), scratch.filtered.data(), size,
                                                            scratch.compressed.data(), scratch.compressed.size());
    if (compressed == 0)
        throw Error(ErrorKind::unsupported, about_tile("PNG") + ": the image data could not be compressed");
    return compressed;
}

// Huffman coding ends up about 2% above its estimate: worth it where
// deflate with matches comes out more than 3% above.
bool huffman_pays(std::size_t estimate, std::size_t deflated)
{
    return estimate + estimate / 32 < deflated;
}

// libdeflate at level 6, the same trade of time for size as zlib's level 6,
// but several times faster and a little smaller; or Huffman coding alone,
// where matches do not pay. A large grey tile is decided on its first rows,
// deflated as a probe, so that it is compressed in full only once. Any other
// tile is deflated, and coded once more without matches only where its
// byte frequencies say that could come out smaller, keeping the smaller:
// tiles of 3 bytes a pixel and more are not probed, because matches pay
// there nearly always (1,198 of the 1,200 tiles of the bench's large JPEG)
// and the probe would cost them 4%.
// Both need all the data at once, so images past
// limits::most_compressed_at_once stream through libpng and zlib instead.
// Returns the zlib stream, at the start of scratch.compressed or of
// scratch.huffman_coded.
std::span<const std::uint8_t> compress_image_data(const Image& image, const Box& box, Scratch& scratch)
{
    constexpr std::size_t probe = std::size_t{16} << 10;
    const FilteredRows rows = filter_rows(image, box, scratch.filtered);
    const bool large = rows.size >= 4 * probe;
    if (rows.huffman_bytes != 0 && large && image.bytes_per_pixel() <= 2 &&
        huffman_pays(huffman_bytes(scratch.filtered.data(), probe), deflate_into(scratch, probe))) {
        const std::size_t coded = huffman_code(scratch, rows.size);  // before data(): it may grow the buffer
        return {scratch.huffman_coded.data(), coded};
    }
    const std::size_t size = deflate_into(scratch, rows.size);
    if (rows.huffman_bytes != 0 && huffman_pays(rows.huffman_bytes, size)) {
        const std::size_t coded = huffman_code(scratch, rows.size);
        if (coded < size)
            return {scratch.huffman_coded.data(), coded};
    }
    return {scratch.compressed.data(), size};
}

int colour_type_of(Layout layout)
{
    switch (layout) {
    case Layout::grey: return PNG_COLOR_TYPE_GRAY;
    case Layout::grey_alpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case Layout::palette: return PNG_COLOR_TYPE_PALETTE;
    case Layout::rgb: return PNG_COLOR_TYPE_RGB;
    case Layout::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    case Layout::cmyk: break;
    }
    throw Error(ErrorKind::unsupported, about_tile("PNG") + ": cannot store CMYK pixels");
}

void check_storable(const Image& image, const Box& box)
{
    const int d = image.depth;
    const bool depth_ok = image.layout == Layout::grey      ? (d == 1 || d == 2 || d == 4 || d == 8 || d == 16)
                          : image.layout == Layout::palette ? (d == 1 || d == 2 || d == 4 || d == 8)
                                                            : (d == 8 || d == 16);
    if (!depth_ok)
        throw Error(ErrorKind::unsupported,
                    about_tile("PNG") + ": cannot store " + std::to_string(d) + "-bit samples of this layout");
    const std::int64_t width = box.right - box.left, height = box.bottom - box.top;
    if (width < 1 || height < 1 || width > 0x7fffffff || height > 0x7fffffff)
        throw Error(ErrorKind::unsupported, about_tile("PNG") + ": cannot store an image of " + std::to_string(width) +
                                                " x " + std::to_string(height) + " pixels");
    // A box outside the image is our own code's mistake; the source file
    // has nothing to do with it.
    if (box.left < 0 || box.top < 0 || box.right > image.width || box.bottom > image.height)
        throw std::logic_error(about_tile("PNG") + ": the box lies outside the image");
    if (image.layout == Layout::palette && image.palette.empty())
        throw Error(ErrorKind::unsupported, about_tile("PNG") + ": palette image without a palette");
}

void fill_palette(const Image& image, WriteSetup& setup)
{
    // Indices of `depth` bits cannot reach entries past 2^depth.
    const std::size_t count = std::min(image.palette.size(), std::size_t{1} << image.depth);
    setup.palette_count = static_cast<int>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const PaletteEntry& entry = image.palette[i];
        setup.palette[i] = png_color{entry.r, entry.g, entry.b};
        setup.alpha[i] = entry.a;
        if (entry.a < 255)
            setup.alpha_count = static_cast<int>(i) + 1;  // trailing opaque entries are implied
    }
}

void fill_key(const Image& image, WriteSetup& setup)
{
    if (!image.colour_key || (image.layout != Layout::grey && image.layout != Layout::rgb))
        return;
    // libpng refuses an out-of-range key; its readers match the low bits only.
    const unsigned mask = image.depth == 16 ? 0xffffu : (1u << image.depth) - 1u;
    const auto& key = *image.colour_key;
    setup.has_key = true;
    if (image.layout == Layout::grey)
        setup.key.gray = static_cast<png_uint_16>(key[0] & mask);
    else {
        setup.key.red = static_cast<png_uint_16>(key[0] & mask);
        setup.key.green = static_cast<png_uint_16>(key[1] & mask);
        setup.key.blue = static_cast<png_uint_16>(key[2] & mask);
    }
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Image& image)
{
    // An Image short of its samples was made wrong by our own code; the
    // source file has nothing to do with it.
    if (image.samples.size() < image.row_bytes() * static_cast<std::size_t>(std::max<std::int64_t>(image.height, 0)))
        throw std::logic_error(about_tile("PNG") + ": the image holds fewer samples than its size needs");
    return encode_png(image, Box{0, 0, image.width, image.height});
}

std::vector<std::uint8_t> encode_png(const Image& image, const Box& box, const std::atomic<bool>* stop)
{
    if (stop && stop->load(std::memory_order_relaxed))
        throw Stopped();
    WriteSetup setup;
    setup.image = &image;
    setup.box = box;
    setup.stop = stop;
    setup.colour_type = colour_type_of(image.layout);
    check_storable(image, box);
    if (image.layout == Layout::palette)
        fill_palette(image, setup);
    fill_key(image, setup);
    // The source's chunk as it was, or one made from a profile that came
    // uncompressed (JPEG, TIFF, WebP, Qt's readers). Neither passes
    // libpng's profile checks, which would drop or refuse some real ones.
    const std::vector<std::uint8_t> made_iccp =
        image.icc_chunk.empty() && !image.icc_profile.empty() ? iccp_chunk_data(image.icc_profile)
                                                              : std::vector<std::uint8_t>{};
    if (!image.icc_chunk.empty())
        setup.iccp = &image.icc_chunk;
    else if (!made_iccp.empty())
        setup.iccp = &made_iccp;
    const std::size_t tile_bytes = static_cast<std::size_t>(box.right - box.left) * image.bytes_per_pixel() *
                                   static_cast<std::size_t>(box.bottom - box.top);
    std::optional<ScratchLoan> scratch;
    if (tile_bytes <= limits::most_compressed_at_once) {
        try {
            scratch.emplace();
            const std::span<const std::uint8_t> idat = compress_image_data(image, box, **scratch);
            setup.idat = idat.data();
            setup.idat_size = idat.size();
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about_tile("PNG") + ": out of memory");
        }
    }

    std::vector<std::uint8_t> out;
    // Room for the whole file at once, so that libpng's writes never move it.
    if (setup.idat)
        out.reserve(setup.idat_size + (setup.iccp ? setup.iccp->size() : 0) + 2048);
    WriteContext context;
    context.out = &out;
    {
        // png_create_* fail only for want of memory (or a libpng older than
        // the headers, which the build rules out).
        const PngWrite write(context);
        if (!write.info)
            throw Error(ErrorKind::too_large, about_tile("PNG") + ": out of memory");
        png_set_write_fn(write.png, &context, on_write, on_flush);
        // The limits apply to writing too, and tiles may be wider than 1,000,000 px.
        png_set_user_limits(write.png, limits::png_most_width, limits::png_most_height);
        if (guarded_write(write.png, write.info, &setup))
            return out;
    }
    if (setup.stopped)
        throw Stopped();
    // libpng has no error codes: a failed allocation is known from our
    // callbacks; anything else libpng refuses is a layout it cannot store.
    const std::string message = context.error;
    std::string detail = about_tile("PNG") + ": " + message;
    if (context.warning[0] != '\0' && message != context.warning)
        detail += std::string(" (") + context.warning + ")";
    throw Error(context.out_of_memory ? ErrorKind::too_large : ErrorKind::unsupported, detail);
}

}  // namespace raster
