// Photoshop PSD and PSB sources, made byte by byte: the composite image of
// every colour mode we read, raw and PackBits, with alpha, palette
// transparency and an ICC profile; damaged and unsupported files by kind.

#include "raster/convert.h"
#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/png_reference.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes be(std::uint64_t v, int bytes)
{
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(std::uint8_t(v >> (8 * i)));
    return out;
}

// PackBits written plainly: runs of three or more equal bytes repeat, the
// rest go as literals; at most 128 bytes a packet.
Bytes packbits(const Bytes& row)
{
    Bytes out;
    std::size_t i = 0;
    while (i < row.size()) {
        std::size_t same = 1;
        while (i + same < row.size() && same < 128 && row[i + same] == row[i])
            ++same;
        if (same >= 3) {
            out.push_back(std::uint8_t(257 - same));
            out.push_back(row[i]);
            i += same;
            continue;
        }
        std::size_t end = i;
        while (end < row.size() && end - i < 128 &&
               !(end + 2 < row.size() && row[end] == row[end + 1] && row[end] == row[end + 2]))
            ++end;
        out.push_back(std::uint8_t(end - i - 1));
        out.insert(out.end(), row.begin() + std::ptrdiff_t(i), row.begin() + std::ptrdiff_t(end));
        i = end;
    }
    return out;
}

struct Psd {
    int version = 1;
    int width = 1, height = 1, depth = 8, mode = 3;
    std::vector<Bytes> planes;  // each channel's rows, one after another
    int compression = 0;
    Bytes colour_data = {};
    Bytes resources = {};
    Bytes layers = {};

    Bytes bytes() const
    {
        Bytes out = Bytes{'8', 'B', 'P', 'S'} + be(std::uint64_t(version), 2) + Bytes(6, 0) + be(planes.size(), 2) +
                    be(std::uint64_t(height), 4) + be(std::uint64_t(width), 4) + be(std::uint64_t(depth), 2) +
                    be(std::uint64_t(mode), 2);
        out = out + be(colour_data.size(), 4) + colour_data + be(resources.size(), 4) + resources;
        out = out + be(layers.size(), version == 2 ? 8 : 4) + layers + be(std::uint64_t(compression), 2);
        if (compression == 0) {
            for (const Bytes& plane : planes)
                out = out + plane;
            return out;
        }
        Bytes counts, data;
        for (const Bytes& plane : planes) {
            const std::size_t row_bytes = plane.size() / std::size_t(height);
            for (int y = 0; y < height; ++y) {
                const auto row = plane.begin() + std::ptrdiff_t(std::size_t(y) * row_bytes);
                const Bytes packed = packbits(Bytes(row, row + std::ptrdiff_t(row_bytes)));
                counts = counts + be(packed.size(), version == 2 ? 4 : 2);
                data = data + packed;
            }
        }
        return out + counts + data;
    }
};

// An image resource block with an empty name.
Bytes resource(int id, const Bytes& data, const std::string& name = "")
{
    Bytes block = Bytes{'8', 'B', 'I', 'M'} + be(std::uint64_t(id), 2);
    block.push_back(std::uint8_t(name.size()));
    block.insert(block.end(), name.begin(), name.end());
    if (block.size() % 2)
        block.push_back(0);
    block = block + be(data.size(), 4) + data;
    if (data.size() % 2)
        block.push_back(0);
    return block;
}

Bytes colour_table()
{
    Bytes table(768);
    for (int i = 0; i < 256; ++i) {
        table[std::size_t(i)] = std::uint8_t(i);
        table[std::size_t(256 + i)] = std::uint8_t(255 - i);
        table[std::size_t(512 + i)] = std::uint8_t(i / 2);
    }
    return table;
}

// A layer and mask section holding only the count of layers.
Bytes layer_info(int count)
{
    return be(2, 4) + be(std::uint16_t(count), 2);
}

struct PsdCase {
    const char* name;
    Bytes file;
    const char* format;
    Layout layout;
    int depth;
    Bytes samples;  // the decoded image's, row after row
    std::vector<int> palette_checked = {};   // entries compared with colour_table(), index 5 transparent
    Bytes icc = {};
};

class PsdLayout : public testing::TestWithParam<PsdCase> {};

