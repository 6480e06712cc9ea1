#include "slicing/tile_encoding.h"

#include "raster/codecs.h"
#include "raster/convert.h"

namespace korvel {

std::vector<std::uint8_t> encode_tile(const raster::Image& pixels, const raster::Box& box, const QString& file_format)
{
    constexpr int jpeg_quality = 95;
    if (file_format == "jpg") {
        // 8-bit RGB, the usual source, is what JPEG tiles are written from:
        // read in place. Anything else is converted, tile by tile.
        if (pixels.layout == raster::Layout::rgb && pixels.depth == 8)
            return raster::encode_jpeg(pixels, box, jpeg_quality);
        return raster::encode_jpeg(raster::prepare_for_jpeg(raster::crop(pixels, box)), jpeg_quality);
    }
    return raster::encode_png(pixels, box);
}

}  // namespace korvel
