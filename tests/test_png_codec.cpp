/*
 * Holds the PNG decoder and encoder to outside judges: Qt's reader, libpng's writer and the chunks
 * of the bytes themselves. Files come from Qt, from a corpus folder or from the builders here,
 * where zlib_stored makes the image data and append_chunk wraps it with a right length and CRC.
 * They are then decoded, and either the samples or the ErrorKind is compared. Damage is put in on
 * purpose, before the CRC is made or after it, depending on which check must notice. The Decoders
 * tests also fix the order of calls: one pass per decoder, and std::logic_error for a call out of
 * turn.
 */
#include "raster/encoders/encoders.h"
#include "raster/crop.h"
#include "raster/decoders/decoder.h"
#include "raster/decoders/png_image_data.h"
#include "raster/error.h"
#include "raster/memory/memory.h"
#include "raster/file.h"
#include "raster/source.h"
#include "tests/support.h"

#include <QColorSpace>
#include <QImage>

#include <gtest/gtest.h>
#include <png.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_test::png_facts;
using korvel_test::TempDir;

// Stops after opening, so that a test can look at the width and height before any pixels are asked
// for. The display path goes along because error messages must name the file.
std::unique_ptr<raster::Decoder> open(const fs::path& path)
{
    return raster::open_png(raster::open_for_reading(path), raster::display_path(path));
}

// Makes a new decoder for each call, since a decoder gives its image once and a second decode on
// it throws std::logic_error.
raster::Image decode(const fs::path& path)
{
    return open(path)->decode();
}

// Reads a big-endian number, as PNG stores its lengths and CRCs: 0, 0, 1, 2 gives 258. The bytes
// are widened before the shift, as an int shifted by 24 could run into its sign bit. The four
// bytes from `at` must exist.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// Overwrites four bytes in place, high byte first, and does not grow the vector, so the caller
// must have sized it. A chunk changed this way keeps its old CRC until the caller writes a new
// one.
void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

using korvel_test::crc32;

// Where the first chunk of `type` starts (at its length field), if any.
std::optional<std::size_t> find_chunk(const std::vector<std::uint8_t>& bytes, const std::string& type)
{
    // The walk starts past the 8-byte signature and steps over length, type, data and CRC, which
    // is 12 bytes more than the data. After IHDR with its 13 bytes it lands at 8 + 12 + 13 = 33.
    // The bound keeps the length and type reads inside a file that was cut.
    for (std::size_t at = 8; at + 12 <= bytes.size(); at += 12 + std::size_t{be32(bytes, at)})
        if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<long>(at) + 4))
            return at;
    return std::nullopt;
}

// An absent chunk gives nullopt and an empty one an empty vector, so comparing two files also
// catches a chunk that one of them lacks. The chunk must be complete, as the copy trusts its
// length field.
std::optional<std::vector<std::uint8_t>> chunk_data(const std::vector<std::uint8_t>& bytes, const std::string& type)
{
    const auto at = find_chunk(bytes, type);
    if (!at)
        return std::nullopt;
    const auto begin = bytes.begin() + static_cast<long>(*at) + 8;
    return std::vector<std::uint8_t>(begin, begin + be32(bytes, *at));
}

// Works on its own copy and removes the first chunk of that type, with length and CRC. The rest
// needs no repair, because a PNG's CRCs cover one chunk each. Without such a chunk the bytes come
// back as they were.
std::vector<std::uint8_t> without_chunk(std::vector<std::uint8_t> bytes, const std::string& type)
{
    if (const auto at = find_chunk(bytes, type))
        bytes.erase(bytes.begin() + static_cast<long>(*at), bytes.begin() + static_cast<long>(*at + 12 + be32(bytes, *at)));
    return bytes;
}

// Goes through a file because the independent reader takes a path. Calls with the same directory
// write over the same file.
QImage decode_bytes_independently(const std::vector<std::uint8_t>& bytes, const TempDir& dir)
{
    korvel_test::write_bytes(dir / "independent.png", bytes);
    return korvel_test::decode_independently(dir / "independent.png");
}

// Decodes `source` with our decoder, writes the whole image and a partial
// box with encode_png, and checks the written files with Qt and by their
// chunks against the source.
void check_round_trip(const fs::path& source, const TempDir& dir)
{
    SCOPED_TRACE(source.filename().string());
    const std::vector<std::uint8_t> source_bytes = korvel_test::read_bytes(source);
    const korvel_test::PngFacts source_facts = png_facts(source_bytes);
    // Two copies with different uses: source_bytes stays untouched for comparing chunks, while
    // reference may be altered below so that Qt sees the pixels as libpng does.
    std::vector<std::uint8_t> reference = source_bytes;

    // Qt 6.4 reads 16-bit RGB with a colour key as if it had no alpha and
    // leaves garbage; check the key's bytes and compare pixels without it.
    const bool qt_misreads_key = source_facts.colour_type == 2 && source_facts.bit_depth == 16 && source_facts.has("tRNS");
    if (qt_misreads_key)
        reference = without_chunk(reference, "tRNS");
    // libpng's readers match only the low bits of a grey key too big for the
    // depth, Qt matches none; the reference is the key as libpng sees it.
    if (source_facts.colour_type == 0 && source_facts.bit_depth < 8 && source_facts.has("tRNS")) {
        // A grey key is two bytes, so the chunk's data is at + 8 and at + 9 and its CRC starts at
        // at + 10. At one bit the mask is (1 << 1) - 1 = 1, which turns a key of 255 into 1. The
        // CRC is renewed over type and data, 4 + 2 = 6 bytes; otherwise a reader would find the
        // chunk damaged.
        const std::size_t at = *find_chunk(reference, "tRNS");
        reference[at + 8] = 0;
        reference[at + 9] &= static_cast<std::uint8_t>((1u << source_facts.bit_depth) - 1u);
        put_be32(reference, at + 10, crc32(reference.data() + at + 4, 6));
    }
    const QImage expected = decode_bytes_independently(reference, dir);
    // A fatal failure returns from this function only, so the calling loop goes on with its next
    // source.
    ASSERT_FALSE(expected.isNull()) << "Qt cannot read the source";

    // Declared outside the try block because the checks below need it after `opened` is gone.
    raster::Image image;
    try {
        raster::SourceImage opened(source);
        EXPECT_EQ(opened.format(), "PNG");
        image = opened.pixels();
    } catch (const raster::Error& error) {
        FAIL() << "decode failed: " << error.what();
    }
    ASSERT_EQ(image.width, expected.width());
    ASSERT_EQ(image.height, expected.height());

    const std::int64_t w = image.width, h = image.height;
    // Right and bottom are exclusive. For 37 x 23 the second box is 12, 5 to 30, 23, so its left
    // edge falls inside a byte at low depths. Integer division keeps it from being empty: at width
    // 1 it runs from 0 to 1.
    const raster::Box boxes[] = {{0, 0, w, h}, {w / 3, h / 4, w - w / 5, h}};
    // Other chunks a source may carry, such as gAMA or tEXt, must not turn up in a tile.
    const std::set<std::string> allowed = {"IHDR", "PLTE", "tRNS", "iCCP", "IDAT", "IEND"};
    for (const raster::Box& box : boxes) {
        SCOPED_TRACE("box " + std::to_string(box.left) + "," + std::to_string(box.top) + " - " +
                     std::to_string(box.right) + "," + std::to_string(box.bottom));
        // Cropping first and then encoding is the plain way; its bytes are the measure for
        // encoding the box directly.
        std::vector<std::uint8_t> bytes = raster::encode_png(raster::crop(image, box));
        // Tiles are encoded in place, from the box of the whole image.
        EXPECT_EQ(raster::encode_png(image, box), bytes);
        const korvel_test::PngFacts facts = png_facts(bytes);
        EXPECT_EQ(facts.colour_type, source_facts.colour_type);
        EXPECT_EQ(facts.bit_depth, source_facts.bit_depth);
        // Tiles are written without interlacing, also when the source is interlaced.
        EXPECT_EQ(facts.interlace, 0);
        // Compared as stored, compressed bytes included. Two files without a profile compare equal
        // too, as both sides are nullopt.
        EXPECT_EQ(chunk_data(bytes, "iCCP"), chunk_data(source_bytes, "iCCP"));
        EXPECT_EQ(facts.has("tRNS"), source_facts.has("tRNS"));
        // An RGB source may carry a PLTE as a mere suggestion; a tile has one just when its pixels
        // are palette indices.
        EXPECT_EQ(facts.has("PLTE"), source_facts.colour_type == 3);
        for (const std::string& chunk : facts.chunks)
            EXPECT_TRUE(allowed.count(chunk)) << "unexpected chunk " << chunk;
        // The key was taken out of the reference, so it has to leave the tile as well before Qt
        // compares the pixels. Its bytes are checked first, as this is the last chance to see
        // them.
        if (qt_misreads_key) {
            EXPECT_EQ(chunk_data(bytes, "tRNS"), chunk_data(source_bytes, "tRNS"));
            bytes = without_chunk(bytes, "tRNS");
        }

        const QImage tile = decode_bytes_independently(bytes, dir);
        ASSERT_FALSE(tile.isNull()) << "Qt cannot read the written file";
        // QRect takes a width and height where Box holds the far edges.
        const QRect rect(static_cast<int>(box.left), static_cast<int>(box.top), static_cast<int>(box.right - box.left),
                         static_cast<int>(box.bottom - box.top));
        if (const auto difference = korvel_test::compare_with_box(tile, expected, rect))
            ADD_FAILURE() << *difference;
    }
}

