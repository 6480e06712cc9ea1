#include "raster/decoders/decoder.h"
#include "raster/decoders/tiff_band.h"
#include "raster/decoders/tiff_bands_ahead.h"
#include "raster/decoders/tiff_io.h"
#include "raster/error.h"
#include "raster/floating_point.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"
#include "raster/threads.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace raster {
namespace {

// Reads sample `index` of a row of `bits`-bit samples packed MSB first;
// 16-bit samples arrive in native order (libtiff swaps them).
std::uint32_t fetch(const std::uint8_t* row, std::size_t index, int bits)
{
    if (bits == 8)
        return row[index];
    if (bits == 16) {
        std::uint16_t value;
        std::memcpy(&value, row + index * 2, 2);
        return value;
    }
    std::uint32_t value = 0;
    std::size_t bit = index * static_cast<std::size_t>(bits);
    for (int left = bits; left > 0;) {
        const int offset = static_cast<int>(bit % 8);
        const int take = std::min(left, 8 - offset);
        const std::uint32_t byte = row[bit / 8];
        value = (value << take) | ((byte >> (8 - offset - take)) & ((1u << take) - 1));
        left -= take;
        bit += static_cast<std::size_t>(take);
    }
    return value;
}

std::uint32_t scale(std::uint32_t value, int from_bits, int to_bits)
{
    if (from_bits == to_bits)
        return value;
    const std::uint32_t from_max = (1u << from_bits) - 1;
    const std::uint32_t to_max = (1u << to_bits) - 1;
    return static_cast<std::uint32_t>((std::uint64_t{value} * to_max + from_max / 2) / from_max);
}

void put(std::uint8_t*& out, std::uint32_t value, int depth)
{
    if (depth == 16) {
        *out++ = static_cast<std::uint8_t>(value >> 8);
        *out++ = static_cast<std::uint8_t>(value & 0xff);
    } else {
        *out++ = static_cast<std::uint8_t>(value);
    }
}

class TiffDecoder final : public RowDecoder {
public:
    TiffDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        context_.file = file_.get();
        shared_stream_.file = file_.get();
        try {
            tiff_ = open_tiff_stream(context_, name_);
        } catch (const std::bad_alloc&) {
            throw Error(ErrorKind::too_large, about_file("TIFF", name_) + ": out of memory");
        }
        if (!tiff_)
            fail("cannot read the header");
        std::uint32_t w = 0, h = 0;
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGELENGTH, &h);
        if (w == 0 || h == 0)
            throw Error(ErrorKind::corrupt, about_file("TIFF", name_) + ": the image has no pixels");
        format = "TIFF";
        width = w;
        height = h;
    }

    // Samples this reader converts itself come row by row, from the strips
    // or tiles as stored, top to bottom; what goes through libtiff's RGBA
    // reader comes whole.
    Image begin() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        read_tags();
        const bool whole = plan_ == Plan::rgba_image;
        // Before libtiff sizes a strip, which overflows for the largest
        // images, and before samples we cannot read are refused: what cannot
        // fit in memory is told as such.
        if (whole)
            reserve_samples(width, height, decoded_bytes_per_pixel(), about_file("TIFF", name_));
        refuse_unreadable_samples();
        Image image;
        try {
            image = whole ? read_through_rgba() : describe_native();
        } catch (const std::bad_alloc&) {
            out_of_memory();
        } catch (const std::length_error&) {
            out_of_memory();
        }
        if (whole)
            rows_read_ = height;
        std::uint32_t icc_size = 0;
        void* icc = nullptr;
        if (TIFFGetField(tiff_.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(icc);
            image.icc_profile.assign(bytes, bytes + icc_size);
        }
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (until <= rows_read_)
            return;
        if (!used_ || plan_ == Plan::rgba_image)
            used_out_of_turn(name_);
        try {
            for (; rows_read_ < until; ++rows_read_) {
                // Strips and tile rows are read whole, so one may hold rows
                // of the next call's band: kept until they are used.
                if (!pending_ || rows_read_ >= std::int64_t{pending_->first_row} + pending_->rows)
                    pending_ = read_band(static_cast<std::uint32_t>(rows_read_));
                convert_row(*pending_, static_cast<std::uint32_t>(rows_read_ - pending_->first_row),
                            image.row(rows_read_));
            }
        } catch (const std::bad_alloc&) {
            out_of_memory();
        } catch (const std::length_error&) {
            out_of_memory();
        }
        if (rows_read_ == height)
            pending_.reset();
    }

