#pragma once

#include "raster/image.h"

#include <cstdint>
#include <cstdio>

namespace raster {

// The image data of an 8- or 16-bit, non-interlaced PNG read in one piece:
// the IDAT chunks gathered from `file`, positioned just past the first IDAT
// chunk's header (where png_read_info leaves it), and inflated by
// libdeflate, about twice as fast as zlib's streaming inflate, straight into
// `image`'s samples; then the chunks after them checked up to IEND.
//
// Only a plainly sound file is read this way. Anything out of the ordinary
// (a CRC that does not match, a zlib stream that does not end exactly with
// the last row, a filter type out of range, a chunk after the image data
// other than IEND or a skippable ancillary one, more compressed data than
// limits::most_image_data_at_once) returns false with the file where it
// was, so that libpng reads the image instead and tells what is wrong.
//
// On true the samples hold the rows still filtered, each row's filter type
// before it; unfilter_rows() turns them into pixels, in place, top to bottom.
bool inflate_image_data(std::FILE* file, Image& image);

// Undoes the filters of rows [first, until) of an image that
// inflate_image_data() filled, every row above `first` being done already.
// The rows from `until` on are not touched, so other threads may read the
// finished rows meanwhile. After the last row the samples are the image's.
void unfilter_rows(Image& image, std::int64_t first, std::int64_t until);

}  // namespace raster
