// Which reader opens a file: the formats in the order their signatures are
// tried, one line each. Adding a format is a file of its own in this folder
// and a line here.

#include "raster/decoders/decoder.h"
#include "raster/decoders/tga_header.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace raster {
namespace {

// The first bytes of a file, as many as a signature needs (a TGA's header
// is the longest).
struct Head {
    std::uint8_t bytes[tga_header_size]{};
    std::size_t size = 0;

    bool starts(std::string_view text, std::size_t at = 0) const
    {
        return size >= at + text.size() && std::memcmp(bytes + at, text.data(), text.size()) == 0;
    }
    bool space_at(std::size_t at) const { return size > at && std::isspace(bytes[at]); }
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

// A TGA has no signature, only a header whose fields must agree: tried last.
bool is_tga(const Head& h)
{
    TgaHeader header;
    return h.size == tga_header_size && read_tga_header(h.bytes, header);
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
    {is_webp, open_webp},
    {is_qoi, open_qoi},
    {is_netpbm, open_netpbm},
    {is_floating_point, open_floating_point},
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