private:
    enum class Plan { grey, grey_alpha, palette, rgb, rgba, cmyk, rgba_image };

    // libtiff has no error codes, only messages: the kind comes from what
    // on_read saw, the first message is the detail.
    [[noreturn]] void fail(const std::string& what)
    {
        throw Error(kind_after(context_.read, ErrorKind::corrupt),
                    about_file("TIFF", name_) + ": " + (context_.error.empty() ? what : context_.error));
    }

    [[noreturn]] void unsupported(const std::string& what)
    {
        throw Error(ErrorKind::unsupported, about_file("TIFF", name_) + ": " + what);
    }

    // Reads the tags that decide how the pixels are read; refuses nothing,
    // see refuse_unreadable_samples().
    void read_tags()
    {
        std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG;
        std::uint16_t extra_count = 0, inkset = INKSET_CMYK;
        std::uint16_t* extra = nullptr;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_BITSPERSAMPLE, &bits_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_SAMPLESPERPIXEL, &samples_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_SAMPLEFORMAT, &sample_format_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_INKSET, &inkset);
        if (!TIFFGetField(tiff_.get(), TIFFTAG_PHOTOMETRIC, &photometric))
            photometric = samples_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        separate_ = planar == PLANARCONFIG_SEPARATE && samples_ > 1;
        // LogLuv is stored as signed samples; libtiff's RGBA reader converts it.
        log_luminance_ = photometric == PHOTOMETRIC_LOGLUV || photometric == PHOTOMETRIC_LOGL;

        // Only an extra sample that says it is alpha is alpha. One of
        // unspecified meaning (a near-infrared band of an aerial image, say)
        // is data of its own, which tiles in RGB or grey cannot hold: it is
        // left out, and the colour samples are kept as they are. (libtiff's
        // RGBA reader would take it for premultiplied alpha.)
        const bool has_alpha =
            extra_count >= 1 && extra && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
        associated_ = has_alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
        const int colour = samples_ - extra_count;
        const bool plain_bits = bits_ >= 1 && bits_ <= 16;

        plan_ = Plan::rgba_image;
        rgba_image_alpha_ = has_alpha;
        if (!plain_bits)
            return;
        switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            if (colour == 1)
                plan_ = has_alpha ? Plan::grey_alpha : Plan::grey;
            invert_ = photometric == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_PALETTE:
            if (samples_ == 1 && bits_ <= 8)
                plan_ = Plan::palette;
            break;
        case PHOTOMETRIC_RGB:
            if (colour == 3)
                plan_ = has_alpha ? Plan::rgba : Plan::rgb;
            break;
        case PHOTOMETRIC_SEPARATED:
            if (inkset == INKSET_CMYK && colour == 4)
                plan_ = Plan::cmyk;
            break;
        default:
            break;
        }
    }

    bool floating_samples() const
    {
        return sample_format_ == SAMPLEFORMAT_IEEEFP || sample_format_ == SAMPLEFORMAT_COMPLEXIEEEFP;
    }

    bool signed_samples() const
    {
        return (sample_format_ == SAMPLEFORMAT_INT || sample_format_ == SAMPLEFORMAT_COMPLEXINT) && !log_luminance_;
    }

    void refuse_unreadable_samples()
    {
        // A sound file whose compression this build's libtiff lacks is not
        // damaged: it is refused as unsupported, by the compression's name.
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_COMPRESSION, &compression);
        if (!TIFFIsCODECConfigured(compression)) {
            const TIFFCodec* codec = TIFFFindCODEC(compression);
            unsupported((codec ? std::string(codec->name) : "scheme " + std::to_string(compression)) +
                        " compression, which this build cannot decode");
        }
        if (floating_samples())
            unsupported(std::string(floating_point_refusal));
        if (signed_samples())
            unsupported("signed samples");
        if (samples_ == 0)
            fail("no samples per pixel");
    }

    // The bytes a pixel takes in the image read_native() or
    // read_through_rgba() makes of this file, as read_tags() planned it;
    // samples we do not read have no such layout, and get the worst case.
    std::uint64_t decoded_bytes_per_pixel() const
    {
        if (floating_samples() || signed_samples() || samples_ == 0)
            return limits::most_bytes_per_pixel;
        const std::uint64_t bytes = bits_ > 8 ? 2 : 1;
        switch (plan_) {
        case Plan::grey: return bytes;
        case Plan::grey_alpha: return 2 * bytes;
        case Plan::palette: return 1;
        case Plan::rgb: return 3 * bytes;
        case Plan::rgba: return 4 * bytes;
        case Plan::cmyk: return 4;        // read as 8 bits a sample
        case Plan::rgba_image: return 4;  // 8-bit RGBA words, also where RGB is kept in the end
        }
        return limits::most_bytes_per_pixel;
    }

    // The room and the pieces of the band of rows that starts at `row`:
    // the strip that holds it, or the row of tiles.
    TiffBandPlan plan_band(std::uint32_t row)
    {
        const int planes = separate_ ? samples_ : 1;
        const std::size_t per_plane = separate_ ? 1 : samples_;
        TiffBandPlan plan;
        TiffBand& band = plan.band;
        band.first_row = row;
        band.stride = (static_cast<std::size_t>(width) * per_plane * bits_ + 7) / 8;
        band.planes.resize(static_cast<std::size_t>(planes));
        if (!TIFFIsTiled(tiff_.get())) {
            std::uint32_t rows_per_strip = 0;
            TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
            rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, static_cast<std::uint32_t>(height));
            band.rows = std::min<std::uint32_t>(rows_per_strip, static_cast<std::uint32_t>(height) - row);
            const std::size_t scanline = static_cast<std::size_t>(TIFFScanlineSize64(tiff_.get()));
            if (scanline < band.stride)
                fail("unexpected scanline size");
            band.stride = scanline;
            reserve_sample_bytes(std::uint64_t{scanline} * band.rows * static_cast<std::uint64_t>(planes), width,
                                 band.rows, about_file("TIFF", name_));
            for (int p = 0; p < planes; ++p) {
                band.planes[static_cast<std::size_t>(p)].assign(scanline * band.rows, 0);
                plan.pieces.push_back(
                    {false, TIFFComputeStrip(tiff_.get(), row, static_cast<std::uint16_t>(p)), static_cast<std::size_t>(p)});
            }
            return plan;
        }
        std::uint32_t tile_width = 0, tile_length = 0;
        TIFFGetField(tiff_.get(), TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff_.get(), TIFFTAG_TILELENGTH, &tile_length);
        if (tile_width == 0 || tile_length == 0)
            fail("tile size 0");
        // A damaged header may claim tiles of gigabytes for a small image.
        const std::uint64_t image_area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        if (std::uint64_t{tile_width} * tile_length > image_area * 4 + (std::uint64_t{1} << 24))
            fail("tiles of " + std::to_string(tile_width) + " x " + std::to_string(tile_length) +
                 " pixels for an image of " + std::to_string(width) + " x " + std::to_string(height));
        band.rows = std::min<std::uint32_t>(tile_length, static_cast<std::uint32_t>(height) - row);
        plan.tile_row = static_cast<std::size_t>(TIFFTileRowSize64(tiff_.get()));
        plan.tile_size = static_cast<std::size_t>(TIFFTileSize64(tiff_.get()));
        if (plan.tile_row * tile_length > plan.tile_size)
            fail("unexpected tile size");
        for (int p = 0; p < planes; ++p) {
            band.planes[static_cast<std::size_t>(p)].assign(band.stride * band.rows, 0);
            for (std::uint32_t x = 0; x < width; x += tile_width) {
                // Tile widths are multiples of 16, so a tile starts on a byte.
                const std::size_t at = static_cast<std::size_t>(x) * per_plane * bits_ / 8;
                plan.pieces.push_back({true, TIFFComputeTile(tiff_.get(), x, row, 0, static_cast<std::uint16_t>(p)),
                                       static_cast<std::size_t>(p), at, std::min(plan.tile_row, band.stride - at)});
            }
        }
        return plan;
    }

    // One band of rows, from whichever strips or tiles hold it: on several
    // threads where they are many and each compressed alone, else here.
    TiffBand read_band(std::uint32_t row)
    {
        if (row == 0) {
            const unsigned threads = decoding_threads();
            if (threads > 1) {
                bands_ahead_ = std::make_unique<TiffBandsAhead>(
                    shared_stream_, name_, threads, static_cast<std::uint32_t>(height),
                    [this](std::uint32_t first_row) { return plan_band(first_row); },
                    [this] { return stop_requested(); });
                if (bands_ahead_->threads() == 0)
                    bands_ahead_.reset();
            }
        }
        if (bands_ahead_) {
            TiffBand band = bands_ahead_->take(row, context_, [this](TiffBandPlan& before_plan, const TiffPiece* before,
                                                                     TiffBandPlan& plan, std::size_t from) {
                std::vector<std::uint8_t> tile;
                // Read for libtiff's state alone: it read well before.
                if (before)
                    read_piece(tiff_.get(), before_plan, *before, tile);
                read_pieces(plan, from);
            });
            if (bands_ahead_->ended())
                bands_ahead_.reset();
            return band;
        }
        TiffBandPlan plan = plan_band(row);
        read_pieces(plan, 0);
        return std::move(plan.band);
    }

    void read_pieces(TiffBandPlan& plan, std::size_t from)
    {
        std::vector<std::uint8_t> tile;
        for (std::size_t i = from; i < plan.pieces.size(); ++i)
            if (!read_piece(tiff_.get(), plan, plan.pieces[i], tile))
                cannot_read(plan.pieces[i]);
    }

    [[noreturn]] void cannot_read(const TiffPiece& piece) { fail("cannot read " + piece_name(piece)); }

    // The threads worth decoding this file's pieces on: 1 where it has one
    // piece a plane, and outside the lossless compressions whose pieces
    // libtiff decodes each alone. Uncompressed pieces are only read, which
    // several threads would not speed up: measured, the bands they hold
    // ahead cost more than they gain.
    unsigned decoding_threads() const
    {
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_COMPRESSION, &compression);
        switch (compression) {
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
        case COMPRESSION_WEBP:
        case COMPRESSION_LERC:
            break;
        default:
            return 1;
        }
        const std::uint64_t pieces = TIFFIsTiled(tiff_.get()) ? TIFFNumberOfTiles(tiff_.get())
                                                              : TIFFNumberOfStrips(tiff_.get());
        const std::uint64_t planes = separate_ ? samples_ : 1;
        if (pieces <= planes)
            return 1;
        return static_cast<unsigned>(std::min<std::uint64_t>(usable_cores(), pieces));
    }

    [[noreturn]] void out_of_memory() const
    {
        throw Error(ErrorKind::too_large, about_file("TIFF", name_) + ": out of memory for the strips or tiles");
    }

    Image describe_native()
    {
        Image image;
        image.width = width;
        image.height = height;
        int out_bits = bits_ <= 8 ? 8 : 16;
        switch (plan_) {
        case Plan::grey:
            image.layout = Layout::grey;
            if (bits_ == 1 || bits_ == 2 || bits_ == 4)
                out_bits = bits_;
            break;
        case Plan::grey_alpha: image.layout = Layout::grey_alpha; break;
        case Plan::palette:
            image.layout = Layout::palette;
            out_bits = (bits_ == 1 || bits_ == 2 || bits_ == 4) ? bits_ : 8;
            read_palette(image);
            break;
        case Plan::rgb: image.layout = Layout::rgb; break;
        case Plan::rgba: image.layout = Layout::rgba; break;
        case Plan::cmyk:
            image.layout = Layout::cmyk;
            out_bits = 8;
            break;
        case Plan::rgba_image: break;
        }
        image.depth = out_bits;
        out_bits_ = out_bits;
        colours_ = channel_count(image.layout);
        return image;
    }

    // Whether a row in the layout describe_native() chose is the colour
    // samples as stored, only reordered: 8 or 16 bits in and out, nothing to
    // invert or to divide by alpha.
    bool samples_kept_as_stored() const
    {
        const bool has_alpha = plan_ == Plan::grey_alpha || plan_ == Plan::rgba;
        return (bits_ == 8 || bits_ == 16) && out_bits_ == bits_ && !invert_ && !(has_alpha && associated_);
    }

    // Row `r` of `band` in the layout describe_native() chose.
    void convert_row(const TiffBand& band, std::uint32_t r, std::uint8_t* out) const
    {
        if (samples_kept_as_stored()) {
            copy_row(band, r, out);
            return;
        }
        const int colours = colours_;
        const int out_bits = out_bits_;
        const std::uint32_t in_max = (1u << bits_) - 1;
        const std::uint32_t out_max = (1u << out_bits) - 1;
        const bool keep_values = plan_ == Plan::palette;
        {
            {
                std::uint32_t values[4];
                for (std::int64_t x = 0; x < width; ++x) {
                    for (int c = 0; c < colours; ++c) {
                        std::uint32_t v;
                        if (separate_)
                            v = fetch(band.planes[static_cast<std::size_t>(c)].data() + r * band.stride,
                                      static_cast<std::size_t>(x), bits_);
                        else
                            v = fetch(band.planes[0].data() + r * band.stride,
                                      static_cast<std::size_t>(x) * samples_ + static_cast<std::size_t>(c), bits_);
                        if (invert_ && c == 0)
                            v = in_max - v;
                        values[c] = keep_values ? v : scale(v, bits_, out_bits);
                    }
                    const bool has_alpha = plan_ == Plan::grey_alpha || plan_ == Plan::rgba;
                    if (has_alpha && associated_) {
                        const std::uint32_t alpha = values[colours - 1];
                        for (int c = 0; c < colours - 1; ++c)
                            values[c] = alpha == 0 ? 0
                                                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                         out_max, (std::uint64_t{values[c]} * out_max + alpha / 2) / alpha));
                    }
                    for (int c = 0; c < colours; ++c)
                        put(out, values[c], out_bits);
                }
            }
        }
    }

    // convert_row() for samples_kept_as_stored(): what the general loop
    // does, a whole row at a time; 16-bit samples go out big-endian.
    void copy_row(const TiffBand& band, std::uint32_t r, std::uint8_t* out) const
    {
        const auto pixels = static_cast<std::size_t>(width);
        const std::size_t colours = static_cast<std::size_t>(colours_);
        const std::size_t bytes = bits_ / 8;
        if (!separate_ && samples_ == colours_ && bytes == 1) {
            std::memcpy(out, band.planes[0].data() + r * band.stride, pixels * colours);
            return;
        }
        for (std::size_t c = 0; c < colours; ++c) {
            const std::uint8_t* in = separate_ ? band.planes[c].data() + r * band.stride
                                               : band.planes[0].data() + r * band.stride + c * bytes;
            const std::size_t step = (separate_ ? 1 : samples_) * bytes;
            std::uint8_t* to = out + c * bytes;
            if (bytes == 1) {
                for (std::size_t x = 0; x < pixels; ++x, in += step, to += colours)
                    *to = *in;
            } else {
                for (std::size_t x = 0; x < pixels; ++x, in += step, to += colours * 2) {
                    std::uint16_t value;
                    std::memcpy(&value, in, 2);
                    to[0] = static_cast<std::uint8_t>(value >> 8);
                    to[1] = static_cast<std::uint8_t>(value & 0xff);
                }
            }
        }
    }

    void read_palette(Image& image)
    {
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
            fail("palette image without a colour map");
        const std::size_t entries = std::size_t{1} << bits_;
        // Some writers store 8-bit values in the 16-bit entries. Both that
        // guess and the scale (the high byte) are those of libtiff's own reader.
        bool eight_bit = true;
        for (std::size_t i = 0; i < entries; ++i)
            if (red[i] > 255 || green[i] > 255 || blue[i] > 255)
                eight_bit = false;
        auto to8 = [&](std::uint16_t v) {
            return static_cast<std::uint8_t>(eight_bit ? v : v >> 8);
        };
        image.palette.resize(entries);
        for (std::size_t i = 0; i < entries; ++i)
            image.palette[i] = {to8(red[i]), to8(green[i]), to8(blue[i]), 255};
    }

    // Everything else through libtiff's RGBA reader, which converts YCbCr,
    // CIE Lab, LogLuv, old-style JPEG and odd depths to 8-bit RGBA.
    Image read_through_rgba()
    {
        char message[1024] = {};
        if (!TIFFRGBAImageOK(tiff_.get(), message))
            unsupported(message);
        Image image = Image::blank(width, height, Layout::rgba, 8);
        // The RGBA reader writes 32-bit words, R in the low byte. Asked for
        // the file's own orientation it flips nothing, so the rows come out
        // top to bottom as stored, like every other layout we read.
        auto* words = reinterpret_cast<std::uint32_t*>(image.samples.data());
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_ORIENTATION, &orientation);
        if (!TIFFReadRGBAImageOriented(tiff_.get(), static_cast<std::uint32_t>(width),
                                       static_cast<std::uint32_t>(height), words, orientation, 1))
            fail("cannot read the pixels");
        std::uint8_t* bytes = image.samples.data();
        const std::size_t pixels = image.samples.size() / 4;
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < pixels; ++i)
                std::reverse(bytes + i * 4, bytes + i * 4 + 4);
        }
        if (!rgba_image_alpha_) {
            Image rgb;
            rgb.width = width;
            rgb.height = height;
            rgb.layout = Layout::rgb;
            rgb.depth = 8;
            for (std::size_t i = 0; i < pixels; ++i)
                std::memmove(bytes + i * 3, bytes + i * 4, 3);
            image.samples.resize(pixels * 3);
            rgb.samples = std::move(image.samples);
            return rgb;
        }
        // The RGBA reader premultiplies; we keep straight alpha.
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint8_t* p = bytes + i * 4;
            const unsigned alpha = p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(alpha == 0 ? 0 : std::min(255u, (p[c] * 255u + alpha / 2) / alpha));
        }
        return image;
    }

    File file_;
    std::string name_;
    TiffContext context_;
    TiffHandle tiff_;  // destroyed before the file and the context
    bool used_ = false;
    std::uint16_t bits_ = 1;
    std::uint16_t samples_ = 1;
    std::uint16_t sample_format_ = SAMPLEFORMAT_UINT;
    bool log_luminance_ = false;
    bool separate_ = false;
    bool invert_ = false;
    bool associated_ = false;
    bool rgba_image_alpha_ = false;
    Plan plan_ = Plan::rgba_image;
    int out_bits_ = 8;
    int colours_ = 1;
    std::int64_t rows_read_ = 0;
    std::optional<TiffBand> pending_;  // the strip or tile row being read
    SharedTiffStream shared_stream_;
    // After the handle it shares the stream with: its threads end first.
    std::unique_ptr<TiffBandsAhead> bands_ahead_;
};

}  // namespace

std::unique_ptr<Decoder> open_tiff(File file, const std::string& name)
{
    return std::make_unique<TiffDecoder>(std::move(file), name);
}

}  // namespace raster
