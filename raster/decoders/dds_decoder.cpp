// DirectDraw Surface: the top mip level of the first surface (the first face
// of a cube map, the first slice of a volume or array), which every layout
// stores first, right after the header. Uncompressed pixels described by
// channel masks, the DXGI formats of the same kinds, and the block-compressed
// BC1 to BC5. Read here: neither Qt nor a Debian library reads DDS.

#include "raster/decoders/decoder.h"
#include "raster/decoders/little_endian.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/floating_point.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace raster {
namespace {

constexpr std::size_t header_size = 128;  // "DDS " and the 124-byte header
constexpr std::size_t dx10_header_size = 20;

// Pixel format flags.
constexpr std::uint32_t alpha_pixels = 0x1;
constexpr std::uint32_t alpha_only = 0x2;
constexpr std::uint32_t four_cc = 0x4;
constexpr std::uint32_t palette_indexed = 0x20;
constexpr std::uint32_t rgb_pixels = 0x40;
constexpr std::uint32_t yuv_pixels = 0x200;
constexpr std::uint32_t luminance = 0x20000;
constexpr std::uint32_t bump_dudv = 0x80000;

constexpr std::uint32_t code(const char (&c)[5])
{
    return std::uint32_t(std::uint8_t(c[0])) | std::uint32_t(std::uint8_t(c[1])) << 8 |
           std::uint32_t(std::uint8_t(c[2])) << 16 | std::uint32_t(std::uint8_t(c[3])) << 24;
}

// The DXGI format names up to B4G4R4A4_UNORM, for refusals that say which.
constexpr const char* dxgi_names[] = {
    "UNKNOWN", "R32G32B32A32_TYPELESS", "R32G32B32A32_FLOAT", "R32G32B32A32_UINT", "R32G32B32A32_SINT",
    "R32G32B32_TYPELESS", "R32G32B32_FLOAT", "R32G32B32_UINT", "R32G32B32_SINT", "R16G16B16A16_TYPELESS",
    "R16G16B16A16_FLOAT", "R16G16B16A16_UNORM", "R16G16B16A16_UINT", "R16G16B16A16_SNORM", "R16G16B16A16_SINT",
    "R32G32_TYPELESS", "R32G32_FLOAT", "R32G32_UINT", "R32G32_SINT", "R32G8X24_TYPELESS", "D32_FLOAT_S8X24_UINT",
    "R32_FLOAT_X8X24_TYPELESS", "X32_TYPELESS_G8X24_UINT", "R10G10B10A2_TYPELESS", "R10G10B10A2_UNORM",
    "R10G10B10A2_UINT", "R11G11B10_FLOAT", "R8G8B8A8_TYPELESS", "R8G8B8A8_UNORM", "R8G8B8A8_UNORM_SRGB",
    "R8G8B8A8_UINT", "R8G8B8A8_SNORM", "R8G8B8A8_SINT", "R16G16_TYPELESS", "R16G16_FLOAT", "R16G16_UNORM",
    "R16G16_UINT", "R16G16_SNORM", "R16G16_SINT", "R32_TYPELESS", "D32_FLOAT", "R32_FLOAT", "R32_UINT", "R32_SINT",
    "R24G8_TYPELESS", "D24_UNORM_S8_UINT", "R24_UNORM_X8_TYPELESS", "X24_TYPELESS_G8_UINT", "R8G8_TYPELESS",
    "R8G8_UNORM", "R8G8_UINT", "R8G8_SNORM", "R8G8_SINT", "R16_TYPELESS", "R16_FLOAT", "D16_UNORM", "R16_UNORM",
    "R16_UINT", "R16_SNORM", "R16_SINT", "R8_TYPELESS", "R8_UNORM", "R8_UINT", "R8_SNORM", "R8_SINT", "A8_UNORM",
    "R1_UNORM", "R9G9B9E5_SHAREDEXP", "R8G8_B8G8_UNORM", "G8R8_G8B8_UNORM", "BC1_TYPELESS", "BC1_UNORM",
    "BC1_UNORM_SRGB", "BC2_TYPELESS", "BC2_UNORM", "BC2_UNORM_SRGB", "BC3_TYPELESS", "BC3_UNORM", "BC3_UNORM_SRGB",
    "BC4_TYPELESS", "BC4_UNORM", "BC4_SNORM", "BC5_TYPELESS", "BC5_UNORM", "BC5_SNORM", "B5G6R5_UNORM",
    "B5G5R5A1_UNORM", "B8G8R8A8_UNORM", "B8G8R8X8_UNORM", "R10G10B10_XR_BIAS_A2_UNORM", "B8G8R8A8_TYPELESS",
    "B8G8R8A8_UNORM_SRGB", "B8G8R8X8_TYPELESS", "B8G8R8X8_UNORM_SRGB", "BC6H_TYPELESS", "BC6H_UF16", "BC6H_SF16",
    "BC7_TYPELESS", "BC7_UNORM", "BC7_UNORM_SRGB", "AYUV", "Y410", "Y416", "NV12", "P010", "P016", "420_OPAQUE",
    "YUY2", "Y210", "Y216", "NV11", "AI44", "IA44", "P8", "A8P8", "B4G4R4A4_UNORM"};

std::string dxgi_name(std::uint32_t format)
{
    return "DXGI format " + std::to_string(format) +
           (format < std::size(dxgi_names) ? std::string(" (") + dxgi_names[format] + ")" : std::string());
}

enum class Coding { masks, rgba64, bc1, bc2, bc3, bc4, bc5 };

// How the stored pixels become the image: channel masks over a little-endian
// pixel of `bits` bits (red, green, blue, alpha; grey in red), or 64-bit
// RGBA, or blocks.
struct PixelFormat {
    Coding coding = Coding::masks;
    Layout layout = Layout::rgb;
    std::uint32_t bits = 0;
    std::array<std::uint32_t, 4> masks{};
};

PixelFormat with_masks(Layout layout, std::uint32_t bits, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                       std::uint32_t a)
{
    return {Coding::masks, layout, bits, {r, g, b, a}};
}

PixelFormat blocks(Coding coding)
{
    const Layout layout = coding == Coding::bc4 ? Layout::grey : coding == Coding::bc5 ? Layout::rgb : Layout::rgba;
    return {coding, layout, 0, {}};
}

// Spreads an n-bit value over `to` bits by repeating its bits, so that the
// largest value stays the largest (31 of 5 bits becomes 255, not 248).
unsigned widen(unsigned v, int n, int to)
{
    unsigned out = 0;
    for (int shift = to - n; shift > -n; shift -= n)
        out |= shift >= 0 ? v << shift : v >> -shift;
    return out;
}

// One channel of a masked pixel: where it sits and how wide it is.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;
};

