// FITS sources, made card by card: 8- and 16-bit samples, signed and
// unsigned, the first plane of a cube, rows stored bottom first, read whole
// and in bands; damaged headers and data; refusals that name what is not
// read; an image larger than the memory left. ImageMagick's own FITS file is
// checked against its own decode of it.

#include "raster/error.h"
#include "raster/floating_point.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::Damage;
using korvel_test::first;
using korvel_test::operator+;
using korvel_test::ReaderDamage;
using Cards = std::vector<std::string>;

// A value card: the keyword in 8 columns, "= ", the value right-aligned to
// column 30, as the fixed format has it.
std::string card(const std::string& keyword, const std::string& value)
{
    std::string text = keyword;
    text.resize(8, ' ');
    text += "= ";
    text += std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
    return text;
}

Cards image_cards(int bitpix, std::vector<int> axes)
{
    Cards cards = {card("SIMPLE", "T"), card("BITPIX", std::to_string(bitpix)),
                   card("NAXIS", std::to_string(axes.size()))};
    for (std::size_t i = 0; i < axes.size(); ++i)
        cards.push_back(card("NAXIS" + std::to_string(i + 1), std::to_string(axes[i])));
    return cards;
}

Cards operator+(Cards a, const Cards& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The cards, each filled to 80 columns, then END and the rest of the last
// 2880-byte block in spaces; the data behind, filled to a whole block
// where `pad`.
Bytes fits(Cards cards, const Bytes& data, bool end = true, bool pad = true)
{
    if (end)
        cards.push_back("END");
    std::string header;
    for (std::string c : cards) {
        c.resize(80, ' ');
        header += c;
    }
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    Bytes bytes(header.begin(), header.end());
    bytes = bytes + data;
    if (pad)
        bytes.resize((bytes.size() + 2879) / 2880 * 2880, 0);
    return bytes;
}

struct FitsCase {
    const char* name;
    Bytes file;
    int depth;
    Bytes samples;  // the decoded grey image's, top row first; 16-bit big-endian
};

// A width x height plane of `planes` (the first plane, then the others)
// whose stored bytes follow a pattern, and the image it decodes to: the
// stored rows bottom up, the top bit of each 16-bit sample flipped.
FitsCase pattern(const char* name, int bitpix, int width, int height, int planes = 1)
{
    const int sample_bytes = bitpix / 8;
    const std::size_t row_bytes = static_cast<std::size_t>(width * sample_bytes);
    Bytes data;
    for (int plane = 0; plane < planes; ++plane)
        for (int stored = 0; stored < height; ++stored)
            for (std::size_t i = 0; i < row_bytes; ++i)
                data.push_back(static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(stored) * 13 + plane * 101));
    Bytes samples;
    for (int y = 0; y < height; ++y) {
        const auto row = data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(height - 1 - y) * row_bytes);
        samples.insert(samples.end(), row, row + static_cast<std::ptrdiff_t>(row_bytes));
        if (bitpix == 16)
            for (std::size_t i = samples.size() - row_bytes; i < samples.size(); i += 2)
                samples[i] ^= 0x80;
    }
    std::vector<int> axes = {width, height};
    if (planes > 1)
        axes.push_back(planes);
    return {name, fits(image_cards(bitpix, axes), data), bitpix, samples};
}

class FitsLayout : public testing::TestWithParam<FitsCase> {};

