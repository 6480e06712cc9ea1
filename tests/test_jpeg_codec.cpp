/*
 * Checks raster's JPEG encoder, its JPEG decoding and its Qt-backed reader against Qt's own
 * decodes and against tables and samples spelled out here. The encoder tests build a synthetic
 * image, encode it, and then either walk the marker segments of the bytes or write them to a
 * temporary file and decode that independently. The decoder tests run lists of cases through
 * opening and then decoding, and compare layout, depth, size and pixels, or expect a raster::Error
 * with a certain kind or wording. Corpus tests name their corpus directory first, through
 * KORVEL_REQUIRE_CORPUS, and build paths from it; the others make their input themselves. The
 * tests share only helpers and constants, and each one that writes files has its own temporary
 * directory.
 */
#include "raster/encoders/encoders.h"
#include "raster/convert.h"
#include "raster/crop.h"
#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/source.h"
#include "tests/support.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageWriter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using raster::ErrorKind;
using raster::Layout;

// ---- a tiny JPEG marker walker -------------------------------------------

using Segment = korvel_test::JpegSegment;
using korvel_test::jpeg_segments;

// Quantisation tables by table number, in the zigzag order the file keeps.
std::map<int, std::vector<int>> quant_tables(const std::vector<Segment>& segments)
{
    std::map<int, std::vector<int>> tables;
    for (const Segment& s : segments) {
        if (s.marker != 0xdb)
            continue;
        // One DQT segment (0xdb) may hold several tables back to back, so the payload is walked to
        // its end.
        for (std::size_t at = 0; at < s.payload.size();) {
            // The first byte of a table packs two nibbles: a nonzero high one means 16-bit
            // entries, the low one is the table number. 0x01 is thus table 1 with 8-bit entries.
            const bool wide = s.payload[at] >> 4;
            // Entries are appended, so a number defined twice would give 128 of them and fail a
            // comparison with a 64-entry table.
            std::vector<int>& table = tables[s.payload[at] & 15];
            ++at;
            for (int i = 0; i < 64 && at < s.payload.size(); ++i, at += wide ? 2 : 1)
                table.push_back(wide ? (s.payload[at] << 8) | s.payload[at + 1] : s.payload[at]);
        }
    }
    return tables;
}

// The two lists as a DHT segment stores them: counts[i] is the number of codes i + 1 bits long,
// and values holds the symbols in order of growing code length. The counts add up to the number of
// values unless the segment ends early.
struct HuffmanTable {
    std::vector<int> counts;  // codes of each length 1..16
    std::vector<int> values;
};

// Huffman tables keyed by class * 16 + number (0x00 = DC 0, 0x10 = AC 0).
std::map<int, HuffmanTable> huffman_tables(const std::vector<Segment>& segments)
{
    std::map<int, HuffmanTable> tables;
    for (const Segment& s : segments) {
        if (s.marker != 0xc4)
            continue;
        // A table needs at least 17 bytes, one for class and number and sixteen counts; a shorter
        // tail is ignored. As with DQT, one segment may hold several tables.
        for (std::size_t at = 0; at + 17 <= s.payload.size();) {
            HuffmanTable& table = tables[s.payload[at]];
            // Nothing in the segment states the number of symbols directly: it is the sum of the
            // sixteen counts.
            int total = 0;
            for (int i = 1; i <= 16; ++i) {
                table.counts.push_back(s.payload[at + i]);
                total += s.payload[at + i];
            }
            at += 17;
            // Moving `at` past each symbol leaves it on the next table's first byte.
            for (int i = 0; i < total && at < s.payload.size(); ++i)
                table.values.push_back(s.payload[at++]);
        }
    }
    return tables;
}