class DdsDecoder final : public RowDecoder {
public:
    DdsDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        format = "DDS";
        std::uint8_t h[header_size];
        if (std::fread(h, 1, sizeof h, stream()) != sizeof h)
            ran_out("the header");
        if (le32(h) != code("DDS ") || le32(h + 4) != 124)
            fail(ErrorKind::unknown_format, "not a DDS signature");
        height = le32(h + 12);
        width = le32(h + 16);
        if (width == 0 || height == 0)
            fail(ErrorKind::corrupt, "no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ")");
        if (le32(h + 76) != 32)
            fail(ErrorKind::corrupt, "a pixel format of " + std::to_string(le32(h + 76)) + " bytes, not 32");
        pixels_ = read_pixel_format(h + 80);
        if (pixels_.coding == Coding::masks)
            take_masks();
        depth_ = pixels_.coding == Coding::rgba64 || wide_channels_ ? 16 : 8;
        if (pixels_.coding == Coding::masks)
            find_byte_channels();
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = pixels_.layout;
        image.depth = depth_;
        // Compressed blocks give four rows at a time, which a band need
        // not end on: those images are read whole.
        const bool whole = pixels_.coding != Coding::masks && pixels_.coding != Coding::rgba64;
        if (whole)
            reserve_samples(width, height, image.bytes_per_pixel(), about_file(format, name_));
        refuse_too_little_data();
        if (whole)
            image.allocate_for_overwrite();
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        while (rows_read_ < until) {
            if (pixels_.coding == Coding::masks || pixels_.coding == Coding::rgba64)
                read_plain_row(image);
            else
                read_block_row(image);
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

    // The 32-byte pixel format (from its flags on), and the DX10 header
    // behind the main one where it says so.
    PixelFormat read_pixel_format(const std::uint8_t* pf)
    {
        const std::uint32_t flags = le32(pf);
        const std::uint32_t fourcc = le32(pf + 4);
        const std::uint32_t bits = le32(pf + 8);
        const std::uint32_t r = le32(pf + 12), g = le32(pf + 16), b = le32(pf + 20), a = le32(pf + 24);
        if (flags & four_cc)
            return from_four_cc(fourcc);
        if (flags & palette_indexed)
            fail(ErrorKind::unsupported, "8-bit palette pixels are not supported");
        if (flags & yuv_pixels)
            fail(ErrorKind::unsupported, "YUV pixels are not supported");
        if (flags & bump_dudv)
            fail(ErrorKind::unsupported, "signed bump-map (DuDv) pixels are not supported");
        const std::uint32_t alpha = flags & alpha_pixels ? a : 0;
        if (flags & rgb_pixels)
            return with_masks(alpha ? Layout::rgba : Layout::rgb, bits, r, g, b, alpha);
        if ((flags & luminance) && r == 0)
            fail(ErrorKind::corrupt, "luminance pixels without a luminance mask");
        if (flags & luminance)
            return with_masks(alpha ? Layout::grey_alpha : Layout::grey, bits, r, 0, 0, alpha);
        // Alpha alone: kept as alpha over black, which is how the texture
        // samples (0, 0, 0, a); as grey it would be a different picture.
        if (flags & alpha_only)
            return with_masks(Layout::grey_alpha, bits, 0, 0, 0, a);
        fail(ErrorKind::corrupt, "a pixel format with neither FourCC, RGB, luminance nor alpha (flags " +
                                     std::to_string(flags) + ")");
    }

    PixelFormat from_four_cc(std::uint32_t fourcc)
    {
        switch (fourcc) {
        case code("DXT1"):
            return blocks(Coding::bc1);
        case code("DXT3"):
            return blocks(Coding::bc2);
        case code("DXT5"):
            return blocks(Coding::bc3);
        case code("ATI1"):
        case code("BC4U"):
            return blocks(Coding::bc4);
        case code("ATI2"):
        case code("BC5U"):
            return blocks(Coding::bc5);
        case code("DXT2"):
        case code("DXT4"):
            fail(ErrorKind::unsupported, "premultiplied alpha (" + four_cc_text(fourcc) + ") is not supported");
        case code("BC4S"):
        case code("BC5S"):
            fail(ErrorKind::unsupported, "signed " + four_cc_text(fourcc) + " compression is not supported");
        case code("DX10"):
            return read_dx10_header();
        case 36:  // D3DFMT_A16B16G16R16
            return {Coding::rgba64, Layout::rgba, 64, {}};
        case 111:  // D3DFMT_R16F to D3DFMT_A32B32G32R32F
        case 112:
        case 113:
        case 114:
        case 115:
        case 116:
            fail(ErrorKind::unsupported, std::string(floating_point_refusal));
        default:
            fail(ErrorKind::unsupported, four_cc_text(fourcc) + " pixels are not supported");
        }
    }

    static std::string four_cc_text(std::uint32_t fourcc)
    {
        std::string text;
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>(fourcc >> (8 * i) & 0xff);
            if (c < 0x20 || c > 0x7e)
                return "FourCC " + std::to_string(fourcc);
            text += c;
        }
        return "FourCC '" + text + "'";
    }

