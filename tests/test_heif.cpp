// HEIF and AVIF sources, written by Debian's heif-enc (x265 and aom) and
// checked against heif-convert's PNG of the same file.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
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

std::vector<std::uint8_t> big_endian(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t value : values)
        for (int shift : {24, 16, 8, 0})
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}

// A derived image's description with 32-bit sizes: a grid of one tile
// drawn on a width x height canvas, or an overlay of one image at 0, 0 on
// a transparent one.
std::vector<std::uint8_t> grid_description(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0};
    for (std::uint8_t byte : big_endian({width, height}))
        bytes.push_back(byte);
    return bytes;
}
std::vector<std::uint8_t> overlay_description(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint8_t byte : big_endian({width, height, 0, 0}))
        bytes.push_back(byte);
    return bytes;
}

// heif-rgb8.heic, whose primary image (item 2) is a grid of one tile
// described by 8 bytes in 'idat', made an item of `type` described by
// `description`: that goes in a 'free' box at the end of the file, where
// the item's location is changed to point.
std::vector<std::uint8_t> with_primary_description(std::vector<std::uint8_t> bytes, const char* type,
                                                   const std::vector<std::uint8_t>& description)
{
    // 'iloc' entry: item 2, construction method 1 ('idat'), no base offset,
    // one extent at 0 of 8 bytes.
    const std::uint8_t location[] = {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(location), std::end(location));
    const std::uint8_t grid[] = {'g', 'r', 'i', 'd'};
    const auto item_type = std::search(bytes.begin(), bytes.end(), std::begin(grid), std::end(grid));
    EXPECT_TRUE(at != bytes.end() && item_type != bytes.end());
    if (at == bytes.end() || item_type == bytes.end())
        return bytes;
    std::copy(type, type + 4, item_type);
    at[3] = 0;  // construction method 0: offsets in the file
    const auto box_size = static_cast<std::uint32_t>(8 + description.size());
    const std::vector<std::uint8_t> extent =
        big_endian({static_cast<std::uint32_t>(bytes.size() + 8), static_cast<std::uint32_t>(description.size())});
    std::copy(extent.begin(), extent.end(), at + 12);
    for (std::uint8_t byte : big_endian({box_size}))
        bytes.push_back(byte);
    bytes.insert(bytes.end(), {'f', 'r', 'e', 'e'});
    bytes.insert(bytes.end(), description.begin(), description.end());
    return bytes;
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Ends the process: 0 when, with its address space capped 1 GiB above what
// it has mapped, reading `path` failed as too large without ever mapping
// more than 256 MiB of that.
[[noreturn]] void read_with_a_gib_left(const std::filesystem::path& path)
{
    const std::uint64_t mapped = korvel_test::process_status_bytes("VmSize:");
    const rlimit cap{mapped + (std::uint64_t{1} << 30), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(3);
    try {
        raster::SourceImage source(path);
        source.pixels();
        std::cerr << "decoded\n";
        std::_Exit(4);
    } catch (const raster::Error& error) {
        const std::uint64_t grown = korvel_test::process_status_bytes("VmPeak:") - mapped;
        std::cerr << error.what() << "\n" << (grown >> 20) << " MiB more mapped at most\n";
        if (error.kind() != ErrorKind::too_large)
            std::_Exit(5);
        std::_Exit(grown > (std::uint64_t{256} << 20) ? 6 : 0);
    }
}
#endif

// A grid or an overlay is drawn on a canvas of the size its description
// gives, which libheif allocates while decoding, whatever size the image
// declares. A fuzzed file's 20000 x 20000 canvas behind a declared 37 x 23
// is refused, with 1 GiB left, before libheif maps gigabytes for it.
TEST(HeifDeathTest, ACanvasBeyondTheMemoryLeftIsRefusedBeforeItIsAllocated)
{
    const std::vector<std::uint8_t> heic = korvel_test::read_bytes(test_data("heif-rgb8.heic"));
    const struct {
        const char* type;
        std::vector<std::uint8_t> (*description)(std::uint32_t width, std::uint32_t height);
    } cases[] = {{"grid", grid_description}, {"iovl", overlay_description}};
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Crafted as libheif reads it: at the declared size it shows the
        // tile as the file's own grid does.
        const std::filesystem::path declared = dir / (std::string(c.type) + "-37x23.heic");
        korvel_test::write_bytes(declared, with_primary_description(heic, c.type, c.description(37, 23)));
        raster::SourceImage source(declared);
        EXPECT_EQ(korvel_test::compare_with_reference(source.pixels(), test_data("heif-rgb8.ref.png")), std::nullopt);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const std::filesystem::path huge = dir / (std::string(c.type) + "-20000x20000.heic");
        korvel_test::write_bytes(huge, with_primary_description(heic, c.type, c.description(20000, 20000)));
        EXPECT_EXIT(read_with_a_gib_left(huge), testing::ExitedWithCode(0), "");
#endif
    }
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the huge canvases need Linux's address-space limit; the sanitizers map their shadow memory past "
                    "any such limit";
#endif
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
