#include "raster/error.h"
#include "raster/source.h"
#include "slicing/paths.h"
#include "tests/app_harness.h"
#include "tests/support.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fs = std::filesystem;
using namespace korvel_test;

namespace {

const QString failure_prefix = "分割图像时出错: ";

enum class Outcome {
    tiles,   // slices; the tiles have the row's PNG layout
    fails,   // refused with a message, no tile written
    cmyk,    // refused as PNG, sliced as JPEG
};

// How the tiles are held against Qt's own decoding of the source.
enum class Check {
    exact,  // every pixel equal as 16-bit RGBA
    close,  // premultiplied 8-bit within 2: associated alpha, where Qt and we un-premultiply apart
    rough,  // mean grey level within 16: JPEG tiles of CMYK sources, whose 4:2:0
            // chroma smears the sharp red-on-black edges of the corpus pictures
    shape,  // Qt cannot read the source (12-bit grey, 16-bit RGB tiles, 16-bit CMYK): sizes only
};

struct Row {
    const char* pattern;  // under the corpus; '*' matches within one path segment
    Outcome outcome;
    int colour_type = -1;  // PNG IHDR of the tiles
    int bit_depth = 0;
    Check check = Check::exact;
};

constexpr int grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6;

// The first row whose pattern matches decides a file, so specific rows go
// before the globs of their folder.
const Row rows[] = {
    // tiff/libtiff
    {"tiff/libtiff/32bpp-None.tiff", Outcome::tiles, rgba, 8, Check::close},
    {"tiff/libtiff/deflate-last-strip-extra-data.tiff", Outcome::tiles, grey, 8},
    {"tiff/libtiff/lzw-single-strip.tiff", Outcome::tiles, grey, 1},
    {"tiff/libtiff/minisblack-1c-16b.tiff", Outcome::tiles, grey, 16},
    {"tiff/libtiff/minisblack-1c-8b.tiff", Outcome::tiles, grey, 8},
    // Qt drops this file's alpha.
    {"tiff/libtiff/minisblack-2c-8b-alpha.tiff", Outcome::tiles, grey_alpha, 8, Check::shape},
    {"tiff/libtiff/miniswhite-1c-1b.tiff", Outcome::tiles, grey, 1},
    {"tiff/libtiff/palette-1c-1b.tiff", Outcome::tiles, palette, 1},
    {"tiff/libtiff/palette-1c-4b.tiff", Outcome::tiles, palette, 4},
    {"tiff/libtiff/palette-1c-8b.tiff", Outcome::tiles, palette, 8},
    {"tiff/libtiff/quad-lzw-compat.tiff", Outcome::tiles, rgb, 8},
    {"tiff/libtiff/quad-tile.jpg.tiff", Outcome::tiles, rgb, 8},
    {"tiff/libtiff/rgb-3c-16b.tiff", Outcome::tiles, rgb, 16},
    {"tiff/libtiff/rgb-3c-8b.tiff", Outcome::tiles, rgb, 8},
    {"tiff/libtiff/test_two_ifds.tif", Outcome::tiles, grey, 8},
    {"tiff/libtiff/testfax4.tiff", Outcome::tiles, grey, 1},
    {"tiff/libtiff/tiff_with_subifd_chain.tif", Outcome::tiles, grey, 8},
    // Their IFD chains loop back; the first page is all that is read.
    {"tiff/libtiff/test_ifd_loop_subifd.tif", Outcome::tiles, rgb, 8},
    {"tiff/libtiff/test_ifd_loop_to_self.tif", Outcome::tiles, grey, 8},
    // Old-style JPEG and LogLuv, which libtiff decodes to RGB.
    {"tiff/libtiff/ojpeg_zackthecat_subsamp22_single_strip.tiff", Outcome::tiles, rgb, 8},
    {"tiff/libtiff/logluv-3c-16b.tiff", Outcome::tiles, rgb, 8},
    // Floating-point samples: refused as unsupported.
    {"tiff/libtiff/test_float64_predictor2_le_lzw.tif", Outcome::fails},
    // tiff/pillow
    {"tiff/pillow/12bit.cropped.tif", Outcome::tiles, grey, 16, Check::shape},
    {"tiff/pillow/16bit.MM.cropped.tif", Outcome::tiles, grey, 16},
    // CIELab, which libtiff decodes to RGB.
    {"tiff/pillow/hopper.Lab.tif", Outcome::tiles, rgb, 8},
    {"tiff/pillow/hopper_gray_4bpp.tif", Outcome::tiles, grey, 4},
    {"tiff/pillow/hopper*.tif", Outcome::tiles, rgb, 8},
    {"tiff/pillow/multipage.tiff", Outcome::tiles, palette, 1},
    {"tiff/pillow/tiff_16bit_RGB.tiff", Outcome::tiles, rgb, 16, Check::shape},
    {"tiff/pillow/tiff_16bit_RGBa.tiff", Outcome::tiles, rgba, 16, Check::close},
    {"tiff/pillow/tiff_strip_cmyk_16l_jpeg.tif", Outcome::cmyk, -1, 0, Check::shape},
    {"tiff/pillow/tiff_strip_cmyk_jpeg.tif", Outcome::cmyk, -1, 0, Check::rough},
    {"tiff/pillow/tiff_wrong_bits_per_sample.tiff", Outcome::tiles, rgba, 8, Check::close},
    {"tiff/pillow/tiff_*", Outcome::tiles, rgb, 8},
    // gif
    {"gif/pillow/zero_width.gif", Outcome::fails},
    {"gif/pillow/decompression_bomb.gif", Outcome::fails},
    {"gif/gif-test-suite/animated_transparent_loop_frames_out_of_bounds.gif", Outcome::tiles, palette, 8},
    {"gif/*/*.gif", Outcome::tiles, palette, 8},
    // webp
    {"webp/image-rs/anim.webp", Outcome::tiles, rgba, 8},
    {"webp/image-rs/lossy_alpha.webp", Outcome::tiles, rgba, 8},
    {"webp/pillow/iss634.webp", Outcome::tiles, rgba, 8},
    {"webp/pillow/transparent.webp", Outcome::tiles, rgba, 8},
    {"webp/*/*.webp", Outcome::tiles, rgb, 8},
    // bmp, read by our own reader; Qt's is the reference
    {"bmp/bmpsuite/g/pal1*.bmp", Outcome::tiles, palette, 1},
    {"bmp/bmpsuite/g/pal4*.bmp", Outcome::tiles, palette, 4},
    {"bmp/bmpsuite/g/pal8*.bmp", Outcome::tiles, palette, 8},
    // Qt widens 5- and 6-bit channels by shifting them up (31 becomes 248);
    // we scale them to the full range (31 becomes 255), as ImageMagick does
    // for these files: sizes only here, the values are tests/test_bmp.cpp's.
    {"bmp/bmpsuite/g/rgb16*.bmp", Outcome::tiles, rgb, 8, Check::shape},
    {"bmp/bmpsuite/g/rgb*.bmp", Outcome::tiles, rgb, 8},
    // 24 bits per pixel in its header, whatever its name says.
    {"bmp/libjpeg-turbo/shira_bird8.bmp", Outcome::tiles, rgb, 8},
    {"bmp/bmpsuite/b/badbitcount.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/badheadersize.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/badpalettesize.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/badwidth.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/reallybig.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/rgb16-880.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/shortfile.bmp", Outcome::fails},
    {"bmp/bmpsuite/b/badplanes.bmp", Outcome::fails},
    // Qt's reader takes these headers with their wrong sizes and densities.
    {"bmp/bmpsuite/b/badbitssize.bmp", Outcome::tiles, palette, 1},
    {"bmp/bmpsuite/b/baddens*.bmp", Outcome::tiles, palette, 1},
    {"bmp/bmpsuite/b/badfilesize.bmp", Outcome::tiles, palette, 1},
    // RLE with top-down rows, which BMP does not allow; read all the same.
    {"bmp/bmpsuite/b/rletopdown.bmp", Outcome::tiles, palette, 8},
    // RLE runs and deltas past their row or past the image: damage.
    {"bmp/bmpsuite/b/badrle*.bmp", Outcome::fails},
    // Indices beyond the palette stay in the tiles as in the source, with
    // opaque black entries as Qt draws them; Qt's QImage::pixel() calls them
    // transparent, so sizes only.
    {"bmp/bmpsuite/b/pal8badindex.bmp", Outcome::tiles, palette, 8, Check::shape},
    // jpeg
    // 12-bit samples, which the 8-bit libjpeg refuses (see the JPEG decoder tests).
    {"jpeg/libjpeg-turbo/monkey12.jpg", Outcome::fails},
    // Arithmetic coding.
    {"jpeg/libjpeg-turbo/testimgari.jpg", Outcome::tiles, rgb, 8},
    {"jpeg/libjpeg-turbo/testimggray.jpg", Outcome::tiles, grey, 8},
    {"jpeg/pillow/truncated_jpeg.jpg", Outcome::fails},
    {"jpeg/pillow/pil_sample_cmyk.jpg", Outcome::cmyk, -1, 0, Check::rough},
    {"jpeg/pillow/icc-after-SOF.jpg", Outcome::tiles, grey, 8},
    // Five stray bytes before a marker: libjpeg's "corrupt data" warning,
    // which counts as an error here.
    {"jpeg/pillow/junk_jpeg_header.jpg", Outcome::fails},
    {"jpeg/*/*.jpg", Outcome::tiles, rgb, 8},
    // png/pillow
    // A 1 x 1 image behind zTXt chunks that inflate to a huge size: the
    // decoder skips text chunks unread.
    {"png/pillow/png_decompression_dos.png", Outcome::tiles, grey, 8},
    {"png/pillow/broken_data_stream.png", Outcome::fails},
    {"png/pillow/hopper.png", Outcome::tiles, rgb, 8},
    {"png/pillow/rgb_trns.png", Outcome::tiles, rgb, 8},
    {"png/pillow/transparent.png", Outcome::tiles, rgba, 8},
    {"png/pillow/pil123rgba.png", Outcome::tiles, rgba, 8},
    {"png/pillow/pil123p.png", Outcome::tiles, palette, 8},
    {"png/pillow/p_trns_single.png", Outcome::tiles, palette, 8},
    {"png/pillow/hopper_bw_500.png", Outcome::tiles, grey, 1},
    // Its colour key, 255, is out of range for 1 bit: libpng's readers and
    // our tiles match its low bit, while Qt ignores it in the source.
    {"png/pillow/1_trns.png", Outcome::tiles, grey, 1, Check::shape},
    {"png/pillow/radial_gradients.png", Outcome::tiles, grey, 8},
    {"png/pillow/i_trns.png", Outcome::tiles, grey, 16},
    // damaged: all refused, also where a lenient reader would show what is
    // there (the PNG and JPEG decoder tests pin these as truncated)
    {"damaged/png-no-iend.png", Outcome::fails},
    {"damaged/jpeg-no-eoi.jpg", Outcome::fails},
    {"damaged/jpeg-truncated-in-scan.jpg", Outcome::fails},
    {"damaged/jpeg-progressive-truncated.jpg", Outcome::fails},
    {"damaged/*", Outcome::fails},
};

const char* folders[] = {
    "tiff/libtiff",     "tiff/pillow",      "gif/gif-test-suite",  "gif/pillow",          "gif/libtiff",
    "webp/libwebp",     "webp/pillow",      "webp/image-rs",       "bmp/bmpsuite/g",      "bmp/bmpsuite/b",
    "bmp/libjpeg-turbo", "jpeg/libjpeg-turbo", "jpeg/pillow",      "png/pillow",          "damaged",
};

bool glob_match(std::string_view pattern, std::string_view text)
{
    if (pattern.empty())
        return text.empty();
    if (pattern[0] == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob_match(pattern.substr(1), text.substr(skip)))
                return true;
            if (skip < text.size() && text[skip] == '/')
                break;
        }
        return false;
    }
    return !text.empty() && pattern[0] == text[0] && glob_match(pattern.substr(1), text.substr(1));
}