TEST(PngCodec, RoundTripsFilesQtWrote)
{
    // Qt's writer covers grey 1/8/16, palette, RGB and RGBA 8/16 without the corpus.
    const QImage::Format formats[] = {QImage::Format_Mono,       QImage::Format_Grayscale8, QImage::Format_Grayscale16,
                                      QImage::Format_Indexed8,   QImage::Format_RGB888,     QImage::Format_ARGB32,
                                      QImage::Format_RGBA64};
    TempDir dir;
    for (const QImage::Format format : formats) {
        // The format's number goes into the name, so a failure's trace tells which format it was.
        const fs::path source = dir / ("source-" + std::to_string(static_cast<int>(format)) + ".png");
        // The odd width matters at low depth: 37 one-bit pixels fill four bytes and five bits of a
        // fifth, so padding at the row's end is tested too.
        ASSERT_TRUE(korvel_test::pattern_image(37, 23, format).save(QString::fromStdString(source.string()), "PNG"));
        check_round_trip(source, dir);
    }
}

TEST(PngCodec, RoundTripsCorpusLayouts)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    std::vector<fs::path> sources;
    for (const char* folder : {"png/pngsuite", "png/pillow"})
        for (const auto& entry : fs::directory_iterator(corpus / folder)) {
            const std::string name = entry.path().filename().string();
            // Names starting with x are PngSuite's deliberately broken files. They and
            // broken_data_stream.png must fail to decode, and RejectsDamagedFiles deals with them.
            if (entry.path().extension() == ".png" && name[0] != 'x' && name != "broken_data_stream.png")
                sources.push_back(entry.path());
        }
    sources.push_back(corpus / "png/libjpeg-turbo/monkey16.png");
    // A directory is listed in no fixed order; sorting makes the runs and their output comparable.
    std::sort(sources.begin(), sources.end());
    // Without a lower bound, an incomplete corpus would let the test pass with hardly a file
    // checked.
    ASSERT_GT(sources.size(), 170u);

    TempDir dir;
    for (const fs::path& source : sources)
        check_round_trip(source, dir);
}

TEST(PngCodec, KeepsColourProfileAndKeyValues)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    const raster::Image monkey = decode(corpus / "png/libjpeg-turbo/monkey16.png");
    EXPECT_EQ(monkey.layout, raster::Layout::rgb);
    EXPECT_EQ(monkey.depth, 16);
    // Qt reads the same file on its own, so its copy of the profile is the reference for ours.
    const QImage qt = korvel_test::decode_independently(corpus / "png/libjpeg-turbo/monkey16.png");
    const QByteArray profile = qt.colorSpace().iccProfile();
    EXPECT_EQ(monkey.icc_profile, std::vector<std::uint8_t>(profile.begin(), profile.end()));

    // tbbn0g04: 4-bit grey keyed at 15; 1_trns: a 1-bit key of 255, which
    // libpng's readers match by its low bit.
    EXPECT_EQ(decode(corpus / "png/pngsuite/tbbn0g04.png").colour_key, (std::array<std::uint16_t, 3>{15, 0, 0}));
    EXPECT_EQ(decode(corpus / "png/pillow/1_trns.png").colour_key, (std::array<std::uint16_t, 3>{1, 0, 0}));
    // A colour key has three places. A grey key fills the first and leaves the others zero, as in
    // the two checks above; an RGB key uses all three.
    EXPECT_EQ(decode(corpus / "png/pillow/rgb_trns.png").colour_key, (std::array<std::uint16_t, 3>{0, 255, 52}));
}

TEST(PngCodec, RejectsDamagedFiles)
{
    KORVEL_REQUIRE_CORPUS(corpus);
    using raster::ErrorKind;
    // The kind is part of the contract: truncated stands for data that stops but is sound as far
    // as it goes, such as an empty file or a bare signature, and corrupt for data that is wrong.
    struct Case {
        const char* path;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"png/pngsuite/xs1n0g01.png", ErrorKind::corrupt},
        {"png/pngsuite/xs2n0g01.png", ErrorKind::corrupt},
        {"png/pngsuite/xs4n0g01.png", ErrorKind::corrupt},
        {"png/pngsuite/xs7n0g01.png", ErrorKind::corrupt},
        {"png/pngsuite/xcrn0g04.png", ErrorKind::corrupt},
        {"png/pngsuite/xlfn0g04.png", ErrorKind::corrupt},
        {"png/pngsuite/xc1n0g08.png", ErrorKind::corrupt},
        {"png/pngsuite/xc9n2c08.png", ErrorKind::corrupt},
        {"png/pngsuite/xd0n2c08.png", ErrorKind::corrupt},
        {"png/pngsuite/xd3n2c08.png", ErrorKind::corrupt},
        {"png/pngsuite/xd9n2c08.png", ErrorKind::corrupt},
        {"png/pngsuite/xhdn0g08.png", ErrorKind::corrupt},
        {"png/pngsuite/xcsn0g01.png", ErrorKind::corrupt},
        {"png/pngsuite/xdtn0g01.png", ErrorKind::corrupt},
        {"png/pillow/broken_data_stream.png", ErrorKind::corrupt},
        {"damaged/empty.png", ErrorKind::truncated},
        {"damaged/png-signature-only.png", ErrorKind::truncated},
        {"damaged/png-truncated-in-idat.png", ErrorKind::truncated},
        {"damaged/png-no-iend.png", ErrorKind::truncated},
        {"damaged/png-zlib-header-broken-crc-ok.png", ErrorKind::corrupt},
        {"damaged/png-bad-filter-type.png", ErrorKind::corrupt},
        // The header claims 30 GB of pixels for a few hundred bytes of data.
        // Read in bands, such a source needs no more memory than a band, so
        // the shortness of its data is what the user hears.
        {"damaged/png-ihdr-100000x100000.png", ErrorKind::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path path = corpus / c.path;
        // Checked first, so that a file absent from the corpus is reported as such and not as a
        // wrong kind of error.
        ASSERT_TRUE(fs::exists(path));
        try {
            decode(path);
            // Not fatal, so one file that decodes by mistake does not hide the results of those
            // after it.
            ADD_FAILURE() << "decoded without an error";
        } catch (const raster::Error& error) {
            const std::string what = error.what();
            // The message must name the file, since a user may have several in hand.
            EXPECT_NE(what.find(path.filename().string()), std::string::npos) << what;
            EXPECT_EQ(error.kind(), c.kind) << what;
        }
    }
}

TEST(PngCodec, TruncatedFileFailsAtDecodeNotAtOpen)
{
    TempDir dir;
    const fs::path whole = dir / "whole.png";
    ASSERT_TRUE(korvel_test::pattern_image(64, 64, QImage::Format_RGBA8888).save(QString::fromStdString(whole.string())));
    std::vector<std::uint8_t> bytes = korvel_test::read_bytes(whole);
    // Half of the file still holds the signature and the whole IHDR, which ends at byte 33, so the
    // loss lies in what follows.
    bytes.resize(bytes.size() / 2);
    const fs::path cut = dir / "cut.png";
    korvel_test::write_bytes(cut, bytes);

    // Outside the try block on purpose: an error thrown already at opening fails the test instead
    // of being taken for the expected one.
    std::unique_ptr<raster::Decoder> decoder = open(cut);
    EXPECT_EQ(decoder->format, "PNG");
    EXPECT_EQ(decoder->width, 64);
    EXPECT_EQ(decoder->height, 64);
    try {
        decoder->decode();
        FAIL() << "decoded a truncated file";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::truncated) << error.what();
    }
}

