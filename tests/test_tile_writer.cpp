/*
 * Checks the tiles a run writes, as PNG and as JPEG, by reading them back with a decoder separate
 * from the encoder under test. One test calls raster::encode_png directly on made-up pixels. The
 * others run the application through AppHarness, then look at its single message box, its list of
 * tiles and the files in a temporary folder. PNG tiles must match the source exactly, while JPEG
 * tiles are checked by header segments and by colours within a tolerance. Each harness here serves
 * one run, so the box and list belong to that run alone.
 */
#include "raster/encoders/encoders.h"
#include "slicing/paths.h"
#include "tests/app_harness.h"
#include "tests/support.h"

#include <QColor>
#include <QColorSpace>
#include <QImage>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace fs = std::filesystem;
using namespace korvel_test;

namespace {

// Slices `source` and checks every tile against the source box, decoded
// independently; returns the header facts of the first tile.
PngFacts slice_and_compare_png(const fs::path& source, int size)
{
    TempDir dir;
    AppHarness harness;
    harness.run(qpath(source), qpath(dir / "out"), QString::number(size));
    EXPECT_EQ(harness.only_box().kind, "information") << harness.only_box().text.toStdString();
    const QImage original = decode_independently(source);
    // Rounds up, so a narrower last column counts: a source 32 wide in tiles of 13 has (32 + 12) /
    // 13 = 3 columns.
    const int columns = (original.width() + size - 1) / size;
    const QStringList tiles = harness.listed();
    for (int i = 0; i < tiles.size(); ++i) {
        // The list must run row by row from the top left, since the position follows from the
        // index alone. With 3 columns of 13, tile 5 is column 2, row 1, so its box starts at (26,
        // 13); in a 32-pixel-wide source the intersection trims it to 6 pixels wide.
        const QRect box = QRect(i % columns * size, i / columns * size, size, size).intersected(original.rect());
        const auto difference = compare_with_box(decode_independently(korvel::to_path(tiles[i])), original, box);
        // gtest evaluates the message only on failure, so `difference` is dereferenced only when
        // it holds something.
        EXPECT_FALSE(difference) << "tile " << i << ": " << *difference;
    }
    return tiles.isEmpty() ? PngFacts{} : png_facts(read_bytes(korvel::to_path(tiles[0])));
}

// Smooth shading with a little sensor noise, as in photographs, or flat
// areas with hard edges, as in drawings and screenshots.
raster::Image made_content(raster::Layout layout, bool photographic)
{
    // One grey channel makes 320 * 240 = 76,800 bytes, above 65,536.
    raster::Image image = raster::Image::blank(320, 240, layout, 8);  // grey: past the probe's 64 KiB
    // A fixed seed gives the same pixels on every run, so the size comparisons are repeatable.
    std::uint32_t noise = 2024;
    const auto channels = static_cast<std::size_t>(raster::channel_count(layout));
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x)
            for (std::size_t c = 0; c < channels; ++c) {
                // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. Only the
                // top three bits are used below, as the low bits of such a generator repeat after
                // short periods.
                noise = noise * 1103515245u + 12345u;
                // Stays within 68 to 188. The wavelength grows with the channel (40, 47, 54), so
                // the channels of an RGB image are not copies of each other.
                const double shade = 128 + 60 * std::sin(double(x) / (40 + 7 * double(c))) * std::cos(double(y) / 30);
                // The noise adds -4 to 3. The drawing has blocks of 50 by 40 pixels at 0, 100 or
                // 200, with 40 added on a hard-edged pattern: at x = 50, y = 0, channel 0 the
                // block gives 100, and 350 % 23 = 5 is below 6, so the value is 140.
                const int value = photographic ? static_cast<int>(shade) + static_cast<int>(noise >> 29) - 4
                                               : ((x / 50 + y / 40 + static_cast<std::int64_t>(c)) % 3) * 100 +
                                                     ((x * 7 ^ y * 13) % 23 < 6 ? 40 : 0);
                image.row(y)[static_cast<std::size_t>(x) * channels + c] =
                    static_cast<std::uint8_t>(std::clamp(value, 0, 255));
            }
    return image;
}

}  // namespace

