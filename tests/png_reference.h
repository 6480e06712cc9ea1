#pragma once

// Reference pixels for the real files under tests/data: their PNG twins,
// made by the tool that wrote the file, read here with libpng directly so
// that no decoder under test takes part.

#include "tests/support.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvel_test {

struct PngPixels {
    int width = 0, height = 0;
    int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; palettes expanded
    int depth = 8;     // 8 or 16
    std::vector<std::uint8_t> samples;  // 16-bit big-endian, as the Image keeps them
};

namespace png_reference_detail {
struct Reader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
};
inline void read(png_structp png, png_bytep out, png_size_t length)
{
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (reader->bytes->size() - reader->at < length)
        png_error(png, "the PNG ends early");
    std::memcpy(out, reader->bytes->data() + reader->at, length);
    reader->at += length;
}
}  // namespace png_reference_detail

// Nothing when libpng cannot read the file. Palettes and low bit depths are
// expanded to 8 bits; 16 bits are kept.
inline std::optional<PngPixels> read_png_reference(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_reference_detail::Reader reader{&bytes};
    // Static, so that nothing changed after setjmp lives in its frame.
    static PngPixels pixels;
    static std::vector<png_bytep> rows;
    pixels = PngPixels{};
    rows.clear();
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &reader, png_reference_detail::read);
    png_read_info(png, info);
    png_set_expand(png);
    png_read_update_info(png, info);
    pixels.width = static_cast<int>(png_get_image_width(png, info));
    pixels.height = static_cast<int>(png_get_image_height(png, info));
    pixels.channels = png_get_channels(png, info);
    pixels.depth = png_get_bit_depth(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    pixels.samples.resize(row_bytes * static_cast<std::size_t>(pixels.height));
    rows.resize(static_cast<std::size_t>(pixels.height));
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = pixels.samples.data() + y * row_bytes;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

}  // namespace korvel_test
