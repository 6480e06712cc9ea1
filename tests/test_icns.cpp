// Apple icon families, made byte by byte: packed RGB planes with and
// without their masks, ARGB planes, PNG elements, the choice of the largest
// image, and damaged files; and one family png2icns wrote, against the PNG
// it was made from.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::be32;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::first;
using korvel_test::operator+;
using korvel_test::ReaderDamage;

Bytes text(const char* t)
{
    return Bytes(t, t + std::strlen(t));
}

// A type, its length counting the 8-byte header, and the data.
Bytes element(const char* type, const Bytes& data)
{
    return text(type) + be32(std::uint32_t(data.size() + 8)) + data;
}

Bytes icns(const std::vector<Bytes>& elements)
{
    Bytes body;
    for (const Bytes& e : elements)
        body = body + e;
    return text("icns") + be32(std::uint32_t(body.size() + 8)) + body;
}

// Packed plane codes: n (3 to 130) copies of v, or the bytes as they are.
Bytes run(int n, std::uint8_t v)
{
    return {std::uint8_t(n + 125), v};
}

Bytes literal(const Bytes& bytes)
{
    return Bytes{std::uint8_t(bytes.size() - 1)} + bytes;
}

// `count` samples of v in runs as long as they go.
Bytes runs(std::size_t count, std::uint8_t v)
{
    Bytes out;
    for (; count >= 130 + 3 || count == 130; count -= 130)
        out = out + run(130, v);
    if (count > 130)
        out = out + run(int(count - 3), v) + run(3, v), count = 0;
    if (count >= 3)
        out = out + run(int(count), v);
    else
        for (std::size_t i = 0; i < count; ++i)
            out = out + literal({v});
    return out;
}

Bytes repeated(std::size_t count, std::uint8_t v)
{
    return Bytes(count, v);
}

Bytes counting(std::size_t count, std::uint8_t from = 0)
{
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(std::uint8_t(from + i));
    return out;
}

// The 16 x 16 planes the packed codes below make.
const Bytes red16 = Bytes{10, 20, 30} + repeated(130, 40) + repeated(123, 50);
const Bytes green16 = repeated(128, 7) + repeated(128, 8);
const Bytes blue16 = counting(256);
const Bytes packed_rgb16 = literal({10, 20, 30}) + run(130, 40) + run(123, 50) + run(128, 7) + run(128, 8) +
                           literal(counting(128)) + literal(counting(128, 128));
const Bytes mask16 = counting(256, 0x55);

// Planes interleaved into pixels.
Bytes interleave(const std::vector<Bytes>& planes)
{
    Bytes out;
    for (std::size_t i = 0; i < planes[0].size(); ++i)
        for (const Bytes& plane : planes)
            out.push_back(plane[i]);
    return out;
}

// A PNG file of the given RGBA pixels, written by Qt.
Bytes png_file(int width, int height, const Bytes& rgba)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), rgba.data() + std::size_t(y) * std::size_t(width) * 4, std::size_t(width) * 4);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

Bytes pattern(int width, int height)
{
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out = out + Bytes{std::uint8_t(x * 10), std::uint8_t(y * 10), std::uint8_t(x + y), std::uint8_t(255 - x * y)};
    return out;
}

struct IcnsCase {
    const char* name;
    Bytes file;
    int width, height;
    Layout layout;
    Bytes samples;  // top row first
};

void PrintTo(const IcnsCase& c, std::ostream* out)
{
    *out << c.name;
}

class IcnsLayout : public testing::TestWithParam<IcnsCase> {};

TEST_P(IcnsLayout, IsTheLargestImage)
{
    const IcnsCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "icon", c.file);
    raster::SourceImage source(dir / "icon");
    EXPECT_EQ(source.format(), "ICNS");
    EXPECT_EQ(source.width(), c.width);
    EXPECT_EQ(source.height(), c.height);
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, 8);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
}

const Bytes toc = element("TOC ", text("is32") + be32(8 + 774));

