/*
 * Unpacks the raw header bytes into the struct, then accepts them only if image type, colour map,
 * depth and alpha bits fit together, because TgaDecoder derives its layout and pixel size from
 * these fields.
 */
#include "raster/decoders/tga_header.h"

namespace raster {

bool read_tga_header(const std::uint8_t (&bytes)[tga_header_size], TgaHeader& h)
{
    auto le16 = [&](int at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
    h.id_length = bytes[0];
    h.colour_map_type = bytes[1];
    h.image_type = bytes[2];
    h.map_first = le16(3);
    h.map_length = le16(5);
    h.map_entry_size = bytes[7];
    h.width = le16(12);
    h.height = le16(14);
    h.pixel_depth = bytes[16];
    h.descriptor = bytes[17];

    // Clearing the RLE bit folds types 9 to 11 onto 1 to 3: 10 becomes 2, true-colour.
    const int kind = h.image_type & ~8;
    if (h.image_type > 11 || kind < 1 || kind > 3 || h.colour_map_type > 1 || h.width == 0 || h.height == 0)
        return false;
    if (h.descriptor & 0xc0)  // interleaved rows: obsolete, and never written
        return false;
    const unsigned entry = h.map_entry_size;
    // A map may accompany any kind, but mapped pixels cannot do without one.
    if (h.colour_map_type == 1) {
        if (h.map_length == 0 || (entry != 15 && entry != 16 && entry != 24 && entry != 32))
            return false;
    } else if (h.map_length != 0 || kind == 1) {
        return false;
    }
    const unsigned alpha_bits = h.descriptor & 0x0f;
    switch (kind) {
    case 1: return h.pixel_depth == 8 && alpha_bits == 0;
    // Only 32-bit pixels have their alpha count checked here; TgaDecoder ignores other counts,
    // except 1 at 16 bits.
    case 2:
        return h.pixel_depth == 15 || h.pixel_depth == 16 || h.pixel_depth == 24 ||
               (h.pixel_depth == 32 && (alpha_bits == 0 || alpha_bits == 8));
    default: return (h.pixel_depth == 8 && alpha_bits == 0) || (h.pixel_depth == 16 && alpha_bits == 8);
    }
}

}  // namespace raster
