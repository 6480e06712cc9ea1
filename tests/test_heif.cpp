// HEIF and AVIF sources, written by Debian's heif-enc (x265 and aom) and
// checked against heif-convert's PNG of the same file.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using korvel_test::test_data;
using raster::ErrorKind;
using raster::Layout;

#if KORVEL_READS_HEIF

TEST(Heif, EachDepthAndAlphaDecodesAsTheReferenceDecoderShowsIt)
{
    const struct {
        const char* file;
        const char* format;
        Layout layout;
        int depth;
        int ignored_bits;  // 16 less the source's depth
    } cases[] = {
        {"heif-rgb8.heic", "HEIF", Layout::rgb, 8, 0},
        {"heif-rgba8.heic", "HEIF", Layout::rgba, 8, 0},
        {"avif-rgba8.avif", "AVIF", Layout::rgba, 8, 0},
        {"heif-rgb10.heic", "HEIF", Layout::rgb, 16, 6},
        {"avif-rgb12.avif", "AVIF", Layout::rgb, 16, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        EXPECT_EQ(source.format(), c.format);
        EXPECT_EQ(source.width(), 37);
        EXPECT_EQ(source.height(), 23);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        const std::string reference = std::string(c.file).substr(0, std::string(c.file).rfind('.')) + ".ref.png";
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(reference), c.ignored_bits), std::nullopt);
    }
}

TEST(Heif, TheEmbeddedProfileGoesWithThePixels)
{
    // heif-enc took the sRGB 2014 profile from the PNG it was given.
    raster::SourceImage source(test_data("heif-icc8.heic"));
    const std::vector<std::uint8_t>& profile = source.pixels().icc_profile;
    ASSERT_EQ(profile.size(), 3024u);
    EXPECT_EQ(std::string(profile.begin() + 36, profile.begin() + 40), "acsp");
    EXPECT_EQ(profile[0] << 24 | profile[1] << 16 | profile[2] << 8 | profile[3], 3024);
}

// The primary image's size, as its 'ispe' property declares it, changed to
// `width` x `height` (heif-enc writes a grid, whose tiles have their own).
std::vector<std::uint8_t> with_declared_size(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
{
    const std::uint8_t ispe[] = {'i', 's', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 37, 0, 0, 0, 23};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(ispe), std::end(ispe));
    EXPECT_NE(at, bytes.end());
    std::size_t field = static_cast<std::size_t>(at - bytes.begin()) + 8;
    for (std::uint32_t value : {width, height})
        for (int shift : {24, 16, 8, 0})
            bytes[field++] = static_cast<std::uint8_t>(value >> shift);
    return bytes;
}

TEST(Heif, DamageIsToldByItsKind)
{
    const std::vector<std::uint8_t> heic = korvel_test::read_bytes(test_data("heif-rgb8.heic"));
    const std::vector<std::uint8_t> avif = korvel_test::read_bytes(test_data("avif-rgba8.avif"));
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"HEIC cut short", std::vector<std::uint8_t>(heic.begin(), heic.end() - 200), ErrorKind::truncated},
        {"AVIF cut short", std::vector<std::uint8_t>(avif.begin(), avif.end() - 200), ErrorKind::truncated},
        {"boxes only", std::vector<std::uint8_t>(heic.begin(), heic.begin() + 40), ErrorKind::truncated},
        // 30 GB of RGB declared, a few kilobytes given.
        {"huge declared size", with_declared_size(heic, 100000, 100000), ErrorKind::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.heic", c.file);
        try {
            raster::SourceImage source(dir / "image.heic");
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

#else

TEST(Heif, RefusedByNameWhereTheBuildHasNoReader)
{
    try {
        raster::SourceImage source(test_data("heif-rgb8.heic"));
        ADD_FAILURE() << "opened";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::unsupported);
        EXPECT_NE(std::string(error.what()).find("HEIF"), std::string::npos) << error.what();
    }
}

#endif

}  // namespace
