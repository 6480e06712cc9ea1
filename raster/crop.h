#pragma once

#include "raster/image.h"

#include <cstdint>

namespace raster {

// Pixel box; the end values are exclusive.
struct Box {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// The box cut out of `image`, keeping its layout, depth, palette, colour key
// and colour profile. The box must lie inside the image.
Image crop(const Image& image, const Box& box);

}  // namespace raster