// PNG tiles come out no larger than libpng's own at the same level with its
// choice of filters where matches do not pay (noisy photographs, grey above
// all), about as large where they do (drawings), and hold exactly the
// pixels they were given.
TEST(TileWriter, PngTilesAreNoLargerThanLibpngsBestAndExact)
{
    const struct {
        const char* name;
        raster::Layout layout;
        int colour_type;
        bool photographic;
    } cases[] = {
        {"noisy grey photograph", raster::Layout::grey, PNG_COLOR_TYPE_GRAY, true},
        {"noisy RGB photograph", raster::Layout::rgb, PNG_COLOR_TYPE_RGB, true},
        {"grey drawing", raster::Layout::grey, PNG_COLOR_TYPE_GRAY, false},
        {"RGB drawing", raster::Layout::rgb, PNG_COLOR_TYPE_RGB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const raster::Image image = made_content(c.layout, c.photographic);
        // The box is the whole image, so both encoders compress the same pixels.
        const std::vector<std::uint8_t> ours = raster::encode_png(image, {0, 0, image.width, image.height});
        // Where matches pay, the two heuristics and the two deflaters each
        // win some: a tile within 2% of libpng's is as good.
        const std::size_t theirs = libpng_png(image, c.colour_type, PNG_ALL_FILTERS).size();
        // Photographs get no allowance. For drawings, 10,000 bytes from libpng would allow 10,200.
        EXPECT_LE(ours.size(), c.photographic ? theirs : theirs + theirs / 50) << "libpng's: " << theirs;
        TempDir dir;
        write_bytes(dir / "tile.png", ours);
        const QImage read = decode_independently(dir / "tile.png");
        // The size must be settled first: the loop below reads image.height rows of row_bytes()
        // from the decoded picture, and would run past the end of a smaller one.
        ASSERT_EQ(read.width(), image.width);
        ASSERT_EQ(read.height(), image.height);
        const QImage::Format format = c.layout == raster::Layout::grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
        // The decoder may return another pixel format, so the picture is brought to the sample
        // order of `image`. Comparing row by row keeps any padding at the end of QImage's scan
        // lines out of it.
        const QImage samples = read.convertToFormat(format);
        for (std::int64_t y = 0; y < image.height; ++y)
            ASSERT_EQ(std::memcmp(samples.constScanLine(static_cast<int>(y)), image.row(y), image.row_bytes()), 0)
                << "row " << y;
    }
}

TEST(TileWriter, PngTilesKeepTheSourceLayoutPaletteTransparencyAndProfile)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    const char* files[] = {
        "pngsuite/basn0g01.png", "pngsuite/basn0g02.png", "pngsuite/basn0g04.png", "pngsuite/basn0g08.png",
        "pngsuite/basn0g16.png", "pngsuite/basn2c08.png", "pngsuite/basn2c16.png", "pngsuite/basn3p01.png",
        "pngsuite/basn3p02.png", "pngsuite/basn3p04.png", "pngsuite/basn3p08.png", "pngsuite/basn4a08.png",
        "pngsuite/basn4a16.png", "pngsuite/basn6a08.png", "pngsuite/basn6a16.png", "pngsuite/basi3p04.png",
        "pngsuite/tbbn0g04.png", "pngsuite/tbrn2c08.png", "pngsuite/tm3n3p02.png", "pngsuite/s09n3p02.png",
        "pillow/pil123p.png",    "pillow/i_trns.png",    "libjpeg-turbo/monkey16.png",
    };
    // Any other chunk, such as gAMA or tEXt, fails the test even if the source has it.
    const std::vector<std::string> allowed = {"IHDR", "PLTE", "tRNS", "iCCP", "IDAT", "IEND"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const fs::path source = corpus / "png" / file;
        const PngFacts before = png_facts(read_bytes(source));
        // 13 is odd, so tiles of packed samples start inside a byte: at 4 bits the second column
        // begins at bit 52, halfway through byte 6. A size of 8 or 16 would never exercise that
        // shift.
        const PngFacts tile = slice_and_compare_png(source, 13);
        EXPECT_EQ(tile.colour_type, before.colour_type);
        EXPECT_EQ(tile.bit_depth, before.bit_depth);
        // Compared with 0 and not with the source, because basi3p04.png is itself interlaced.
        EXPECT_EQ(tile.interlace, 0);
        EXPECT_EQ(tile.has("tRNS"), before.has("tRNS"));
        EXPECT_EQ(tile.has("iCCP"), before.has("iCCP"));
        for (const std::string& chunk : tile.chunks)
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), chunk), allowed.end()) << chunk;
    }
}

