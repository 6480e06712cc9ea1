#pragma once

#include "raster/image.h"

namespace raster {

// An 8- or 16-bit RGBA image pasted onto white through its own alpha: each
// channel becomes (c * a + 255 * (255 - a)) / 255, rounded to nearest, on
// 8-bit values. The result is 8-bit RGB.
Image flatten_onto_white(const Image& rgba);

// Any layout as 8-bit RGB: grey copied to all three channels, palette entries
// looked up, CMYK converted, alpha and transparency dropped (not flattened),
// 16-bit and sub-byte samples scaled to 8 bits. The profile is not kept.
Image to_rgb8(const Image& image);

// What a JPEG tile holds: RGBA flattened onto white, any other layout
// converted to 8-bit RGB. An 8-bit RGB tile passes through as it is.
Image prepare_for_jpeg(Image image);

}  // namespace raster
