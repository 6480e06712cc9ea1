#include "raster/file.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/tiff_file.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;

constexpr int lab_width = 7, lab_height = 5;

// Lightness of the stored pixel: different everywhere, so any flip or turn
// moves some value.
std::uint8_t lightness(int x, int y)
{
    return static_cast<std::uint8_t>(40 + x * 7 + y * 40);
}

// An 8-bit CIE Lab TIFF (a* = b* = 0) with the given Orientation tag.
void write_lab_tiff(const fs::path& path, std::uint16_t orientation)
{
    TIFF* tiff = korvel_test::create_tiff(path);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, lab_width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, lab_height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, lab_height);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
    std::vector<std::uint8_t> row(3 * lab_width);
    for (int y = 0; y < lab_height; ++y) {
        for (int x = 0; x < lab_width; ++x)
            row[3 * x] = lightness(x, y);  // a* and b* stay 0
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    }
    TIFFClose(tiff);
}

// Lab goes through libtiff's RGBA reader, which turns and mirrors what it
// reads unless asked for the file's own orientation. Pixels are cut as
// stored, whatever the tag says.
TEST(TiffOrientation, LabPixelsComeOutAsStored)
{
    TempDir dir;
    write_lab_tiff(dir / "top-left.tif", ORIENTATION_TOPLEFT);
    raster::SourceImage reference(dir / "top-left.tif");
    const raster::Image expected = reference.pixels();
    ASSERT_EQ(expected.layout, raster::Layout::rgb);
    // Brightness grows with L*, which grows to the right and down as
    // stored; a flipped reference would show it.
    auto brightness = [&](int x, int y) {
        const std::uint8_t* p = expected.row(y) + 3 * x;
        return p[0] + p[1] + p[2];
    };
    for (int x = 0; x < lab_width; ++x)
        for (int y = 0; y < lab_height; ++y) {
            if (x > 0) {
                EXPECT_GT(brightness(x, y), brightness(x - 1, y)) << x << ", " << y;
            }
            if (y > 0) {
                EXPECT_GT(brightness(x, y), brightness(x, y - 1)) << x << ", " << y;
            }
        }

    for (const std::uint16_t orientation : {ORIENTATION_BOTRIGHT, ORIENTATION_RIGHTTOP}) {
        SCOPED_TRACE(orientation);
        const fs::path path = dir / ("orientation-" + std::to_string(orientation) + ".tif");
        write_lab_tiff(path, orientation);
        raster::SourceImage source(path);
        EXPECT_EQ(source.width(), lab_width);
        EXPECT_EQ(source.height(), lab_height);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, raster::Layout::rgb);
        EXPECT_TRUE(image.samples == expected.samples);
    }
}

}  // namespace
