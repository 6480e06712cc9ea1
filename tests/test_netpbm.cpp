// Netpbm sources (PBM, PGM, PPM, plain and raw, and PAM) keep their own
// layout and depth: 16-bit samples stay 16-bit, one-bit images one bit.

#include "app/korvel_app.h"
#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/app_harness.h"
#include "tests/support.h"
#include "tests/support/reader_kit.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;
using raster::ErrorKind;
using korvel_test::Damage;
using korvel_test::ReaderDamage;
using raster::Layout;

// The header text comes first and the raw bytes follow at once, without the string's closing NUL.
// A literal header ends at its first NUL, so sample bytes that may be zero belong in data.
std::vector<std::uint8_t> bytes_of(const std::string& header, const std::vector<std::uint8_t>& data = {})
{
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// One good file and the image it must decode to. The name also becomes the test's name in the
// lambda at the end of the list, so it must be unique and made of letters, digits and underscores.
struct NetpbmCase {
    const char* name;
    std::vector<std::uint8_t> file;
    Layout layout;
    // Bits per sample as decoded, which may be fewer than the file uses to store them: a plain PGM
    // with a maximum of 15 is expected at depth 4.
    int depth;
    std::vector<std::uint16_t> samples;  // as the decoded image holds them, row after row
};

class NetpbmLayout : public testing::TestWithParam<NetpbmCase> {};

TEST_P(NetpbmLayout, IsTheFilesOwn)
{
    const NetpbmCase& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image", c.file);
    // The file is called just "image", so no extension hints at its format.
    raster::SourceImage source(dir / "image");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, c.layout);
    // Fatal, unlike the check before it: the loop below steps by the expected depth, and with an
    // 8-bit image taken for 16-bit it could read a byte past the end.
    ASSERT_EQ(image.depth, c.depth);
    std::vector<std::uint16_t> samples;
    // 16-bit samples lie in memory as two bytes, high byte first: 0x12, 0x34 gives 0x12 << 8 |
    // 0x34 = 0x1234. At lower depths a sample has a byte to itself, even at one bit, so ten PBM
    // pixels give ten entries.
    for (std::size_t i = 0; i < image.samples.size(); i += c.depth == 16 ? 2 : 1)
        samples.push_back(c.depth == 16 ? std::uint16_t(image.samples[i] << 8 | image.samples[i + 1]) : image.samples[i]);
    EXPECT_EQ(samples, c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    Netpbm, NetpbmLayout,
    testing::Values(
        NetpbmCase{"pgm_16_bit", bytes_of("P5\n2 1\n65535\n", {0x12, 0x34, 0xff, 0xfe}), Layout::grey, 16, {0x1234, 0xfffe}},
        // A maximum of 1000 is scaled to the full 16 bits: 500 -> 32768.
        NetpbmCase{"ppm_16_bit_max_1000", bytes_of("P6 1 1 1000\n", {0x03, 0xe8, 0x01, 0xf4, 0x00, 0x00}),
                   Layout::rgb, 16, {65535, 32768, 0}},
        NetpbmCase{"ppm_8_bit_with_comment", bytes_of("P6\n# made by hand\n2 1\n255\n", {1, 2, 3, 250, 251, 252}),
                   Layout::rgb, 8, {1, 2, 3, 250, 251, 252}},
        NetpbmCase{"plain_pgm_max_15", bytes_of("P2 3 1 15 0 7\n15\n"), Layout::grey, 4, {0, 7, 15}},
        // PBM stores ink (1 is black); a grey 1-bit image stores light.
        NetpbmCase{"raw_pbm", bytes_of("P4 10 1\n", {0xa0, 0x40}), Layout::grey, 1, {0, 1, 0, 1, 1, 1, 1, 1, 1, 0}},
        NetpbmCase{"plain_pbm_digits_side_by_side", bytes_of("P1\n3 2\n101\n0 1 0\n"), Layout::grey, 1,
                   {0, 1, 0, 1, 0, 1}},
        NetpbmCase{"pam_grayscale_alpha_16_bit",
                   bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n",
                            {0xab, 0xcd, 0x80, 0x01}),
                   Layout::grey_alpha, 16, {0xabcd, 0x8001}},
        NetpbmCase{"pam_rgb_alpha",
                   bytes_of("P7\nWIDTH 1\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                            {1, 2, 3, 4, 5, 6, 7, 8}),
                   Layout::rgba, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        // PAM's black and white stores light, unlike PBM.
        NetpbmCase{"pam_blackandwhite",
                   bytes_of("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n", {1, 0, 1}),
                   Layout::grey, 1, {1, 0, 1}},
        NetpbmCase{"pam_tuple_type_of_its_own",
                   bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE SATELLITE\nENDHDR\n", {9, 8, 7}),
                   Layout::rgb, 8, {9, 8, 7}}),
    [](const testing::TestParamInfo<NetpbmCase>& info) { return std::string(info.param.name); });

// Each case states the kind of error, not just a failure. The raw rows need 4 * 4 * 3 = 48 bytes
// and get 40; the plain ones need 6 samples and get 4. A DEPTH that contradicts its TUPLTYPE is
// corrupt, while five samples without a tuple type are merely unsupported. The huge header must be
// refused for its size, before the missing data counts.
INSTANTIATE_TEST_SUITE_P(
    Netpbm, ReaderDamage,
    testing::Values(Damage{"raw_rows_cut_short", bytes_of("P6 4 4 255\n", std::vector<std::uint8_t>(40, 7)),
                              ErrorKind::truncated},
                    Damage{"plain_samples_cut_short", bytes_of("P3 2 1 255 1 2 3 4"), ErrorKind::truncated},
                    Damage{"header_cut_short", bytes_of("P5 4"), ErrorKind::truncated},
                    Damage{"sample_above_the_maximum", bytes_of("P2 2 1 100 50 101\n"), ErrorKind::corrupt},
                    Damage{"word_in_the_samples", bytes_of("P2 2 1 100 50 x1\n"), ErrorKind::corrupt},
                    Damage{"maximum_of_zero", bytes_of("P5 1 1 0\n", {0}), ErrorKind::corrupt},
                    Damage{"pam_depth_against_its_tuple_type",
                              bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", {1, 2}),
                              ErrorKind::corrupt},
                    Damage{"pam_of_five_samples",
                              bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n", {1, 2, 3, 4, 5}),
                              ErrorKind::unsupported},
                    // Ten gigapixels of 16-bit RGB declared, a few bytes given.
                    Damage{"huge_header_little_data", bytes_of("P6 100000 100000 65535\n", {1, 2, 3}),
                              ErrorKind::too_large}),
    korvel_test::damage_name);

// Through the whole run: a 16-bit PPM gives 16-bit PNG tiles whose pixels
// are the source's, read back by Qt.
TEST(Netpbm, SixteenBitPpmGivesSixteenBitTiles)
{
    TempDir dir;
    // The PPM header written below spells out the same 5 and 3, so a change here needs one there.
    const int width = 5, height = 3;
    std::vector<std::uint8_t> data;
    // A format with 16 bits per channel, as an 8-bit one would round the expected colours and hide
    // lost low bytes.
    QImage expected(width, height, QImage::Format_RGBX64);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // High and low bytes differ, so swapped or dropped bytes show: at x = 4, y = 0 red is
            // 4001, or 0x0fa1. The largest value is 60000, so nothing overflows 16 bits.
            const std::uint16_t rgb[3] = {std::uint16_t(1000 * x + 7 * y + 1), std::uint16_t(60000 - 999 * y),
                                          std::uint16_t(257 * x + 3)};
            // Raw PPM stores 16-bit samples high byte first.
            for (std::uint16_t v : rgb)
                data.insert(data.end(), {std::uint8_t(v >> 8), std::uint8_t(v & 0xff)});
            expected.setPixelColor(x, y, QColor::fromRgba64(rgb[0], rgb[1], rgb[2]));
        }
    korvel_test::write_bytes(dir / "deep.ppm", bytes_of("P6\n5 3\n65535\n", data));

    korvel_test::AppHarness harness;
    // With a tile size of 4 the 5 x 3 picture falls into two tiles, and slice_1 is the narrow one:
    // column 4 alone, three rows high.
    harness.run(korvel_test::qpath(dir / "deep.ppm"), korvel_test::qpath(dir / "out"), "4");
    ASSERT_EQ(harness.listed().size(), 2) << harness.trace();
    const korvel_test::PngFacts facts = korvel_test::png_facts(korvel_test::read_bytes(dir / "out" / "slice_1.png"));
    EXPECT_EQ(facts.bit_depth, 16);
    // Colour type 2 is RGB without alpha; the source has none, so the tiles must not gain one.
    EXPECT_EQ(facts.colour_type, 2);
    const auto difference = korvel_test::compare_with_box(
        korvel_test::decode_independently(dir / "out" / "slice_1.png"), expected, QRect(4, 0, 1, 3));
    EXPECT_FALSE(difference) << *difference;
}

}  // namespace