TEST(PngCodec, HugeHeaderOpensAndFailsCleanly)
{
    TempDir dir;
    const fs::path small = dir / "small.png";
    ASSERT_TRUE(korvel_test::pattern_image(32, 32, QImage::Format_RGB888).save(QString::fromStdString(small.string())));
    const std::vector<std::uint8_t> original = korvel_test::read_bytes(small);

    // Past libpng's default 1,000,000 px limit; the second would need
    // terabytes whole, but the data's shortness is found before any
    // pixel memory is asked for.
    for (const std::uint32_t height : {32u, 2'000'000u}) {
        SCOPED_TRACE(height);
        std::vector<std::uint8_t> bytes = original;
        // IHDR's data starts at byte 16, after the signature, the length and the type: width at
        // 16, height at 20, and the CRC at 16 + 13 = 29. The CRC covers the type as well, hence 17
        // bytes from byte 12. Were it not renewed, the file would fail for its CRC and not for its
        // size.
        put_be32(bytes, 16, 2'000'000);
        put_be32(bytes, 20, height);
        put_be32(bytes, 29, crc32(bytes.data() + 12, 17));
        const fs::path path = dir / "huge.png";
        korvel_test::write_bytes(path, bytes);

        std::unique_ptr<raster::Decoder> decoder;
        // Fatal, because the lines after it use the decoder and it would still be null.
        ASSERT_NO_THROW(decoder = open(path));
        // The declared size is reported as it stands, however little data follows.
        EXPECT_EQ(decoder->width, 2'000'000);
        EXPECT_EQ(decoder->height, height);
        try {
            decoder->decode();
            ADD_FAILURE() << "decoded pixels that are not there";
        } catch (const raster::Error& error) {
            // Truncated and not too_large, even at 2,000,000 x 2,000,000 RGB, which would take 12
            // TB.
            EXPECT_EQ(error.kind(), raster::ErrorKind::truncated) << error.what();
        }
    }
}

// ---- PNG files built here, byte by byte -------------------------------------

// A zlib stream of `data` in stored (uncompressed) blocks. Unfinished, it
// has no final block and no checksum: the data just stops.
std::vector<std::uint8_t> zlib_stored(const std::vector<std::uint8_t>& data, bool finished)
{
    // The zlib header: deflate with a 32 KiB window. Read as one number, 0x7801 is 30721 = 31 *
    // 991, and zlib demands such a multiple of 31.
    std::vector<std::uint8_t> out = {0x78, 0x01};
    std::size_t at = 0;
    // The body runs at least once, so empty data still gets a block, final and of length zero,
    // when the stream is to be finished.
    do {
        // A stored block has a 16-bit length, so longer data is spread over several blocks.
        const std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
        // The block's first byte has the final flag in its lowest bit and type 00, stored, in the
        // next two. Unfinished, even the last block is marked as having another after it, and a
        // reader runs out of input looking for that one.
        out.push_back(finished && at + n == data.size() ? 1 : 0);
        // The length and its complement, low byte first: 5 gives 05 00 fa ff. Inflating fails if
        // the two do not match.
        for (const std::size_t field : {n, ~n & 0xffff}) {
            out.push_back(static_cast<std::uint8_t>(field & 0xff));
            out.push_back(static_cast<std::uint8_t>(field >> 8 & 0xff));
        }
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < data.size());
    if (finished) {
        // Adler-32 of the uncompressed data, written with b before a and high byte first. A single
        // byte of 1 gives a = 2 and b = 2, stored as 00 02 00 02.
        std::uint32_t a = 1, b = 0;
        for (const std::uint8_t byte : data) {
            a = (a + byte) % 65521;
            b = (b + a) % 65521;
        }
        for (const std::uint32_t half : {b, a}) {
            out.push_back(static_cast<std::uint8_t>(half >> 8));
            out.push_back(static_cast<std::uint8_t>(half & 0xff));
        }
    }
    return out;
}

// Adds a complete chunk whose length counts the data alone. The type must have four characters, as
// that many are copied.
void append_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
    // Marks where the type begins: the CRC covers type and data but not the length before them.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const std::uint32_t crc = crc32(out.data() + start, out.size() - start);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
}

// An 8-bit grey PNG: IHDR, one IDAT holding `idat`, IEND.
std::vector<std::uint8_t> grey_png(std::uint32_t width, std::uint32_t height, bool interlaced,
                                   const std::vector<std::uint8_t>& idat)
{
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The zeros left in place have a meaning: colour type 0 is grey, and compression and filter
    // method 0 are the ones PNG defines.
    std::vector<std::uint8_t> ihdr(13, 0);
    put_be32(ihdr, 0, width);
    put_be32(ihdr, 4, height);
    ihdr[8] = 8;                      // bit depth
    ihdr[12] = interlaced ? 1 : 0;    // Adam7
    append_chunk(out, "IHDR", ihdr);
    append_chunk(out, "IDAT", idat);
    append_chunk(out, "IEND", {});
    return out;
}

// The image data of an 8-bit grey image before compression, every row with
// filter type 0: one run of rows, or Adam7's seven passes of them.
std::vector<std::uint8_t> grey_rows(std::uint32_t width, std::uint32_t height, bool interlaced)
{
    // Where each Adam7 pass starts and how far it steps, by column and by row, counted in pixels
    // of the whole image.
    static constexpr std::uint32_t column_start[] = {0, 4, 0, 2, 0, 1, 0}, column_step[] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr std::uint32_t row_start[] = {0, 0, 4, 0, 2, 0, 1}, row_step[] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<std::uint8_t> out;
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        const auto count = [](std::uint32_t size, std::uint32_t start, std::uint32_t step) {
            // Rounds up, so that a last step cut off by the edge still counts: 16 columns from 4
            // in steps of 8 give (16 - 4 + 7) / 8 = 2, columns 4 and 12. The test for size > start
            // keeps the unsigned subtraction from wrapping on narrow images.
            return size > start ? (size - start + step - 1) / step : 0;
        };
        const std::uint32_t columns = interlaced ? count(width, column_start[pass], column_step[pass]) : width;
        const std::uint32_t rows = interlaced ? count(height, row_start[pass], row_step[pass]) : height;
        // A pass without columns has no bytes in the stream, not even filter types, so its rows
        // must not be written.
        if (columns == 0)
            continue;
        for (std::uint32_t y = 0; y < rows; ++y) {
            out.push_back(0);
            // The value depends on column, row and pass and wraps at 256: column 15 of row 7 in a
            // plain image is 240 + 21 = 261, stored as 5.
            for (std::uint32_t x = 0; x < columns; ++x)
                out.push_back(static_cast<std::uint8_t>(x * 16 + y * 3 + static_cast<std::uint32_t>(pass)));
        }
    }
    return out;
}