// zigzag[k] is the natural-order index (row * 8 + column) of the k-th entry in the file: zigzag[2]
// is 8, the start of the second row.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example tables every IJG-style encoder starts from, in natural order.
constexpr int base_luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int base_chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The quantisation table expected at a quality from 1 to 100, in file order so that it compares
// directly with what quant_tables returns. Quality 0 would divide by zero.
std::vector<int> scaled_zigzag(const int (&base)[64], int quality)
{
    // Quality 50 gives a scale of 100 and leaves the base table unchanged. Quality 95 gives 10, so
    // a base entry of 16 becomes (160 + 50) / 100 = 2 and one of 99 becomes 1040 / 100 = 10.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::vector<int> table;
    // Adding 50 before the division rounds to nearest. The lower clamp matters at quality 100,
    // where the scale is 0 and each entry would become 0, which is no valid divisor; the upper one
    // keeps entries within 8 bits.
    for (const int index : zigzag)
        table.push_back(std::clamp((base[index] * scale + 50) / 100, 1, 255));
    return table;
}

// ---- pixels --------------------------------------------------------------

// Mean absolute difference over the RGB channels of pixels that are not
// fully transparent in Qt's decode; infinity when the sizes differ.
double mean_difference(const raster::Image& ours, const QImage& theirs)
{
    // Infinity fails every upper bound the callers set, so a wrong size can't pass as a small
    // difference.
    if (ours.width != theirs.width() || ours.height != theirs.height())
        return INFINITY;
    // Converting to 8-bit RGB lets grey, palette and CMYK images go through the same comparison.
    const raster::Image rgb = raster::to_rgb8(ours);
    // This format has its bytes in the order R, G, B, A on every platform, so b[3] below is the
    // alpha whatever the endianness.
    const QImage q = theirs.convertToFormat(QImage::Format_RGBA8888);
    double total = 0;
    std::int64_t counted = 0;
    for (int y = 0; y < q.height(); ++y) {
        const std::uint8_t* a = rgb.row(y);
        const uchar* b = q.constScanLine(y);
        for (int x = 0; x < q.width(); ++x, a += 3, b += 4) {
            // A fully transparent pixel shows no colour, so two decoders may hold different values
            // there without either being wrong.
            if (b[3] == 0)
                continue;
            for (int c = 0; c < 3; ++c)
                total += std::abs(int{a[c]} - int{b[c]});
            counted += 3;
        }
    }
    // `counted` is in samples, not pixels: one pixel that is off by 3 in red alone gives 3 / 3 =
    // 1. With no pixel to compare the result is 0, which avoids dividing by zero.
    return counted ? total / static_cast<double>(counted) : 0;
}

// An 8-bit RGB image of slow gradients, which JPEG keeps closely enough for a tight bound on the
// difference. Each channel changes differently with x and y, so swapped channels or axes show up.
raster::Image smooth_pattern(int width, int height)
{
    raster::Image image;
    image.width = width;
    image.height = height;
    image.layout = Layout::rgb;
    // allocate() takes no arguments, so the size and layout have to be set before it.
    image.allocate();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.row(y) + 3 * x;
            // The casts wrap modulo 256, so wide or tall images have sharp edges too: red goes
            // from 254 at x = 107 to 0 at x = 108.
            p[0] = static_cast<std::uint8_t>(40 + x * 2);
            p[1] = static_cast<std::uint8_t>(30 + y * 3);
            p[2] = static_cast<std::uint8_t>(200 - x - y);
        }
    return image;
}

// Encodes with Qt's writer into memory; a quality of -1 asks for the writer's default. A failed
// save is recorded with EXPECT, since ASSERT can't be used in a function that returns a value, and
// the caller still gets whatever was written.
std::vector<std::uint8_t> qt_encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
    return {data.begin(), data.end()};
}

// ---- the encoder ---------------------------------------------------------