bool is_image(const fs::path& path)
{
    const std::string ext = path.extension().string();
    for (const char* known : {".tif", ".tiff", ".gif", ".webp", ".bmp", ".jpg", ".png"})
        if (ext == known)
            return true;
    return false;
}

struct Difference {
    int largest = 0;
    double mean = 0;
};

// Per channel, premultiplied 8-bit: what a viewer would show. JPEG's 4:2:0
// chroma blurs colour edges, so the grey level alone is measured for JPEG.
Difference measure(const QImage& tile, const QImage& source, QRect box, bool grey_level)
{
    const QImage::Format format = grey_level ? QImage::Format_Grayscale8 : QImage::Format_RGBA8888_Premultiplied;
    const QImage a = tile.convertToFormat(format);
    const QImage b = source.copy(box).convertToFormat(format);
    const int channels = grey_level ? 1 : 4;
    Difference d;
    long long sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* p = a.constScanLine(y);
        const uchar* q = b.constScanLine(y);
        for (int i = 0; i < a.width() * channels; ++i) {
            const int delta = std::abs(int{p[i]} - int{q[i]});
            d.largest = std::max(d.largest, delta);
            sum += delta;
        }
    }
    d.mean = a.isNull() ? 0 : double(sum) / (double(a.width()) * a.height() * channels);
    return d;
}