// libpng words many failures of the image data as messages only. Whether
// the data was cut short or damaged is decided from the data itself: short
// but sound is truncated, anything wrong in it is corrupt. Every description
// names the codec and the file the same way.
TEST(PngCodec, ImageDataCutShortIsTruncatedDamagedIsCorrupt)
{
    using raster::ErrorKind;
    TempDir dir;
    constexpr std::uint32_t width = 16, height = 8;
    struct Case {
        const char* name;
        bool finished;       // the zlib stream ends, else the IDAT chunks stop first
        bool bad_filter;     // the first row's filter type 5
        bool bad_crc;        // the IDAT chunk's CRC off by one
        bool bad_block;      // the first deflate block of the reserved type
        bool no_header;      // bytes that are no chunk header where IEND was
        ErrorKind kind;
    };
    const Case cases[] = {
        {"the zlib stream ends before the last row", true, false, false, false, false, ErrorKind::truncated},
        {"the IDAT chunks end before the last row", false, false, false, false, false, ErrorKind::truncated},
        {"cut short, and a filter type that does not exist", false, true, false, false, false, ErrorKind::corrupt},
        {"cut short, and the IDAT chunk's CRC wrong", false, false, true, false, false, ErrorKind::corrupt},
        {"cut short, and a deflate block of the reserved type", true, false, false, true, false, ErrorKind::corrupt},
        {"cut short, and no chunk header after the IDAT chunk", false, false, false, false, true, ErrorKind::corrupt},
    };
    for (const bool interlaced : {false, true}) {
        const std::vector<std::uint8_t> rows = grey_rows(width, height, interlaced);
        {
            SCOPED_TRACE(interlaced ? "interlaced, whole" : "whole");
            // The undamaged file comes first: once the builders are known to give something that
            // decodes, a failure below is due to the damage.
            korvel_test::write_bytes(dir / "whole.png", grey_png(width, height, interlaced, zlib_stored(rows, true)));
            const raster::Image image = decode(dir / "whole.png");
            EXPECT_EQ(image.width, width);
            EXPECT_EQ(image.height, height);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(interlaced ? "interlaced: " : "") + c.name);
            // Half of the uncompressed data, which makes every case short. Uninterlaced, that is
            // 136 / 2 = 68 bytes, exactly 4 rows of 17; interlaced, 143 / 2 = 71 bytes, which ends
            // inside a row.
            std::vector<std::uint8_t> half(rows.begin(), rows.begin() + static_cast<long>(rows.size() / 2));
            // The first byte is the first row's filter type, and PNG defines 0 to 4. It is changed
            // before the stream is made, so the checksum and CRC agree with it.
            if (c.bad_filter)
                half[0] = 5;
            std::vector<std::uint8_t> idat = zlib_stored(half, c.finished);
            // The first two bytes are the zlib header, so the third opens the first block. The CRC
            // is computed later, in grey_png, and so matches the changed byte: inflating is what
            // has to notice.
            if (c.bad_block)
                idat[2] = 0x07;  // BFINAL, BTYPE 11
            std::vector<std::uint8_t> bytes = grey_png(width, height, interlaced, idat);
            // Done on the finished file, because append_chunk would otherwise compute a right CRC
            // again. The CRC follows the 8 bytes of length and type and the data.
            if (c.bad_crc) {
                const std::size_t at = *find_chunk(bytes, "IDAT") + 8 + idat.size();
                put_be32(bytes, at, be32(bytes, at) + 1);
            }
            // Overwrites the four letters of the type and leaves the length. A type of 0xff bytes
            // is not made of letters, so what follows the IDAT chunk cannot be a chunk.
            if (c.no_header)
                std::fill_n(bytes.begin() + static_cast<long>(*find_chunk(bytes, "IEND")) + 4, 4, 0xff);
            const fs::path path = dir / "cut.png";
            korvel_test::write_bytes(path, bytes);
            try {
                decode(path);
                ADD_FAILURE() << "decoded";
            } catch (const raster::Error& error) {
                EXPECT_EQ(error.kind(), c.kind) << error.what();
                // The opening is checked for both kinds, as the wording must not depend on whether
                // libpng or our own code found the trouble.
                EXPECT_NE(std::string(error.what()).find("PNG '" + raster::display_path(path) + "': "),
                          std::string::npos)
                    << error.what();
            }
        }
    }
}

// ---- Image data read in one piece --------------------------------------------

// Samples that make every filter do real work: smooth slopes, edges and noise.
raster::Image filter_workout(raster::Layout layout, int depth)
{
    raster::Image image = raster::Image::blank(37, 23, layout, depth);
    // A fixed seed, so the same samples come out in each run and a failure can be repeated.
    std::uint32_t noise = 12345;
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::size_t i = 0; i < image.row_bytes(); ++i) {
            // Relies on unsigned wrap-around at 32 bits. The top byte is used below because the
            // low bits of such a generator repeat after a few steps.
            noise = noise * 1103515245u + 12345u;
            const auto slope = static_cast<std::uint32_t>(i * 3 + static_cast<std::size_t>(y) * 5);
            // Of 11 bytes in a row, 7 follow the slope and 4 are noise. As 11 has no factor in
            // common with the pixel sizes tested, 1 to 8 bytes, the edges fall on different
            // channels along the row.
            image.row(y)[i] = static_cast<std::uint8_t>(i % 11 < 7 ? slope : noise >> 24);
        }
    return image;
}

// Every layout at 8 and 16 bits, every filter type: the rows come out as
// libpng wrote them.
TEST(PngCodec, UndoesEveryFilterOfEveryLayout)
{
    TempDir dir;
    // Hides nothing that is needed here: the enumeration of the same name is written with its
    // namespace.
    struct Layout {
        raster::Layout layout;
        int depth;
        int colour_type;
    };
    const Layout layouts[] = {
        {raster::Layout::grey, 8, PNG_COLOR_TYPE_GRAY},       {raster::Layout::grey, 16, PNG_COLOR_TYPE_GRAY},
        {raster::Layout::grey_alpha, 8, PNG_COLOR_TYPE_GA},   {raster::Layout::grey_alpha, 16, PNG_COLOR_TYPE_GA},
        {raster::Layout::rgb, 8, PNG_COLOR_TYPE_RGB},         {raster::Layout::rgb, 16, PNG_COLOR_TYPE_RGB},
        {raster::Layout::rgba, 8, PNG_COLOR_TYPE_RGBA},       {raster::Layout::rgba, 16, PNG_COLOR_TYPE_RGBA},
        {raster::Layout::palette, 8, PNG_COLOR_TYPE_PALETTE},
    };
    // The first five force one filter on the rows; with PNG_ALL_FILTERS libpng picks one for each
    // row, so types can change from row to row.
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    for (const Layout& l : layouts)
        for (const int filter : filters) {
            SCOPED_TRACE("colour type " + std::to_string(l.colour_type) + ", depth " + std::to_string(l.depth) +
                         ", filter flags " + std::to_string(filter));
            const raster::Image source = filter_workout(l.layout, l.depth);
            korvel_test::write_bytes(dir / "filtered.png", korvel_test::libpng_png(source, l.colour_type, filter));
            // Goes through SourceImage and not through decode, so the filters are undone on the
            // way a source's pixels normally take.
            const raster::Image image = raster::SourceImage(dir / "filtered.png").pixels();
            // A wrong size ends the test at once, since it points to a wrong layout or depth and
            // not to a filter.
            ASSERT_EQ(image.samples.size(), source.samples.size());
            EXPECT_TRUE(image.samples == source.samples);
        }
}

// A grey PNG of the given chunks, in order, after IHDR.
std::vector<std::uint8_t> grey_png_of(std::uint32_t width, std::uint32_t height,
                                      const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks)
{
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr(13, 0);
    put_be32(ihdr, 0, width);
    put_be32(ihdr, 4, height);
    ihdr[8] = 8;
    append_chunk(out, "IHDR", ihdr);
    // The chunks go in just as given and IEND is not added, so a caller can leave it out, repeat
    // IDAT or put odd chunks between. The CRCs are right; wrong ones are made afterwards in the
    // finished bytes.
    for (const auto& [type, data] : chunks)
        append_chunk(out, type.c_str(), data);
    return out;
}

