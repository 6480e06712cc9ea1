#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raster {

// 16- and 32-bit BMP pixels split by bit masks (red, green, blue, alpha)
// into samples: each channel's value v of n bits is scaled to the full range
// of the samples, v * (2^d - 1) / (2^n - 1) rounded to the nearest, where d
// is 8, or 16 when a mask is wider than 8 bits. A zero alpha mask means no
// alpha.
class BmpBitFields {
public:
    // Throws Error(corrupt), opened by `about`, for a colour mask without
    // bits, a mask whose bits are not one run, masks that share bits, and
    // bits beyond the pixel's `bits`.
    BmpBitFields(const std::array<std::uint32_t, 4>& masks, unsigned bits, const std::string& about);

    bool has_alpha() const { return channels_ == 4; }
    int depth() const { return depth_; }

    // `width` stored pixels at `in` to RGB or RGBA samples at `out`.
    void convert_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) const;

private:
    struct Channel {
        std::uint32_t mask = 0;
        unsigned shift = 0;
        unsigned width = 0;
        std::vector<std::uint16_t> scaled;  // by value, for masks up to 16 bits
    };
    std::uint16_t sample(const Channel& c, std::uint32_t pixel) const;
    template <int Depth>
    void convert_any(const std::uint8_t* in, std::uint8_t* out, std::size_t width) const;

    std::array<Channel, 4> channel_;
    unsigned bytes_ = 4;
    unsigned channels_ = 3;
    int depth_ = 8;
    bool whole_bytes_ = false;  // every mask 8 bits on a byte boundary of a 32-bit pixel
};

}  // namespace raster
