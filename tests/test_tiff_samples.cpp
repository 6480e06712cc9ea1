// TIFF samples that are easy to misread: extra samples that say nothing of
// their meaning, compressions that the build's libtiff lacks (JBIG on
// Windows), and the compressions it has beyond LZW and Deflate.

#include "raster/error.h"
#include "raster/floating_point.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/tiff_file.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;

constexpr int width = 6, height = 4;

// A TIFF open for writing, its size and sample tags set, or null.
TIFF* start_tiff(const fs::path& path, int bits, int samples, std::uint16_t photometric)
{
    TIFF* tiff = korvel_test::create_tiff(path);
    if (tiff) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    }
    return tiff;
}

// Sample `c` of pixel (x, y): every value differs, and the extra sample is
// 0 for some pixels and small for others, which as alpha would change them all.
std::uint16_t sample(int x, int y, int c, int colours, int bits)
{
    if (c == colours)
        return static_cast<std::uint16_t>((x + y) % 3 * 7);
    const int value = 20 + 9 * x + 50 * y + 3 * c;
    return static_cast<std::uint16_t>(bits == 16 ? value * 257 + c : value);
}

// Reads `path` and checks every colour sample against sample().
void expect_samples_read(const std::filesystem::path& path, raster::Layout layout, int colours, int bits)
{
    raster::SourceImage source(path);
    const raster::Image& image = source.pixels();
    ASSERT_EQ(image.layout, layout);
    ASSERT_EQ(image.depth, bits);
    const int bytes = bits / 8;
    for (int y = 0; y < static_cast<int>(image.height); ++y)
        for (int x = 0; x < static_cast<int>(image.width); ++x)
            for (int s = 0; s < colours; ++s) {
                const std::uint8_t* p = image.row(y) + (x * colours + s) * bytes;
                const int got = bytes == 2 ? p[0] << 8 | p[1] : p[0];
                ASSERT_EQ(got, sample(x, y, s, colours, bits)) << "pixel " << x << ", " << y << " sample " << s;
            }
}

struct ExtraSampleCase {
    const char* name;
    std::uint16_t photometric;
    int colours;
    int bits;
    std::uint16_t planar;
    raster::Layout layout;
};

class UnspecifiedExtraSample : public testing::TestWithParam<ExtraSampleCase> {};

// A band of unspecified meaning after the colour samples (ExtraSamples 0:
// near-infrared beside RGB, say) is data, not alpha: the image is the colour
// samples as stored, without transparency.
TEST_P(UnspecifiedExtraSample, IsLeftOutAndTheColourSamplesKept)
{
    const ExtraSampleCase& c = GetParam();
    TempDir dir;
    const fs::path path = dir / "extra.tif";
    const int samples = c.colours + 1;
    TIFF* tiff = start_tiff(path, c.bits, samples, c.photometric);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.planar);
    const std::uint16_t unspecified[] = {EXTRASAMPLE_UNSPECIFIED};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, unspecified);
    const int bytes = c.bits / 8;
    const bool separate = c.planar == PLANARCONFIG_SEPARATE;
    for (int plane = 0; plane < (separate ? samples : 1); ++plane) {
        for (int y = 0; y < height; ++y) {
            std::vector<std::uint8_t> row;
            for (int x = 0; x < width; ++x)
                for (int s = separate ? plane : 0; s < (separate ? plane + 1 : samples); ++s) {
                    const std::uint16_t v = sample(x, y, s, c.colours, c.bits);
                    if (bytes == 2)
                        row.insert(row.end(), {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8)});
                    else
                        row.push_back(static_cast<std::uint8_t>(v));
                }
            if constexpr (std::endian::native == std::endian::big) {
                if (bytes == 2)
                    TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(row.data()), row.size() / 2);
            }
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y),
                                        static_cast<std::uint16_t>(plane)),
                      1);
        }
    }
    TIFFClose(tiff);

    expect_samples_read(path, c.layout, c.colours, c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Tiff, UnspecifiedExtraSample,
    testing::Values(ExtraSampleCase{"rgb_8", PHOTOMETRIC_RGB, 3, 8, PLANARCONFIG_CONTIG, raster::Layout::rgb},
                    ExtraSampleCase{"rgb_16_planes", PHOTOMETRIC_RGB, 3, 16, PLANARCONFIG_SEPARATE, raster::Layout::rgb},
                    ExtraSampleCase{"grey_8", PHOTOMETRIC_MINISBLACK, 1, 8, PLANARCONFIG_CONTIG, raster::Layout::grey}),
    [](const testing::TestParamInfo<ExtraSampleCase>& info) { return std::string(info.param.name); });