// The image data is read in one piece only where all is plainly sound;
// everything else is left to libpng, which reads it as it always has: what
// it takes in its stride decodes, what it refuses fails with its kind.
TEST(PngCodec, ImageDataOutOfTheOrdinaryIsReadAsLibpngReadsIt)
{
    using raster::ErrorKind;
    using Chunks = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
    TempDir dir;
    constexpr std::uint32_t width = 16, height = 8;
    const std::vector<std::uint8_t> rows = grey_rows(width, height, false);
    const std::vector<std::uint8_t> stream = zlib_stored(rows, true);
    const std::vector<std::uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    // Copies both parts, so that they can be put into chunks of their own.
    auto split = [](const std::vector<std::uint8_t>& data, std::size_t at) {
        return std::pair{std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(at)),
                         std::vector<std::uint8_t>(data.begin() + static_cast<long>(at), data.end())};
    };
    // Seven bytes are the zlib header and the first block's header, 2 + 5, so the second part
    // starts with the first row's filter type.
    const auto [head, tail] = split(stream, 7);
    std::vector<std::uint8_t> bad_adler = stream;
    // The stream's last byte is the low byte of the Adler-32. The chunk's CRC is made over the
    // changed stream and stays right.
    bad_adler.back() ^= 1;
    std::vector<std::uint8_t> extra_after_end = stream;
    extra_after_end.insert(extra_after_end.end(), {1, 2, 3});
    std::vector<std::uint8_t> extra_row = rows;
    // One more row, filter type and 16 pixels, for an image whose header still says 8 rows.
    extra_row.insert(extra_row.end(), rows.begin(), rows.begin() + width + 1);
    std::vector<std::uint8_t> bad_last_filter = rows;
    // Row 7 starts at 7 * 17 = 119. With the damage in the last row, a reader that stops checking
    // early would miss it.
    bad_last_filter[(height - 1) * (width + 1)] = 5;

    struct Case {
        const char* name;
        Chunks chunks;
        std::optional<ErrorKind> kind;  // none: decodes to the rows
        std::function<void(std::vector<std::uint8_t>&)> damage = nullptr;
    };
    // Gives a function that flips one bit in the CRC of the first chunk of that type, found by its
    // length. It has to run on the finished file, which is why a case holds it as `damage` and not
    // as changed chunks.
    const auto corrupt_crc_of = [](const char* type) {
        return [type](std::vector<std::uint8_t>& bytes) {
            const std::size_t at = *find_chunk(bytes, type);
            const std::size_t crc_at = at + 8 + be32(bytes, at);
            put_be32(bytes, crc_at, be32(bytes, crc_at) ^ 1);
        };
    };
    // The line between the two outcomes: surplus data and a damaged text chunk do no harm to the
    // pixels and are accepted, while a wrong CRC in IDAT or IEND is refused. ABCD is refused
    // because a capital first letter marks a chunk as critical: a reader that does not know it may
    // not go on.
    const Case cases[] = {
        {"IDAT split, with an empty one", {{"IDAT", head}, {"IDAT", {}}, {"IDAT", tail}, {"IEND", {}}}, {}},
        {"a text chunk after the image data", {{"IDAT", stream}, {"tEXt", text}, {"IEND", {}}}, {}},
        {"a text chunk with a wrong CRC after it",
         {{"IDAT", stream}, {"tEXt", text}, {"IEND", {}}},
         {},
         corrupt_crc_of("tEXt")},
        {"a second run of IDAT after a text chunk", {{"IDAT", stream}, {"tEXt", text}, {"IDAT", {}}, {"IEND", {}}}, {}},
        {"bytes after the zlib stream", {{"IDAT", extra_after_end}, {"IEND", {}}}, {}},
        {"a row more than the image has", {{"IDAT", zlib_stored(extra_row, true)}, {"IEND", {}}}, {}},
        {"an IDAT chunk with a wrong CRC", {{"IDAT", stream}, {"IEND", {}}}, ErrorKind::corrupt,
         corrupt_crc_of("IDAT")},
        {"a wrong zlib checksum", {{"IDAT", bad_adler}, {"IEND", {}}}, ErrorKind::corrupt},
        {"a filter type that does not exist in the last row", {{"IDAT", zlib_stored(bad_last_filter, true)}, {"IEND", {}}},
         ErrorKind::corrupt},
        {"an unknown critical chunk after the image data", {{"IDAT", stream}, {"ABCD", text}, {"IEND", {}}},
         ErrorKind::corrupt},
        {"IEND with a wrong CRC", {{"IDAT", stream}, {"IEND", {}}}, ErrorKind::corrupt, corrupt_crc_of("IEND")},
        {"no IEND", {{"IDAT", stream}}, ErrorKind::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = grey_png_of(width, height, c.chunks);
        if (c.damage)
            c.damage(bytes);
        korvel_test::write_bytes(dir / "odd.png", bytes);
        try {
            const raster::Image image = decode(dir / "odd.png");
            // Leaves the test by a return, not an exception, so the catch below does not see it.
            ASSERT_FALSE(c.kind) << "decoded";
            // The rows have filter type 0, so the bytes after it are the pixels themselves: row y
            // starts at y * 17 + 1.
            for (std::uint32_t y = 0; y < height; ++y)
                EXPECT_TRUE(std::equal(image.row(y), image.row(y) + width, rows.begin() + y * (width + 1) + 1))
                    << "row " << y;
        } catch (const raster::Error& error) {
            ASSERT_TRUE(c.kind) << error.what();
            EXPECT_EQ(error.kind(), *c.kind) << error.what();
        }
    }
}

// Image data too large to inflate in one piece is read in rows without
// libpng, but only where all is plainly sound: the stream gives the rows of
// these files and refuses everything else, which libpng then reads.
TEST(PngCodec, ImageDataInRowsOnlyWhereAllIsPlain)
{
    using Chunks = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;
    TempDir dir;
    constexpr std::uint32_t width = 16, height = 8;
    const std::vector<std::uint8_t> rows = grey_rows(width, height, false);
    const std::vector<std::uint8_t> stream = zlib_stored(rows, true);
    const std::vector<std::uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
    // An end past the stream is cut back to its size, so 999 simply means the rest; the stream is
    // 2 + 5 + 136 + 4 = 147 bytes long.
    auto piece = [&stream](std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(stream.begin() + static_cast<long>(from),
                                         stream.begin() + static_cast<long>(std::min(to, stream.size())));
    };
    Chunks byte_by_byte;  // the zlib header and checksum cut across chunks too
    for (std::size_t at = 0; at < stream.size(); ++at)
        byte_by_byte.push_back({"IDAT", piece(at, at + 1)});
    byte_by_byte.push_back({"IEND", {}});
    std::vector<std::uint8_t> bad_adler = stream, extra_after_end = stream, small_window = stream;
    // Three separate copies, so that a file has one fault and a refusal can be put down to it.
    bad_adler.back() ^= 1;
    extra_after_end.insert(extra_after_end.end(), {1, 2, 3});
    small_window[0] = 0x68, small_window[1] = 0x81;  // a 16 KiB window, a sound header
    std::vector<std::uint8_t> bad_filter = rows;
    // The last row again, so the rows of the first band are sound and the refusal has to come
    // while reading the second.
    bad_filter[(height - 1) * (width + 1)] = 5;
    // `plain` tells whether the stream must give the rows itself. False does not mean that the
    // file is unreadable: bytes after the zlib stream are refused here, though libpng decodes such
    // a file in the test before.
    struct Case {
        const char* name;
        Chunks chunks;
        bool plain;
    };
    const Case cases[] = {
        {"one IDAT", {{"IDAT", stream}, {"IEND", {}}}, true},
        {"IDAT split, with an empty one", {{"IDAT", piece(0, 7)}, {"IDAT", {}}, {"IDAT", piece(7, 999)}, {"IEND", {}}},
         true},
        {"IDAT byte by byte", byte_by_byte, true},
        {"a text chunk after the image data", {{"IDAT", stream}, {"tEXt", text}, {"IEND", {}}}, true},
        {"a text chunk amid the image data",
         {{"IDAT", piece(0, 30)}, {"tEXt", text}, {"IDAT", piece(30, 999)}, {"IEND", {}}},
         false},
        {"an empty IDAT after the stream", {{"IDAT", stream}, {"IDAT", {}}, {"IEND", {}}}, false},
        {"bytes after the zlib stream", {{"IDAT", extra_after_end}, {"IEND", {}}}, false},
        {"the stream ends before the last row", {{"IDAT", zlib_stored(piece(2, 60), true)}, {"IEND", {}}}, false},
        {"a wrong zlib checksum", {{"IDAT", bad_adler}, {"IEND", {}}}, false},
        {"a window smaller than 32 KiB", {{"IDAT", small_window}, {"IEND", {}}}, false},
        {"a filter type that does not exist", {{"IDAT", zlib_stored(bad_filter, true)}, {"IEND", {}}}, false},
        {"an unknown critical chunk after the image data", {{"IDAT", stream}, {"ABCD", text}, {"IEND", {}}}, false},
        {"no IEND", {{"IDAT", stream}}, false},
    };
    // Describes the image's shape and holds no samples; the stream and the bands take their row
    // length and layout from it.
    raster::Image like;
    like.width = width;
    like.height = height;
    like.layout = raster::Layout::grey;
    like.depth = 8;
    for (const Case& c : cases)
        for (const bool bad_crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bad_crc ? ", the first IDAT's CRC wrong" : ""));
            // A file that is refused anyway would prove nothing more with a wrong CRC.
            if (bad_crc && !c.plain)
                continue;
            std::vector<std::uint8_t> bytes = grey_png_of(width, height, c.chunks);
            // The chunk's length field; its data starts 8 bytes later and its CRC follows the
            // data.
            const std::size_t idat = *find_chunk(bytes, "IDAT");
            if (bad_crc)
                bytes[idat + 8 + be32(bytes, idat)] ^= 1;
            korvel_test::write_bytes(dir / "rows.png", bytes);
            const raster::File file = raster::open_for_reading(dir / "rows.png");
            // The stream has to begin at the first byte of image data, past the chunk's length and
            // type, and not at the chunk itself.
            ASSERT_EQ(std::fseek(file.get(), static_cast<long>(idat + 8), SEEK_SET), 0);  // where libpng leaves it
            raster::ImageDataStream in_rows(file.get(), like);
            ASSERT_TRUE(in_rows.ready());
            // Two bands, rows 0 to 2 and 3 to 7, so that the second call must go on where the
            // first stopped. band_of takes a first row and a count, while read_rows takes a first
            // row and an end.
            raster::Image top = raster::Image::band_of(like, 0, 3), rest = raster::Image::band_of(like, 3, height - 3);
            // After a refusal the second band is not asked for.
            const bool read = in_rows.read_rows(top, 0, 3) && in_rows.read_rows(rest, 3, height);
            // Some of the faults lie behind the last pixel: the checksum, surplus bytes, a missing
            // IEND. So the call that gives the last rows must look at the end of the file before
            // it reports success.
            EXPECT_EQ(read, c.plain && !bad_crc);
            if (!read)
                continue;
            for (std::uint32_t y = 0; y < height; ++y) {
                // Both bands are addressed by the row's number in the whole image, not by its
                // place in the band.
                const std::uint8_t* row = y < 3 ? top.row(y) : rest.row(y);
                EXPECT_TRUE(std::equal(row, row + width, rows.begin() + y * (width + 1) + 1)) << "row " << y;
            }
        }
}

