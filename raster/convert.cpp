/*
 * Turns images of any layout and depth into 8-bit RGB for JPEG encoding. prepare_for_jpeg() picks
 * the path: RGBA is blended onto white, 8-bit RGB passes through, and the rest is converted pixel
 * by pixel. Both conversions write into a fresh image from rgb8_of_size() and bring samples to
 * 0..255 through sample8(), so the blending and ink arithmetic only meets 8-bit values.
 */
#include "raster/convert.h"

#include "raster/error.h"

#include <cstdint>

namespace raster {
namespace {

// One sample of `image` at byte offset `at`, scaled to 0..255.
std::uint8_t sample8(const Image& image, const std::uint8_t* at)
{
    // 16-bit samples are stored high byte first. Depths below 8 hold one sample in a whole byte,
    // not packed: at depth 4, 7 becomes (7 * 255 + 7) / 15 = 119. Adding half the divisor rounds
    // to nearest.
    switch (image.depth) {
    case 16: {
        const unsigned value = (unsigned{at[0]} << 8) | at[1];
        return static_cast<std::uint8_t>((value * 255 + 32767) / 65535);
    }
    case 8: return *at;
    default: {
        const unsigned max = (1u << image.depth) - 1;
        return static_cast<std::uint8_t>((*at * 255u + max / 2) / max);
    }
    }
}

// (c * a + 255 * (255 - a)) / 255 rounded to nearest; integers only, so the
// half-way cases cannot drift with floating point.
std::uint8_t over_white(unsigned c, unsigned a)
{
    // For c = 100 and a = 128 this is 12800 + 32385 = 45185, and (90370 + 255) / 510 gives 177.
    // Alpha 0 gives 255 and alpha 255 gives c back unchanged.
    const unsigned scaled = c * a + 255 * (255 - a);
    return static_cast<std::uint8_t>((scaled * 2 + 255) / 510);
}

// Sets the layout and depth before allocating, as the buffer's size depends on them. Callers must
// write every pixel, since the buffer is not to be relied on for initial values.
Image rgb8_of_size(const Image& image)
{
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.layout = Layout::rgb;
    out.depth = 8;
    out.allocate_for_overwrite();
    return out;
}

}  // namespace

Image flatten_onto_white(const Image& rgba)
{
    Image out = rgb8_of_size(rgba);
    const std::size_t step = rgba.depth == 16 ? 2 : 1;
    for (std::int64_t y = 0; y < rgba.height; ++y) {
        const std::uint8_t* in = rgba.row(y);
        std::uint8_t* to = out.row(y);
        for (std::int64_t x = 0; x < rgba.width; ++x, in += 4 * step, to += 3) {
            // Alpha is the fourth sample, reduced to 8 bits like the colours before they are
            // blended.
            const unsigned a = sample8(rgba, in + 3 * step);
            for (int c = 0; c < 3; ++c)
                to[c] = over_white(sample8(rgba, in + c * step), a);
        }
    }
    return out;
}

Image to_rgb8(const Image& image)
{
    Image out = rgb8_of_size(image);
    const std::size_t step = image.depth == 16 ? 2 : 1;
    // Stepping by the whole pixel passes over an alpha sample that the cases below do not read.
    const std::size_t bpp = image.bytes_per_pixel();
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.row(y);
        std::uint8_t* to = out.row(y);
        for (std::int64_t x = 0; x < image.width; ++x, in += bpp, to += 3) {
            switch (image.layout) {
            case Layout::grey:
            case Layout::grey_alpha:
                to[0] = to[1] = to[2] = sample8(image, in);
                break;
            case Layout::palette: {
                // An index past the palette's end shows as black.
                const PaletteEntry entry = *in < image.palette.size() ? image.palette[*in] : PaletteEntry{};
                to[0] = entry.r;
                to[1] = entry.g;
                to[2] = entry.b;
                break;
            }
            case Layout::rgb:
            case Layout::rgba:
                for (int c = 0; c < 3; ++c)
                    to[c] = sample8(image, in + c * step);
                break;
            case Layout::cmyk: {
                // The plain device conversion: (255 - c) * (255 - k) / 255.
                const unsigned white = 255u - sample8(image, in + 3 * step);
                for (int c = 0; c < 3; ++c) {
                    const unsigned ink = 255u - sample8(image, in + c * step);
                    // With c = 55 and k = 105, ink is 200 and white 150, so (30000 + 127) / 255
                    // gives 118.
                    to[c] = static_cast<std::uint8_t>((ink * white + 127) / 255);
                }
                break;
            }
            }
        }
    }
    return out;
}

// RGBA is tested first because to_rgb8() would drop its alpha. Grey with alpha does go there and
// loses it, as does 16-bit RGB to be scaled down.
Image prepare_for_jpeg(Image image)
{
    if (image.layout == Layout::rgba)
        return flatten_onto_white(image);
    if (image.layout == Layout::rgb && image.depth == 8)
        return image;
    return to_rgb8(image);
}

}  // namespace raster