// About nine tiles for any source, edge tiles cut short.
int tile_size_for(const fs::path& source)
{
    try {
        const raster::SourceImage image(source);
        return static_cast<int>(std::max<std::int64_t>(1, (std::max(image.width(), image.height()) + 2) / 3));
    } catch (const raster::Error&) {
        return 16;
    }
}

void expect_refused(const AppHarness& harness, const fs::path& out)
{
    ASSERT_EQ(harness.boxes.size(), 1u);
    EXPECT_EQ(harness.boxes[0].kind, "error");
    EXPECT_TRUE(harness.boxes[0].text.startsWith(failure_prefix)) << harness.boxes[0].text.toStdString();
    EXPECT_TRUE(harness.listed().isEmpty());
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
}

// Checks every tile of a finished run against Qt's decoding of the source.
void expect_tiles(const AppHarness& harness, const fs::path& source, int size, const Row& row, bool jpeg)
{
    ASSERT_EQ(harness.boxes.size(), 1u);
    ASSERT_EQ(harness.boxes[0].kind, "information") << harness.boxes[0].text.toStdString();
    const raster::SourceImage header(source);
    const int width = static_cast<int>(header.width()), height = static_cast<int>(header.height());
    const int columns = (width + size - 1) / size;
    const QStringList tiles = harness.listed();
    ASSERT_EQ(tiles.size(), columns * ((height + size - 1) / size));

    QImage original;
    const std::optional<std::string> no_reader = missing_qt_plugin(source);
    if (no_reader)
        std::cout << source.filename().string() << ": this Qt has no " << *no_reader
                  << " reader, so the tiles' pixels are not compared\n";
    if (row.check != Check::shape && !no_reader) {
        original = decode_independently(source).convertToFormat(QImage::Format_RGBA64);
        ASSERT_FALSE(original.isNull()) << "Qt cannot read the source";
        ASSERT_EQ(original.size(), QSize(width, height));
    }
    // Big sources: the first and last tiles are enough, and keep the run short.
    const bool big = qint64(width) * height > 4'000'000;
    for (int i = 0; i < tiles.size(); ++i) {
        if (big && i != 0 && i != tiles.size() - 1)
            continue;
        SCOPED_TRACE("tile " + std::to_string(i));
        const fs::path path = korvel::to_path(tiles[i]);
        const QRect box = QRect(i % columns * size, i / columns * size, size, size).intersected(QRect(0, 0, width, height));
        if (!jpeg && row.colour_type >= 0) {
            const PngFacts facts = png_facts(read_bytes(path));
            EXPECT_EQ(facts.colour_type, row.colour_type);
            EXPECT_EQ(facts.bit_depth, row.bit_depth);
            EXPECT_EQ(QSize(facts.width, facts.height), box.size());
        }
        const QImage tile = decode_independently(path);
        ASSERT_EQ(tile.size(), box.size());
        // One report per file is enough: stop at the first tile that differs.
        switch (no_reader ? Check::shape : row.check) {
        case Check::exact: {
            const auto difference = compare_with_box(tile, original, box);
            ASSERT_FALSE(difference) << *difference;
            break;
        }
        case Check::close: ASSERT_LE(measure(tile, original, box, false).largest, 2); break;
        case Check::rough: ASSERT_LE(measure(tile, original, box, true).mean, 16.0); break;
        case Check::shape: break;
        }
    }
}