// A grey image whose image data (34 MB) is too large to inflate in one
// piece, its rows filtered by none, sub and up in turn, so that rows depend
// on the ones above across the bands: read in rows to the very pixels it
// was made of, and where it is damaged, by libpng from where the damage
// was met, with the kind libpng's reading gives.
TEST(PngCodec, LargeImageDataIsReadInRows)
{
    using raster::ErrorKind;
    TempDir dir;
    constexpr std::uint32_t width = 6000, height = 5800;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height), filtered;
    // One filter byte per row on top of the pixels; reserving spares this big vector its repeated
    // moves.
    filtered.reserve(pixels.size() + height);
    // Must not be zero, since shifts and exclusive ors would then give zeros for ever.
    std::uint32_t state = 12345;
    for (std::uint8_t& pixel : pixels) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        pixel = static_cast<std::uint8_t>(state);
    }
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels.data() + y * width;
        // The cycle is none, sub, up. Row 0 gets none, so the first row filtered by up is row 2
        // and there is a row above to refer to.
        const std::uint8_t filter = y % 3 == 1 ? 1 : y % 3 == 2 ? 2 : 0;
        filtered.push_back(filter);
        for (std::size_t x = 0; x < width; ++x) {
            // Sub predicts from the pixel to the left, taken as 0 in the first column; up predicts
            // from the pixel above, in the unfiltered picture.
            const int predicted = filter == 1 ? (x > 0 ? row[x - 1] : 0) : filter == 2 ? row[x - width] : 0;
            // The difference wraps at 256, as PNG wants: 3 - 5 = -2 is stored as 254, and 254 + 5
            // gives 3 again.
            filtered.push_back(static_cast<std::uint8_t>(row[x] - predicted));
        }
    }
    const std::vector<std::uint8_t> stream = zlib_stored(filtered, true);
    // Holds the stream above 32 MiB if the dimensions are ever changed; a smaller one would not
    // serve to test reading in rows.
    ASSERT_GT(stream.size(), std::size_t{32} << 20);
    // Cuts the data into IDAT chunks of 1 MiB, the last one shorter, which makes 34 of them here.
    // Blocks and rows therefore straddle chunk borders. An empty after_idat means no tRNS chunk.
    auto png_of = [&](const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& after_idat) {
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks;
        for (std::size_t at = 0; at < data.size(); at += std::size_t{1} << 20)
            chunks.push_back({"IDAT", std::vector<std::uint8_t>(data.begin() + static_cast<long>(at),
                                                                data.begin() + static_cast<long>(std::min(
                                                                                   data.size(), at + (1 << 20))))});
        if (!after_idat.empty())
            chunks.push_back({"tRNS", after_idat});
        chunks.push_back({"IEND", {}});
        return grey_png_of(width, height, chunks);
    };
    const std::vector<std::uint8_t> sound = png_of(stream, {});
    // Where the CRC of the 21st IDAT chunk starts: 20 chunks of 1 MiB + 12 bytes are skipped, then
    // 8 bytes of length and type and 1 MiB of data. About 3,490 of the 5,800 rows lie before it,
    // so the damage is met when many rows have been read already.
    const std::size_t middle_crc = *find_chunk(sound, "IDAT") + 20 * ((1 << 20) + 12) + 8 + (1 << 20);
    std::vector<std::uint8_t> extra = stream;
    extra.insert(extra.end(), {1, 2, 3});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<ErrorKind> kind;  // none: decodes to the pixels
    };
    std::vector<Case> cases;
    cases.push_back({"sound", sound, {}});
    cases.push_back({"a tRNS chunk after the image data, which libpng ignores", png_of(stream, {0, 7}), {}});
    cases.push_back({"bytes after the zlib stream", png_of(extra, {}), {}});
    cases.push_back({"a wrong CRC amid the image data", sound, ErrorKind::corrupt});
    // Changes the case's own copy; `sound` stays whole for the others.
    cases.back().bytes[middle_crc] ^= 1;
    cases.push_back({"cut short amid the image data", sound, ErrorKind::truncated});
    // The file ends 1000 bytes before that CRC, inside the chunk's data. What is there is sound,
    // hence truncated and not corrupt.
    cases.back().bytes.resize(middle_crc - 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvel_test::write_bytes(dir / "large.png", c.bytes);
        try {
            const raster::Image image = korvel_test::read_in_bands(dir / "large.png", 700);
            ASSERT_FALSE(c.kind) << "decoded";
            ASSERT_EQ(image.samples.size(), pixels.size());
            // Compared with the unfiltered pixels, so rows whose filter was undone against a wrong
            // neighbour show up.
            EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.samples.begin()));
        } catch (const raster::Error& error) {
            ASSERT_TRUE(c.kind) << error.what();
            EXPECT_EQ(error.kind(), *c.kind) << error.what();
        }
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Ends the process: 0 when decoding `path` failed as too large with the
// description's usual opening, and with libpng's words: the memory check
// sees the cap too, so the cap leaves room for the image it asks about
// (96 MB) but not for libpng's two row buffers.
[[noreturn]] void decode_in_capped_memory(const fs::path& path)
{
    // Opened before the cap is set, so that the failure comes from decoding.
    const std::unique_ptr<raster::Decoder> decoder = open(path);
    // The limit counts the whole address space, mapped libraries included, so it is set relative
    // to what the process has now. The extra 144 MiB, about 151 MB, hold one buffer of 96 MB but
    // not two.
    const rlimit cap{korvel_test::process_status_bytes("VmSize:") + (std::uint64_t{144} << 20), RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &cap);
    try {
        decoder->decode();
        std::cerr << "decoded\n";
        // Leaves at once, without destructors or exit handlers. The codes tell the outcomes apart:
        // 0 for the expected error, 1 for a picture that decoded, 2 for another error.
        std::_Exit(1);
    } catch (const raster::Error& error) {
        std::cerr << error.what() << "\n";
        const std::string what = error.what();
        const std::string opening = "PNG '" + raster::display_path(path) + "': ";
        const bool named = what.find(opening) != std::string::npos;
        // Our own memory check also answers too_large, so the kind alone would not show that
        // libpng's allocation was the one to fail.
        const bool from_libpng = what.find("Out of memory") != std::string::npos;
        std::_Exit(error.kind() == raster::ErrorKind::too_large && named && from_libpng ? 0 : 2);
    }
}
#endif

// libpng reports a failed allocation only in words ("Out of memory"); the
// allocator it is given notes the failure, and that decides the kind. The
// row buffers of a 24,000,000 px wide RGBA row (96 MB each) are the first
// large allocations, in a child process whose address space is capped not
// far above what it has mapped.
TEST(PngCodec, LibpngOutOfMemoryIsTooLarge)
{
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs Linux's address-space limit; AddressSanitizer maps its shadow memory past any such limit";
#else
    TempDir dir;
    std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr(13, 0);
    // One row of 24,000,000 * 4 bytes is 96 MB. Deflate can expand data about 1032 times, so the
    // 128 KiB of image data below could stand for some 135 MB, which is enough for that row.
    put_be32(ihdr, 0, 24'000'000);
    put_be32(ihdr, 4, 1);
    ihdr[8] = 8;
    ihdr[9] = 6;  // RGBA
    append_chunk(bytes, "IHDR", ihdr);
    // Never inflated; only long enough for the check that the file could
    // hold the row at all.
    append_chunk(bytes, "IDAT", std::vector<std::uint8_t>(std::size_t{128} << 10, 0));
    append_chunk(bytes, "IEND", {});
    const fs::path path = dir / "wide.png";
    korvel_test::write_bytes(path, bytes);

    // In this style the child starts the program anew and runs this test down to EXPECT_EXIT, so
    // it makes its own directory and file and does not inherit the memory earlier tests have
    // mapped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_in_capped_memory(path), testing::ExitedWithCode(0), "");
#endif
}

