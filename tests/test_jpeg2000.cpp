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

// Codestreams in tiles are read a row of tiles at a time: tiles that the
// image's edges cut, an image offset from the origin of the grid and the
// tiles (opj_compress -d 3,2 -T 1,1), and bands whose edges cut across
// tile rows must all give the source's pixels.
TEST(Jpeg2000, TiledFilesDecodeToTheirSourcePixelsWholeAndInBands)
{
    const struct {
        const char* file;  // opj_compress -t WIDTH,HEIGHT -n 2, from a PPM, PGM or TIFF twin
        const char* source;
        Layout layout;
    } cases[] = {
        {"jp2-rgb8-tiles-offset.jp2", "rgb8.png", Layout::rgb},  // 8 x 8 tiles
        {"j2k-grey16-tiles.j2k", "grey16.png", Layout::grey},     // 16 x 8
        {"jp2-rgba8-tiles.jp2", "rgba8.png", Layout::rgba},       // 7 x 5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        ASSERT_EQ(source.width(), 37);
        ASSERT_EQ(source.height(), 23);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(c.source)), std::nullopt);
        for (std::int64_t rows : {1, 3, 5}) {
            SCOPED_TRACE(rows);
            const raster::Image banded = korvel_test::read_in_bands(test_data(c.file), rows);
            EXPECT_EQ(korvel_test::compare_with_reference(banded, test_data(c.source)), std::nullopt);
        }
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

void put_box(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& content)
{
    const std::uint32_t size = static_cast<std::uint32_t>(content.size() + 8);
    for (int shift : {24, 16, 8, 0})
        out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), content.begin(), content.end());
}

// A JP2 file around the 37 x 23, 8-bit RGB codestream `j2k` whose colours
// an ICC profile defines (a colr box of method 2): no enumerated
// colour space, which openjpeg reports as an unknown one.
std::vector<std::uint8_t> jp2_with_profile(const std::vector<std::uint8_t>& j2k, const std::vector<std::uint8_t>& icc)
{
    std::vector<std::uint8_t> file;
    put_box(file, "jP  ", {0x0d, 0x0a, 0x87, 0x0a});
    put_box(file, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    std::vector<std::uint8_t> header;
    put_box(header, "ihdr", {0, 0, 0, 23, 0, 0, 0, 37, 0, 3, 7, 7, 0, 0});
    std::vector<std::uint8_t> colour{2, 0, 0};
    colour.insert(colour.end(), icc.begin(), icc.end());
    put_box(header, "colr", colour);
    put_box(file, "jp2h", header);
    put_box(file, "jp2c", j2k);
    return file;
}

TEST(Jpeg2000, AProfileDefinedColourSpaceKeepsTheProfileAndThePixels)
{
    std::vector<std::uint8_t> icc(132, 0);  // not a real profile: its bytes are kept, not read
    for (std::size_t i = 0; i < icc.size(); ++i)
        icc[i] = static_cast<std::uint8_t>(i * 7);
    TempDir dir;
    korvel_test::write_bytes(dir / "profiled.jp2", jp2_with_profile(korvel_test::read_bytes(test_data("j2k-rgb8.j2k")), icc));
    raster::SourceImage source(dir / "profiled.jp2");
    const raster::Image& image = source.pixels();
    EXPECT_EQ(image.layout, Layout::rgb);
    EXPECT_EQ(image.icc_profile, icc);
    EXPECT_EQ(korvel_test::compare_with_reference(image, test_data("rgb8.png")), std::nullopt);
}

TEST(Jpeg2000, DamageIsToldByItsKind)
{
    const std::vector<std::uint8_t> j2k = korvel_test::read_bytes(test_data("j2k-rgb8.j2k"));
    const std::vector<std::uint8_t> tiled = korvel_test::read_bytes(test_data("j2k-grey16-tiles.j2k"));
    const std::vector<std::uint8_t> jp2 = korvel_test::read_bytes(test_data("jp2-rgba8.jp2"));
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"codestream cut short", std::vector<std::uint8_t>(j2k.begin(), j2k.end() - 500), ErrorKind::truncated},
        {"JP2 cut short", std::vector<std::uint8_t>(jp2.begin(), jp2.end() - 500), ErrorKind::truncated},
        {"tiled codestream cut in its last tile row", std::vector<std::uint8_t>(tiled.begin(), tiled.end() - 300),
         ErrorKind::truncated},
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
