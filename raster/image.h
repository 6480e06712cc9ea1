#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace raster {

enum class Layout { grey, grey_alpha, palette, rgb, rgba, cmyk };

int channel_count(Layout layout);

struct PaletteEntry {
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t a = 255;  // below 255 where the palette's transparency says so
};

// A decoded raster. Samples are stored row after row with no padding:
// depths 1, 2 and 4 (grey and palette only) take one byte per sample holding
// the plain value 0 .. 2^depth - 1; depth 8 one byte; depth 16 two bytes,
// big-endian, as PNG stores them.
struct Image {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Layout layout = Layout::rgb;
    int depth = 8;  // bits per sample: 1, 2, 4, 8 or 16
    std::vector<std::uint8_t> samples;

    std::vector<PaletteEntry> palette;  // palette layout only
    // The one grey value or RGB colour that counts as transparent (a PNG
    // tRNS colour key), in sample units of `depth`; grey uses [0] only.
    std::optional<std::array<std::uint16_t, 3>> colour_key;
    std::vector<std::uint8_t> icc_profile;  // empty when the source had none

    std::size_t bytes_per_pixel() const;
    std::size_t row_bytes() const;
    std::uint8_t* row(std::int64_t y) { return samples.data() + static_cast<std::size_t>(y) * row_bytes(); }
    const std::uint8_t* row(std::int64_t y) const { return samples.data() + static_cast<std::size_t>(y) * row_bytes(); }

    // Same layout, palette, key and profile as `like`, with room for the
    // given size. Throws Error(too_large) when the size cannot be allocated.
    static Image like(const Image& like, std::int64_t width, std::int64_t height);
    // Allocates samples for width x height in the image's current layout.
    void allocate();
};

}  // namespace raster