TEST(JpegEncoder, WritesBaselineWithStandardTablesAndNoMetadata)
{
    // With 2x2 luma sampling an MCU covers 16 x 16 pixels: 67 is 4 * 16 + 3 and 45 is 2 * 16 + 13,
    // so the last column and the last row of MCUs both need padding.
    const raster::Image source = smooth_pattern(67, 45);  // partial MCUs both ways
    const std::vector<std::uint8_t> bytes = raster::encode_jpeg(source, 95);
    const std::vector<Segment> segments = jpeg_segments(bytes);
    ASSERT_GE(segments.size(), 1u);
    EXPECT_EQ(bytes[0], 0xff);
    EXPECT_EQ(bytes[1], 0xd8);
    // 0xda starts the scan, so the frame header and tables checked below all have to be listed
    // ahead of it.
    EXPECT_EQ(segments.back().marker, 0xda);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[bytes.size() - 2], 0xff);
    EXPECT_EQ(bytes[bytes.size() - 1], 0xd9);

    int frames = 0;
    for (const Segment& s : segments) {
        // APP0 is let through because it carries the JFIF header; APP1 to APP15 are where Exif,
        // ICC profiles and the like would be.
        EXPECT_FALSE(s.marker >= 0xe1 && s.marker <= 0xef) << "APP" << (s.marker - 0xe0) << " written";
        // 0xc1 to 0xcf are the other frame types, such as progressive and lossless, except for
        // three codes in that range that aren't frames: 0xc4 defines Huffman tables, 0xc8 is
        // reserved and 0xcc is for arithmetic coding.
        EXPECT_FALSE(s.marker >= 0xc1 && s.marker <= 0xcf && s.marker != 0xc4 && s.marker != 0xc8 &&
                     s.marker != 0xcc)
            << "non-baseline SOF 0x" << std::hex << s.marker;
        if (s.marker == 0xe0) {
            // The explicit length of 5 keeps the zero that ends the identifier, which a plain
            // literal would lose. The min makes a short payload fail the comparison instead of
            // being read past its end.
            EXPECT_EQ(std::string(s.payload.begin(), s.payload.begin() + std::min<long>(5, std::ssize(s.payload))),
                      std::string("JFIF\0", 5));
        }
        if (s.marker != 0xc0)
            continue;
        ++frames;
        // Six fixed bytes (precision, height, width, component count), then three for each
        // component: 15 in all. It is an ASSERT because the lines below index up to byte 13.
        ASSERT_EQ(s.payload.size(), 6u + 3 * 3);
        EXPECT_EQ(s.payload[0], 8);  // precision
        EXPECT_EQ((s.payload[1] << 8) | s.payload[2], 45);
        EXPECT_EQ((s.payload[3] << 8) | s.payload[4], 67);
        EXPECT_EQ(s.payload[5], 3);
        // A component's three bytes are its id, its sampling factors and its quantisation table
        // number. The factors hold horizontal in the high nibble and vertical in the low one, so
        // 0x22 beside two 0x11 means chroma at half resolution both ways.
        EXPECT_EQ(s.payload[6 + 1], 0x22);  // Y 2x2
        EXPECT_EQ(s.payload[9 + 1], 0x11);  // Cb 1x1
        EXPECT_EQ(s.payload[12 + 1], 0x11); // Cr 1x1
    }
    // Also catches a file with no baseline frame at all, for which the checks inside the loop
    // would never have run.
    EXPECT_EQ(frames, 1);

    // Not const, because operator[] is used on it: a missing table comes back as an empty vector
    // and fails the comparison.
    auto quant = quant_tables(segments);
    EXPECT_EQ(quant[0], scaled_zigzag(base_luminance, 95));
    EXPECT_EQ(quant[1], scaled_zigzag(base_chrominance, 95));

    auto huffman = huffman_tables(segments);
    // These counts add up to 1 + 5 + 6 = 12, one code for each of the DC size categories 0 to 11
    // listed next.
    EXPECT_EQ(huffman[0x00].counts, (std::vector<int>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(huffman[0x00].values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // An optimised AC table would drop the symbols this picture never uses.
    EXPECT_EQ(huffman[0x10].values.size(), 162u);
}

TEST(JpegEncoder, RoundTripsThroughAnIndependentDecoder)
{
    korvel_test::TempDir dir;
    // Partial MCUs both ways, the smallest image there is, exactly one MCU, and an image lower
    // than a single MCU.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{67, 45}, {1, 1}, {16, 16}, {256, 7}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const raster::Image source = smooth_pattern(w, h);
        korvel_test::write_bytes(dir / "tile.jpg", raster::encode_jpeg(source, 95));
        const QImage decoded = korvel_test::decode_independently(dir / "tile.jpg");
        ASSERT_FALSE(decoded.isNull());
        // Quality 95 still loses detail, so the pixels are held to a mean difference and not to
        // equality.
        EXPECT_LT(mean_difference(source, decoded), 3.0);
    }
}

// Tiles are encoded in place, from the box of the whole image; a noisy one
// outgrows the encoder's first guess at its size.
TEST(JpegEncoder, EncodesABoxInPlaceAsItsCopy)
{
    korvel_test::TempDir dir;
    raster::Image noisy = smooth_pattern(160, 120);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::uint32_t noise = 7;
    // Grey noise: the chroma subsampling has nothing to lose.
    for (std::size_t i = 0; i < noisy.samples.size(); i += 3) {
        // A linear congruential step that relies on unsigned wrap-around. Its low bits repeat
        // after short periods, so the sample is taken from the top byte.
        noise = noise * 1103515245u + 12345u;
        std::fill_n(noisy.samples.begin() + static_cast<long>(i), 3, static_cast<std::uint8_t>(noise >> 24));
    }
    for (const raster::Image& source : {smooth_pattern(67, 45), noisy}) {
        // The box is inset on all four sides, so the encoder has to start inside a row and step by
        // the whole image's row length, not the box's.
        const raster::Box box{5, 3, source.width - 2, source.height - 1};
        const std::vector<std::uint8_t> bytes = raster::encode_jpeg(source, box, 95);
        // Byte equality is stricter than the pixel check below: encoding in place may not differ
        // from encoding a copy even in its padding at the edges.
        EXPECT_EQ(bytes, raster::encode_jpeg(raster::crop(source, box), 95));
        korvel_test::write_bytes(dir / "tile.jpg", bytes);
        const QImage decoded = korvel_test::decode_independently(dir / "tile.jpg");
        ASSERT_FALSE(decoded.isNull());
        EXPECT_LT(mean_difference(raster::crop(source, box), decoded), 3.0);
    }
}

TEST(JpegEncoder, RefusesAnythingButRgb8)
{
    // Three cases vary the layout at 8 bits; the RGB one at 16 bits shows that the depth is
    // checked as well.
    for (const auto& [layout, depth] : std::vector<std::pair<Layout, int>>{
             {Layout::rgba, 8}, {Layout::grey, 8}, {Layout::rgb, 16}, {Layout::cmyk, 8}}) {
        raster::Image image;
        image.width = image.height = 4;
        image.layout = layout;
        image.depth = depth;
        // The image gets its samples, so that the refusal is about its format and not about
        // missing data.
        image.allocate();
        try {
            raster::encode_jpeg(image, 90);
            ADD_FAILURE() << "accepted layout " << static_cast<int>(layout) << " depth " << depth;
        } catch (const raster::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::unsupported);
        }
    }
}

