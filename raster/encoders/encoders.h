#pragma once

#include "raster/crop.h"
#include "raster/image.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace raster {

// PNG in the image's own layout and depth, with its palette transparency or
// colour key (tRNS) and colour profile (iCCP) and no other ancillary chunk;
// not interlaced; deflate level 6. Throws Error(unsupported) for CMYK.
std::vector<std::uint8_t> encode_png(const Image& image);
// The same for the `box` of `image`, read in place: a tile without a copy.
// The box must lie inside the image. A `stop` set meanwhile (the run is
// abandoned) ends the encode with Stopped: it is looked at before, and
// between the rows of a tile too large to compress in one piece.
std::vector<std::uint8_t> encode_png(const Image& image, const Box& box, const std::atomic<bool>* stop = nullptr);

// Baseline JPEG of an 8-bit RGB image: IJG quality `quality`, 4:2:0 chroma,
// Huffman tables not optimised, no colour profile and no EXIF.
std::vector<std::uint8_t> encode_jpeg(const Image& rgb8, int quality);
// The same for the `box` of `image`, read in place: a tile without a copy.
// The box must lie inside the image. A `stop` set meanwhile ends the encode
// with Stopped: it is looked at between rows.
std::vector<std::uint8_t> encode_jpeg(const Image& rgb8, const Box& box, int quality,
                                      const std::atomic<bool>* stop = nullptr);
// The `box` of any image as a JPEG tile: 8-bit RGB read in place, any other
// layout cut and made RGB as prepare_for_jpeg() does.
std::vector<std::uint8_t> encode_jpeg_tile(const Image& image, const Box& box, int quality,
                                           const std::atomic<bool>* stop = nullptr);

}  // namespace raster