INSTANTIATE_TEST_SUITE_P(
    Icns, IcnsLayout,
    testing::Values(
        IcnsCase{"rgb_planes_with_their_mask", icns({element("is32", packed_rgb16), element("s8mk", mask16)}), 16,
                 16, Layout::rgba, interleave({red16, green16, blue16, mask16})},
        IcnsCase{"rgb_planes_without_a_mask", icns({element("is32", packed_rgb16)}), 16, 16, Layout::rgb,
                 interleave({red16, green16, blue16})},
        // Elements in any order, a table of contents first.
        IcnsCase{"mask_before_its_image", icns({toc, element("s8mk", mask16), element("is32", packed_rgb16)}), 16,
                 16, Layout::rgba, interleave({red16, green16, blue16, mask16})},
        // 128 x 128 after four zero bytes, larger than the 16 x 16 before it.
        IcnsCase{"it32_the_largest",
                 icns({element("is32", packed_rgb16), element("s8mk", mask16),
                       element("it32", Bytes(4, 0) + runs(16384, 1) + runs(16384, 2) + runs(16384, 3)),
                       element("t8mk", repeated(16384, 200))}),
                 128, 128, Layout::rgba,
                 interleave({repeated(16384, 1), repeated(16384, 2), repeated(16384, 3), repeated(16384, 200)})},
        // Older writers stored 32-bit pixels unpacked, the first byte unused.
        IcnsCase{"unpacked_32_bit_pixels",
                 icns({element("il32", interleave({repeated(1024, 0xee), counting(1024), repeated(1024, 9),
                                                   counting(1024, 3)})),
                       element("is32", packed_rgb16)}),
                 32, 32, Layout::rgb, interleave({counting(1024), repeated(1024, 9), counting(1024, 3)})},
        IcnsCase{"argb_planes",
                 icns({element("ic04", text("ARGB") + runs(256, 128) + packed_rgb16)}), 16, 16, Layout::rgba,
                 interleave({red16, green16, blue16, repeated(256, 128)})},
        // A PNG element, larger by its own header (20 x 20) than the packed
        // 16 x 16, whatever size its type stands for.
        IcnsCase{"png_element", icns({element("is32", packed_rgb16), element("ic11", png_file(20, 20, pattern(20, 20)))}),
                 20, 20, Layout::rgba, pattern(20, 20)},
        // Of one size the deeper: ARGB over RGB planes without a mask.
        IcnsCase{"deeper_of_one_size",
                 icns({element("is32", packed_rgb16), element("ic04", text("ARGB") + runs(256, 128) + packed_rgb16)}),
                 16, 16, Layout::rgba, interleave({red16, green16, blue16, repeated(256, 128)})},
        // A larger element in no coding this reader knows is passed over.
        IcnsCase{"unknown_coding_passed_over", icns({element("ic10", Bytes(64, 0x11)), element("is32", packed_rgb16)}),
                 16, 16, Layout::rgb, interleave({red16, green16, blue16})},
        // A PNG element of a type for 256 x 256 holding 4 x 4 loses.
        IcnsCase{"png_element_smaller_than_its_type",
                 icns({element("ic08", png_file(4, 4, pattern(4, 4))), element("is32", packed_rgb16)}), 16, 16,
                 Layout::rgb, interleave({red16, green16, blue16})}),
    [](const testing::TestParamInfo<IcnsCase>& info) { return std::string(info.param.name); });

// A 3 x 1 PNG file whose IHDR gives another size, its CRC made anew.
Bytes png_sized(std::uint32_t width, std::uint32_t height)
{
    Bytes png = png_file(3, 1, pattern(3, 1));
    for (std::size_t i = 0; i < 4; ++i) {
        png[16 + i] = std::uint8_t(width >> (24 - 8 * i));
        png[20 + i] = std::uint8_t(height >> (24 - 8 * i));
    }
    const std::uint32_t crc = korvel_test::crc32(png.data() + 12, 17);
    for (std::size_t i = 0; i < 4; ++i)
        png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
    return png;
}