    PixelFormat read_dx10_header()
    {
        std::uint8_t h[dx10_header_size];
        if (std::fread(h, 1, sizeof h, stream()) != sizeof h)
            ran_out("the DX10 header");
        const std::uint32_t dxgi = le32(h);
        const std::uint32_t dimension = le32(h + 4);
        if (dimension < 2 || dimension > 4)
            fail(ErrorKind::corrupt, "resource dimension " + std::to_string(dimension) + " is not a texture");
        if (le32(h + 12) == 0)
            fail(ErrorKind::corrupt, "an array of no textures");
        if ((le32(h + 16) & 7) == 2)
            fail(ErrorKind::unsupported, "premultiplied alpha is not supported");
        // Typeless formats hold the same bits as their UNORM forms, which is
        // how a texture viewer shows them; sRGB ones the same samples.
        switch (dxgi) {
        case 11:
        case 9:
            return {Coding::rgba64, Layout::rgba, 64, {}};
        case 23:
        case 24:
            return with_masks(Layout::rgba, 32, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000);
        case 27:
        case 28:
        case 29:
            return with_masks(Layout::rgba, 32, 0xff, 0xff00, 0xff0000, 0xff000000);
        case 33:
        case 35:
            return with_masks(Layout::rgb, 32, 0xffff, 0xffff0000, 0, 0);
        case 48:
        case 49:
            return with_masks(Layout::rgb, 16, 0xff, 0xff00, 0, 0);
        case 53:
        case 56:
            return with_masks(Layout::grey, 16, 0xffff, 0, 0, 0);
        case 60:
        case 61:
            return with_masks(Layout::grey, 8, 0xff, 0, 0, 0);
        case 65:
            return with_masks(Layout::grey_alpha, 8, 0, 0, 0, 0xff);
        case 70:
        case 71:
        case 72:
            return blocks(Coding::bc1);
        case 73:
        case 74:
        case 75:
            return blocks(Coding::bc2);
        case 76:
        case 77:
        case 78:
            return blocks(Coding::bc3);
        case 79:
        case 80:
            return blocks(Coding::bc4);
        case 82:
        case 83:
            return blocks(Coding::bc5);
        case 85:
            return with_masks(Layout::rgb, 16, 0xf800, 0x7e0, 0x1f, 0);
        case 86:
            return with_masks(Layout::rgba, 16, 0x7c00, 0x3e0, 0x1f, 0x8000);
        case 87:
        case 90:
        case 91:
            return with_masks(Layout::rgba, 32, 0xff0000, 0xff00, 0xff, 0xff000000);
        case 88:
        case 92:
        case 93:
            return with_masks(Layout::rgb, 32, 0xff0000, 0xff00, 0xff, 0);
        case 115:
            return with_masks(Layout::rgba, 16, 0xf00, 0xf0, 0xf, 0xf000);
        case 94:
        case 95:
        case 96:
            fail(ErrorKind::unsupported, "BC6H compression is not supported (" + dxgi_name(dxgi) + ")");
        case 97:
        case 98:
        case 99:
            fail(ErrorKind::unsupported, "BC7 compression is not supported (" + dxgi_name(dxgi) + ")");
        case 2:
        case 6:
        case 10:
        case 16:
        case 20:
        case 21:
        case 26:
        case 34:
        case 40:
        case 41:
        case 54:
        case 67:
            fail(ErrorKind::unsupported, dxgi_name(dxgi) + ": " + std::string(floating_point_refusal));
        default:
            fail(ErrorKind::unsupported, dxgi_name(dxgi) + " is not supported");
        }
    }