void run_row(const fs::path& source, const Row& row)
{
    const int size = tile_size_for(source);
    TempDir dir;
    AppHarness harness;
    harness.run(qpath(source), qpath(dir / "out"), QString::number(size));
    switch (row.outcome) {
    case Outcome::tiles: expect_tiles(harness, source, size, row, false); break;
    case Outcome::fails: expect_refused(harness, dir / "out"); break;
    case Outcome::cmyk: {
        expect_refused(harness, dir / "out");
        AppHarness as_jpeg;
        as_jpeg.run(qpath(source), qpath(dir / "jpg"), QString::number(size), "slice", "", "jpg");
        expect_tiles(as_jpeg, source, size, row, true);
        break;
    }
    }
}

}  // namespace

TEST(CorpusFormats, EveryFileSlicesOrFailsAsItsRowSays)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    int checked = 0;
    for (const char* folder : folders) {
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(corpus / folder))
            if (entry.is_regular_file() && is_image(entry.path()))
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        EXPECT_FALSE(files.empty()) << folder;
        for (const fs::path& file : files) {
            const std::string relative = std::string(folder) + "/" + file.filename().string();
            SCOPED_TRACE(relative);
            const auto row = std::find_if(std::begin(rows), std::end(rows),
                                          [&](const Row& r) { return glob_match(r.pattern, relative); });
            if (row == std::end(rows)) {
                ADD_FAILURE() << "no row of the table covers " << relative;
                continue;
            }
            run_row(file, *row);
            ++checked;
        }
    }
    EXPECT_GT(checked, 150);
}