// ---- decoding the corpus -------------------------------------------------

struct DecodeCase {
    const char* path;  // under the corpus
    const char* format;
    int width, height;
    Layout layout;
    int depth;
    // Only whether a profile is present is checked, not its content.
    bool has_profile;
    // The bound is inclusive, so 0 asks for identical samples wherever Qt's pixel isn't fully
    // transparent.
    double tolerance;  // mean difference from Qt's decode, after to_rgb8
};

// Checks one file at both steps: what the source reports once opened, then what pixels() returns,
// which has to agree with it. Errors are caught here and a failed ASSERT leaves only this
// function, so the caller's loop goes on to the next case.
void check_decodes(const DecodeCase& c, const std::filesystem::path& corpus)
{
    SCOPED_TRACE(c.path);
    const std::filesystem::path path = corpus / c.path;
    try {
        raster::SourceImage source(path);
        EXPECT_EQ(source.format(), c.format);
        EXPECT_EQ(source.width(), c.width);
        EXPECT_EQ(source.height(), c.height);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // Rows lie one after another with no padding between them.
        EXPECT_EQ(image.samples.size(), image.row_bytes() * static_cast<std::size_t>(c.height));
        EXPECT_EQ(!image.icc_profile.empty(), c.has_profile);
        const QImage theirs = korvel_test::decode_independently(path);
        ASSERT_FALSE(theirs.isNull());
        // An image of another size gives infinity here, so it fails whatever the tolerance.
        EXPECT_LE(mean_difference(image, theirs), c.tolerance);
    } catch (const raster::Error& e) {
        ADD_FAILURE() << e.what();
    }
}

