#pragma once

#include "raster/image.h"

#include <cstdint>
#include <vector>

namespace raster {

// The PNG image data of `image` before compression: every row packed as PNG
// stores it (sub-byte samples packed high bit first) and preceded by its
// filter type. Palette and sub-byte images use no filter, as libpng does;
// the others get, row by row, the filter whose output has the least byte
// entropy, which predicts deflate's output better than libpng's sum of
// absolute values.
std::vector<std::uint8_t> filtered_rows(const Image& image);

}  // namespace raster