namespace {

// A GIF89a written by hand, since Qt reads GIF but cannot write it: a 6 x 5
// screen with a 4-colour table, background index 1, and one 3 x 4 frame at
// (2, 1) whose graphics control makes index 2 transparent.
std::vector<std::uint8_t> tiny_gif(bool interlaced)
{
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 6, 0, 5, 0, 0xf1, 1, 0};
    for (const std::uint8_t c : {0, 0, 0, 255, 255, 255, 200, 30, 40, 10, 120, 250})
        gif.push_back(c);
    for (const std::uint8_t b : {0x21, 0xf9, 4, 1, 0, 0, 2, 0})
        gif.push_back(b);
    gif.insert(gif.end(), {0x2c, 2, 0, 1, 0, 3, 0, 4, 0, static_cast<std::uint8_t>(interlaced ? 0x40 : 0)});
    const int frame[4][3] = {{3, 2, 0}, {1, 3, 2}, {0, 0, 1}, {2, 1, 3}};
    // Interlaced GIFs store rows 0, then 2, then 1 and 3 for a 4-row frame.
    const int order[2][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}};
    // LZW with 3-bit codes only: a clear code (4) before every pair of
    // literals keeps the code table from growing, then the end code (5).
    std::vector<int> codes;
    int n = 0;
    for (const int y : order[interlaced ? 1 : 0])
        for (const int index : frame[y]) {
            if (n++ % 2 == 0)
                codes.push_back(4);
            codes.push_back(index);
        }
    codes.push_back(5);
    std::vector<std::uint8_t> data;
    unsigned bits = 0, count = 0;
    for (const int code : codes) {
        bits |= unsigned(code) << count;
        count += 3;
        while (count >= 8) {
            data.push_back(static_cast<std::uint8_t>(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0)
        data.push_back(static_cast<std::uint8_t>(bits));
    gif.push_back(2);  // minimum code size
    gif.push_back(static_cast<std::uint8_t>(data.size()));
    gif.insert(gif.end(), data.begin(), data.end());
    gif.insert(gif.end(), {0, 0x3b});
    return gif;
}

struct Fixture {
    std::string name;
    int colour_type;
    int bit_depth;
    Check check = Check::exact;
};

}  // namespace

TEST(FormatsFixtures, QtWrittenTiffAndWebpAndAHandMadeGifKeepTheirLayout)
{
    KORVEL_REQUIRE_QT_WRITERS("tiff", "webp");
    TempDir dir;
    std::vector<Fixture> fixtures;

    ASSERT_TRUE(pattern_image(37, 29, QImage::Format_Grayscale16).save(qpath(dir / "grey16.tif"), "TIFF"));
    fixtures.push_back({"grey16.tif", grey, 16});
    QImage indexed(37, 29, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(250, 10, 10), qRgb(10, 250, 10), qRgb(10, 10, 250), qRgb(90, 90, 90)});
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x)
            indexed.setPixel(x, y, static_cast<uint>((x / 3 + y) % 5));
    ASSERT_TRUE(indexed.save(qpath(dir / "indexed.tif"), "TIFF"));
    fixtures.push_back({"indexed.tif", palette, 8});
    ASSERT_TRUE(pattern_image(37, 29, QImage::Format_RGB888).save(qpath(dir / "rgb.tif"), "TIFF"));
    fixtures.push_back({"rgb.tif", rgb, 8});
    // Quality 100 makes Qt write lossless WebP, so Qt and libwebp agree exactly.
    ASSERT_TRUE(pattern_image(37, 29, QImage::Format_RGBA8888).save(qpath(dir / "rgba.webp"), "WEBP", 100));
    fixtures.push_back({"rgba.webp", rgba, 8});
    write_bytes(dir / "tiny.gif", tiny_gif(false));
    fixtures.push_back({"tiny.gif", palette, 8});
    // Qt's GIF reader misplaces the rows of interlaced frames shorter than
    // 8 rows, so this one is checked by the pixels below alone.
    write_bytes(dir / "tiny-interlaced.gif", tiny_gif(true));
    fixtures.push_back({"tiny-interlaced.gif", palette, 8, Check::shape});

    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const Row row{fixture.name.c_str(), Outcome::tiles, fixture.colour_type, fixture.bit_depth, fixture.check};
        AppHarness harness;
        harness.run(qpath(dir / fixture.name), qpath(dir / ("out-" + fixture.name)), "4");
        expect_tiles(harness, dir / fixture.name, 4, row, false);
    }

    // Outside the frame the screen takes the transparent index, inside the
    // frame its own transparent pixels stay so; every frame row lands where
    // it belongs, interlaced or not.
    const QColor transparent(0, 0, 0, 0), black(0, 0, 0), white(255, 255, 255), blue(10, 120, 250);
    const struct {
        int x, y;
        QColor colour;
    } pixels[] = {
        {0, 0, transparent}, {5, 4, transparent}, {1, 2, transparent},  // outside the frame
        {2, 1, blue},        {3, 1, transparent}, {4, 1, black},        // frame row 0
        {2, 2, white},       {3, 2, blue},        {4, 2, transparent},  // row 1
        {2, 3, black},       {3, 3, black},       {4, 3, white},        // row 2
        {2, 4, transparent}, {3, 4, white},       {4, 4, blue},         // row 3
    };
    for (const char* name : {"out-tiny.gif", "out-tiny-interlaced.gif"}) {
        SCOPED_TRACE(name);
        for (const auto& p : pixels) {
            const fs::path tile = dir / name / ("slice_" + std::to_string(p.y / 4 * 2 + p.x / 4) + ".png");
            const QColor got = decode_independently(tile).pixelColor(p.x % 4, p.y % 4);
            if (p.colour.alpha() == 0)
                EXPECT_EQ(got.alpha(), 0) << p.x << ", " << p.y;
            else
                EXPECT_EQ(got, p.colour) << p.x << ", " << p.y;
        }
        EXPECT_TRUE(png_facts(read_bytes(dir / name / "slice_0.png")).has("tRNS"));
    }
}

