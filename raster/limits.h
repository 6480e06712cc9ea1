#pragma once

#include <cstddef>
#include <cstdint>

// Every size limit of the image library and of the slicing run's workers,
// each with the reason for its value. A limit changes here or nowhere.
namespace raster::limits {

// libpng's width and height limits (png_set_user_limits), for reading and
// writing: PNG's own maximum of 2^31 - 1. libpng's default of 1,000,000 px
// would refuse wide sources and tiles; memory is checked instead, when the
// pixels are allocated (see memory_check_from).
inline constexpr std::uint32_t png_most_width = 0x7fffffff;
inline constexpr std::uint32_t png_most_height = 0x7fffffff;

// The most libpng allocates for one ancillary chunk
// (png_set_chunk_malloc_max): room for large ICC profiles while keeping any
// chunk bounded, so that a length field cannot make it allocate gigabytes.
inline constexpr std::size_t png_most_chunk_bytes = std::size_t{64} << 20;

// The most an ICC profile may inflate to from a PNG iCCP chunk: the same room
// as a chunk, and a bound for a zlib bomb hidden in one.
inline constexpr std::size_t most_profile_bytes = std::size_t{64} << 20;

// Allocations below this size are granted without asking the system how
// much memory is left: the question reads several files of /proc and of
// the process's control group, which every tile would pay for, and so
// little memory is always there.
inline constexpr std::uint64_t memory_check_from = std::uint64_t{64} << 20;

// A memory-mapped file holding samples that do not fit the free memory
// leaves this much of its disk free, for the tiles written beside it.
inline constexpr std::uint64_t buffer_file_disk_spare = std::uint64_t{64} << 20;

// The bytes a decoded pixel may take at most: RGBA at 16 bits a sample, the
// largest layout an Image holds. Memory is asked for the decoded layout's
// real bytes per pixel wherever a reader knows it before the pixels are read
// (PNG, TIFF, JPEG, GIF, WebP); Qt's readers choose their layout while
// reading, so for them this worst case is asked for. It also covers Qt's own
// image of 4 bytes a pixel and our copy of it for the common 8-bit formats.
inline constexpr std::uint64_t most_bytes_per_pixel = 8;

// PNG tiles whose filtered rows fit in this many bytes are compressed in one
// piece by libdeflate, which needs all the data at once; larger ones stream
// through libpng and zlib, so that memory stays bounded.
inline constexpr std::size_t most_compressed_at_once = std::size_t{32} << 20;

// A non-interlaced PNG whose image data takes at most this many bytes
// compressed is read in one piece and inflated by libdeflate, about twice as
// fast as zlib; larger ones stream through libpng and zlib, so that memory
// stays within the decoded image and a little more.
inline constexpr std::size_t most_image_data_at_once = std::size_t{32} << 20;
// ... and whose filtered rows take at most this many bytes: larger images are
// read in bands, so that memory does not grow with the image.
inline constexpr std::uint64_t most_decoded_at_once = std::uint64_t{256} << 20;

}  // namespace raster::limits
