// TIFF strips and tiles compressed each alone are decoded on several threads
// (as many as the process has cores): the bands they give are the stored
// pixels, the same as one thread's decode, and a damaged piece fails as it
// does on one thread, after the same rows.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "raster/threads.h"
#include "tests/support.h"
#include "tests/support/tiff_file.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

namespace fs = std::filesystem;
using korvel_test::TempDir;

struct Layout {
    const char* name;
    std::uint32_t width, height;
    int bits, samples;
    std::uint16_t compression, predictor, planar;
    std::uint32_t rows_per_strip;  // 0: tiled
    std::uint32_t tile = 16;
};

// Every sample differs from its neighbours, so a piece put in the wrong
// place shows.
std::uint16_t value(std::uint32_t x, std::uint32_t y, int c, int bits)
{
    const std::uint32_t v = x * 7 + y * 13 + static_cast<std::uint32_t>(c) * 91 + (x * y) % 5;
    return static_cast<std::uint16_t>(bits == 16 ? v * 37 : v & 0xff);
}

// Writes `layout` with value()'s samples.
void write_tiff(const fs::path& path, const Layout& l)
{
    TIFF* tiff = korvel_test::create_tiff(path);
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar);
    ASSERT_EQ(TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression), 1);
    if (l.predictor != PREDICTOR_NONE)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
    const bool separate = l.planar == PLANARCONFIG_SEPARATE;
    const int planes = separate ? l.samples : 1;
    const int per_pixel = separate ? 1 : l.samples;
    const int bytes = l.bits / 8;
    // The samples of pixels [x0, x0 + count) of row y in plane p, native order.
    auto put_samples = [&](std::vector<std::uint8_t>& out, std::uint32_t x0, std::uint32_t count, std::uint32_t y,
                           int p) {
        for (std::uint32_t x = x0; x < x0 + count; ++x)
            for (int s = 0; s < per_pixel; ++s) {
                const std::uint16_t v = x < l.width && y < l.height ? value(x, y, separate ? p : s, l.bits) : 0;
                if (bytes == 2) {
                    std::uint8_t two[2];
                    std::memcpy(two, &v, 2);
                    out.insert(out.end(), two, two + 2);
                } else {
                    out.push_back(static_cast<std::uint8_t>(v));
                }
            }
    };
    if (l.rows_per_strip != 0) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < l.height; ++y) {
                std::vector<std::uint8_t> row;
                put_samples(row, 0, l.width, y, p);
                ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(p)), 1);
            }
    } else {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile);
        for (int p = 0; p < planes; ++p)
            for (std::uint32_t ty = 0; ty < l.height; ty += l.tile)
                for (std::uint32_t tx = 0; tx < l.width; tx += l.tile) {
                    std::vector<std::uint8_t> tile;
                    for (std::uint32_t y = ty; y < ty + l.tile; ++y)
                        put_samples(tile, tx, l.tile, y, p);
                    ASSERT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(p)), 0);
                }
    }
    TIFFClose(tiff);
}

// Runs `call` where the process may use one core only, so the reader
// decodes on that thread alone; elsewhere than on Linux, as it is.
void on_one_core(const std::function<void()>& call)
{
    std::thread thread([&] {
#ifdef __linux__
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
            int first = 0;
            while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask))
                ++first;
            CPU_ZERO(&mask);
            CPU_SET(first, &mask);
            sched_setaffinity(0, sizeof mask, &mask);
        }
        EXPECT_EQ(raster::usable_cores(), 1u);
#endif
        call();
    });
    thread.join();
}

// The rows a source gave in bands of `rows` until the end or a failure.
struct Reading {
    raster::Image rows;
    std::int64_t given = 0;
    std::optional<raster::ErrorKind> kind;
    std::string message;
};