// Whole, and in bands of 1 then 2, 4 ... rows and of 3 then 6 ... rows,
// each band read from the plane's end upwards.
TEST_P(FitsLayout, IsTheFirstPlaneWithTheFirstStoredRowAtTheBottom)
{
    const FitsCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image.fits", c.file);
    for (const std::int64_t first_rows : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
        SCOPED_TRACE(first_rows == 0 ? "whole" : "in bands from " + std::to_string(first_rows));
        raster::Image image;
        if (first_rows == 0) {
            raster::SourceImage source(dir / "image.fits");
            EXPECT_EQ(source.format(), "FITS");
            image = source.pixels();
        } else {
            image = korvel_test::read_in_bands(dir / "image.fits", first_rows);
        }
        EXPECT_EQ(image.layout, Layout::grey);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(Bytes(image.samples.begin(), image.samples.end()), c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fits, FitsLayout,
    testing::Values(
        FitsCase{"bytes", fits(image_cards(8, {3, 2}), {1, 2, 3, 4, 5, 6}), 8, {4, 5, 6, 1, 2, 3}},
        // Unsigned 16-bit as stored with BZERO 32768: -32768 is 0, 32767 is
        // 65535, -28108 (0x9234) is 0x1234.
        FitsCase{"unsigned_16_bit",
                 fits(image_cards(16, {2, 2}) + Cards{card("BSCALE", "1.000000E+00"), card("BZERO", "3.276800E+04")},
                      {0x80, 0x00, 0x7f, 0xff, 0x92, 0x34, 0x00, 0x01}),
                 16, {0x12, 0x34, 0x80, 0x01, 0x00, 0x00, 0xff, 0xff}},
        // Signed 16-bit (no BZERO) moved up by 32768: -32768 -> 0, -1 ->
        // 32767, 0 -> 32768, 32767 -> 65535.
        FitsCase{"signed_16_bit", fits(image_cards(16, {4, 1}), {0x80, 0x00, 0xff, 0xff, 0x00, 0x00, 0x7f, 0xff}), 16,
                 {0x00, 0x00, 0x7f, 0xff, 0x80, 0x00, 0xff, 0xff}},
        // Signed bytes: -128 .. 127 are stored 0 .. 255 already.
        FitsCase{"signed_bytes", fits(image_cards(8, {2, 1}) + Cards{card("BZERO", "-128")}, {0, 255}), 8, {0, 255}},
        // A cube of two planes of 2 x 1: the first plane only.
        FitsCase{"first_plane_of_a_cube", fits(image_cards(8, {2, 1, 2}), {1, 2, 3, 4}), 8, {1, 2}},
        // Forty cards of history push the data into the second block; values
        // in free format with comments and a Fortran exponent.
        FitsCase{"header_of_two_blocks",
                 fits(image_cards(8, {1, 2}) + Cards(40, "HISTORY made by hand / with a slash") +
                          Cards{"BSCALE  = 1.0D0 / no scaling", "BZERO   = 0 / unsigned", "OBJECT  = 'M31 / A'"},
                      {7, 9}),
                 8, {9, 7}},
        // Data without the padding of its last block is still whole.
        FitsCase{"data_not_padded", fits(image_cards(8, {1, 1}), {42}, true, false), 8, {42}},
        // Enough rows for several bands; the planes after the first differ.
        pattern("rows_of_bytes", 8, 5, 23), pattern("rows_of_16_bit", 16, 3, 19),
        pattern("first_plane_of_a_cube_of_16_bit", 16, 4, 11, 3)),
    [](const testing::TestParamInfo<FitsCase>& info) { return std::string(info.param.name); });

const Bytes six(6, 1);

INSTANTIATE_TEST_SUITE_P(
    Fits, ReaderDamage,
    testing::Values(
        Damage{"header_cut_short", first(fits(image_cards(8, {3, 2}), six), 2000), ErrorKind::truncated},
        // A full block of cards and no END before the file ends.
        Damage{"file_ends_before_end", fits(image_cards(8, {3, 2}) + Cards(31, "COMMENT"), {}, false),
                ErrorKind::truncated},
        Damage{"rows_cut_short", fits(image_cards(16, {3, 2}), six, true, false), ErrorKind::truncated},
        // The top row, stored last and read first in bands, lacks a byte.
        Damage{"top_row_cut_short", fits(image_cards(16, {3, 4}), Bytes(23, 1), true, false), ErrorKind::truncated},
        // The first plane is there, the second is not.
        Damage{"second_plane_missing", fits(image_cards(8, {3, 2, 2}), six, true, false), ErrorKind::truncated},
        Damage{"no_end_in_a_thousand_blocks", fits(image_cards(8, {3, 2}) + Cards(36 * 1000, "COMMENT"), {}, false),
                ErrorKind::corrupt, "no END"},
        Damage{"bitpix_12", fits(image_cards(12, {3, 2}), six), ErrorKind::corrupt, "BITPIX 12"},
        Damage{"axes_out_of_order",
                fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS2", "2"),
                      card("NAXIS1", "3")},
                     six),
                ErrorKind::corrupt, "NAXIS2 where NAXIS1 belongs"},
        Damage{"bitpix_not_a_number", fits({card("SIMPLE", "T"), card("BITPIX", "sixteen")}, six),
                ErrorKind::corrupt},
        Damage{"naxis_with_a_comment_only", fits({card("SIMPLE", "T"), card("BITPIX", "8"), "NAXIS   = / none"}, six),
                ErrorKind::corrupt},
        Damage{"lower_case_keyword", fits(image_cards(8, {3, 2}) + Cards{"bzero   =                    0"}, six),
                ErrorKind::corrupt},
        Damage{"tab_in_a_card", fits(image_cards(8, {3, 2}) + Cards{"COMMENT \tx"}, six), ErrorKind::corrupt},
        Damage{"text_after_end", fits(image_cards(8, {3, 2}) + Cards{"END     of header"}, six, false),
                ErrorKind::corrupt},
        Damage{"bzero_not_a_number", fits(image_cards(8, {3, 2}) + Cards{card("BZERO", "'zero'")}, six),
                ErrorKind::corrupt},
        Damage{"no_pixels", fits(image_cards(8, {0, 2}), {}), ErrorKind::corrupt},
        Damage{"float_samples", fits(image_cards(-32, {3, 2}), Bytes(24, 0)), ErrorKind::unsupported,
                std::string(raster::floating_point_refusal)},
        Damage{"double_samples", fits(image_cards(-64, {3, 2}), Bytes(48, 0)), ErrorKind::unsupported,
                std::string(raster::floating_point_refusal)},
        Damage{"int32_samples", fits(image_cards(32, {3, 2}), Bytes(24, 0)), ErrorKind::unsupported,
                "32-bit integer samples cannot go into PNG or JPEG tiles"},
        Damage{"int64_samples", fits(image_cards(64, {3, 2}), Bytes(48, 0)), ErrorKind::unsupported,
                "64-bit integer samples"},
        Damage{"one_axis", fits(image_cards(8, {6}), six), ErrorKind::unsupported, "NAXIS 1"},
        Damage{"no_axes", fits(image_cards(8, {}) + Cards{card("EXTEND", "T")}, {}), ErrorKind::unsupported,
                "NAXIS 0"},
        Damage{"scaled", fits(image_cards(8, {3, 2}) + Cards{card("BSCALE", "2.5")}, six), ErrorKind::unsupported,
                "BSCALE 2.5"},
        Damage{"offset", fits(image_cards(16, {3, 2}) + Cards{card("BZERO", "100")}, Bytes(12, 0)),
                ErrorKind::unsupported, "BZERO 100"},
        Damage{"not_conforming", fits({card("SIMPLE", "F"), card("BITPIX", "8"), card("NAXIS", "0")}, {}),
                ErrorKind::unsupported, "SIMPLE = F"},
        Damage{"random_groups",
                fits(image_cards(8, {0, 3, 1}) + Cards{card("GROUPS", "T"), card("PCOUNT", "0"), card("GCOUNT", "1")},
                     Bytes(3, 0)),
                ErrorKind::unsupported, "random groups"},
        // 10^12 x 10^12 declared, six bytes given.
        Damage{"huge_header", fits(image_cards(16, {1000000000, 1000000000}), six), ErrorKind::too_large}),
    korvel_test::damage_name);

