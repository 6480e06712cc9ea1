#include "slicing/tile_encoding.h"

#include "raster/codecs.h"
#include "raster/convert.h"

namespace korvel {

std::vector<std::uint8_t> encode_tile(const raster::Image& pixels, const raster::Box& box, const QString& file_format)
{
    constexpr int jpeg_quality = 95;
    raster::Image slice_img = raster::crop(pixels, box);
    if (file_format == "jpg")
        return raster::encode_jpeg(raster::prepare_for_jpeg(std::move(slice_img)), jpeg_quality);
    return raster::encode_png(slice_img);
}

}  // namespace korvel
