// JPEG 2000 sources, JP2 files and raw codestreams written losslessly by
// Debian's opj_compress from the images they are compared with.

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

#if KORVEL_READS_JPEG2000

TEST(Jpeg2000, LosslessFilesDecodeToTheirSourcePixels)
{
    const struct {
        const char* file;
        const char* source;
        Layout layout;
        int depth;
    } cases[] = {
        // Four components and no channel definition: the fourth is alpha.
        {"jp2-rgba8.jp2", "rgba8.png", Layout::rgba, 8},
        {"j2k-rgb8.j2k", "rgb8.png", Layout::rgb, 8},
        {"jp2-grey16.jp2", "grey16.png", Layout::grey, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        EXPECT_EQ(source.format(), "JPEG 2000");
        EXPECT_EQ(source.width(), 37);
        EXPECT_EQ(source.height(), 23);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(c.source)), std::nullopt);
    }
}

// A codestream's SIZ marker segment declaring `width` x `height` pixels in
// one tile.
std::vector<std::uint8_t> with_declared_size(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
{
    std::size_t field = 8;  // SOC, SIZ, its length and capabilities
    for (std::uint32_t value : {width, height, 0u, 0u, width, height})
        for (int shift : {24, 16, 8, 0})
            bytes[field++] = static_cast<std::uint8_t>(value >> shift);
    return bytes;
}

TEST(Jpeg2000, DamageIsToldByItsKind)
{
    const std::vector<std::uint8_t> j2k = korvel_test::read_bytes(test_data("j2k-rgb8.j2k"));
    const std::vector<std::uint8_t> jp2 = korvel_test::read_bytes(test_data("jp2-rgba8.jp2"));
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"codestream cut short", std::vector<std::uint8_t>(j2k.begin(), j2k.end() - 500), ErrorKind::truncated},
        {"JP2 cut short", std::vector<std::uint8_t>(jp2.begin(), jp2.end() - 500), ErrorKind::truncated},
        {"JP2 boxes only", std::vector<std::uint8_t>(jp2.begin(), jp2.begin() + 60), ErrorKind::truncated},
        // 30 GB of RGB declared, a few kilobytes given.
        {"huge declared size", with_declared_size(j2k, 100000, 100000), ErrorKind::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.jp2", c.file);
        try {
            raster::SourceImage source(dir / "image.jp2");
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

#else

TEST(Jpeg2000, RefusedByNameWhereTheBuildHasNoReader)
{
    try {
        raster::SourceImage source(test_data("jp2-rgba8.jp2"));
        ADD_FAILURE() << "opened";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::unsupported);
        EXPECT_NE(std::string(error.what()).find("JPEG 2000"), std::string::npos) << error.what();
    }
}

#endif

}  // namespace