// Rows are read a band at a time, so an image larger than both the memory
// and the disk left is still read: only its bands need room.
TEST(FitsBands, AnImageBeyondTheMemoryAndDiskLeftIsReadBandByBand)
{
    constexpr int width = 4800, height = 7000;  // 67 MB of 16-bit samples, past the size whose room is checked
    auto stored_byte = [](std::size_t i, std::int64_t stored) {
        return static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(stored) * 13 + (i >> 9));
    };
    const std::size_t row_bytes = std::size_t{width} * 2;
    Bytes data(row_bytes * height);
    for (std::int64_t stored = 0; stored < height; ++stored)
        for (std::size_t i = 0; i < row_bytes; ++i)
            data[static_cast<std::size_t>(stored) * row_bytes + i] = stored_byte(i, stored);
    TempDir dir;
    korvel_test::write_bytes(dir / "large.fits", fits(image_cards(16, {width, height}), data));
    data = {};

    const raster::BufferFolders no_disk({dir / "no such folder"});
    const korvel_test::NoMemoryLeft no_memory;
    const std::int64_t rows = korvel_test::read_band_by_band(dir / "large.fits", 64, [&](const raster::Image& band) {
        for (std::int64_t y = band.top; y < band.top + korvel_test::rows_held(band); y += 61)
            for (std::size_t i = 0; i < row_bytes; i += 97) {
                const std::uint8_t flip = i % 2 == 0 ? 0x80 : 0;
                ASSERT_EQ(band.row(y)[i], stored_byte(i, height - 1 - y) ^ flip) << "byte " << i << " of row " << y;
            }
    });
    EXPECT_EQ(rows, height);
}

// ImageMagick 6.9.11 wrote this 5 x 4 file from a 16-bit grey PNG spanning
// 0 to 65535 (BITPIX 16, BZERO 32768, its bottom row stored first) and
// decoded it back to a 16-bit grey PNG. It is two 2880-byte blocks, the
// least a FITS image with data can be; ImageMagick calls the file damaged
// when the padding of the data block is cut off.
TEST(Fits, ImageMagicksFileDecodesAsImageMagickDecodesIt)
{
    raster::SourceImage source(korvel_test::test_data("imagemagick_grey16.fits"));
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, Layout::grey);
    EXPECT_EQ(image.depth, 16);
    EXPECT_EQ(korvel_test::compare_with_reference(image, korvel_test::test_data("imagemagick_grey16.png")),
              std::nullopt);
}

}  // namespace
