#pragma once

#include <png.h>

namespace raster {

// libpng's allocations, and zlib's under it, for png_create_*_struct_2 with
// the address of a bool as mem_ptr: a failed allocation sets it, so that the
// failure is known as running out of memory whatever message libpng words
// for it.
png_voidp allocate_for_png(png_structp png, png_alloc_size_t size);
void free_for_png(png_structp png, png_voidp memory);

}  // namespace raster
