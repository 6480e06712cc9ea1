#pragma once

#include <cstdint>

namespace raster::limits {

// Encoded tiles that the workers may hold ready ahead of the writer, which
// takes them in order: enough to keep every core busy while a slow write
// or a big tile holds the writer up, few enough that memory stays bounded.
inline constexpr std::uint64_t tiles_waiting = 1024;
inline constexpr std::uint64_t tile_bytes_waiting = std::uint64_t{8} << 20;

}  // namespace raster::limits
