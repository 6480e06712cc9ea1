#pragma once

#include "raster/image.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace raster {

// What BI_RLE8 or BI_RLE4 data left of an image: the highest colour index
// it wrote, and the pixels it never reached (skipped by a delta, or past an
// end of line or an early end of bitmap), which the format leaves undefined.
struct BmpRleOutcome {
    unsigned highest_index = 0;
    // Runs of pixels in stored order: [first, last) counted from the first
    // stored row's first pixel.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
};

// Decodes the data into `image` (palette layout, one index a byte, every
// row there), rows stored bottom-up unless `top_down`. Pixels it skips are
// left as they were. Throws Error, opened by `about`: corrupt for a run or
// a delta past its row or past the image, truncated when the data ends
// before the image is complete and without an end of bitmap.
BmpRleOutcome decode_bmp_rle(const std::uint8_t* data, std::size_t size, bool four_bit, bool top_down, Image& image,
                             const std::string& about);

}  // namespace raster