TEST(TileWriter, JpegTilesAreBaseline420Q95WithoutProfileOrExif)
{
    TempDir dir;
    // A source with an ICC profile and EXIF, so that dropping them shows.
    QImage image = pattern_image(40, 24, QImage::Format_RGB888);
    image.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    image.setText("Description", "has metadata");
    ASSERT_TRUE(image.save(qpath(dir / "source.jpg"), "JPEG", 90));
    AppHarness harness;
    harness.run(qpath(dir / "source.jpg"), qpath(dir / "out"), "32", "slice", "", "jpg");
    // 40 pixels at size 32 make two columns, and 24 rows fit in one. Names count from 0, so
    // slice_1.jpg is the right-hand tile, 40 - 32 = 8 wide.
    ASSERT_EQ(harness.listed().size(), 2);
    const std::vector<std::uint8_t> bytes = read_bytes(dir / "out" / "slice_1.jpg");
    bool seen_sof0 = false;
    int tables = 0;
    for (const JpegSegment& segment : jpeg_segments(bytes)) {
        EXPECT_NE(segment.marker, 0xe1) << "APP1 (EXIF) written";
        EXPECT_NE(segment.marker, 0xe2) << "APP2 (ICC) written";
        EXPECT_NE(segment.marker, 0xc2) << "progressive";
        if (segment.marker == 0xc0) {
            seen_sof0 = true;
            // Six bytes for precision, height, width and component count, then three per
            // component: id, sampling, table. With three components that is 6 + 9 = 15, and the
            // sampling bytes sit at 7, 10 and 13. The assertion guards these indexes.
            ASSERT_EQ(segment.payload.size(), 15u);
            EXPECT_EQ(segment.payload[5], 3);     // components
            EXPECT_EQ(segment.payload[7], 0x22);  // Y 2x2
            EXPECT_EQ(segment.payload[10], 0x11);
            EXPECT_EQ(segment.payload[13], 0x11);
        }
        // One segment may hold several tables, each an id byte and 64 entries, so the loop steps
        // by 65 and counts tables, not segments.
        if (segment.marker == 0xdb) {
            // q95 scales the standard tables to 10 %: luminance starts 16 -> 2, chrominance 17 -> 2.
            for (std::size_t at = 0; at + 65 <= segment.payload.size(); at += 65, ++tables)
                EXPECT_EQ(segment.payload[at + 1], 2);
        }
    }
    // The frame checks above run only inside a branch, so a file without that marker would
    // otherwise skip them unnoticed.
    EXPECT_TRUE(seen_sof0);
    EXPECT_EQ(tables, 2);
    EXPECT_EQ(decode_independently(dir / "out" / "slice_1.jpg").size(), QSize(8, 24));
}

