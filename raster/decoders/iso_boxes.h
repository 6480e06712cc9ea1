#pragma once

#include <cstdint>
#include <span>

namespace raster {

// Whether a file of ISO base media boxes (HEIF, AVIF, JP2: a 32-bit size,
// a type, a 64-bit size when the first is 1, to the end when 0) ends
// inside one of its top-level boxes: a file cut short. Their libraries
// report that only as some box or item being wrong.
bool boxes_run_past_end(std::span<const std::uint8_t> file);

}  // namespace raster