TEST(JpegDecoder, DecodesCorpusFilesInTheirOwnLayout)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    // Qt's JPEG reader uses the same libjpeg settings, so most match exactly.
    const DecodeCase cases[] = {
        {"jpeg/libjpeg-turbo/testorig.jpg", "JPEG", 227, 149, Layout::rgb, 8, false, 0},
        {"jpeg/libjpeg-turbo/testimgint.jpg", "JPEG", 227, 149, Layout::rgb, 8, false, 0},
        {"jpeg/libjpeg-turbo/testimgari.jpg", "JPEG", 227, 149, Layout::rgb, 8, false, 0},
        {"jpeg/libjpeg-turbo/testimgp.jpg", "JPEG", 227, 149, Layout::rgb, 8, false, 0},
        {"jpeg/libjpeg-turbo/testimggray.jpg", "JPEG", 227, 149, Layout::grey, 8, false, 0},
        {"jpeg/pillow/hopper.jpg", "JPEG", 128, 128, Layout::rgb, 8, false, 0},
        {"jpeg/pillow/flower.jpg", "JPEG", 480, 360, Layout::rgb, 8, false, 0},
        // Stored unrotated; the Exif orientation is not applied.
        {"jpeg/pillow/hopper_orientation_6.jpg", "JPEG", 128, 128, Layout::rgb, 8, false, 0},
        {"jpeg/pillow/hopper_16bit_qtables.jpg", "JPEG", 128, 128, Layout::rgb, 8, false, 0},
        {"jpeg/pillow/pil_sample_rgb.jpg", "JPEG", 100, 100, Layout::rgb, 8, true, 0},
        // Both of its APP2 segments claim to be chunk 1 of 1, so libjpeg
        // refuses the profile (as Qt does).
        {"jpeg/pillow/icc-after-SOF.jpg", "JPEG", 10, 10, Layout::grey, 8, false, 0},
        // Adobe YCCK. Qt reads the stored samples as inverted CMYK and
        // to_rgb8 reads ours as plain CMYK, so agreement proves the inversion.
        {"jpeg/pillow/pil_sample_cmyk.jpg", "JPEG", 100, 100, Layout::cmyk, 8, false, 1},
    };
    for (const DecodeCase& c : cases)
        check_decodes(c, corpus);
}

// ---- failures ------------------------------------------------------------

enum class Stage { open, pixels };

// One input that must be refused. The bytes come from a function, so files read from the corpus
// and data made on the spot can stand in the same list.
struct FailureCase {
    std::string name;
    std::function<std::vector<std::uint8_t>(const std::filesystem::path& corpus)> bytes;
    // Stage::open means that constructing the SourceImage has to throw; Stage::pixels lets the
    // error wait until pixels() is called.
    Stage stage;
    ErrorKind kind;
};

std::function<std::vector<std::uint8_t>(const std::filesystem::path&)> corpus_file(const char* path)
{
    // Nothing is read until the case runs. The lambda keeps the pointer and not the text, so
    // `path` has to outlive it, as string literals do.
    return [path](const std::filesystem::path& corpus) { return korvel_test::read_bytes(corpus / path); };
}