TEST_P(PsdLayout, IsTheCompositesOwn)
{
    const PsdCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    raster::SourceImage source(dir / "image");
    EXPECT_EQ(source.format(), c.format);
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    EXPECT_EQ(image.icc_profile, c.icc);
    if (c.palette_checked.empty()) {
        EXPECT_TRUE(image.palette.empty());
        return;
    }
    ASSERT_EQ(image.palette.size(), 256u);
    for (int i : c.palette_checked) {
        const raster::PaletteEntry& e = image.palette[std::size_t(i)];
        EXPECT_EQ(e.r, i);
        EXPECT_EQ(e.g, 255 - i);
        EXPECT_EQ(e.b, i / 2);
        EXPECT_EQ(e.a, i == 5 ? 0 : 255) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Psd, PsdLayout,
    testing::Values(
        // Photoshop's bitmaps store ink, 1 for black; ours hold 1 for white.
        PsdCase{"bitmap_inverted", Psd{1, 10, 2, 1, 0, {{0xa0, 0x40, 0xff, 0xc0}}}.bytes(), "PSD", Layout::grey, 1,
                {0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        PsdCase{"grey_packbits", Psd{1, 3, 2, 8, 1, {{10, 20, 30, 7, 7, 7}}, 1}.bytes(), "PSD", Layout::grey, 8,
                {10, 20, 30, 7, 7, 7}},
        PsdCase{"grey_16_bit", Psd{1, 2, 1, 16, 1, {{0x12, 0x34, 0xab, 0xcd}}}.bytes(), "PSD", Layout::grey, 16,
                {0x12, 0x34, 0xab, 0xcd}},
        // The colours of partly transparent pixels are stored blended onto
        // white: 200 at alpha 128 is (200 - 127) * 255 / 128 = 145.4 unblended;
        // fully transparent and opaque pixels keep theirs.
        PsdCase{"grey_alpha_unblended", Psd{1, 3, 1, 8, 1, {{128, 200, 9}, {255, 128, 0}}}.bytes(), "PSD",
                Layout::grey_alpha, 8, {128, 255, 145, 128, 9, 0}},
        PsdCase{"indexed_with_transparent_entry",
                Psd{1, 3, 1, 8, 2, {{0, 5, 200}}, 0, colour_table(), resource(1047, {0, 5})}.bytes(), "PSD",
                Layout::palette, 8, {0, 5, 200}, {0, 5, 200, 255}},
        // Alpha is the first channel past the colours; a fifth is a spot
        // channel and left out.
        PsdCase{"rgba_packbits_spot_channel_ignored",
                Psd{1, 2, 2, 8, 3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}, {255, 0, 255, 255}, {77, 77, 77, 77}}, 1}
                    .bytes(),
                "PSD", Layout::rgba, 8, {1, 5, 9, 255, 2, 6, 9, 0, 3, 7, 9, 255, 4, 8, 9, 255}},
        PsdCase{"rgb_16_bit", Psd{1, 1, 1, 16, 3, {{0x01, 0x02}, {0x03, 0x04}, {0xfe, 0xff}}}.bytes(), "PSD",
                Layout::rgb, 16, {1, 2, 3, 4, 0xfe, 0xff}},
        // Stored as 0 for full ink; ours 255. CMYK's extra channel is not alpha.
        PsdCase{"cmyk_inverted", Psd{1, 2, 1, 8, 4, {{0, 255}, {255, 128}, {10, 20}, {255, 0}, {1, 2}}}.bytes(), "PSD",
                Layout::cmyk, 8, {255, 0, 245, 0, 0, 127, 235, 255}},
        PsdCase{"cmyk_16_bit", Psd{1, 1, 1, 16, 4, {{0, 0}, {0xff, 0xff}, {0x12, 0x34}, {0x80, 0x00}}}.bytes(), "PSD",
                Layout::cmyk, 16, {0xff, 0xff, 0, 0, 0xed, 0xcb, 0x7f, 0xff}},
        // PSB: an 8-byte layer section length and 4-byte row lengths.
        PsdCase{"psb_packbits", Psd{2, 3, 1, 8, 3, {{1, 1, 1}, {2, 3, 4}, {5, 5, 6}}, 1, {}, {}, {9, 9, 9, 9, 9}}.bytes(),
                "PSB", Layout::rgb, 8, {1, 2, 5, 1, 3, 5, 1, 4, 6}},
        // Resources with a name and odd lengths before the profile.
        PsdCase{"icc_profile_after_named_resource",
                Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}}, 0, {}, resource(1005, {1, 2, 3}, "ab") + resource(1039, {5, 4, 3, 2, 1})}
                    .bytes(),
                "PSD", Layout::rgb, 8, {1, 2, 3}, {}, {5, 4, 3, 2, 1}},
        // With layers, their count tells whether the extra channel is the
        // composite's transparency (negative) or a saved selection.
        PsdCase{"transparency_beside_layers", Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}, {0}}, 0, {}, {}, layer_info(-1)}.bytes(),
                "PSD", Layout::rgba, 8, {1, 2, 3, 0}},
        PsdCase{"saved_selection_beside_layers", Psd{1, 1, 1, 8, 3, {{1}, {2}, {3}, {0}}, 0, {}, {}, layer_info(2)}.bytes(),
                "PSD", Layout::rgb, 8, {1, 2, 3}},
        // Layers are skipped whatever they hold.
        PsdCase{"layer_section_skipped", Psd{1, 2, 1, 8, 1, {{4, 5}}, 0, {}, {}, Bytes(37, 0xee)}.bytes(), "PSD",
                Layout::grey, 8, {4, 5}}),
    [](const testing::TestParamInfo<PsdCase>& info) { return std::string(info.param.name); });

