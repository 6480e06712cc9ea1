/*
 * Picks the encoder for one tile: only the exact lower-case text "jpg" selects JPEG, and every
 * other format text falls through to PNG.
 */
#include "slicing/tile_encoding.h"

#include "raster/encoders/encoders.h"

namespace korvel {

std::vector<std::uint8_t> encode_tile(const raster::Image& pixels, const raster::Box& box, const QString& file_format,
                                      const std::atomic<bool>* stop)
{
    constexpr int jpeg_quality = 95;
    if (file_format == "jpg")
        return raster::encode_jpeg_tile(pixels, box, jpeg_quality, stop);
    return raster::encode_png(pixels, box, stop);
}

}  // namespace korvel