TEST(FormatsFixtures, CutTiffGifAndWebpFailWithAMessageAndNoTile)
{
    KORVEL_REQUIRE_QT_WRITERS("tiff", "webp");
    TempDir dir;
    ASSERT_TRUE(pattern_image(64, 64, QImage::Format_RGB888).save(qpath(dir / "whole.tif"), "TIFF"));
    ASSERT_TRUE(pattern_image(64, 64, QImage::Format_RGB888).save(qpath(dir / "whole.webp"), "WEBP", 100));
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"cut.tif", read_bytes(dir / "whole.tif")},
        {"cut.webp", read_bytes(dir / "whole.webp")},
        {"cut.gif", tiny_gif(false)},
        {"header-only.gif", tiny_gif(false)},
        {"bigtiff-header-only.tif", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.bytes;
        if (std::string(c.name) == "header-only.gif")
            bytes.resize(13);
        else if (std::string(c.name).starts_with("cut"))
            bytes.resize(bytes.size() * 2 / 3);
        write_bytes(dir / c.name, bytes);
        AppHarness harness;
        harness.run(qpath(dir / c.name), qpath(dir / "out"), "16");
        expect_refused(harness, dir / "out");
    }
}

// Formats without a reader of Korvel's own open through Qt's plugins, and
// Qt's image formats module is what Linux has beside qtbase's GIF, ICO and
// JPEG readers: the Windows build must read every one of them too.
TEST(FormatsFixtures, QtReadsTheFormatsOfItsImageFormatsModule)
{
    if (!qt_image_formats_promised)
        GTEST_SKIP() << "this build's Qt need not have the image formats module";
    const QList<QByteArray> readable = QImageReader::supportedImageFormats();
    for (const char* format : {"gif", "ico", "jpeg", "icns", "mng", "tga", "tiff", "wbmp", "webp"})
        EXPECT_TRUE(readable.contains(format)) << "Qt reads no " << format;
}