const Bytes good = icns({element("is32", packed_rgb16), element("s8mk", mask16)});

INSTANTIATE_TEST_SUITE_P(
    Icns, ReaderDamage,
    testing::Values(
        Damage{"cut_in_the_image", first(good, 200), ErrorKind::truncated},
        Damage{"cut_in_the_mask", first(good, good.size() - 1), ErrorKind::truncated},
        Damage{"cut_in_the_header", first(good, 6), ErrorKind::truncated},
        Damage{"length_below_the_header", text("icns") + be32(4), ErrorKind::corrupt},
        Damage{"element_length_below_its_header", text("icns") + be32(20) + text("is32") + be32(4) + Bytes(4),
                ErrorKind::corrupt},
        // The file holds more than the header counts, and the last element
        // goes past what it counts.
        Damage{"element_past_the_declared_length",
                [] {
                    Bytes file = good;
                    file[7] = std::uint8_t(file[7] - 1);
                    return file;
                }(),
                ErrorKind::corrupt},
        Damage{"plane_data_ends", icns({element("is32", literal({10, 20, 30}) + run(130, 40) + run(123, 50))}),
                ErrorKind::corrupt},
        Damage{"run_past_the_plane",
                icns({element("is32", run(130, 1) + run(127, 2) + run(128, 7) + run(128, 8) + runs(256, 3))}),
                ErrorKind::corrupt},
        Damage{"mask_too_short", icns({element("is32", packed_rgb16), element("s8mk", counting(100))}),
                ErrorKind::corrupt},
        Damage{"argb_planes_end", icns({element("ic04", text("ARGB") + runs(256, 128) + runs(300, 1))}),
                ErrorKind::corrupt},
        Damage{"png_element_damaged",
                icns({element("ic07", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'} + Bytes(40, 1))}),
                ErrorKind::corrupt},
        // Only a 1-bit icon and its mask, which this reader does not read.
        Damage{"no_image_it_reads", icns({element("ICN#", Bytes(256, 0))}), ErrorKind::unsupported},
        Damage{"huge_png_element", icns({element("ic10", first(png_sized(100000, 100000), 33) + Bytes(20))}),
                ErrorKind::too_large}),
    korvel_test::damage_name);

// A JPEG 2000 element of the largest type goes to the JPEG 2000 reader,
// which is handed the file where the element's data starts; the junk after
// its signature box fails there, at the first pixels, with the size the
// type stands for.
TEST(Icns, LargestJpeg2000ElementGoesToItsReader)
{
    TempDir dir;
    const Bytes jp2_signature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    korvel_test::write_bytes(dir / "icon.icns",
                             icns({element("is32", packed_rgb16), element("ic10", jp2_signature + Bytes(40, 0xab))}));
    raster::SourceImage source(dir / "icon.icns");
    EXPECT_EQ(source.format(), "ICNS");
    EXPECT_EQ(source.width(), 1024);
    EXPECT_EQ(source.height(), 1024);
    EXPECT_THROW(source.pixels(), raster::Error);
}

#if KORVEL_READS_JPEG2000
// A 512 x 512 element in JPEG 2000, written losslessly by opj_compress from
// the PNG it is compared with.
TEST(Icns, Jpeg2000ElementDecodesToItsSource)
{
    raster::SourceImage source(korvel_test::test_data("icon-jp2-512.icns"));
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, Layout::rgba);
    EXPECT_EQ(korvel_test::compare_with_reference(image, korvel_test::test_data("icon-jp2-512.png")), std::nullopt);
}
#endif

// png2icns's family of a 16 x 16 and a 32 x 32 image (packed planes and
// 8-bit masks): the larger is the PNG it was made from, alpha and all.
TEST(Icns, WrittenByPng2icnsIsItsLargerSource)
{
    raster::SourceImage source(korvel_test::test_data("icon-16-32.icns"));
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, Layout::rgba);
    EXPECT_EQ(korvel_test::compare_with_reference(image, korvel_test::test_data("icon-32.png")), std::nullopt);
}

}  // namespace