TEST(JpegDecoder, DamagedFilesFailCleanly)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    const auto cut_at_60_percent = [](const std::filesystem::path&) {
        std::vector<std::uint8_t> bytes = qt_encoded(korvel_test::pattern_image(200, 150, QImage::Format_RGB32), "JPEG", 90);
        // Multiplying before dividing keeps the integer arithmetic from rounding 6 / 10 down to 0.
        bytes.resize(bytes.size() * 6 / 10);
        return bytes;
    };
    const FailureCase cases[] = {
        {"made here: cut at 60%", cut_at_60_percent, Stage::pixels, ErrorKind::truncated},
        {"jpeg-truncated-in-scan", corpus_file("damaged/jpeg-truncated-in-scan.jpg"), Stage::pixels, ErrorKind::truncated},
        {"jpeg-progressive-truncated", corpus_file("damaged/jpeg-progressive-truncated.jpg"), Stage::pixels,
         ErrorKind::truncated},
        {"truncated_jpeg", corpus_file("jpeg/pillow/truncated_jpeg.jpg"), Stage::pixels, ErrorKind::truncated},
        // Complete scan data; only the closing EOI marker is missing.
        {"jpeg-no-eoi", corpus_file("damaged/jpeg-no-eoi.jpg"), Stage::pixels, ErrorKind::truncated},
        {"jpeg-truncated-in-header", corpus_file("damaged/jpeg-truncated-in-header.jpg"), Stage::open,
         ErrorKind::truncated},
        {"jpeg-sof-height-zero", corpus_file("damaged/jpeg-sof-height-zero.jpg"), Stage::open, ErrorKind::corrupt},
        {"junk_jpeg_header", corpus_file("jpeg/pillow/junk_jpeg_header.jpg"), Stage::open, ErrorKind::corrupt},
        {"monkey12 (12-bit)", corpus_file("jpeg/libjpeg-turbo/monkey12.jpg"), Stage::open, ErrorKind::unsupported},
        {"garbage", [](const std::filesystem::path&) { return std::vector<std::uint8_t>{'n', 'o', 't', 0, 1, 2, 3}; },
         Stage::open, ErrorKind::unknown_format},
        {"empty file", [](const std::filesystem::path&) { return std::vector<std::uint8_t>{}; }, Stage::open,
         ErrorKind::unknown_format},
        {"jpeg signature only", [](const std::filesystem::path&) { return std::vector<std::uint8_t>{0xff, 0xd8, 0xff}; },
         Stage::open, ErrorKind::truncated},
    };
    korvel_test::TempDir dir;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, whose name has no extension, so nothing but the
        // content can tell the format.
        const std::filesystem::path path = dir / "input";
        korvel_test::write_bytes(path, c.bytes(corpus));
        try {
            raster::SourceImage source(path);
            // An open-stage case that gets this far was accepted when it should have been refused.
            // ASSERT leaves the whole test here, so later cases don't run after it fails.
            ASSERT_EQ(c.stage, Stage::pixels) << "opened";
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // "JPEG 'file': detail"; just "'file'" where no reader knew the content.
            const std::string opening = c.kind == ErrorKind::unknown_format
                                            ? "'" + raster::display_path(path) + "'"
                                            : "JPEG '" + raster::display_path(path) + "': ";
            EXPECT_NE(std::string(e.what()).find(opening), std::string::npos) << e.what();
        }
    }
}

// ---- the Qt reader -------------------------------------------------------

TEST(QtDecoder, ReadsOtherFormatsInTheirOwnLayout)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    // The 5-6-5 file needs its tolerance because a full 5-bit channel, 31, shifts to 248 but
    // scales to 255, 7 apart, while a full 6-bit one, 63, shifts to 252, 3 apart.
    const DecodeCase cases[] = {
        {"bmp/bmpsuite/g/pal8.bmp", "BMP", 127, 64, Layout::palette, 8, false, 0},
        {"bmp/bmpsuite/g/pal4.bmp", "BMP", 127, 64, Layout::palette, 4, false, 0},
        {"bmp/bmpsuite/g/pal1.bmp", "BMP", 127, 64, Layout::palette, 1, false, 0},
        {"bmp/bmpsuite/g/rgb24.bmp", "BMP", 127, 64, Layout::rgb, 8, false, 0},
        {"bmp/bmpsuite/q/rgba32-1.bmp", "BMP", 127, 64, Layout::rgba, 8, false, 0},
        // Qt widens 5- and 6-bit channels by shifting, our reader scales
        // them to the full range: up to 7 apart.
        {"bmp/bmpsuite/g/rgb16-565.bmp", "BMP", 127, 64, Layout::rgb, 8, false, 4},
        {"bmp/bmpsuite/g/pal8rle.bmp", "BMP", 127, 64, Layout::palette, 8, false, 0},
    };
    for (const DecodeCase& c : cases)
        check_decodes(c, corpus);
}

