#pragma once

#include "raster/memory/samples_memory.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace raster {

enum class Layout { grey, grey_alpha, palette, rgb, rgba, cmyk };

int channel_count(Layout layout);

// Leaves new elements uninitialised when a vector grows: a decoder writes
// every sample anyway, and zero-filling a large image first costs a
// single-threaded pass over all its memory before any work can start.
// Large buffers come from allocate_samples, which backs them with a file
// when memory is short.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(allocate_samples(n * sizeof(T)));
    }
    void deallocate(T* data, std::size_t n) noexcept { release_samples(data, n * sizeof(T)); }
    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using Samples = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct PaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t a = 255;  // below 255 where the palette's transparency says so
};

// A decoded raster. Samples are stored row after row with no padding:
// depths 1, 2 and 4 (grey and palette only) take one byte per sample holding
// the plain value 0 .. 2^depth - 1; depth 8 one byte; depth 16 two bytes,
// big-endian, as PNG stores them.
//
// An image may hold a band of its rows only: the samples then start at row
// `top`, and row(y) takes the row number in the whole image, so that code
// cutting a box works on a band as on the whole.
struct Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t top = 0;  // the first row the samples hold
    Layout layout = Layout::rgb;
    int depth = 8;  // bits per sample: 1, 2, 4, 8 or 16
    Samples samples;

    std::vector<PaletteEntry> palette;  // palette layout only
    // The one grey value or RGB colour that counts as transparent (a PNG
    // tRNS colour key), in sample units of `depth`; grey uses [0] only.
    std::optional<std::array<std::uint16_t, 3>> colour_key;
    std::vector<std::uint8_t> icc_profile;  // empty when the source had none
    // A PNG source's iCCP chunk data as the file holds it (profile name,
    // method, compressed profile). PNG tiles carry it over byte for byte,
    // so a profile libpng would refuse or rewrite is kept as it was.
    std::vector<std::uint8_t> icc_chunk;

    std::size_t bytes_per_pixel() const;
    std::size_t row_bytes() const;
    std::uint8_t* row(std::int64_t y) { return samples.data() + static_cast<std::size_t>(y - top) * row_bytes(); }
    const std::uint8_t* row(std::int64_t y) const
    {
        return samples.data() + static_cast<std::size_t>(y - top) * row_bytes();
    }

    // A width x height image of that layout and depth, all samples zero.
    // Throws Error(too_large) when it cannot be allocated.
    static Image blank(std::int64_t width, std::int64_t height, Layout layout, int depth);
    // Same layout, palette, key and profile as `like`, with room for the
    // given size, its samples not yet set. Throws Error(too_large) when the
    // size cannot be allocated.
    static Image like(const Image& like, std::int64_t width, std::int64_t height);
    // Rows top .. top + rows - 1 of an image described by `like` (its size,
    // layout, palette, key and profile), the samples not yet set. Throws
    // Error(too_large) when they cannot be allocated.
    static Image band_of(const Image& like, std::int64_t top, std::int64_t rows);
    // Allocates samples for width x height in the image's current layout,
    // all zero. Throws Error(too_large) when they cannot be had.
    void allocate();
    // The same for a caller that writes every sample itself, with `spare`
    // bytes more past the last row for a decoder that needs room to work.
    void allocate_for_overwrite(std::size_t spare = 0);
};

}  // namespace raster
