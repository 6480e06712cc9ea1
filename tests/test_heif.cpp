// HEIF and AVIF sources, written by Debian's heif-enc (x265 and aom) and
// checked against heif-convert's PNG of the same file.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/source.h"
#include "tests/app_harness.h"
#include "tests/support.h"

#include <QImage>
#include <QRect>
#include <QTransform>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#endif

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using korvel_test::iso_box;
using korvel_test::TempDir;
using korvel_test::test_data;
using raster::ErrorKind;
using raster::Layout;

#if KORVEL_READS_HEIF

TEST(Heif, EachDepthAndAlphaDecodesAsTheReferenceDecoderShowsIt)
{
    const struct {
        const char* file;
        const char* format;
        Layout layout;
        int depth;
        int ignored_bits;  // 16 less the source's depth
    } cases[] = {
        {"heif-rgb8.heic", "HEIF", Layout::rgb, 8, 0},
        {"heif-rgba8.heic", "HEIF", Layout::rgba, 8, 0},
        {"avif-rgba8.avif", "AVIF", Layout::rgba, 8, 0},
        {"heif-rgb10.heic", "HEIF", Layout::rgb, 16, 6},
        {"avif-rgb12.avif", "AVIF", Layout::rgb, 16, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        raster::SourceImage source(test_data(c.file));
        EXPECT_EQ(source.format(), c.format);
        EXPECT_EQ(source.width(), 37);
        EXPECT_EQ(source.height(), 23);
        const raster::Image& image = source.pixels();
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, c.depth);
        const std::string reference = std::string(c.file).substr(0, std::string(c.file).rfind('.')) + ".ref.png";
        EXPECT_EQ(korvel_test::compare_with_reference(image, test_data(reference), c.ignored_bits), std::nullopt);
    }
}

TEST(Heif, TheEmbeddedProfileGoesWithThePixels)
{
    // heif-enc took the sRGB 2014 profile from the PNG it was given.
    raster::SourceImage source(test_data("heif-icc8.heic"));
    const std::vector<std::uint8_t>& profile = source.pixels().icc_profile;
    ASSERT_EQ(profile.size(), 3024u);
    EXPECT_EQ(std::string(profile.begin() + 36, profile.begin() + 40), "acsp");
    EXPECT_EQ(profile[0] << 24 | profile[1] << 16 | profile[2] << 8 | profile[3], 3024);
}

// The primary image's size, as its 'ispe' property declares it, changed to
// `width` x `height` (heif-enc writes a grid, whose tiles have their own).
std::vector<std::uint8_t> with_declared_size(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height)
{
    const std::uint8_t ispe[] = {'i', 's', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 37, 0, 0, 0, 23};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(ispe), std::end(ispe));
    EXPECT_NE(at, bytes.end());
    std::size_t field = static_cast<std::size_t>(at - bytes.begin()) + 8;
    for (std::uint32_t value : {width, height})
        for (int shift : {24, 16, 8, 0})
            bytes[field++] = static_cast<std::uint8_t>(value >> shift);
    return bytes;
}

TEST(Heif, DamageIsToldByItsKind)
{
    const std::vector<std::uint8_t> heic = korvel_test::read_bytes(test_data("heif-rgb8.heic"));
    const std::vector<std::uint8_t> avif = korvel_test::read_bytes(test_data("avif-rgba8.avif"));
    const struct {
        const char* name;
        std::vector<std::uint8_t> file;
        ErrorKind kind;
    } cases[] = {
        {"HEIC cut short", std::vector<std::uint8_t>(heic.begin(), heic.end() - 200), ErrorKind::truncated},
        {"AVIF cut short", std::vector<std::uint8_t>(avif.begin(), avif.end() - 200), ErrorKind::truncated},
        {"boxes only", std::vector<std::uint8_t>(heic.begin(), heic.begin() + 40), ErrorKind::truncated},
        // 30 GB of RGB declared, a few kilobytes given.
        {"huge declared size", with_declared_size(heic, 100000, 100000), ErrorKind::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.heic", c.file);
        try {
            raster::SourceImage source(dir / "image.heic");
            source.pixels();
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
}

std::vector<std::uint8_t> big_endian(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t value : values)
        for (int shift : {24, 16, 8, 0})
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
}

// A derived image's description with 32-bit sizes: a grid of one tile
// drawn on a width x height canvas, or an overlay of one image at 0, 0 on
// a transparent one.
std::vector<std::uint8_t> grid_description(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0};
    for (std::uint8_t byte : big_endian({width, height}))
        bytes.push_back(byte);
    return bytes;
}
std::vector<std::uint8_t> overlay_description(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint8_t byte : big_endian({width, height, 0, 0}))
        bytes.push_back(byte);
    return bytes;
}