// Decoding is one pass over the file. A second decode, or rows asked for
// after a failure, is a bug in the caller: std::logic_error, never an Error,
// which would tell the user that the file is damaged.
TEST(Decoders, ASecondDecodeIsALogicErrorNotDamage)
{
    TempDir dir;
    using Open = std::unique_ptr<raster::Decoder> (*)(raster::File, const std::string&);
    const QImage picture = korvel_test::pattern_image(8, 6, QImage::Format_RGB888);
    // A 1 x 1 GIF; Qt has no GIF writer.
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255,
                                           255, 255, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00,
                                           0x3b};
    // One entry per way of opening, all with the same signature, so that the rule is checked for
    // each decoder and not for PNG alone.
    const struct {
        const char* file;
        const char* qt_writer;  // nothing: the GIF above
        Open open;
    } cases[] = {
        {"a.png", "png", raster::open_png},   {"a.jpg", "jpeg", raster::open_jpeg},
        {"a.tif", "tiff", raster::open_tiff}, {"a.webp", "webp", raster::open_webp},
        {"a.gif", nullptr, raster::open_gif}, {"a.bmp", "bmp", raster::open_with_qt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        if (!c.qt_writer) {
            korvel_test::write_bytes(path, gif);
        } else if (korvel_test::missing_qt_writer({c.qt_writer})) {
            std::cout << "this Qt cannot write " << c.qt_writer << ": " << c.file << " not run\n";
            continue;
        } else {
            ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), c.qt_writer));
        }
        const std::unique_ptr<raster::Decoder> decoder = c.open(raster::open_for_reading(path), path.string());
        // The first decode must work, or the error of the second would say nothing about decoding
        // twice.
        EXPECT_NO_THROW(decoder->decode());
        EXPECT_THROW(decoder->decode(), std::logic_error);
    }
}

TEST(Decoders, RowsAfterAFailureAreALogicErrorNotDamage)
{
    TempDir dir;
    const QImage picture = korvel_test::pattern_image(64, 64, QImage::Format_RGB888);
    using Open = std::unique_ptr<raster::Decoder> (*)(raster::File, const std::string&);
    const struct {
        const char* file;
        const char* qt_writer;
        Open open;
    } cases[] = {{"cut.png", "png", raster::open_png}, {"cut.jpg", "jpeg", raster::open_jpeg}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir / c.file;
        ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), c.qt_writer));
        std::vector<std::uint8_t> bytes = korvel_test::read_bytes(path);
        // The headers at the start survive, so opening and begin() succeed and the loss is met
        // while reading rows.
        bytes.resize(bytes.size() / 2);
        korvel_test::write_bytes(path, bytes);

        const std::unique_ptr<raster::Decoder> decoder = c.open(raster::open_for_reading(path), path.string());
        // A plain pointer to the same object, which `decoder` still owns. The cast gives null for
        // a decoder that cannot hand out rows, hence the check before it is used.
        auto* rows = dynamic_cast<raster::RowDecoder*>(decoder.get());
        ASSERT_NE(rows, nullptr);
        raster::Image image = rows->begin();
        // The refused second call must leave the decoder as it was, since the rows are read after
        // it.
        EXPECT_THROW(rows->begin(), std::logic_error);
        // begin() may return the image's shape without memory for the samples; the caller then
        // provides it before read_rows writes there.
        if (image.samples.empty())
            image.allocate_for_overwrite();
        try {
            rows->read_rows(image, image.height);
            ADD_FAILURE() << "read every row of half a file";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), raster::ErrorKind::truncated) << error.what();
        }
        // The failure has used up the decoder. Asking again, by rows or as a whole, must not
        // repeat the truncated error, as that would blame the file for the caller's mistake.
        EXPECT_THROW(rows->read_rows(image, image.height), std::logic_error);
        EXPECT_THROW(decoder->decode(), std::logic_error);
    }
}

TEST(PngCodec, DecodesWideImages)
{
    raster::Image wide;
    // Twice libpng's default limit of 1,000,000 px, so the encoder and the decoder both have to
    // raise it.
    wide.width = 2'000'000;
    wide.height = 2;
    wide.layout = raster::Layout::grey;
    // Comes after the shape is set, since the number of samples follows from it.
    wide.allocate();
    // The two rows differ, so mixing them up shows: the second starts at 2,000,000 * 7 / 1000 =
    // 14000, which is 176 after wrapping at 256.
    for (std::size_t i = 0; i < wide.samples.size(); ++i)
        wide.samples[i] = static_cast<std::uint8_t>(i * 7 / 1000);
    TempDir dir;
    korvel_test::write_bytes(dir / "wide.png", raster::encode_png(wide));
    const raster::Image back = decode(dir / "wide.png");
    EXPECT_EQ(back.width, wide.width);
    EXPECT_TRUE(back.samples == wide.samples);
}

// A minimal grey printer profile (header and an empty tag table) with a
// PCS illuminant of D65 rather than the D50 that libpng insists on.
std::vector<std::uint8_t> grey_profile_not_d50()
{
    // 128 bytes of header and a 4-byte tag count, which stays zero.
    std::vector<std::uint8_t> profile(132, 0);
    // An ICC profile starts with its own size, and here it agrees with the data; a case further
    // down makes it disagree.
    put_be32(profile, 0, 132);
    put_be32(profile, 8, 0x02100000);
    // Three fields of four letters: the device class, the colour space of the data and the
    // connection space, which needs its trailing blank.
    std::memcpy(&profile[12], "prtrGRAYXYZ ", 12);
    std::memcpy(&profile[36], "acsp", 4);
    // X, Y and Z as fixed-point numbers with 16 fractional bits: 0xf351 / 65536 is 0.9505, then
    // 1.0, and 0x116cc / 65536 is 1.0891.
    put_be32(profile, 68, 0x0000f351);
    put_be32(profile, 72, 0x00010000);
    put_be32(profile, 76, 0x000116cc);
    return profile;
}

// An iCCP chunk's data: name, NUL, method 0 and the zlib stream.
std::vector<std::uint8_t> iccp_data(const std::string& name, const std::vector<std::uint8_t>& profile)
{
    const QByteArray packed = qCompress(profile.data(), static_cast<qsizetype>(profile.size()));
    std::vector<std::uint8_t> data(name.begin(), name.end());
    data.push_back(0);
    data.push_back(0);
    data.insert(data.end(), packed.begin() + 4, packed.end());  // past qCompress's length prefix
    return data;
}

