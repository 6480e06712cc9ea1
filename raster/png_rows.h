#pragma once

#include "raster/crop.h"
#include "raster/image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raster {

// The PNG image data of the `box` of `image`, read in place: every row
// packed as PNG stores it (sub-byte samples packed high bit first) and
// preceded by its filter type. Palette and sub-byte images use no filter, as
// libpng does; the others get, row by row, the filter whose output has the
// least byte entropy, which predicts deflate's output better than libpng's
// sum of absolute values.
//
// Written into `out` from its start; `out` grows when it is short and never
// shrinks, so that a buffer kept from tile to tile is not allocated and
// cleared again. Returns the number of bytes written.
std::size_t filter_rows(const Image& image, const Box& box, std::vector<std::uint8_t>& out);

}  // namespace raster