Reading read_in_bands_until_failure(const fs::path& path, std::int64_t rows)
{
    Reading reading;
    raster::SourceImage source(path);
    try {
        while (const auto band = source.next_band(rows)) {
            if (reading.rows.samples.empty())
                reading.rows = *band;
            else
                reading.rows.samples.insert(reading.rows.samples.end(), band->samples.begin(), band->samples.end());
            reading.given = static_cast<std::int64_t>(reading.rows.samples.size() / reading.rows.row_bytes());
        }
    } catch (const raster::Error& error) {
        reading.kind = error.kind();
        reading.message = error.what();
    }
    return reading;
}

// Every row of `image` from its top to `rows` holds value()'s samples.
void expect_stored_samples(const raster::Image& image, const Layout& l, std::int64_t rows)
{
    const int bytes = l.bits / 8;
    for (std::int64_t y = 0; y < rows; ++y)
        for (std::uint32_t x = 0; x < l.width; ++x)
            for (int s = 0; s < l.samples; ++s) {
                const std::uint8_t* p = image.row(y) + (x * l.samples + s) * bytes;
                const int got = bytes == 2 ? p[0] << 8 | p[1] : p[0];
                ASSERT_EQ(got, value(x, static_cast<std::uint32_t>(y), s, l.bits))
                    << "pixel " << x << ", " << y << " sample " << s;
            }
}

const Layout layouts[] = {
    {"deflate_strips", 40, 37, 8, 3, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, PLANARCONFIG_CONTIG, 5},
    {"lzw_strips_of_a_row", 33, 61, 8, 1, COMPRESSION_LZW, PREDICTOR_NONE, PLANARCONFIG_CONTIG, 1},
    {"packbits_separate_planes", 40, 37, 8, 3, COMPRESSION_PACKBITS, PREDICTOR_NONE, PLANARCONFIG_SEPARATE, 3},
    {"zstd_16_bit_strips", 29, 23, 16, 3, COMPRESSION_ZSTD, PREDICTOR_HORIZONTAL, PLANARCONFIG_CONTIG, 4},
    {"deflate_tiles", 70, 45, 8, 3, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, PLANARCONFIG_CONTIG, 0},
    {"lzma_tiles_separate_planes", 50, 33, 8, 3, COMPRESSION_LZMA, PREDICTOR_NONE, PLANARCONFIG_SEPARATE, 0},
    {"lzw_16_bit_grey_tiles", 47, 40, 16, 1, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, PLANARCONFIG_CONTIG, 0},
    // More pieces than the bands held ahead, so the threads wait for room.
    {"many_deflate_strips", 300, 250, 8, 3, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, PLANARCONFIG_CONTIG, 2},
};

class TiffThreads : public testing::TestWithParam<Layout> {};

TEST_P(TiffThreads, BandsAreTheStoredPixelsAndOneThreadsDecode)
{
    const Layout& l = GetParam();
    TempDir dir;
    const fs::path path = dir / "image.tif";
    write_tiff(path, l);

    raster::Image alone;
    on_one_core([&] {
        raster::SourceImage source(path);
        alone = source.pixels();
    });
    for (const std::int64_t rows : {std::int64_t{1}, std::int64_t{7}, std::int64_t{1000}}) {
        SCOPED_TRACE("bands of " + std::to_string(rows) + " rows");
        const Reading reading = read_in_bands_until_failure(path, rows);
        ASSERT_FALSE(reading.kind) << reading.message;
        ASSERT_EQ(reading.given, l.height);
        EXPECT_EQ(reading.rows.samples, alone.samples);
        expect_stored_samples(reading.rows, l, l.height);
    }
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffThreads, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The file offset of the offsets of the strips or tiles of the first IFD
// of a little-endian classic TIFF, and their type's size.
struct OffsetArray {
    std::size_t at = 0;
    std::size_t item = 4;
};

std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size)
{
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

OffsetArray offsets_of_pieces(const std::vector<std::uint8_t>& bytes, std::uint16_t tag)
{
    const std::size_t ifd = le(bytes, 4, 4);
    const std::uint32_t entries = le(bytes, ifd, 2);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (le(bytes, entry, 2) == tag)
            return {le(bytes, entry + 8, 4), le(bytes, entry + 2, 2) == TIFF_SHORT ? std::size_t{2} : 4};
    }
    ADD_FAILURE() << "no tag " << tag;
    return {};
}

