#include "raster/decoders/bmp_check.h"

#include "raster/error.h"
#include "raster/file.h"
#include "raster/limits.h"
#include "raster/memory.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace raster {
namespace {

std::uint32_t le32(const unsigned char* at)
{
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

std::uint16_t le16(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> bmp_size(std::FILE* stream)
{
    std::array<unsigned char, 26> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), stream);
    std::rewind(stream);
    if (got < head.size() || head[0] != 'B' || head[1] != 'M' || le32(&head[14]) < 40)
        return std::nullopt;
    const auto width = static_cast<std::int32_t>(le32(&head[18]));
    const auto height = static_cast<std::int32_t>(le32(&head[22]));
    if (width <= 0 || height == 0)
        return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{width, std::llabs(static_cast<long long>(height))};
}

void check_bmp(std::FILE* stream, const std::string& name)
{
    std::array<unsigned char, 66> head{};
    const long long size = bytes_left(stream);
    const std::size_t got = std::fread(head.data(), 1, head.size(), stream);
    std::rewind(stream);
    if (got < 30 || head[0] != 'B' || head[1] != 'M' || size < 0)
        return;
    const std::uint32_t pixels_at = le32(&head[10]);
    const std::uint32_t header_size = le32(&head[14]);
    if (header_size < 40 || got < 34)
        return;  // OS/2 headers: Qt checks those itself
    const auto width = static_cast<std::int32_t>(le32(&head[18]));
    const auto height = static_cast<std::int32_t>(le32(&head[22]));
    const std::uint16_t bits = le16(&head[28]);
    const std::uint32_t compression = le32(&head[30]);
    // Too many pixels for memory is what the user needs to hear, not that
    // the file is short. Qt's reader decodes the BMP, so the worst case is
    // asked for, as the Qt decoder asks before it reads.
    if (width > 0)
        reserve_pixels(width, std::llabs(static_cast<long long>(height)), limits::most_bytes_per_pixel,
                       about_file("BMP", name));
    constexpr std::uint32_t plain = 0, bit_fields = 3, alpha_bit_fields = 6;
    if (compression != plain && compression != bit_fields && compression != alpha_bit_fields)
        return;
    if (width <= 0 || bits == 0 || bits > 32)
        return;

    if (compression != plain && bits >= 16 && got >= 66) {
        // The masks follow a 40-byte header, and sit at the same place in
        // the larger ones.
        for (int channel = 0; channel < 3; ++channel)
            if (le32(&head[54 + 4 * channel]) == 0)
                throw Error(ErrorKind::corrupt,
                            about_file("BMP", name) + ": its bit masks leave a colour channel no bits");
    }
    const unsigned long long stride = (static_cast<unsigned long long>(width) * bits + 31) / 32 * 4;
    const unsigned long long rows = static_cast<unsigned long long>(std::llabs(static_cast<long long>(height)));
    const unsigned long long needed = pixels_at + stride * rows;
    if (static_cast<unsigned long long>(size) < needed)
        throw Error(ErrorKind::truncated, about_file("BMP", name) + ": the file holds " + std::to_string(size) +
                                              " bytes, its pixels need " + std::to_string(needed));
}

}  // namespace raster