// A sound TIFF in a compression that libtiff knows no codec for is refused
// as unsupported, naming the compression; it is not called damaged.
TEST(Tiff, ACompressionTheBuildLacksIsUnsupportedNotDamaged)
{
    TempDir dir;
    const fs::path path = dir / "jpeg2000.tif";
    TIFF* tiff = start_tiff(path, 8, 1, PHOTOMETRIC_MINISBLACK);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JP2000);
    std::vector<std::uint8_t> stream(64, 0x5a);  // opaque to libtiff: written as it is
    ASSERT_GT(TIFFWriteRawStrip(tiff, 0, stream.data(), static_cast<tmsize_t>(stream.size())), 0);
    TIFFClose(tiff);

    try {
        raster::SourceImage source(path);
        source.pixels();
        FAIL() << "decoded a compression libtiff has no codec for";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::unsupported) << error.what();
        EXPECT_NE(std::string(error.what()).find("34712 compression"), std::string::npos) << error.what();
    }
}

// JBIG's only library, jbigkit, is GPL: Debian's libtiff links it, the
// Windows build's leaves it out. The strip is what Debian's libtiff 4.5.0
// wrote for a 6 x 4 two-level min-is-white image, black where black() says.
// Where libtiff has the codec, the file decodes to those pixels; where it
// has not, it is refused as unsupported by the compression's name, not as
// damaged.
TEST(Tiff, JbigDecodesWhereLibtiffHasItAndIsRefusedByNameWhereNot)
{
    const std::vector<std::uint8_t> strip = {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00,
                                             0x00, 0x20, 0x00, 0x00, 0x00, 0x40, 0x10, 0x00, 0xc0, 0x38,
                                             0xf7, 0x0b, 0xff, 0x40, 0xbd, 0x15, 0xff, 0x40};
    TempDir dir;
    const fs::path path = dir / "jbig.tif";
    TIFF* tiff = start_tiff(path, 1, 1, PHOTOMETRIC_MINISWHITE);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JBIG);
    ASSERT_GT(TIFFWriteRawStrip(tiff, 0, const_cast<std::uint8_t*>(strip.data()), static_cast<tmsize_t>(strip.size())),
              0);
    TIFFClose(tiff);

#ifdef _WIN32
    ASSERT_FALSE(TIFFIsCODECConfigured(COMPRESSION_JBIG)) << "the Windows build's libtiff must not link jbigkit (GPL)";
    try {
        raster::SourceImage source(path);
        source.pixels();
        FAIL() << "decoded JBIG without a JBIG codec";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::unsupported) << error.what();
        EXPECT_NE(std::string(error.what()).find("JBIG compression"), std::string::npos) << error.what();
    }
#else
    ASSERT_TRUE(TIFFIsCODECConfigured(COMPRESSION_JBIG)) << "Debian's libtiff has JBIG";
    auto black = [](int x, int y) { return (x * x + 3 * x * y + y * y * y) % 7 < 3; };
    raster::SourceImage source(path);
    const raster::Image& image = source.pixels();
    ASSERT_EQ(image.layout, raster::Layout::grey);
    ASSERT_EQ(image.depth, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A sample a byte, whatever its depth.
            EXPECT_EQ(image.row(y)[x], black(x, y) ? 0 : 1) << "pixel " << x << ", " << y;
        }
#endif
}

