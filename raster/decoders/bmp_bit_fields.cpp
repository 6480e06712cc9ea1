/*
 * Splits BMP pixels into RGB or RGBA samples by their bit masks. The constructor checks the masks,
 * settles one output depth for all channels and builds a scaling table for each mask of up to 16
 * bits. convert_row() then copies bytes directly when each mask is a whole byte, and otherwise
 * goes through convert_any() and sample().
 */
#include "raster/decoders/bmp_bit_fields.h"

#include "raster/error.h"

#include <bit>

namespace raster {
namespace {

const char* const channel_names[] = {"red", "green", "blue", "alpha"};

}  // namespace

BmpBitFields::BmpBitFields(const std::array<std::uint32_t, 4>& masks, unsigned bits, const std::string& about)
{
    auto fail = [&](const std::string& what) { throw Error(ErrorKind::corrupt, about + ": " + what); };
    bytes_ = bits / 8;
    channels_ = masks[3] != 0 ? 4 : 3;
    // Shifting a 32-bit value by 32 is undefined, so the full width has its own case here and in
    // the run check below.
    const std::uint32_t pixel_bits = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
    std::uint32_t taken = 0;
    whole_bytes_ = bits == 32;
    for (unsigned i = 0; i < channels_; ++i) {
        const std::uint32_t mask = masks[i];
        if (mask == 0)
            fail("its bit masks leave the " + std::string(channel_names[i]) + " channel no bits");
        Channel& c = channel_[i];
        c.mask = mask;
        c.shift = static_cast<unsigned>(std::countr_zero(mask));
        c.width = static_cast<unsigned>(std::popcount(mask));
        // Mask 0xF800 has shift 11 and width 5, and shifted down it is 31 = 2^5 - 1, one run. Mask
        // 0x0500 shifts down to 5 but has two bits, so 5 differs from 3 and it is refused.
        if ((mask >> c.shift) != (c.width == 32 ? 0xffffffffu : (1u << c.width) - 1))
            fail("its " + std::string(channel_names[i]) + " bit mask is not one run of bits");
        if (mask & ~pixel_bits)
            fail("its " + std::string(channel_names[i]) + " bit mask lies beyond the pixel's " + std::to_string(bits) +
                 " bits");
        if (mask & taken)
            fail("its bit masks overlap");
        taken |= mask;
        if (c.width > 8)
            depth_ = 16;
        whole_bytes_ = whole_bytes_ && c.width == 8 && c.shift % 8 == 0;
    }
    // The tables need a second loop, because a later channel's wide mask can still raise the depth
    // for all of them.
    const std::uint64_t full = depth_ == 16 ? 65535 : 255;
    for (unsigned i = 0; i < channels_; ++i) {
        Channel& c = channel_[i];
        // A table for a wider mask could need up to 2^32 entries, so sample() computes those
        // values instead.
        if (c.width > 16)
            continue;
        const std::uint64_t most = (std::uint64_t{1} << c.width) - 1;
        c.scaled.resize(static_cast<std::size_t>(most + 1));
        // For a 5-bit channel at depth 8, 16 becomes (16 * 255 + 15) / 31 = 132.
        for (std::uint64_t v = 0; v <= most; ++v)
            c.scaled[v] = static_cast<std::uint16_t>((v * full + most / 2) / most);
    }
}

std::uint16_t BmpBitFields::sample(const Channel& c, std::uint32_t pixel) const
{
    const std::uint32_t v = (pixel & c.mask) >> c.shift;
    if (!c.scaled.empty())
        return c.scaled[v];
    // Only masks wider than 16 bits get here, and they have already set the depth to 16, hence the
    // fixed 65535. The product needs 64 bits.
    const std::uint64_t most = (std::uint64_t{1} << c.width) - 1;
    return static_cast<std::uint16_t>((v * std::uint64_t{65535} + most / 2) / most);
}

template <int Depth>
void BmpBitFields::convert_any(const std::uint8_t* in, std::uint8_t* out, std::size_t width) const
{
    const unsigned channels = channels_;
    for (std::size_t x = 0; x < width; ++x, in += bytes_) {
        // Pixels are stored low byte first, whatever the machine's own byte order.
        std::uint32_t pixel = in[0] | std::uint32_t{in[1]} << 8;
        if (bytes_ == 4)
            pixel |= std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
        // Samples come out in channel order, red first, whatever the order of the masks' bits. At
        // depth 16 each is written high byte first, as sample8() in raster/convert.cpp reads it.
        for (unsigned i = 0; i < channels; ++i) {
            const std::uint16_t s = sample(channel_[i], pixel);
            if constexpr (Depth == 8) {
                *out++ = static_cast<std::uint8_t>(s);
            } else {
                *out++ = static_cast<std::uint8_t>(s >> 8);
                *out++ = static_cast<std::uint8_t>(s & 0xff);
            }
        }
    }
}

void BmpBitFields::convert_row(const std::uint8_t* in, std::uint8_t* out, std::size_t width) const
{
    // A shift of 16 means the channel is byte 2 of the pixel. Without alpha the fourth byte is
    // skipped.
    if (whole_bytes_) {
        // The usual BGRA and BGRX: bytes picked, no arithmetic.
        const unsigned r = channel_[0].shift / 8, g = channel_[1].shift / 8, b = channel_[2].shift / 8;
        if (channels_ == 4) {
            const unsigned a = channel_[3].shift / 8;
            for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
                out[0] = in[r];
                out[1] = in[g];
                out[2] = in[b];
                out[3] = in[a];
            }
        } else {
            for (std::size_t x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = in[r];
                out[1] = in[g];
                out[2] = in[b];
            }
        }
        return;
    }
    if (depth_ == 8)
        convert_any<8>(in, out, width);
    else
        convert_any<16>(in, out, width);
}

}  // namespace raster