struct Damage {
    const char* name;
    Layout layout;
    std::uint32_t piece;  // the damaged one
    bool cut;             // its data said to run past the end; else overwritten
    raster::ErrorKind kind;
    std::uint32_t first_row;  // the damaged piece's
};

const Damage damages[] = {
    {"overwritten_strip", layouts[7], 40, false, raster::ErrorKind::corrupt, 80},
    {"strip_past_the_end", layouts[7], 61, true, raster::ErrorKind::truncated, 122},
    {"overwritten_tile", layouts[4], 7, false, raster::ErrorKind::corrupt, 16},
    {"tile_past_the_end", layouts[4], 13, true, raster::ErrorKind::truncated, 32},
};

class TiffThreadsDamage : public testing::TestWithParam<Damage> {};

// A damaged strip or tile in the middle, decoded by one of several threads
// ahead of the bands, fails as the one-thread decode does: the same kind
// and message, after the same rows, every one of them as stored.
TEST_P(TiffThreadsDamage, FailsAfterTheRowsBeforeItAsOnOneThread)
{
    const Damage& d = GetParam();
    TempDir dir;
    const fs::path path = dir / "damaged.tif";
    write_tiff(path, d.layout);
    std::vector<std::uint8_t> bytes = korvel_test::read_bytes(path);
    const bool tiled = d.layout.rows_per_strip == 0;
    const OffsetArray offsets = offsets_of_pieces(bytes, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS);
    const std::size_t entry = offsets.at + d.piece * offsets.item;
    if (d.cut) {
        const auto near_the_end = static_cast<std::uint32_t>(bytes.size() - 3);
        for (std::size_t i = 0; i < offsets.item; ++i)
            bytes[entry + i] = static_cast<std::uint8_t>(near_the_end >> (8 * i));
    } else {
        const std::size_t data = le(bytes, entry, static_cast<int>(offsets.item));
        for (std::size_t i = 0; i < 8; ++i)
            bytes[data + i] = 0xff;
    }
    korvel_test::write_bytes(path, bytes);

    for (const std::int64_t rows : {std::int64_t{7}, std::int64_t{64}}) {
        SCOPED_TRACE("bands of " + std::to_string(rows) + " rows");
        Reading alone;
        on_one_core([&] { alone = read_in_bands_until_failure(path, rows); });
        const Reading reading = read_in_bands_until_failure(path, rows);
        ASSERT_EQ(reading.kind, d.kind) << reading.message;
        EXPECT_EQ(reading.message, alone.message);
        EXPECT_EQ(alone.kind, d.kind);
        EXPECT_EQ(reading.given, alone.given);
        // Every band that ends before the damaged piece's rows was given.
        EXPECT_GE(reading.given, d.first_row / rows * rows);
        EXPECT_LE(reading.given, d.first_row);
        EXPECT_EQ(reading.rows.samples, alone.rows.samples);
        expect_stored_samples(reading.rows, d.layout, reading.given);
    }
}

INSTANTIATE_TEST_SUITE_P(Tiff, TiffThreadsDamage, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A source stopped while its threads decode ahead ends, and takes them
// with it.
TEST(TiffThreadsStop, AStopEndsTheDecodeWithTheThreadsAhead)
{
    TempDir dir;
    const fs::path path = dir / "image.tif";
    write_tiff(path, layouts[7]);
    raster::SourceImage source(path);
    ASSERT_TRUE(source.next_band(2));
    std::thread stopper([&] { source.stop(); });
    stopper.join();
    EXPECT_THROW(
        while (source.next_band(2)) {}, raster::Stopped);
}

}  // namespace
