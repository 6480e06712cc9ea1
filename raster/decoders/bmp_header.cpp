/*
 * Turns the first bytes of a BMP into a filled-in BmpHeader, or throws. The bitmap header's own
 * size is read first and decides which fields exist; those fields sit at one set of offsets except
 * in the 12-byte form, whose dimensions are 16-bit. Reading runs strictly forward from byte 0, so
 * masks stored after the header are simply the next bytes of the stream. The pixel position is
 * checked last, once such masks have been counted into the palette's position.
 */
#include "raster/decoders/bmp_header.h"
#include "raster/decoders/little_endian.h"

#include "raster/error.h"
#include "raster/file.h"

#include <cstring>

namespace raster {
namespace {

constexpr std::uint64_t file_header_size = 14;
constexpr std::uint32_t core_header_size = 12;     // OS/2 1.x, BITMAPCOREHEADER
constexpr std::uint32_t os2_short_size = 16;       // OS/2 2.x cut to its first fields
constexpr std::uint32_t os2_header_size = 64;      // OS/2 2.x, BITMAPCOREHEADER2
constexpr std::uint32_t info_header_size = 40;     // BITMAPINFOHEADER
constexpr std::uint32_t v5_header_size = 124;      // BITMAPV5HEADER
constexpr std::uint32_t profile_embedded = 0x4d424544;  // 'MBED'

bool known_header_size(std::uint32_t size)
{
    for (std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
        if (size == known)
            return true;
    return false;
}

// The masks a header holds itself: V2 (52 bytes) red, green and blue; V3
// and later alpha too. OS/2's 64 bytes hold other fields there.
unsigned masks_in_header(std::uint32_t size)
{
    if (size == os2_header_size || size < 52)
        return 0;
    return size >= 56 ? 4 : 3;
}

}  // namespace

BmpHeader read_bmp_header(std::FILE* stream, const std::string& about)
{
    auto fail = [&](ErrorKind kind, const std::string& what) { throw Error(kind, about + ": " + what); };
    auto read = [&](std::uint8_t* to, std::size_t size, const char* what) {
        if (std::fread(to, 1, size, stream) != size)
            throw_short_read(stream, about, what);
    };

    std::uint8_t f[file_header_size + 4];
    // The signature is read alone so that a very short file of another kind is reported as
    // unknown_format, not as truncated.
    read(f, 2, "the file header");
    if (f[0] != 'B' || f[1] != 'M')
        fail(ErrorKind::unknown_format, "not a BMP signature");
    read(f + 2, sizeof f - 2, "the file header");
    BmpHeader header;
    header.pixels_at = le32(f + 10);
    header.header_size = le32(f + 14);
    if (!known_header_size(header.header_size))
        fail(ErrorKind::corrupt, "a bitmap header of " + std::to_string(header.header_size) + " bytes");

    // Offsets into h count from the start of the bitmap header, whose first 4 bytes are already in
    // f, hence h + 4. The size check above bounds this read: a 12-byte header leaves 8 bytes, a
    // 124-byte one leaves 120, which just fills the array.
    std::uint8_t h[v5_header_size] = {};
    read(h + 4, header.header_size - 4, "the bitmap header");
    const bool os2 = header.header_size == os2_short_size || header.header_size == os2_header_size;
    std::int64_t width = 0, height = 0;
    unsigned planes = 0;
    if (header.header_size == core_header_size) {
        width = le16(h + 4);
        height = le16(h + 6);
        planes = le16(h + 8);
        header.bits = le16(h + 10);
        header.palette_entry_bytes = 3;
    } else {
        width = static_cast<std::int32_t>(le32(h + 4));
        height = static_cast<std::int32_t>(le32(h + 8));
        planes = le16(h + 12);
        header.bits = le16(h + 14);
    }
    // Shorter headers keep the defaults: uncompressed, with no colour count.
    if (header.header_size >= info_header_size) {
        header.compression = le32(h + 16);
        header.colours_used = le32(h + 32);
    }
    // The lowest 32-bit height, -2147483648, has no positive counterpart in 32 bits and is refused
    // along with empty sizes.
    if (width <= 0 || height == 0 || height == -std::int64_t{0x80000000})
        fail(ErrorKind::corrupt, "the bitmap is " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    header.width = width;
    header.top_down = height < 0;
    header.height = height < 0 ? -height : height;
    if (planes != 1)
        fail(ErrorKind::corrupt, std::to_string(planes) + " colour planes");

    const std::uint32_t c = header.compression;
    const unsigned bits = header.bits;
    // Must come before the values are read as Windows ones, where 3 means bit fields and 4 a JPEG
    // stream.
    if (os2 && (c == 3 || c == 4))
        fail(ErrorKind::unsupported, c == 3 ? "OS/2 Huffman 1D compression" : "OS/2 RLE24 compression");
    if (c > bmp_alpha_bitfields)
        fail(ErrorKind::unsupported, "compression " + std::to_string(c));
    if (bits == 64)
        fail(ErrorKind::unsupported, "64 bits per pixel");
    // An embedded JPEG or PNG carries its own depth, so other counts, 0 included, pass for it.
    const bool usual_bits = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!usual_bits && !header.embedded_stream())
        fail(ErrorKind::corrupt, std::to_string(bits) + " bits per pixel");
    if ((c == bmp_rle8 && bits != 8) || (c == bmp_rle4 && bits != 4) ||
        (header.bit_fields() && bits != 16 && bits != 32))
        fail(ErrorKind::corrupt, "compression " + std::to_string(c) + " with " + std::to_string(bits) + " bits per pixel");

    header.palette_at = file_header_size + header.header_size;
    if (header.bit_fields()) {
        // A 40-byte header with compression 3 holds no masks, so 12 bytes are read after it and
        // the palette moves from byte 54 to 66. A 52-byte header with compression 6 lacks only
        // alpha: 4 bytes are read and the palette moves from 66 to 70.
        const unsigned wanted = c == bmp_alpha_bitfields ? 4 : 3;
        const unsigned held = masks_in_header(header.header_size);
        for (unsigned i = 0; i < held && i < 4; ++i)
            header.masks[i] = le32(h + 40 + 4 * i);
        if (held < wanted) {
            std::uint8_t m[16];
            const unsigned count = wanted - held;
            read(m, 4 * count, "the bit masks");
            for (unsigned i = 0; i < count; ++i)
                header.masks[held + i] = le32(m + 4 * i);
            header.palette_at += 4 * count;
        }
    }
    if (header.header_size >= v5_header_size && le32(h + 56) == profile_embedded) {
        // The stored offset counts from the bitmap header, so the file header's 14 bytes are
        // added, in 64 bits so that the sum cannot wrap.
        header.profile_at = file_header_size + le32(h + 112);
        header.profile_size = le32(h + 116);
    }
    // BmpDecoder::read_palette subtracts palette_at from pixels_at unsigned; a smaller pixels_at
    // would wrap to an enormous room for colours.
    if (header.pixels_at < header.palette_at)
        fail(ErrorKind::corrupt, "the pixel data at byte " + std::to_string(header.pixels_at) +
                                     " starts inside the headers, which end at byte " +
                                     std::to_string(header.palette_at));
    return header;
}

}  // namespace raster