// Only the wording of the error is checked here, not its kind. One try block covers opening and
// decoding, so either may be the step that fails.
TEST(QtDecoder, DamagedFilesFailCleanly)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    // Each description opens with the codec and the file: "GIF 'file': ...".
    const std::pair<const char*, const char*> cases[] = {
        {"damaged/gif-header-only.gif", "GIF"},          {"damaged/webp-lossy-truncated.webp", "WebP"},
        {"damaged/webp-lossless-truncated.webp", "WebP"}, {"damaged/tiff-truncated-ifd-lost.tiff", "TIFF"},
        {"damaged/tiff-truncated-in-strips.tif", "TIFF"}, {"gif/pillow/zero_width.gif", "GIF"},
        {"gif/pillow/decompression_bomb.gif", "GIF"},
    };
    for (const auto& [name, codec] : cases) {
        SCOPED_TRACE(name);
        try {
            raster::SourceImage source(corpus / name);
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& e) {
            EXPECT_NE(std::string(e.what()).find(std::filesystem::path(name).filename().string()), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(std::string(codec) + " '" + raster::display_path(corpus / name) + "'"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Qt's readers give no reason for a failure ("Unable to read image data"
// for all); whether the reader used up the file tells a file cut short from
// a damaged one. PPM, which Qt reads too, is given to Qt's reader here.
TEST(QtDecoder, TellsAFileCutShortFromADamagedOne)
{
    korvel_test::TempDir dir;
    const std::filesystem::path whole = dir / "whole.ppm";
    ASSERT_TRUE(korvel_test::pattern_image(64, 48, QImage::Format_RGB888)
                    .save(QString::fromStdString(whole.string()), "PPM"));
    std::vector<std::uint8_t> cut = korvel_test::read_bytes(whole);
    // The picture has 64 * 48 * 3 = 9216 bytes of samples after a short header, so half of the
    // file keeps the header whole and loses about half of the samples.
    cut.resize(cut.size() / 2);
    korvel_test::write_bytes(dir / "cut.ppm", cut);
    // A word where the fourth sample should be, with more samples after it.
    const std::string damaged = "P3\n2 2\n255\n0 0 0 x 0 0 0 0 0 0 0 0\n" + std::string(200, '0');
    // The run of 200 digits leaves plenty of the file after the bad word, which is what should
    // make this one count as corrupt and not truncated.
    korvel_test::write_bytes(dir / "damaged.ppm", {damaged.begin(), damaged.end()});

    for (const auto& [file, kind] :
         {std::pair{"cut.ppm", ErrorKind::truncated}, std::pair{"damaged.ppm", ErrorKind::corrupt}}) {
        SCOPED_TRACE(file);
        const std::filesystem::path path = dir / file;
        try {
            // Calls Qt's reader directly, so SourceImage has no say in which codec gets the file.
            raster::open_with_qt(raster::open_for_reading(path), raster::display_path(path))->decode();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            EXPECT_NE(std::string(e.what()).find("PPM '" + raster::display_path(path) + "': "), std::string::npos)
                << e.what();
        }
    }
}

TEST(QtDecoder, MapsQtFormatsToOurLayouts)
{
    // 2x2 pixels, colour indices 0 1 / 2 3, with index 1 transparent. Qt has
    // no GIF writer, so the file is spelled out: every code is preceded by a
    // clear code, which keeps all codes 3 bits wide.
    const std::vector<std::uint8_t> gif = {
        'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0xf1, 0, 0,  // screen, 4-colour table
        255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255,        // red green blue white
        0x21, 0xf9, 4, 0x01, 0, 0, 1, 0,                       // transparent index 1
        0x2c, 0, 0, 0, 0, 2, 0, 2, 0, 0,                       // image descriptor
        2, 4, 0x04, 0x43, 0x71, 0x05, 0,                       // LZW: C0 C1 C2 C3 EOI
        0x3b};
    // Five colours don't fit in 2 bits, so the palette cases below expect a depth of 4, even for
    // the file that BMP stores with 8 bits a pixel. The expected samples still take a byte each.
    QImage indexed(3, 2, QImage::Format_Indexed8);
    // One entry is fully transparent and one half so, to show what each file format keeps of the
    // alpha. setPixel takes an index into this table, so the table has to be set first.
    indexed.setColorTable({qRgba(10, 20, 30, 255), qRgba(200, 100, 0, 0), qRgba(0, 0, 0, 128), qRgb(255, 255, 255),
                           qRgb(1, 2, 3)});
    QImage grey(3, 2, QImage::Format_Grayscale8);
    QImage grey16(2, 1, QImage::Format_Grayscale16);
    for (int i = 0; i < 6; ++i) {
        indexed.setPixel(i % 3, i / 3, static_cast<uint>(i % 5));
        // Written through scanLine because Qt pads each row to a multiple of 4 bytes: a row of 3
        // grey pixels takes up 4.
        grey.scanLine(i / 3)[i % 3] = static_cast<uchar>(i * 50);
    }
    // Stored in the machine's own byte order, while the expected samples have the high byte first:
    // 0x1234 has to come back as 0x12, 0x34. Unequal bytes make a missed swap visible.
    reinterpret_cast<quint16*>(grey16.scanLine(0))[0] = 0x1234;
    reinterpret_cast<quint16*>(grey16.scanLine(0))[1] = 0xfedc;
    QImage rgba64(1, 1, QImage::Format_RGBA64);
    // The alpha is about half, so premultiplying anywhere on the way would change the colour
    // samples. All eight bytes differ, which shows up any swap of bytes or channels.
    rgba64.setPixelColor(0, 0, QColor::fromRgba64(0x1234, 0x5678, 0x9abc, 0x8001));

    // An input for Qt's reader and the exact image expected from it; `palette` is empty for
    // layouts that have none.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Layout layout;
        int depth;
        std::vector<raster::PaletteEntry> palette;
        raster::Samples samples;
    };
    std::vector<Case> cases = {
        // PNG normally has its own codec; here it shows Qt's Indexed8 with alpha.
        {"Qt's palette PNG", qt_encoded(indexed, "PNG"), Layout::palette, 4,
         {{10, 20, 30, 255}, {200, 100, 0, 0}, {0, 0, 0, 128}, {255, 255, 255, 255}, {1, 2, 3, 255}},
         {0, 1, 2, 3, 4, 0}},
        // BMP keeps no palette alpha, so the entries come back opaque.
        {"Qt's 8-bit BMP", qt_encoded(indexed, "BMP"), Layout::palette, 4,
         {{10, 20, 30, 255}, {200, 100, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {1, 2, 3, 255}},
         {0, 1, 2, 3, 4, 0}},
        {"hand-made GIF", gif, Layout::rgba, 8, {}, {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}},
        {"Qt's 16-bit grey PNG", qt_encoded(grey16, "PNG"), Layout::grey, 16, {}, {0x12, 0x34, 0xfe, 0xdc}},
        {"Qt's 16-bit RGBA PNG", qt_encoded(rgba64, "PNG"), Layout::rgba, 16, {},
         {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x80, 0x01}},
    };
    // Qt's TIFF support is a plugin that may not be installed, so the case is added only where a
    // writer for it exists.
    if (QImageWriter::supportedImageFormats().contains("tiff"))
        cases.push_back({"Qt's grey TIFF", qt_encoded(grey, "TIFF"), Layout::grey, 8, {}, {0, 50, 100, 150, 200, 250}});

    korvel_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvel_test::write_bytes(dir / "input", c.bytes);
        try {
            const auto decoder = raster::open_with_qt(raster::open_for_reading(dir / "input"), c.name);
            const raster::Image image = decoder->decode();
            EXPECT_EQ(image.layout, c.layout);
            EXPECT_EQ(image.depth, c.depth);
            // An ASSERT, because the loop below indexes both palettes by the expected size.
            ASSERT_EQ(image.palette.size(), c.palette.size());
            for (std::size_t i = 0; i < c.palette.size(); ++i) {
                const raster::PaletteEntry& got = image.palette[i];
                const raster::PaletteEntry& want = c.palette[i];
                // Compared field by field so that a failure can print the entry; the int
                // conversions keep 8-bit values from being printed as characters.
                EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
                    << "entry " << i << ": " << int{got.r} << " " << int{got.g} << " " << int{got.b} << " "
                    << int{got.a};
            }
            // Whole buffers are compared, so stray row padding would fail as surely as a wrong
            // sample.
            EXPECT_EQ(image.samples, c.samples);
        } catch (const raster::Error& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