TEST(TileWriter, JpegFlattensRgbaOntoWhiteAndDropsOtherTransparency)
{
    TempDir dir;
    // Flat 16-pixel blocks, so that JPEG's error stays small inside them.
    QImage rgba(48, 16, QImage::Format_RGBA8888);
    for (int x = 0; x < 48; ++x)
        for (int y = 0; y < 16; ++y)
            rgba.setPixelColor(x, y, x < 16 ? QColor(255, 0, 0, 128) : x < 32 ? QColor(0, 0, 0, 0) : QColor(10, 90, 200));
    ASSERT_TRUE(rgba.save(qpath(dir / "rgba.png")));

    QImage palette(16, 16, QImage::Format_Indexed8);
    palette.setColorTable({qRgba(0, 0, 0, 0), qRgb(200, 200, 200)});
    // Fills with index 0, the transparent black entry, not with a colour.
    palette.fill(0);
    ASSERT_TRUE(palette.save(qpath(dir / "palette.png")));
    QImage grey(16, 16, QImage::Format_Grayscale8);
    grey.fill(60);
    ASSERT_TRUE(grey.save(qpath(dir / "grey.png")));

    // The points are block centres. Red at alpha 128 over white keeps red at 255, and green
    // becomes (0 * 128 + 255 * 127) / 255 = 127; blue is the same.
    const struct {
        const char* source;
        QPoint at;
        QColor expected;
    } cases[] = {
        {"rgba.png", {8, 8}, QColor(255, 127, 127)},
        {"rgba.png", {24, 8}, QColor(255, 255, 255)},
        {"rgba.png", {40, 8}, QColor(10, 90, 200)},
        {"palette.png", {8, 8}, QColor(0, 0, 0)},  // transparent black stays black
        {"grey.png", {8, 8}, QColor(60, 60, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " at " + std::to_string(c.at.x()));
        AppHarness harness;
        // Size 100 exceeds each source, so the single tile is the whole picture and `at` needs no
        // offset. The source's name as prefix keeps tiles of different sources apart in the shared
        // folder.
        harness.run(qpath(dir / c.source), qpath(dir / "out"), "100", c.source, "", "jpg");
        ASSERT_EQ(harness.listed().size(), 1);
        const QImage tile = decode_independently(korvel::to_path(harness.listed()[0]));
        EXPECT_EQ(tile.format(), QImage::Format_RGB32);  // colour JPEG, even for grey
        const QColor got = tile.pixelColor(c.at);
        EXPECT_NEAR(got.red(), c.expected.red(), 2);
        EXPECT_NEAR(got.green(), c.expected.green(), 2);
        EXPECT_NEAR(got.blue(), c.expected.blue(), 2);
    }
}

TEST(TileWriter, CmykCannotBecomePngButBecomesJpeg)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    const fs::path source = corpus / "jpeg" / "pillow" / "pil_sample_cmyk.jpg";
    TempDir dir;
    AppHarness to_png;
    to_png.run(qpath(source), qpath(dir / "png"), "64");
    // The prefix is Chinese for "Error while splitting the image: "; the detail after it is left
    // open.
    EXPECT_TRUE(to_png.only_box().text.startsWith("分割图像时出错: ")) << to_png.only_box().text.toStdString();
    EXPECT_TRUE(to_png.listed().isEmpty());
    EXPECT_FALSE(fs::exists(dir / "png" / "slice_0.png"));

    AppHarness to_jpeg;
    to_jpeg.run(qpath(source), qpath(dir / "jpg"), "64", "slice", "", "jpg");
    EXPECT_EQ(to_jpeg.only_box().kind, "information");
    EXPECT_EQ(to_jpeg.listed().size(), 4);
    // The same picture as RGB, to check the CMYK conversion roughly.
    const QImage rgb = decode_independently(corpus / "jpeg" / "pillow" / "pil_sample_rgb.jpg");
    const QImage tile = decode_independently(dir / "jpg" / "slice_0.jpg");
    // Tile 0 starts at the top left, so the same (x, y) is the same spot in both pictures. The sum
    // is at most 4096 * 255, which fits a long.
    long error = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            error += std::abs(qGray(tile.pixel(x, y)) - qGray(rgb.pixel(x, y)));
    // A mean grey difference per pixel, so the sum must stay below 24 * 4096 = 98,304.
    EXPECT_LT(error / (64 * 64), 24);
}

TEST(TileWriter, DamagedPixelDataFailsAtTheFirstTileWithoutAGreyTile)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    // libjpeg by default only warns when scan data runs out and fills the rest with grey, so a
    // decoder that ignored the warning would deliver such tiles as good ones.
    const char* files[] = {"damaged/png-truncated-in-idat.png", "damaged/jpeg-truncated-in-scan.jpg",
                           "damaged/jpeg-progressive-truncated.jpg", "damaged/png-bad-filter-type.png",
                           "png/pillow/broken_data_stream.png"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        TempDir dir;
        AppHarness harness;
        // With a list that started empty, the check for an empty one below would not show that a
        // failed run clears earlier entries.
        harness.list_an_earlier_run();
        harness.run(qpath(corpus / file), qpath(dir / "out"), "16");
        EXPECT_TRUE(harness.only_box().text.startsWith("分割图像时出错: ")) << harness.only_box().text.toStdString();
        EXPECT_TRUE(harness.listed().isEmpty());
        // is_empty throws on a missing path, so the folder must exist even after a failed run,
        // with no partial tile in it.
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}
