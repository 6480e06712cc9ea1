/*
 * Backs libpng's allocation hooks with malloc and free, recording a failed malloc in the caller's
 * bool.
 */
#include "raster/encoders/png_memory.h"

#include <cstdlib>

namespace raster {

png_voidp allocate_for_png(png_structp png, png_alloc_size_t size)
{
    void* memory = std::malloc(size);
    if (!memory)
        *static_cast<bool*>(png_get_mem_ptr(png)) = true;
    return memory;
}

void free_for_png(png_structp, png_voidp memory)
{
    std::free(memory);
}

}  // namespace raster