// `png` with a chunk inserted right after IHDR.
std::vector<std::uint8_t> with_chunk_after_ihdr(std::vector<std::uint8_t> png, const std::string& type,
                                                const std::vector<std::uint8_t>& data)
{
    // Sized in full beforehand, as put_be32 and std::copy write into place and do not append.
    std::vector<std::uint8_t> chunk(8 + data.size() + 4);
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    std::copy(type.begin(), type.end(), chunk.begin() + 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    put_be32(chunk, 8 + data.size(), crc32(chunk.data() + 4, 4 + data.size()));
    // Byte 33 is the end of IHDR: 8 of signature, 12 of framing and 13 of data. The place suits
    // iCCP, which must come before PLTE and the image data.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// Profiles libpng refuses or complains about, on grey pixels: every one is
// written back as the source held it.
struct ProfileCase {
    const char* what;
    std::vector<std::uint8_t> profile;
};

// Each case starts from a fresh profile and adds one fault, except the last, which is a sound
// profile on the wrong kind of pixels. Both the copying and the compressing test use the list.
std::vector<ProfileCase> profiles_libpng_dislikes()
{
    std::vector<ProfileCase> cases;
    cases.push_back({"grey, illuminant not D50", grey_profile_not_d50()});
    std::vector<std::uint8_t> long_length = grey_profile_not_d50();
    // The header claims 4096 bytes while the vector keeps its 132.
    put_be32(long_length, 0, 4096);
    cases.push_back({"header length beyond the data", long_length});
    std::vector<std::uint8_t> bad_intent = grey_profile_not_d50();
    // Byte 64 of the header holds the rendering intent, for which ICC defines 0 to 3.
    put_be32(bad_intent, 64, 0xffff);
    cases.push_back({"invalid rendering intent", bad_intent});
    const QByteArray srgb = QColorSpace(QColorSpace::SRgb).iccProfile();
    cases.push_back({"RGB profile on grey pixels", std::vector<std::uint8_t>(srgb.begin(), srgb.end())});
    return cases;
}

TEST(PngCodec, CopiesTheSourceProfileChunkUnchanged)
{
    TempDir dir;
    const fs::path plain = dir / "plain.png";
    ASSERT_TRUE(korvel_test::pattern_image(20, 12, QImage::Format_Grayscale8).save(QString::fromStdString(plain.string())));
    // The grey file as Qt wrote it is the base for the cases; with_chunk_after_ihdr works on a
    // copy, so the profiles do not pile up.
    const std::vector<std::uint8_t> plain_bytes = korvel_test::read_bytes(plain);
    for (const ProfileCase& c : profiles_libpng_dislikes()) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> chunk = iccp_data("Adobe Grey Printer", c.profile);
        const fs::path source = dir / "source.png";
        korvel_test::write_bytes(source, with_chunk_after_ihdr(plain_bytes, "iCCP", chunk));

        const raster::Image image = decode(source);
        const std::vector<std::uint8_t> tile = raster::encode_png(raster::crop(image, {3, 2, 17, 12}));
        // The whole chunk must match, with its name and its compressed bytes, so unpacking the
        // profile and packing it again would not do.
        EXPECT_EQ(chunk_data(tile, "iCCP"), chunk);
        // Directly behind IHDR, and so ahead of the image data as PNG requires.
        EXPECT_EQ(png_facts(tile).chunks[1], "iCCP");
        const QImage back = decode_bytes_independently(tile, dir);
        ASSERT_FALSE(back.isNull());
        // The profile must not touch the pixels: the tile is compared with the file that has none.
        // The box 3, 2 to 17, 12 is 14 x 10 pixels.
        EXPECT_EQ(korvel_test::compare_with_box(back, korvel_test::decode_independently(plain), QRect(3, 2, 14, 10)),
                  std::nullopt);
    }
}

// A 5 x 3 image of the layout asked for, not just RGB. Samples go up by 17 and wrap at 256; the 15
// grey ones end at 238 and are all different.
raster::Image rgb_pattern(raster::Layout layout)
{
    raster::Image image;
    image.width = 5;
    image.height = 3;
    image.layout = layout;
    image.allocate();
    for (std::size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = static_cast<std::uint8_t>(i * 17);
    return image;
}

// Profiles from JPEG, TIFF, WebP or Qt's readers come uncompressed.
TEST(PngCodec, WritesEveryProfileOfOtherSources)
{
    const QByteArray srgb = QColorSpace(QColorSpace::SRgb).iccProfile();
    ASSERT_FALSE(srgb.isEmpty());
    TempDir dir;

    raster::Image rgb = rgb_pattern(raster::Layout::rgb);
    // Assigned as plain bytes, with no chunk from a PNG source behind them, so the encoder has to
    // make the iCCP chunk itself.
    rgb.icc_profile.assign(srgb.begin(), srgb.end());
    korvel_test::write_bytes(dir / "rgb.png", raster::encode_png(rgb));
    const QImage with_profile = korvel_test::decode_independently(dir / "rgb.png");
    EXPECT_EQ(with_profile.colorSpace(), QColorSpace(QColorSpace::SRgb));

    // Here the chunk is taken apart by hand, so the check does not depend on a reader accepting
    // such a profile.
    for (const ProfileCase& c : profiles_libpng_dislikes()) {
        SCOPED_TRACE(c.what);
        raster::Image grey = rgb_pattern(raster::Layout::grey);
        grey.icc_profile = c.profile;
        const std::vector<std::uint8_t> bytes = raster::encode_png(grey);
        const auto chunk = chunk_data(bytes, "iCCP");
        ASSERT_TRUE(chunk);
        // The string ends at the NUL after the name, which gives the name's length.
        const std::string name(reinterpret_cast<const char*>(chunk->data()));
        // Behind the name come the NUL and the method byte; there must be something after these,
        // and it guards the offsets used below.
        ASSERT_GT(chunk->size(), name.size() + 2);
        EXPECT_EQ((*chunk)[name.size() + 1], 0) << "compression method";
        // qUncompress wants the unpacked size in front of the stream, four bytes with the high one
        // first. A PNG chunk has no such field, so it is put there from the known size.
        QByteArray packed(4, '\0');
        packed[0] = static_cast<char>(c.profile.size() >> 24);
        packed[1] = static_cast<char>(c.profile.size() >> 16);
        packed[2] = static_cast<char>(c.profile.size() >> 8);
        packed[3] = static_cast<char>(c.profile.size());
        packed.append(reinterpret_cast<const char*>(chunk->data()) + name.size() + 2,
                      static_cast<qsizetype>(chunk->size() - name.size() - 2));
        const QByteArray unpacked = qUncompress(packed);
        EXPECT_EQ(std::vector<std::uint8_t>(unpacked.begin(), unpacked.end()), c.profile);
        korvel_test::write_bytes(dir / "grey.png", bytes);
        const QImage grey_back = korvel_test::decode_independently(dir / "grey.png");
        // Fatal, since the loop compares five bytes per row and that holds just for one byte per
        // pixel.
        ASSERT_EQ(grey_back.format(), QImage::Format_Grayscale8);
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(0, std::memcmp(grey_back.constScanLine(y), grey.row(y), 5));
    }

    // Over libpng's default 8 MB chunk limit: padding keeps the profile valid.
    raster::Image big = rgb_pattern(raster::Layout::rgb);
    big.icc_profile = rgb.icc_profile;
    big.icc_profile.resize(9'000'000);
    // The size in the profile's header is brought into line with the padding; otherwise it would
    // be one more faulty profile.
    put_be32(big.icc_profile, 0, 9'000'000);
    korvel_test::write_bytes(dir / "big.png", raster::encode_png(big));
    // Read back by our own decoder, which must get past the same limit as the encoder.
    EXPECT_EQ(decode(dir / "big.png").icc_profile, big.icc_profile);
}

TEST(PngCodec, PaletteTransparencyOmitsTrailingOpaqueEntries)
{
    raster::Image image;
    image.width = 4;
    image.height = 1;
    image.layout = raster::Layout::palette;
    image.depth = 2;
    image.allocate();
    // One byte per pixel in memory even at depth 2; packing four of them into a byte is the
    // encoder's work.
    image.samples = {0, 1, 2, 3};
    image.palette = {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 255}, {1, 2, 3, 255}};
    // With every entry opaque the chunk would say nothing, so it is left out.
    EXPECT_FALSE(png_facts(raster::encode_png(image)).has("tRNS"));

    image.palette[1].a = 0;
    const std::vector<std::uint8_t> bytes = raster::encode_png(image);
    // The alphas are 255, 0, 255, 255. PNG takes entries beyond the end of tRNS as opaque, so the
    // list can stop after the last one that is not, at two bytes.
    EXPECT_EQ(chunk_data(bytes, "tRNS"), (std::vector<std::uint8_t>{255, 0}));
    TempDir dir;
    korvel_test::write_bytes(dir / "p.png", bytes);
    const QImage back = korvel_test::decode_independently(dir / "p.png");
    EXPECT_EQ(back.pixel(0, 0), qRgba(10, 20, 30, 255));
    EXPECT_EQ(qAlpha(back.pixel(1, 0)), 0);
    // An entry left out of tRNS still has to come back opaque.
    EXPECT_EQ(back.pixel(3, 0), qRgba(1, 2, 3, 255));
}

TEST(PngCodec, RefusesCmyk)
{
    // PNG has no colour type for CMYK. The encoder must say so rather than write the four channels
    // as RGBA, which would fit just as well.
    const raster::Image cmyk = rgb_pattern(raster::Layout::cmyk);
    try {
        raster::encode_png(cmyk);
        FAIL() << "wrote CMYK";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), raster::ErrorKind::unsupported);
        EXPECT_NE(std::string(error.what()).find("CMYK"), std::string::npos);
    }
}

}  // namespace