// heif-rgb8.heic, whose primary image (item 2) is a grid of one tile
// described by 8 bytes in 'idat', made an item of `type` described by
// `description`: that goes in a 'free' box at the end of the file, where
// the item's location is changed to point.
std::vector<std::uint8_t> with_primary_description(std::vector<std::uint8_t> bytes, const char* type,
                                                   const std::vector<std::uint8_t>& description)
{
    // 'iloc' entry: item 2, construction method 1 ('idat'), no base offset,
    // one extent at 0 of 8 bytes.
    const std::uint8_t location[] = {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8};
    const auto at = std::search(bytes.begin(), bytes.end(), std::begin(location), std::end(location));
    const std::uint8_t grid[] = {'g', 'r', 'i', 'd'};
    const auto item_type = std::search(bytes.begin(), bytes.end(), std::begin(grid), std::end(grid));
    EXPECT_TRUE(at != bytes.end() && item_type != bytes.end());
    if (at == bytes.end() || item_type == bytes.end())
        return bytes;
    std::copy(type, type + 4, item_type);
    at[3] = 0;  // construction method 0: offsets in the file
    const auto box_size = static_cast<std::uint32_t>(8 + description.size());
    const std::vector<std::uint8_t> extent =
        big_endian({static_cast<std::uint32_t>(bytes.size() + 8), static_cast<std::uint32_t>(description.size())});
    std::copy(extent.begin(), extent.end(), at + 12);
    for (std::uint8_t byte : big_endian({box_size}))
        bytes.push_back(byte);
    bytes.insert(bytes.end(), {'f', 'r', 'e', 'e'});
    bytes.insert(bytes.end(), description.begin(), description.end());
    return bytes;
}

std::uint32_t read_be(const std::vector<std::uint8_t>& bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

void write_be(std::vector<std::uint8_t>& bytes, std::size_t at, int size, std::uint32_t value)
{
    for (int i = size - 1; i >= 0; --i, value >>= 8)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value);
}

struct BoxAt {
    std::size_t at = 0, size = 0;
    std::string type;
};

// The boxes one after another from `from` to `to` (no 64-bit sizes: the
// files here are small).
std::vector<BoxAt> boxes_in(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to)
{
    std::vector<BoxAt> found;
    while (from + 8 <= to) {
        const std::size_t size = read_be(bytes, from, 4);
        if (size < 8)
            break;
        found.push_back({from, size, std::string(bytes.begin() + from + 4, bytes.begin() + from + 8)});
        from += size;
    }
    return found;
}

BoxAt only_box(const std::vector<BoxAt>& boxes, const std::string& type)
{
    const auto found = std::find_if(boxes.begin(), boxes.end(), [&](const BoxAt& b) { return b.type == type; });
    EXPECT_NE(found, boxes.end()) << "no " << type << " box";
    return found == boxes.end() ? BoxAt{} : *found;
}