// A row packed by hand as ImageMagick writes them, with a no-op 0x80 after
// a repeat and a literal.
TEST(Psd, PackBitsNoOperationIsSkipped)
{
    // No planes: a header of no channels, to which one packed row is added.
    Bytes bytes = Psd{1, 5, 1, 8, 1, {}}.bytes();
    bytes[13] = 1;                // one channel
    bytes[bytes.size() - 1] = 1;  // PackBits
    const Bytes row = {0xfe, 0xc8, 0x01, 0x00, 0x07, 0x80};
    bytes = bytes + be(row.size(), 2) + row;
    TempDir dir;
    korvel_test::write_bytes(dir / "image", bytes);
    raster::SourceImage source(dir / "image");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), (Bytes{200, 200, 200, 0, 7}));
}

// The library's CMYK counts ink up from 0; Photoshop's down from 255. A
// white pixel (no ink), a black one (full K) and a cyan one, in 16 bits,
// reach a JPEG tile as those colours.
TEST(Psd, CmykReachesTilesAsTheColoursStored)
{
    const Bytes file = Psd{1, 3, 1, 16, 4,
                           {{0xff, 0xff, 0xff, 0xff, 0, 0},
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                            {0xff, 0xff, 0, 0, 0xff, 0xff}}}
                           .bytes();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", file);
    raster::SourceImage source(dir / "image");
    const raster::Image rgb = raster::prepare_for_jpeg(source.pixels());
    EXPECT_EQ(Bytes(rgb.samples.begin(), rgb.samples.end()), (Bytes{255, 255, 255, 0, 0, 0, 0, 255, 255}));
}

struct BadPsd {
    const char* name;
    Bytes file;
    ErrorKind kind;
    const char* words = "";  // in the message
};

class PsdFailure : public testing::TestWithParam<BadPsd> {};

TEST_P(PsdFailure, IsToldByItsKind)
{
    const BadPsd& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    try {
        raster::SourceImage source(dir / "image");
        source.pixels();
        FAIL() << "decoded";
    } catch (const raster::Error& error) {
        const bool memory_or_data = c.kind == ErrorKind::too_large && error.kind() == ErrorKind::truncated;
        EXPECT_TRUE(error.kind() == c.kind || memory_or_data) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
    }
}

Bytes cut(Bytes bytes, std::size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

Bytes rgb_2x2()
{
    return Psd{1, 2, 2, 8, 3, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}}.bytes();
}

// The same file with its compression field (after the three empty sections
// of rgb_2x2) set to `compression` and `data` behind it.
Bytes with_data(int compression, const Bytes& data)
{
    Bytes b = rgb_2x2();
    b.resize(26 + 12);
    return b + be(std::uint64_t(compression), 2) + data;
}

