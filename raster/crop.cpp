/*
 * Copies a box of an image into a new image of the same kind, one row at a time.
 */
#include "raster/crop.h"

#include <cassert>
#include <cstring>

namespace raster {

Image crop(const Image& image, const Box& box)
{
    assert(0 <= box.left && box.left <= box.right && box.right <= image.width);
    assert(0 <= box.top && box.top <= box.bottom && box.bottom <= image.height);
    Image tile = Image::like(image, box.right - box.left, box.bottom - box.top);
    // At 3 bytes a pixel, a box with left = 10 starts at byte 30 of each source row.
    const std::size_t offset = static_cast<std::size_t>(box.left) * image.bytes_per_pixel();
    const std::size_t length = tile.row_bytes();
    for (std::int64_t y = 0; y < tile.height; ++y)
        std::memcpy(tile.row(y), image.row(box.top + y) + offset, length);
    return tile;
}

}  // namespace raster