// A HEIF file as heif-enc writes it (ftyp, meta, mdat) with `properties`
// added at the end of 'ipco' and associated, essential, with the primary
// item after the properties it has, in the order given, which is the order
// they apply in. The meta box grows, so every 'iloc' offset into the file
// (construction method 0) moves on by as much.
std::vector<std::uint8_t> with_primary_properties(const std::vector<std::uint8_t>& bytes,
                                                  const std::vector<std::vector<std::uint8_t>>& properties)
{
    const BoxAt meta = only_box(boxes_in(bytes, 0, bytes.size()), "meta");
    const std::vector<BoxAt> in_meta = boxes_in(bytes, meta.at + 12, meta.at + meta.size);  // a full box
    const BoxAt iprp = only_box(in_meta, "iprp");
    const std::uint32_t primary = read_be(bytes, only_box(in_meta, "pitm").at + 12, 2);
    const std::vector<BoxAt> in_iprp = boxes_in(bytes, iprp.at + 8, iprp.at + iprp.size);
    const BoxAt ipco = only_box(in_iprp, "ipco");
    const BoxAt ipma = only_box(in_iprp, "ipma");
    if (ipco.size == 0 || ipma.size == 0 || bytes.at(ipma.at + 8) != 0 || bytes.at(ipma.at + 11) != 0) {
        ADD_FAILURE() << "not the 'ipma' of version 0 that heif-enc writes";
        return bytes;
    }
    const std::size_t had = boxes_in(bytes, ipco.at + 8, ipco.at + ipco.size).size();

    std::vector<std::uint8_t> ipco_payload(bytes.begin() + ipco.at + 8, bytes.begin() + ipco.at + ipco.size);
    for (const auto& property : properties)
        ipco_payload.insert(ipco_payload.end(), property.begin(), property.end());
    // 'ipma' version 0: entry count, then per item a 16-bit ID, a count and
    // one byte per association (essential bit, 7-bit property index from 1).
    std::vector<std::uint8_t> ipma_payload(bytes.begin() + ipma.at + 8, bytes.begin() + ipma.at + 16);
    const std::uint32_t entries = read_be(bytes, ipma.at + 12, 4);
    for (std::size_t at = ipma.at + 16, n = 0; n < entries; ++n) {
        const std::uint32_t item = read_be(bytes, at, 2);
        const std::size_t count = bytes.at(at + 2);
        std::vector<std::uint8_t> associations(bytes.begin() + at + 3, bytes.begin() + at + 3 + count);
        at += 3 + count;
        if (item == primary)
            for (std::size_t p = 0; p < properties.size(); ++p)
                associations.push_back(static_cast<std::uint8_t>(0x80 | (had + 1 + p)));
        ipma_payload.insert(ipma_payload.end(), {static_cast<std::uint8_t>(item >> 8), static_cast<std::uint8_t>(item),
                                                 static_cast<std::uint8_t>(associations.size())});
        ipma_payload.insert(ipma_payload.end(), associations.begin(), associations.end());
    }
    std::vector<std::uint8_t> iprp_payload;
    for (const BoxAt& b : in_iprp) {
        const std::vector<std::uint8_t> kept = b.type == "ipco"   ? iso_box("ipco", ipco_payload)
                                               : b.type == "ipma" ? iso_box("ipma", ipma_payload)
                                                                  : std::vector<std::uint8_t>(bytes.begin() + b.at, bytes.begin() + b.at + b.size);
        iprp_payload.insert(iprp_payload.end(), kept.begin(), kept.end());
    }
    const std::vector<std::uint8_t> new_iprp = iso_box("iprp", iprp_payload);
    const auto grown = static_cast<std::uint32_t>(new_iprp.size() - iprp.size);

    std::vector<std::uint8_t> meta_payload(bytes.begin() + meta.at + 8, bytes.begin() + meta.at + 12);
    for (const BoxAt& b : in_meta) {
        std::vector<std::uint8_t> kept = b.type == "iprp" ? new_iprp
                                                          : std::vector<std::uint8_t>(bytes.begin() + b.at, bytes.begin() + b.at + b.size);
        if (b.type == "iloc") {
            // Version 1 or 2 (heif-enc's): sizes of offset, length, base
            // offset, index; then construction methods.
            const int version = kept.at(8);
            EXPECT_GE(version, 1) << "an 'iloc' without construction methods";
            const int offset_size = kept.at(12) >> 4, length_size = kept.at(12) & 15;
            const int base_size = kept.at(13) >> 4, index_size = kept.at(13) & 15;
            std::size_t at = 14;
            const std::uint32_t items = version < 2 ? read_be(kept, at, 2) : read_be(kept, at, 4);
            at += version < 2 ? 2 : 4;
            for (std::uint32_t n = 0; n < items; ++n) {
                at += version < 2 ? 2 : 4;  // item ID
                const bool in_file = (read_be(kept, at, 2) & 15) == 0;
                at += 4;  // construction method, data reference index
                if (in_file && base_size > 0)
                    write_be(kept, at, base_size, read_be(kept, at, base_size) + grown);
                at += static_cast<std::size_t>(base_size);
                const std::uint32_t extents = read_be(kept, at, 2);
                at += 2;
                for (std::uint32_t e = 0; e < extents; ++e) {
                    at += static_cast<std::size_t>(index_size);
                    if (in_file && base_size == 0)
                        write_be(kept, at, offset_size, read_be(kept, at, offset_size) + grown);
                    at += static_cast<std::size_t>(offset_size + length_size);
                }
            }
        }
        meta_payload.insert(meta_payload.end(), kept.begin(), kept.end());
    }
    const std::vector<std::uint8_t> new_meta = iso_box("meta", meta_payload);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + meta.at);
    out.insert(out.end(), new_meta.begin(), new_meta.end());
    out.insert(out.end(), bytes.begin() + meta.at + meta.size, bytes.end());
    return out;
}