// The compressions beyond LZW and Deflate that libtiff writes (on Windows
// too, where the prefix's libtiff has zstd, liblzma, libwebp and LERC in
// it): a file of each decodes to the samples written, every one of them
// distinct. LERC with no error allowed is lossless.
TEST(Tiff, ZstdLzmaWebpAndLercCompressionsDecodeToTheStoredSamples)
{
    const struct {
        const char* name;
        std::uint16_t compression;
        int bits;
        int colours;
        std::uint16_t predictor;
        raster::Layout layout;
    } cases[] = {
        {"zstd", COMPRESSION_ZSTD, 8, 3, PREDICTOR_NONE, raster::Layout::rgb},
        {"zstd, 16 bits, horizontal differences", COMPRESSION_ZSTD, 16, 3, PREDICTOR_HORIZONTAL, raster::Layout::rgb},
        {"lzma, grey", COMPRESSION_LZMA, 8, 1, PREDICTOR_NONE, raster::Layout::grey},
        {"lzma, 16 bits, horizontal differences", COMPRESSION_LZMA, 16, 1, PREDICTOR_HORIZONTAL, raster::Layout::grey},
        {"webp, lossless", COMPRESSION_WEBP, 8, 3, PREDICTOR_NONE, raster::Layout::rgb},
        {"lerc", COMPRESSION_LERC, 8, 3, PREDICTOR_NONE, raster::Layout::rgb},
        {"lerc, 16 bits, grey", COMPRESSION_LERC, 16, 1, PREDICTOR_NONE, raster::Layout::grey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TIFFIsCODECConfigured(c.compression)) << "the build's libtiff has no codec for " << c.name;
        TempDir dir;
        const fs::path path = dir / "compressed.tif";
        TIFF* tiff = start_tiff(path, c.bits, c.colours, c.colours == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        ASSERT_EQ(TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.compression), 1);
        if (c.predictor != PREDICTOR_NONE)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, c.predictor);
        if (c.compression == COMPRESSION_WEBP)
            TIFFSetField(tiff, TIFFTAG_WEBP_LOSSLESS, 1);
        for (int y = 0; y < height; ++y) {
            std::vector<std::uint16_t> wide;
            std::vector<std::uint8_t> narrow;
            for (int x = 0; x < width; ++x)
                for (int s = 0; s < c.colours; ++s) {
                    wide.push_back(sample(x, y, s, c.colours, c.bits));
                    narrow.push_back(static_cast<std::uint8_t>(wide.back()));
                }
            void* row = c.bits == 16 ? static_cast<void*>(wide.data()) : narrow.data();
            ASSERT_EQ(TIFFWriteScanline(tiff, row, static_cast<std::uint32_t>(y), 0), 1);
        }
        TIFFClose(tiff);

        expect_samples_read(path, c.layout, c.colours, c.bits);
    }
}

// A TIFF of floating-point samples is refused as the other such formats are.
TEST(Tiff, FloatingPointSamplesAreRefusedLikeOtherFloatingPointFormats)
{
    TempDir dir;
    const fs::path path = dir / "float.tif";
    TIFF* tiff = start_tiff(path, 32, 1, PHOTOMETRIC_MINISBLACK);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    std::vector<float> row(width, 0.5f);
    for (int y = 0; y < height; ++y)
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    TIFFClose(tiff);

    try {
        raster::SourceImage source(path);
        source.pixels();
        FAIL() << "decoded floating-point samples";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::unsupported) << error.what();
        EXPECT_NE(std::string(error.what()).find(raster::floating_point_refusal), std::string::npos) << error.what();
    }
}

}  // namespace

// Strips and tiles hold rows that a band of the slicing run cuts across:
// read band by band, the image is the one stored, whatever the layout.
TEST(Tiff, StripsAndTilesReadInBandsGiveTheStoredRows)
{
    constexpr std::uint32_t w = 40, h = 37;
    auto value = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return static_cast<std::uint8_t>(x * 5 + y * 11 + c * 80);
    };
    const struct {
        const char* name;
        std::uint32_t rows_per_strip;  // 0: tiled 16 x 16
        std::uint16_t planar;
    } cases[] = {{"strips", 5, PLANARCONFIG_CONTIG},
                 {"separate planes", 3, PLANARCONFIG_SEPARATE},
                 {"tiles", 0, PLANARCONFIG_CONTIG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "image.tif";
        TIFF* tiff = korvel_test::create_tiff(path);
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, c.planar);
        if (c.rows_per_strip != 0) {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
            const int planes = c.planar == PLANARCONFIG_SEPARATE ? 3 : 1;
            for (int p = 0; p < planes; ++p)
                for (std::uint32_t y = 0; y < h; ++y) {
                    std::vector<std::uint8_t> row;
                    for (std::uint32_t x = 0; x < w; ++x)
                        for (std::uint32_t s = 0; s < 3; ++s)
                            if (planes == 1 || static_cast<int>(s) == p)
                                row.push_back(value(x, y, s));
                    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(p)), 1);
                }
        } else {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
            for (std::uint32_t ty = 0; ty < h; ty += 16)
                for (std::uint32_t tx = 0; tx < w; tx += 16) {
                    std::vector<std::uint8_t> tile(16 * 16 * 3, 0);
                    for (std::uint32_t y = 0; y < 16 && ty + y < h; ++y)
                        for (std::uint32_t x = 0; x < 16 && tx + x < w; ++x)
                            for (std::uint32_t s = 0; s < 3; ++s)
                                tile[(y * 16 + x) * 3 + s] = value(tx + x, ty + y, s);
                    ASSERT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
                }
        }
        TIFFClose(tiff);

        const raster::Image image = korvel_test::read_in_bands(path, 7);
        ASSERT_EQ(image.layout, raster::Layout::rgb);
        ASSERT_EQ(image.samples.size(), std::size_t{w} * h * 3);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t s = 0; s < 3; ++s)
                    ASSERT_EQ(image.samples[(y * w + x) * 3 + s], value(x, y, s)) << x << "," << y << "," << s;
    }
}
