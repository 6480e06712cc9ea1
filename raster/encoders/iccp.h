#pragma once

#include <cstdint>
#include <vector>

namespace raster {

// The data of a PNG iCCP chunk: profile name, NUL, compression method 0 and
// the zlib-compressed profile. Built by hand rather than by png_set_iCCP,
// whose checks drop profiles that real files carry.
std::vector<std::uint8_t> iccp_chunk_data(const std::vector<std::uint8_t>& profile);

// The uncompressed profile in iCCP chunk data, or nothing when the chunk is
// malformed or inflates past 64 MB.
std::vector<std::uint8_t> profile_in_iccp(const std::vector<std::uint8_t>& chunk);

}  // namespace raster
