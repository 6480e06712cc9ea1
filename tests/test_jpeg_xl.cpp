// JPEG XL sources, written losslessly by Debian's cjxl from the PNGs they
// are compared with (the sRGB ones from copies without gAMA and cHRM).

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using korvel_test::test_data;
using raster::ErrorKind;
using raster::Layout;

#if KORVEL_READS_JPEG_XL

// Decodes stored JPEG XL files through raster::SourceImage and checks the result: size, layout,
// depth, presence of a colour profile and pixels for good files, and the error kind for files that
// cannot be decoded. Builds with KORVEL_READS_JPEG_XL compile those two tests; other builds
// compile one that expects the same kind of file to be refused. Both decoding tests walk a table,
// and SCOPED_TRACE puts the row's name into any failure.
TEST(JpegXl, LosslessFilesDecodeToTheirSourcePixels)
{
    const struct {
        const char* file;
        const char* source;
        Layout layout;
        int depth;
        bool profile;
    } cases[] = {
        {"jxl-rgba8.jxl", "rgba8.png", Layout::rgba, 8, false},
        {"jxl-grey16.jxl", "grey16.png", Layout::grey, 16, false},
        // Written from a PNG that declares gamma 1/2.2 rather than sRGB: the
        // profile that says so goes with the tiles.
        {"jxl-gamma-rgba8.jxl", "rgba8.png", Layout::rgba, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        EXPECT_EQ(source.format(), "JPEG XL");
        EXPECT_EQ(source.width(), 37);
        EXPECT_EQ(source.height(), 23);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(!image.icc_profile.empty(), c.profile) << "sRGB gets no profile, anything else its own";
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(c.source)), std::nullopt);
    }
}

TEST(JpegXl, DamageAndFloatingPointAreToldByTheirKind)
{
    const std::vector<std::uint8_t> jxl = korvel_test::read_bytes(test_data("jxl-rgba8.jxl"));
    std::vector<std::uint8_t> damaged = jxl;
    // Bytes 0 to 39 stay as they were, so the file still begins as JPEG XL; XOR with a nonzero
    // value is sure to change each of the 40 bytes after them. The file must be at least 80 bytes
    // long here, and over 300 for the cut below.
    for (std::size_t i = 40; i < 80; ++i)
        damaged[i] ^= 0x5a;
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"cut short", std::vector<std::uint8_t>(jxl.begin(), jxl.end() - 300), ErrorKind::truncated},
        {"header only", std::vector<std::uint8_t>(jxl.begin(), jxl.begin() + 4), ErrorKind::truncated},
        {"damaged", damaged, ErrorKind::corrupt},
        {"floating point", korvel_test::read_bytes(test_data("jxl-float.jxl")), ErrorKind::unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.jxl", c.file);
        // Opening and decoding share the try block, since the error may come from either.
        // ADD_FAILURE, unlike FAIL, does not return, so the remaining rows still run.
        try {
            raster::SourceImage source(dir / "image.jxl");
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

#else

TEST(JpegXl, RefusedByNameWhereTheBuildHasNoReader)
{
    try {
        raster::SourceImage source(test_data("jxl-rgba8.jxl"));
        ADD_FAILURE() << "opened";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::unsupported);
        // The kind alone does not say which format was refused, so the message has to name it.
        EXPECT_NE(std::string(error.what()).find("JPEG XL"), std::string::npos) << error.what();
    }
}

#endif

}  // namespace