    // Each mask must be one run of bits inside the pixel, apart from the
    // others; a channel wider than 8 bits makes the image 16-bit.
    void take_masks()
    {
        const std::uint32_t bits = pixels_.bits;
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
            fail(ErrorKind::corrupt, std::to_string(bits) + " bits a pixel");
        std::uint32_t seen = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            const std::uint32_t mask = pixels_.masks[c];
            Channel& channel = channels_[c];
            channel.mask = mask;
            if (mask == 0)
                continue;
            channel.shift = std::countr_zero(mask);
            channel.bits = std::popcount(mask);
            const bool one_run = std::countl_zero(mask) + channel.bits + channel.shift == 32;
            if (!one_run || (bits < 32 && mask >> bits) || (seen & mask))
                fail(ErrorKind::corrupt, "channel masks that do not fit a " + std::to_string(bits) + "-bit pixel");
            if (channel.bits > 16)
                fail(ErrorKind::unsupported, "a channel of " + std::to_string(channel.bits) + " bits is not supported");
            if (channel.bits > 8)
                wide_channels_ = true;
            seen |= mask;
        }
        if (seen == 0 || (pixels_.layout != Layout::grey_alpha && (seen & ~channels_[3].mask) == 0))
            fail(ErrorKind::corrupt, "no colour channel in the pixel format");
    }

    std::uint64_t stored_row_bytes() const
    {
        return static_cast<std::uint64_t>(width) * pixels_.bits / 8;
    }

    std::uint64_t block_bytes() const
    {
        return pixels_.coding == Coding::bc1 || pixels_.coding == Coding::bc4 ? 8 : 16;
    }

    std::uint64_t blocks_across() const { return (static_cast<std::uint64_t>(width) + 3) / 4; }

    // A file too short for the top level is truncated, said before the
    // pixels are allocated. Called after the memory check, which bounds the
    // size well below where these products could wrap.
    void refuse_too_little_data() const
    {
        const std::uint64_t h = static_cast<std::uint64_t>(height);
        const std::uint64_t need = pixels_.coding == Coding::masks || pixels_.coding == Coding::rgba64
                                       ? stored_row_bytes() * h
                                       : blocks_across() * ((h + 3) / 4) * block_bytes();
        const long long left = bytes_left(stream());
        if (left >= 0 && static_cast<std::uint64_t>(left) < need)
            ran_out("the pixel data (" + std::to_string(left) + " bytes for " + std::to_string(need) + ")");
    }

    void read_plain_row(Image& image)
    {
        row_.resize(stored_row_bytes());
        if (std::fread(row_.data(), 1, row_.size(), stream()) != row_.size())
            ran_out("row " + std::to_string(rows_read_));
        std::uint8_t* out = image.row(rows_read_);
        const std::uint8_t* in = row_.data();
        if (pixels_.coding == Coding::rgba64) {
            // Little-endian 16-bit samples, R G B A; the image's are big-endian.
            for (std::size_t i = 0; i + 1 < row_.size(); i += 2) {
                *out++ = in[i + 1];
                *out++ = in[i];
            }
        } else if (byte_channels_ > 0) {
            switch (byte_channels_) {
            case 1: pick_bytes<1>(in, out); break;
            case 2: pick_bytes<2>(in, out); break;
            case 3: pick_bytes<3>(in, out); break;
            default: pick_bytes<4>(in, out); break;
            }
        } else {
            const std::size_t step = pixels_.bits / 8;
            for (std::int64_t x = 0; x < width; ++x, in += step) {
                std::uint32_t v = 0;
                for (std::size_t i = 0; i < step; ++i)
                    v |= std::uint32_t{in[i]} << (8 * i);
                put_masked(v, out);
            }
        }
        ++rows_read_;
    }

    // The channels a pixel gives, in the image's order (grey or red, green,
    // blue, alpha), with the byte of the stored pixel each is, where every
    // one is a whole byte of an 8-bit image, as in the common BGRA, BGR and
    // grey formats: those pixels need no masking, shifting or widening.
    void find_byte_channels()
    {
        static const std::size_t grey[] = {0}, grey_alpha[] = {0, 3}, rgb[] = {0, 1, 2}, rgba[] = {0, 1, 2, 3};
        const std::size_t* used = pixels_.layout == Layout::grey         ? grey
                                  : pixels_.layout == Layout::grey_alpha ? grey_alpha
                                  : pixels_.layout == Layout::rgb        ? rgb
                                                                         : rgba;
        const int count = channel_count(pixels_.layout);
        for (int i = 0; i < count; ++i) {
            const Channel& channel = channels_[used[i]];
            if (depth_ != 8 || channel.mask == 0 || channel.bits != 8 || channel.shift % 8 != 0)
                return;
            byte_of_channel_[i] = static_cast<std::size_t>(channel.shift / 8);
        }
        byte_channels_ = count;
    }

    template <int count>
    void pick_bytes(const std::uint8_t* in, std::uint8_t* out) const
    {
        const std::size_t step = pixels_.bits / 8;
        std::size_t at[count];
        for (int c = 0; c < count; ++c)
            at[c] = byte_of_channel_[c];
        for (std::int64_t x = 0; x < width; ++x, in += step, out += count)
            for (int c = 0; c < count; ++c)
                out[c] = in[at[c]];
    }

    void put_masked(std::uint32_t v, std::uint8_t*& out) const
    {
        auto put = [&](const Channel& c) {
            const unsigned value = c.mask ? widen((v & c.mask) >> c.shift, c.bits, depth_) : 0;
            if (depth_ == 16)
                *out++ = static_cast<std::uint8_t>(value >> 8);
            *out++ = static_cast<std::uint8_t>(value);
        };
        put(channels_[0]);
        if (pixels_.layout == Layout::rgb || pixels_.layout == Layout::rgba) {
            put(channels_[1]);
            put(channels_[2]);
        }
        if (pixels_.layout == Layout::rgba || pixels_.layout == Layout::grey_alpha)
            put(channels_[3]);
    }

    // One row of 4 x 4 blocks, cropped to the image where its size is not a
    // multiple of 4.
    void read_block_row(Image& image)
    {
        row_.resize(blocks_across() * block_bytes());
        if (std::fread(row_.data(), 1, row_.size(), stream()) != row_.size())
            ran_out("the blocks of rows " + std::to_string(rows_read_) + " to " + std::to_string(rows_read_ + 3));
        const int channels = channel_count(pixels_.layout);
        const std::int64_t rows = std::min<std::int64_t>(4, height - rows_read_);
        for (std::uint64_t bx = 0; bx < blocks_across(); ++bx) {
            std::uint8_t rgba[16][4];
            decode_block(row_.data() + bx * block_bytes(), rgba);
            const std::int64_t x0 = static_cast<std::int64_t>(bx) * 4;
            const std::int64_t columns = std::min<std::int64_t>(4, width - x0);
            for (std::int64_t y = 0; y < rows; ++y) {
                std::uint8_t* out = image.row(rows_read_ + y) + x0 * channels;
                for (std::int64_t x = 0; x < columns; ++x)
                    for (int c = 0; c < channels; ++c)
                        *out++ = rgba[y * 4 + x][c];
            }
        }
        rows_read_ += rows;
    }

    void decode_block(const std::uint8_t* b, std::uint8_t (&rgba)[16][4]) const
    {
        switch (pixels_.coding) {
        case Coding::bc1:
            colour_block(b, true, rgba);
            break;
        case Coding::bc2:
            colour_block(b + 8, false, rgba);
            for (int i = 0; i < 16; ++i)
                rgba[i][3] = static_cast<std::uint8_t>((b[i / 2] >> (4 * (i % 2)) & 0xf) * 17);
            break;
        case Coding::bc3:
            colour_block(b + 8, false, rgba);
            value_block(b, rgba, 3);
            break;
        case Coding::bc4:
            value_block(b, rgba, 0);
            break;
        default:
            value_block(b, rgba, 0);
            value_block(b + 8, rgba, 1);
            for (auto& pixel : rgba)
                pixel[2] = 0;
            break;
        }
    }

    // Two 5-6-5 end colours and 2-bit indices. The colours between are
    // (2 c0 + c1) / 3 and (c0 + 2 c1) / 3 of the 8-bit end colours, rounded
    // down, as ImageMagick, Pillow, Mesa and libsquish decode them. In BC1 an
    // end colour c0 not above c1 selects three colours and transparent black.
    static void colour_block(const std::uint8_t* b, bool bc1, std::uint8_t (&rgba)[16][4])
    {
        const unsigned c0 = le16(b), c1 = le16(b + 2);
        std::uint8_t colours[4][4];
        for (int i = 0; i < 2; ++i) {
            const unsigned c = i == 0 ? c0 : c1;
            colours[i][0] = static_cast<std::uint8_t>(widen(c >> 11, 5, 8));
            colours[i][1] = static_cast<std::uint8_t>(widen(c >> 5 & 0x3f, 6, 8));
            colours[i][2] = static_cast<std::uint8_t>(widen(c & 0x1f, 5, 8));
            colours[i][3] = 255;
        }
        const bool four = !bc1 || c0 > c1;
        for (int k = 0; k < 3; ++k) {
            const unsigned a = colours[0][k], z = colours[1][k];
            colours[2][k] = static_cast<std::uint8_t>(four ? (2 * a + z) / 3 : (a + z) / 2);
            colours[3][k] = static_cast<std::uint8_t>(four ? (a + 2 * z) / 3 : 0);
        }
        colours[2][3] = 255;
        colours[3][3] = four ? 255 : 0;
        const std::uint32_t indices = le32(b + 4);
        for (int i = 0; i < 16; ++i)
            std::copy_n(colours[indices >> (2 * i) & 3], 4, rgba[i]);
    }

    // Two 8-bit end values and 3-bit indices (BC3 alpha, BC4, BC5): six
    // values between them when v0 > v1, else four and then 0 and 255;
    // rounded down like the colours.
    static void value_block(const std::uint8_t* b, std::uint8_t (&rgba)[16][4], int channel)
    {
        const unsigned v0 = b[0], v1 = b[1];
        unsigned values[8] = {v0, v1};
        for (unsigned k = 2; k < 8; ++k) {
            if (v0 > v1)
                values[k] = ((8 - k) * v0 + (k - 1) * v1) / 7;
            else
                values[k] = k == 6 ? 0 : k == 7 ? 255 : ((6 - k) * v0 + (k - 1) * v1) / 5;
        }
        std::uint64_t indices = 0;
        for (int i = 0; i < 6; ++i)
            indices |= std::uint64_t{b[2 + i]} << (8 * i);
        for (int i = 0; i < 16; ++i)
            rgba[i][channel] = static_cast<std::uint8_t>(values[indices >> (3 * i) & 7]);
    }

    File file_;
    std::string name_;
    PixelFormat pixels_;
    std::array<Channel, 4> channels_{};
    bool wide_channels_ = false;
    int byte_channels_ = 0;  // when each channel is a byte of the pixel: how many
    std::size_t byte_of_channel_[4] = {};
    int depth_ = 8;
    bool begun_ = false;
    std::int64_t rows_read_ = 0;
    std::vector<std::uint8_t> row_;
};

}  // namespace

std::unique_ptr<Decoder> open_dds(File file, const std::string& name)
{
    return std::make_unique<DdsDecoder>(std::move(file), name);
}

}  // namespace raster