INSTANTIATE_TEST_SUITE_P(
    Psd, PsdFailure,
    testing::Values(
        BadPsd{"header_cut_short", cut(rgb_2x2(), 30), ErrorKind::truncated},
        BadPsd{"pixels_cut_short", cut(rgb_2x2(), 1), ErrorKind::truncated},
        BadPsd{"floating_point", Psd{1, 1, 1, 32, 3, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}.bytes(),
               ErrorKind::unsupported, "floating-point"},
        BadPsd{"lab", Psd{1, 1, 1, 8, 9, {{0}, {0}, {0}}}.bytes(), ErrorKind::unsupported, "Lab"},
        BadPsd{"multichannel", Psd{1, 1, 1, 8, 7, {{0}, {0}}}.bytes(), ErrorKind::unsupported, "multichannel"},
        BadPsd{"duotone", Psd{1, 1, 1, 8, 8, {{0}}}.bytes(), ErrorKind::unsupported, "duotone"},
        BadPsd{"zip", with_data(2, Bytes(40, 0)), ErrorKind::unsupported, "ZIP"},
        BadPsd{"zip_with_prediction", with_data(3, Bytes(40, 0)), ErrorKind::unsupported, "ZIP"},
        BadPsd{"unknown_compression", with_data(4, Bytes(40, 0)), ErrorKind::corrupt},
        BadPsd{"unknown_mode", Psd{1, 1, 1, 8, 5, {{0}}}.bytes(), ErrorKind::corrupt},
        BadPsd{"depth_7", Psd{1, 1, 1, 7, 1, {{0}}}.bytes(), ErrorKind::corrupt},
        BadPsd{"too_few_channels_for_rgb", Psd{1, 1, 1, 8, 3, {{0}, {0}}}.bytes(), ErrorKind::corrupt},
        BadPsd{"colour_table_short", Psd{1, 1, 1, 8, 2, {{0}}, 0, Bytes(767, 0)}.bytes(), ErrorKind::corrupt},
        BadPsd{"resource_longer_than_its_section",
               Psd{1, 1, 1, 8, 1, {{0}}, 0, {}, Bytes{'8', 'B', 'I', 'M', 4, 0x0f, 0, 0, 0, 0, 0, 9, 1, 2}}.bytes(),
               ErrorKind::corrupt},
        // Six row lengths of two bytes each, then the rows.
        BadPsd{"run_past_the_row", with_data(1, Bytes{0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2} + Bytes{0xfd, 1} + Bytes(10, 0)),
               ErrorKind::corrupt},
        BadPsd{"row_packed_short", with_data(1, Bytes{0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2} + Bytes{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
               ErrorKind::corrupt},
        BadPsd{"row_lengths_cut_short", with_data(1, Bytes{0, 2, 0, 2, 0}), ErrorKind::truncated},
        BadPsd{"wider_than_psd_allows", Psd{1, 30001, 1, 8, 1, {Bytes(30001, 0)}}.bytes(), ErrorKind::corrupt},
        // The largest PSB (300000 x 300000 16-bit RGBA, 720 GB decoded) with no
        // pixels: refused for its size, or found too short for its pixels.
        BadPsd{"largest_psb_no_data", Psd{2, 300000, 300000, 16, 3, {{}, {}, {}, {}}}.bytes() + Bytes(8, 0),
               ErrorKind::too_large}),
    [](const testing::TestParamInfo<BadPsd>& info) { return std::string(info.param.name); });

// Files written by ImageMagick (with a layer of their own before the
// composite) against PNGs ImageMagick made of them.
TEST(Psd, ImageMagickFilesMatchTheirPngTwins)
{
    for (const char* stem : {"psd_rgba", "psd_grey16"}) {
        SCOPED_TRACE(stem);
        const auto dir = korvel_test::test_data_dir();
        const auto reference = korvel_test::read_png_reference(dir / (std::string(stem) + ".png"));
        ASSERT_TRUE(reference);
        raster::SourceImage source(dir / (std::string(stem) + ".psd"));
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.width, reference->width);
        EXPECT_EQ(image.height, reference->height);
        EXPECT_EQ(image.depth, reference->depth);
        EXPECT_EQ(raster::channel_count(image.layout), reference->channels);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), reference->samples);
    }
}

}  // namespace
