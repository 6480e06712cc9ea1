// Which reader opens a file: the formats in the order their signatures are
// tried, one line each. Adding a format is a file of its own in this folder
// and a line here.

#include "raster/decoders/decoder.h"
#include "raster/decoders/tga_header.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace raster {
namespace {

// The first bytes of a file, as many as a signature needs (an ISO media
// file's list of brands is the longest).
struct Head {
    std::uint8_t bytes[64]{};
    std::size_t size = 0;

    bool starts(std::string_view text, std::size_t at = 0) const
    {
        return size >= at + text.size() && std::memcmp(bytes + at, text.data(), text.size()) == 0;
    }
    bool space_at(std::size_t at) const { return size > at && std::isspace(bytes[at]); }
    std::uint32_t le16(std::size_t at) const { return size >= at + 2 ? bytes[at] | bytes[at + 1] << 8 : 0; }
    std::uint32_t be32(std::size_t at) const
    {
        return size >= at + 4 ? std::uint32_t{bytes[at]} << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]
                              : 0;
    }
};

bool is_png(const Head& h)
{
    return h.starts("\x89PNG\r\n\x1a\n");
}

bool is_jpeg(const Head& h)
{
    return h.starts("\xff\xd8\xff");
}

// Classic TIFF (42) and BigTIFF (43), in either byte order.
bool is_tiff(const Head& h)
{
    using namespace std::string_view_literals;  // the signatures hold NUL bytes
    return h.starts("II*\0"sv) || h.starts("II+\0"sv) || h.starts("MM\0*"sv) || h.starts("MM\0+"sv);
}

bool is_gif(const Head& h)
{
    return h.starts("GIF87a") || h.starts("GIF89a");
}

bool is_bmp(const Head& h)
{
    return h.starts("BM");
}

bool is_webp(const Head& h)
{
    return h.starts("RIFF") && h.starts("WEBP", 8);
}

bool is_qoi(const Head& h)
{
    return h.starts("qoif");
}

// P1 to P6 and white space; PAM's P7 and a line break (XV's thumbnails
// start "P7 332").
bool is_netpbm(const Head& h)
{
    return h.size >= 3 && h.bytes[0] == 'P' &&
           ((h.bytes[1] >= '1' && h.bytes[1] <= '6' && h.space_at(2)) || (h.bytes[1] == '7' && h.bytes[2] == '\n'));
}

// OpenEXR, Radiance HDR (#?RADIANCE, #?RGBE) and PFM (PF colour, Pf grey).
bool is_floating_point(const Head& h)
{
    return h.starts("v/1\x01") || h.starts("#?RADIANCE") || h.starts("#?RGBE") ||
           ((h.starts("PF") || h.starts("Pf")) && h.space_at(2));
}

// An ISO media file (ftyp box first) whose major or a compatible brand is
// one of HEIF's or AVIF's.
bool is_heif(const Head& h)
{
    if (!h.starts("ftyp", 4))
        return false;
    static constexpr std::string_view brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                  "mif1", "msf1", "mif2", "avif", "avis"};
    const std::size_t end = std::min<std::size_t>(h.be32(0), h.size);
    for (std::size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12)
            continue;  // the minor version
        for (std::string_view brand : brands)
            if (h.starts(brand, at))
                return true;
    }
    return false;
}

// A bare codestream, or the container's signature box.
bool is_jpeg_xl(const Head& h)
{
    using namespace std::string_view_literals;
    return h.starts("\xff\x0a"sv) || h.starts("\0\0\0\x0cJXL \r\n\x87\n"sv);
}

// A JP2 file's signature box, or a raw codestream's SOC and SIZ markers.
bool is_jpeg2000(const Head& h)
{
    using namespace std::string_view_literals;
    return h.starts("\0\0\0\x0cjP  \r\n\x87\n"sv) || h.starts("\xff\x4f\xff\x51"sv);
}

bool is_psd(const Head& h)
{
    using namespace std::string_view_literals;
    return h.starts("8BPS\0\x01"sv) || h.starts("8BPS\0\x02"sv);
}

bool is_icns(const Head& h)
{
    return h.starts("icns");
}

bool is_dds(const Head& h)
{
    return h.starts("DDS ") && h.be32(4) == 0x7c000000;  // the header's size, 124, little-endian
}

bool is_fits(const Head& h)
{
    return h.starts("SIMPLE  =");
}

bool is_sun_raster(const Head& h)
{
    return h.be32(0) == 0x59a66a95;
}

// The magic number, then storage (0 raw, 1 RLE) and bytes per channel.
bool is_sgi(const Head& h)
{
    return h.size >= 4 && h.bytes[0] == 0x01 && h.bytes[1] == 0xda && h.bytes[2] <= 1 &&
           (h.bytes[3] == 1 || h.bytes[3] == 2);
}

// Reserved zero, type 1 (icon) or 2 (cursor), at least one entry, and the
// first entry's data after the directory. An icon directory of no entries
// is the ICO reader's to call damaged; a cursor's would start like a TGA.
bool is_ico(const Head& h)
{
    const std::uint32_t type = h.le16(2);
    const std::uint32_t count = h.le16(4);
    if (h.size < 6 || h.le16(0) != 0 || (type != 1 && type != 2))
        return false;
    if (count == 0)
        return type == 1;
    if (h.size < 22)
        return false;
    const std::uint32_t offset = h.le16(18) | h.le16(20) << 16;
    return offset >= 6 + 16 * count;
}

// PCX has only a weak signature (0x0a, a version, an encoding and a depth):
// tried late.
bool is_pcx(const Head& h)
{
    return h.size >= 4 && h.bytes[0] == 0x0a && (h.bytes[1] <= 5 && h.bytes[1] != 1) && h.bytes[2] <= 1 &&
           (h.bytes[3] == 1 || h.bytes[3] == 2 || h.bytes[3] == 4 || h.bytes[3] == 8);
}

// A TGA has no signature, only a header whose fields must agree: tried last.
bool is_tga(const Head& h)
{
    TgaHeader header;
    std::uint8_t bytes[tga_header_size];
    std::memcpy(bytes, h.bytes, sizeof bytes);
    return h.size >= tga_header_size && read_tga_header(bytes, header);
}

struct Format {
    bool (*matches)(const Head&);
    std::unique_ptr<Decoder> (*open)(File, const std::string&);
};

constexpr Format formats[] = {
    {is_png, open_png},
    {is_jpeg, open_jpeg},
    {is_tiff, open_tiff},
    {is_gif, open_gif},
    {is_bmp, open_bmp},
    {is_webp, open_webp},
    {is_qoi, open_qoi},
    {is_netpbm, open_netpbm},
    {is_floating_point, open_floating_point},
    {is_heif, open_heif},
    {is_jpeg_xl, open_jpeg_xl},
    {is_jpeg2000, open_jpeg2000},
    {is_psd, open_psd},
    {is_icns, open_icns},
    {is_dds, open_dds},
    {is_fits, open_fits},
    {is_sun_raster, open_sun_raster},
    {is_sgi, open_sgi},
    {is_ico, open_ico},
    {is_pcx, open_pcx},
    {is_tga, open_tga},
};

}  // namespace

std::unique_ptr<Decoder> open_by_content(File file, const std::string& name)
{
    Head head;
    head.size = std::fread(head.bytes, 1, sizeof head.bytes, file.get());
    std::rewind(file.get());
    for (const Format& format : formats)
        if (format.matches(head))
            return format.open(std::move(file), name);
    // Anything else Qt's readers may know.
    return open_with_qt(std::move(file), name);
}

}  // namespace raster