// 'irot': anticlockwise by quarter turns. 'imir': as libheif 1.15 reads
// its axis bit, 0 exchanges top and bottom, 1 left and right.
std::vector<std::uint8_t> irot(int quarter_turns) { return iso_box("irot", {static_cast<std::uint8_t>(quarter_turns)}); }
std::vector<std::uint8_t> imir(int axis) { return iso_box("imir", {static_cast<std::uint8_t>(axis)}); }

// heif-rgb8-444.heic (5 x 3 random pixels, `heif-enc -L -p chroma=444`:
// no chroma subsampling, so that a turn cannot move chroma samples between
// pixels; its .ref.png is heif-convert's) with a rotation or a mirror on
// its primary image. The tiles must show heif-convert's picture of the plain
// file turned as the properties say, turned here by Qt; heif-convert's
// pictures of these very files matched the same turns. The size is the
// turned one before any pixel is decoded, since the memory check and the
// tile grid are made from it.
TEST(Heif, RotationAndMirroringTurnTheTiles)
{
    const std::vector<std::uint8_t> heic = korvel_test::read_bytes(test_data("heif-rgb8-444.heic"));
    const QImage plain = korvel_test::decode_independently(test_data("heif-rgb8-444.ref.png"));
    ASSERT_EQ(plain.size(), QSize(5, 3));
    const auto anticlockwise = [&plain](int degrees) { return plain.transformed(QTransform().rotate(-degrees)); };
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> properties;
        QImage expected;
    } cases[] = {
        {"irot 90", {irot(1)}, anticlockwise(90)},
        {"irot 180", {irot(2)}, anticlockwise(180)},
        {"irot 270", {irot(3)}, anticlockwise(270)},
        {"imir axis 0", {imir(0)}, plain.mirrored(false, true)},
        {"imir axis 1", {imir(1)}, plain.mirrored(true, false)},
        // Applied in the order associated: turned, then top and bottom exchanged.
        {"irot 90 then imir axis 0", {irot(1), imir(0)}, anticlockwise(90).mirrored(false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        korvel_test::write_bytes(dir / "turned.heic", with_primary_properties(heic, c.properties));
        {
            raster::SourceImage source(dir / "turned.heic");
            EXPECT_EQ(source.width(), c.expected.width());
            EXPECT_EQ(source.height(), c.expected.height());
        }
        // 2-px tiles: a 3 x 5 image is cut in other places than a 5 x 3 one.
        korvel_test::AppHarness harness;
        harness.run(korvel_test::qpath(dir / "turned.heic"), korvel_test::qpath(dir / "out"), "2");
        const int columns = (c.expected.width() + 1) / 2, rows = (c.expected.height() + 1) / 2;
        ASSERT_EQ(harness.listed().size(), columns * rows) << harness.trace();
        for (int n = 0; n < columns * rows; ++n) {
            const QRect area = QRect(n % columns * 2, n / columns * 2, 2, 2).intersected(c.expected.rect());
            const auto difference = korvel_test::compare_with_box(
                korvel_test::decode_independently(dir / "out" / ("slice_" + std::to_string(n) + ".png")), c.expected,
                area);
            EXPECT_FALSE(difference) << "tile " << n << ": " << *difference;
        }
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Ends the process: 0 when, with its address space capped 1 GiB above what
// it has mapped, reading `path` failed as too large without ever mapping
// more than 256 MiB of that.
[[noreturn]] void read_with_a_gib_left(const std::filesystem::path& path)
{
    const std::uint64_t mapped = korvel_test::process_status_bytes("VmSize:");
    const rlimit cap{mapped + (std::uint64_t{1} << 30), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0)
        std::_Exit(3);
    try {
        raster::SourceImage source(path);
        source.pixels();
        std::cerr << "decoded\n";
        std::_Exit(4);
    } catch (const raster::Error& error) {
        const std::uint64_t grown = korvel_test::process_status_bytes("VmPeak:") - mapped;
        std::cerr << error.what() << "\n" << (grown >> 20) << " MiB more mapped at most\n";
        if (error.kind() != ErrorKind::too_large)
            std::_Exit(5);
        std::_Exit(grown > (std::uint64_t{256} << 20) ? 6 : 0);
    }
}
#endif

// A grid or an overlay is drawn on a canvas of the size its description
// gives, which libheif allocates while decoding, whatever size the image
// declares, and converts to an interleaved copy while it still holds it.
// A fuzzed file's canvas behind a declared 37 x 23 is refused, with 1 GiB
// left, before libheif maps gigabytes for it: at 20000 x 20000, and at
// 11000 x 11000 of 10 bits, whose 16-bit planes (726 MB) fit that GiB but
// not together with their copy.
TEST(HeifDeathTest, ACanvasBeyondTheMemoryLeftIsRefusedBeforeItIsAllocated)
{
    const struct {
        const char* file;
        const char* type;
        std::vector<std::uint8_t> (*description)(std::uint32_t width, std::uint32_t height);
        std::uint32_t side;
        int ignored_bits;  // as in EachDepthAndAlphaDecodesAsTheReferenceDecoderShowsIt
    } cases[] = {
        {"heif-rgb8", "grid", grid_description, 20000, 0},
        {"heif-rgb8", "iovl", overlay_description, 20000, 0},
        {"heif-rgb10", "grid", grid_description, 11000, 6},
    };
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    TempDir dir;
    for (const auto& c : cases) {
        const std::string name = std::string(c.file) + "-" + c.type;
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> heic = korvel_test::read_bytes(test_data(std::string(c.file) + ".heic"));
        // Crafted as libheif reads it: at the declared size it shows the
        // tile as the file's own grid does.
        const std::filesystem::path declared = dir / (name + "-37x23.heic");
        korvel_test::write_bytes(declared, with_primary_description(heic, c.type, c.description(37, 23)));
        raster::SourceImage source(declared);
        EXPECT_EQ(korvel_test::compare_with_reference(source.pixels(), test_data(std::string(c.file) + ".ref.png"),
                                                      c.ignored_bits),
                  std::nullopt);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const std::filesystem::path huge = dir / (name + "-huge.heic");
        korvel_test::write_bytes(huge, with_primary_description(heic, c.type, c.description(c.side, c.side)));
        EXPECT_EXIT(read_with_a_gib_left(huge), testing::ExitedWithCode(0), "");
#endif
    }
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the huge canvases need Linux's address-space limit; the sanitizers map their shadow memory past "
                    "any such limit";
#endif
}

#else

TEST(Heif, RefusedByNameWhereTheBuildHasNoReader)
{
    try {
        raster::SourceImage source(test_data("heif-rgb8.heic"));
        ADD_FAILURE() << "opened";
    } catch (const raster::Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::unsupported);
        EXPECT_NE(std::string(error.what()).find("HEIF"), std::string::npos) << error.what();
    }
}

#endif

}  // namespace