// WBMP and MNG are read by Qt's plugins alone. ImageMagick 6.9.11 wrote a
// 13 x 7 two-level WBMP and an 11 x 7 RGBA MNG (a plasma under an alpha
// gradient, no gamma or colour chunks) and decoded each to a PNG: every
// tile is held against that PNG, not against Qt's reading of the source.
TEST(FormatsFixtures, WbmpAndMngTilesMatchImageMagicksDecoding)
{
    const struct {
        const char* source;
        const char* reference;
        int colour_type;
        int bit_depth;
    } cases[] = {
        {"imagemagick_bilevel.wbmp", "imagemagick_bilevel.png", palette, 1},
        {"imagemagick_rgba.mng", "imagemagick_rgba.png", rgba, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const QImage reference = decode_independently(test_data(c.reference));
        ASSERT_FALSE(reference.isNull());
        TempDir dir;
        AppHarness harness;
        harness.run(qpath(test_data(c.source)), qpath(dir / "out"), "4");
        ASSERT_EQ(harness.boxes.size(), 1u);
        ASSERT_EQ(harness.boxes[0].kind, "information") << harness.boxes[0].text.toStdString();
        const int columns = (reference.width() + 3) / 4;
        const QStringList tiles = harness.listed();
        ASSERT_EQ(tiles.size(), columns * ((reference.height() + 3) / 4));
        for (int i = 0; i < tiles.size(); ++i) {
            SCOPED_TRACE("tile " + std::to_string(i));
            const fs::path tile = korvel::to_path(tiles[i]);
            const PngFacts facts = png_facts(read_bytes(tile));
            EXPECT_EQ(facts.colour_type, c.colour_type);
            EXPECT_EQ(facts.bit_depth, c.bit_depth);
            const QRect box = QRect(i % columns * 4, i / columns * 4, 4, 4).intersected(reference.rect());
            const auto difference = compare_with_box(decode_independently(tile), reference, box);
            ASSERT_FALSE(difference) << *difference;
        }
    }
}
