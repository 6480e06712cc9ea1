/*
 * Works out the sizes of a decoded image and allocates its samples. Layout, depth, width and
 * height must be set before allocating, since the sizes are computed from the image's own fields.
 * The static makers do so and end up in allocate_for_overwrite, which turns an impossible size or
 * a failed allocation into Error.
 */
#include "raster/image.h"

#include "raster/error.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace raster {

int channel_count(Layout layout)
{
    switch (layout) {
    case Layout::grey: return 1;
    case Layout::grey_alpha: return 2;
    case Layout::palette: return 1;
    case Layout::rgb: return 3;
    case Layout::rgba: return 4;
    case Layout::cmyk: return 4;
    }
    return 1;
}

std::size_t Image::bytes_per_pixel() const
{
    // RGB at depth 16 takes 3 * 2 = 6 bytes; grey at depth 1 still takes 1, as samples are not
    // packed.
    return static_cast<std::size_t>(channel_count(layout)) * (depth == 16 ? 2 : 1);
}

std::size_t Image::row_bytes() const
{
    return static_cast<std::size_t>(width) * bytes_per_pixel();
}

void Image::allocate()
{
    allocate_for_overwrite();
    // The allocator leaves new elements unset and resize keeps old ones, so the zeros must be
    // written here.
    std::fill(samples.begin(), samples.end(), std::uint8_t{0});
}

void Image::allocate_for_overwrite(std::size_t spare)
{
    const auto max = std::numeric_limits<std::size_t>::max();
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t bpp = bytes_per_pixel();
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " 像素";
    if (width < 0 || height < 0)
        throw Error(ErrorKind::too_large, size);
    reserve_samples(width, height, bpp);
    // Dividing keeps the test itself from overflowing; w * bpp is computed only once the first
    // half has shown that it fits.
    if ((w != 0 && bpp > max / w) || (h != 0 && w * bpp > (max - spare) / h))
        throw Error(ErrorKind::too_large, size);
    try {
        samples.resize(w * bpp * h + spare);
        prefer_huge_pages(samples.data(), samples.size());
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_large, size);
    } catch (const std::length_error&) {
        throw Error(ErrorKind::too_large, size);
    }
}

namespace {

// Everything of `like` but its size and samples.
Image described_like(const Image& like)
{
    Image image;
    image.layout = like.layout;
    image.depth = like.depth;
    image.palette = like.palette;
    image.colour_key = like.colour_key;
    image.icc_profile = like.icc_profile;
    image.icc_chunk = like.icc_chunk;
    return image;
}

}  // namespace

Image Image::blank(std::int64_t width, std::int64_t height, Layout layout, int depth)
{
    Image image;
    image.width = width;
    image.height = height;
    image.layout = layout;
    image.depth = depth;
    image.allocate();
    return image;
}

Image Image::like(const Image& like, std::int64_t width, std::int64_t height)
{
    Image image = described_like(like);
    image.width = width;
    image.height = height;
    image.allocate_for_overwrite();
    return image;
}

Image Image::band_of(const Image& like, std::int64_t top, std::int64_t rows)
{
    // Allocated as an image of `rows` rows, which also checks the memory.
    Image band = described_like(like);
    band.width = like.width;
    band.height = rows;
    band.allocate_for_overwrite();
    // The height was `rows` only for the allocation. With top 100 and 50 rows, row(100) is the
    // first stored row and row(149) the last.
    band.height = like.height;
    band.top = top;
    return band;
}

}  // namespace raster
