// Hostile inputs for the whole run: fuzzer finds, decompression bombs, full
// and unwritable disks, odd paths and extreme numbers. Never a crash, and
// never a message that misstates what happened.

#include "tests/app_harness.h"
#include "tests/support.h"

#include "raster/encoders/encoders.h"
#include "raster/convert.h"
#include "raster/crop.h"
#include "raster/error.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "slicing/paths.h"

#include <QImage>
#include <QListWidget>

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mount.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace fs = std::filesystem;
using namespace korvel_test;

namespace {

const QString failed = "分割图像时出错: ";

using korvel_test::crc32;

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A PNG whose header claims the given size; its only IDAT holds an empty
// zlib stream.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height, int depth, int colour_type)
{
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&out](const char* type, std::vector<std::uint8_t> data) {
        put_be32(out, static_cast<std::uint32_t>(data.size()));
        const std::size_t start = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        put_be32(out, crc32(out.data() + start, out.size() - start));
    };
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return out;
}

// A real 16 x 16 JPEG whose frame header is made to claim another size.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, const TempDir& dir)
{
    const fs::path small = dir / "small.jpg";
    EXPECT_TRUE(pattern_image(16, 16, QImage::Format_RGB888).save(qpath(small), "JPG"));
    std::vector<std::uint8_t> bytes = read_bytes(small);
    for (std::size_t at = 2; at + 9 < bytes.size(); ++at)
        if (bytes[at] == 0xff && bytes[at + 1] == 0xc0) {
            bytes[at + 5] = static_cast<std::uint8_t>(height >> 8);
            bytes[at + 6] = static_cast<std::uint8_t>(height);
            bytes[at + 7] = static_cast<std::uint8_t>(width >> 8);
            bytes[at + 8] = static_cast<std::uint8_t>(width);
            return bytes;
        }
    ADD_FAILURE() << "no SOF0 in Qt's JPEG";
    return bytes;
}

// Compression 1 (RLE8) is decoded whole; uncompressed rows in bands.
std::vector<std::uint8_t> bmp_claiming(std::int32_t width, std::int32_t height, int bits = 32, int compression = 0)
{
    std::vector<std::uint8_t> out = {'B', 'M'};
    put_le(out, 54 + 16, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint64_t>(bits), 2);
    put_le(out, static_cast<std::uint64_t>(compression), 4);
    out.resize(out.size() + 20, 0);  // default resolution and palette
    out.resize(out.size() + 16, 0x7f);
    return out;
}

// Little-endian grey TIFF, a strip a row, the first of 16 bytes.
std::vector<std::uint8_t> tiff_claiming(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
    put_le(out, 8, 4);
    const std::pair<std::uint16_t, std::uint32_t> tags[] = {
        {256, width}, {257, height}, {258, 8}, {259, 1}, {262, 1}, {273, 0}, {277, 1}, {278, 1}, {279, 16}};
    const std::uint32_t data_at = 8 + 2 + 12 * std::size(tags) + 4;
    put_le(out, std::size(tags), 2);
    for (const auto& [tag, value] : tags) {
        put_le(out, tag, 2);
        put_le(out, 4, 2);  // LONG
        put_le(out, 1, 4);
        put_le(out, tag == 273 ? data_at : value, 4);
    }
    put_le(out, 0, 4);
    out.resize(out.size() + 16, 0x80);
    return out;
}

// A GIF whose logical screen has the given size, with one 1 x 1 frame.
std::vector<std::uint8_t> gif_claiming(std::uint16_t width, std::uint16_t height)
{
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    put_le(out, width, 2);
    put_le(out, height, 2);
    out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    out.insert(out.end(), {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b});
    return out;
}

#ifdef _WIN32
// MinGW's directory iterator cannot go beyond MAX_PATH, so the files are
// listed by Windows itself, in the \\?\ form that long paths need.
void add_files_under(const std::wstring& folder, std::set<fs::path>& files)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((L"\\\\?\\" + folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            add_files_under(folder + L"\\" + name, files);
        else
            files.insert(folder + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

std::set<fs::path> files_under(const fs::path& folder)
{
    std::set<fs::path> files;
    add_files_under(fs::path(folder).make_preferred().wstring(), files);
    return files;
}
#else
std::set<fs::path> files_under(const fs::path& folder)
{
    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory())
            files.insert(entry.path());
    return files;
}
#endif

#ifdef __linux__
// A tmpfs mounted for one test, gone before its folder is removed.
class Tmpfs {
public:
    Tmpfs(const fs::path& at, const std::string& options) : at_(at)
    {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~Tmpfs()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string why_not() const { return std::strerror(error_); }
    bool make_read_only() { return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};
#else
// Only Linux mounts a small file system in a test: the cases that need one
// say so and are left out.
class Tmpfs {
public:
    Tmpfs(const fs::path&, const std::string&) {}
    bool mounted() const { return false; }
    std::string why_not() const { return "no tmpfs on this system"; }
    bool make_read_only() { return false; }
};
#endif

}  // namespace

// Inputs the fuzzer once crashed on: each decodes or fails with an Error.
TEST(Hostile, FuzzRegressionInputsDecodeOrFailCleanly)
{
    const fs::path folder = korvel_test::fuzz_regressions_dir();
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == "README.md")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        try {
            raster::SourceImage source(entry.path());
            const raster::Image& pixels = source.pixels();
            const raster::Image tile = raster::crop(
                pixels, {0, 0, std::min<std::int64_t>(pixels.width, 97), std::min<std::int64_t>(pixels.height, 61)});
            if (tile.layout != raster::Layout::cmyk) {
                EXPECT_FALSE(raster::encode_png(tile).empty());
            }
            EXPECT_FALSE(raster::encode_jpeg(raster::prepare_for_jpeg(tile), 95).empty());
        } catch (const raster::Error& error) {
            EXPECT_GT(std::strlen(error.what()), 0u);
        }
    }
    EXPECT_GT(seen, 0);
}

// Headers claiming enormous images with a few bytes behind them. Where the
// pixels cannot fit, the user is told so; where they could, the file is
// refused for what it lacks, without touching the memory.
namespace {

struct Bomb {
    const char* name;
    std::vector<std::uint8_t> (*bytes)(const TempDir& dir);
    long double needed;     // bytes of samples the reader asks room for
    const char* otherwise;  // what the box says when they would fit; none: not run where they fit
};

constexpr std::uint64_t max31 = 0x7fffffff;

const Bomb bombs[] = {
    // A PNG is read in bands, so however tall, it asks for no memory beyond
    // a band before the shortness of its data is found.
    {"bomb.png", [](const TempDir&) { return png_claiming(100000, 100000, 8, 6); }, 0, "cannot hold"},
    {"max.png", [](const TempDir&) { return png_claiming(max31, max31, 16, 6); }, 0, "cannot hold"},
    {"max-grey1.png", [](const TempDir&) { return png_claiming(max31, max31, 1, 0); }, 0, "cannot hold"},
    {"wide.png", [](const TempDir&) { return png_claiming(max31, 1, 8, 2); }, 3.0L * max31, "cannot hold"},
    // libjpeg refuses anything over 65500 before a pixel is read.
    {"max.jpg", [](const TempDir& dir) { return jpeg_claiming(65535, 65535, dir); }, 0, "65500"},
    {"big.jpg", [](const TempDir& dir) { return jpeg_claiming(65500, 65500, dir); }, 3.0L * 65500 * 65500, "JPEG"},
    // Read in bands, so the shortness of its data is found before any band,
    // bottom-up or top-down.
    {"bomb.bmp", [](const TempDir&) { return bmp_claiming(100000, 100000); }, 0, "pixels need"},
    {"max.bmp", [](const TempDir&) { return bmp_claiming(0x7fffffff, -0x7fffffff); }, 0, "pixels need"},
    // So is a TIFF whose strips hold its own samples.
    {"bomb.tiff", [](const TempDir&) { return tiff_claiming(1000000, 1000000); }, 0, "图像数据不完整"},
    // RLE is decoded whole, one byte a pixel: allocated, then found short.
    {"bomb-rle8.bmp", [](const TempDir&) { return bmp_claiming(100000, 100000, 8, 1); }, 1e10L,
     "without an end of bitmap"},
    {"max.gif", [](const TempDir&) { return gif_claiming(65535, 65535); }, 65535.0L * 65535, nullptr},
};

void PrintTo(const Bomb& bomb, std::ostream* out)
{
    *out << bomb.name;
}

class DecompressionBomb : public testing::TestWithParam<Bomb> {};

// Whether a run slicing into `output` would grant that many bytes of
// samples: in memory, or in a file beside the tiles when memory is short.
bool has_room(long double bytes, const fs::path& output)
{
    if (bytes > static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
        return false;
    const raster::BufferFolders folders = raster::BufferFolders::beside(output);
    return raster::placement_for(static_cast<std::uint64_t>(bytes)) != raster::Placement::nowhere;
}

}  // namespace

TEST_P(DecompressionBomb, IsRefusedWithTheTruth)
{
    const Bomb& c = GetParam();
    TempDir dir;
    const bool fits = has_room(c.needed, dir.path());
    if (fits && !c.otherwise) {
        // A legitimate size for this machine: decoding it would really
        // fill that much memory or disk, which is no test.
        GTEST_SKIP() << c.name << " needs " << static_cast<std::uint64_t>(c.needed / (1 << 20))
                     << " MB, which the memory or the disk here has room for: decoding it would only fill them";
    }
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer maps shadow memory for the whole allocation,
    // which takes minutes for these gigabytes.
    if (fits && std::string(c.name) == "big.jpg")
        GTEST_SKIP() << c.name << " fits in memory here, and under AddressSanitizer decoding it takes minutes";
#endif
    write_bytes(dir / c.name, c.bytes(dir));
    AppHarness harness;
    harness.run(qpath(dir / c.name), qpath(dir / "out"), "1024");
    const QString text = harness.only_box().text;
    EXPECT_TRUE(text.startsWith(failed)) << text.toStdString();
    if (!fits) {
        EXPECT_TRUE(text.contains("MB 内存，本机只有 ") && text.contains(c.name)) << text.toStdString();
    } else {
        EXPECT_FALSE(text.contains("MB 内存")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.otherwise)) << text.toStdString();
    }
    EXPECT_TRUE(harness.listed().isEmpty());
    EXPECT_NE(harness.trace().find("raster::Error"), std::string::npos) << harness.trace();
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, DecompressionBomb, testing::ValuesIn(bombs),
                         [](const testing::TestParamInfo<Bomb>& info) { return case_name(info.param.name); });

// Beyond the readers' default pixel limits, yet within memory.
TEST(Hostile, AGenuinelyLargeImageIsSliced)
{
    // 70 M pixels in a few seconds; bench/korvel_bench measures larger ones.
#if defined(__SANITIZE_ADDRESS__)
    const int width = 5000, height = 3000;  // the sanitizer build is several times slower
#else
    const int width = 10000, height = 7000;
#endif
    auto grey = [](int x, int y) { return static_cast<std::uint8_t>((x / 1000 * 7 + y / 1000 * 13) % 256); };
    TempDir dir;
    {
        raster::Image image;
        image.width = width;
        image.height = height;
        image.layout = raster::Layout::grey;
        image.allocate_for_overwrite();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.row(y)[x] = grey(x, y);
        write_bytes(dir / "large.png", raster::encode_png(image));
    }
    const int size = 8192;
    AppHarness harness;
    harness.run(qpath(dir / "large.png"), qpath(dir / "out"), QString::number(size));
    const int columns = (width + size - 1) / size, rows = (height + size - 1) / size;
    EXPECT_EQ(harness.only_box().kind, "information") << harness.only_box().text.toStdString();
    ASSERT_EQ(harness.listed().size(), columns * rows);
    for (int n : {0, columns - 1, columns * rows - 1}) {
        const QImage tile = decode_independently(korvel::to_path(harness.listed()[n]));
        const int left = n % columns * size, top = n / columns * size;
        ASSERT_EQ(tile.size(), QSize(std::min(size, width - left), std::min(size, height - top)));
        for (int y = 0; y < tile.height(); y += 499)
            for (int x = 0; x < tile.width(); x += 499)
                ASSERT_EQ(qGray(tile.pixel(x, y)), grey(left + x, top + y)) << n << " at " << x << "," << y;
    }
}

// A tile the file system refuses ends the run with the system's words; the
// tiles before it stay, listed and whole, and no part of the failed one
// is left behind.
namespace {

struct Unwritable {
    const char* name;
    int error;
    int at_least_written;  // tiles before the failing one
};

// Tiles are written ahead on every core, so which one meets the full disk
// first varies: the run may end at the first tile.
const Unwritable unwritable[] = {{"no space", ENOSPC, 0}, {"read-only", EROFS, 0}, {"name too long", ENAMETOOLONG, 0}};

void PrintTo(const Unwritable& unwritable, std::ostream* out)
{
    *out << unwritable.name;
}

class UnwritableTiles : public testing::TestWithParam<Unwritable> {};

}  // namespace

TEST_P(UnwritableTiles, AreReportedAndLeaveNothingHalfWritten)
{
    const Unwritable& c = GetParam();
    TempDir dir;
    const QImage noise = noise_image(256, 256);
    ASSERT_TRUE(noise.save(qpath(dir / "noise.png"), "PNG"));
    const fs::path out = dir / (std::string("out ") + c.name);
    fs::create_directories(out);
    // Incompressible 64-px tiles take 12 KB each: four fit in 64 KB. Only
    // where the disk is the point: a long name on a small disk could meet
    // the full disk first, as tiles are written ahead.
    std::optional<Tmpfs> tmpfs;
    QString prefix = "slice";
    if (c.error == ENOSPC || c.error == EROFS) {
        tmpfs.emplace(out, "size=64k");
        if (!tmpfs->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs->why_not() << ")";
        if (c.error == EROFS && !tmpfs->make_read_only())
            GTEST_SKIP() << "cannot remount the tmpfs read-only here";
    } else {
        prefix = QString(300, 'n');
    }
    AppHarness harness;
    harness.run(qpath(dir / "noise.png"), qpath(out), "64", prefix);
    const QString text = harness.only_box().text;
    EXPECT_TRUE(text.startsWith(failed)) << text.toStdString();
#ifdef _WIN32
    // The C runtime turns Windows' "invalid name" into a generic errno,
    // which differs between Windows versions and Wine.
    const bool reason_known = c.error != ENAMETOOLONG;
#else
    const bool reason_known = true;
#endif
    if (reason_known) {
        EXPECT_TRUE(text.contains(QString::fromStdString(std::generic_category().message(c.error))))
            << text.toStdString();
    }
    const QStringList listed = harness.listed();
    EXPECT_GE(listed.size(), c.at_least_written);
    EXPECT_LT(listed.size(), 16);
    // The failed tile is the one after the last listed.
    EXPECT_TRUE(text.contains(prefix + "_" + QString::number(listed.size()) + ".png")) << text.toStdString();
    std::set<fs::path> expected;
    for (const QString& path : listed)
        expected.insert(korvel::to_path(path));
    EXPECT_EQ(files_under(out), expected);
    expect_listed_tiles_match(harness, noise, 64);
}

INSTANTIATE_TEST_SUITE_P(Hostile, UnwritableTiles, testing::ValuesIn(unwritable),
                         [](const testing::TestParamInfo<Unwritable>& info) { return case_name(info.param.name); });

// A tile is written under another name and renamed over its own only when
// complete: a disk too full for the new tile keeps the earlier run's tile
// as it was, and leaves no part of the new one under any name.
TEST(Hostile, AFailedTileLeavesTheEarlierRunsTileWhole)
{
    TempDir dir;
    ASSERT_TRUE(noise_image(256, 256).save(qpath(dir / "noise.png"), "PNG"));
    const fs::path out = dir / "out";
    Tmpfs tmpfs(out, "size=64k");
    if (!tmpfs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.why_not() << ")";
    ASSERT_TRUE(noise_image(16, 16).save(qpath(out / "slice_0.png"), "PNG"));
    const std::vector<std::uint8_t> earlier = read_bytes(out / "slice_0.png");

    // One incompressible 192 KB tile: more than the disk holds.
    AppHarness harness;
    harness.run(qpath(dir / "noise.png"), qpath(out), "256");
    const QString text = harness.only_box().text;
    EXPECT_TRUE(text.contains(QString::fromStdString(std::generic_category().message(ENOSPC)))) << text.toStdString();
    EXPECT_TRUE(harness.listed().isEmpty());
    EXPECT_EQ(read_bytes(out / "slice_0.png"), earlier);
    EXPECT_EQ(files_under(out), std::set<fs::path>{out / "slice_0.png"});
}

// Chinese, spaces, long names and symbolic links, for the source and the
// output folder alike.
namespace {

enum class OddPath { chinese, long_names, symbolic_links };

const char* name_of(OddPath path)
{
    switch (path) {
    case OddPath::chinese: return "chinese_and_spaces";
    case OddPath::long_names: return "long_names";
    case OddPath::symbolic_links: return "symbolic_links";
    }
    return "";
}

void PrintTo(OddPath path, std::ostream* out)
{
    *out << name_of(path);
}

class OddPaths : public testing::TestWithParam<OddPath> {};

}  // namespace

TEST_P(OddPaths, WorkInEveryFileOperation)
{
    TempDir dir;
    const QImage source = pattern_image(40, 24, QImage::Format_RGB888);
    const std::string long_name(200, 'L');
    const fs::path chinese = dir / korvel::to_path(QString::fromUtf8("图片 目录")) / korvel::to_path(QString::fromUtf8("源 图 .png"));
    const fs::path deep = dir / long_name / (long_name + "x") / (long_name + ".png");
    struct {
        fs::path source, output, lands_in;
    } c;
    switch (GetParam()) {
    case OddPath::chinese:
        c = {chinese,
             dir / korvel::to_path(QString::fromUtf8("输出 文件夹")) / korvel::to_path(QString::fromUtf8("子 目录")),
             {}};
        break;
    case OddPath::long_names: c = {deep, dir / long_name / (long_name + "y") / long_name, {}}; break;
    case OddPath::symbolic_links: c = {dir / "link.png", dir / "linked out", dir / "real out"}; break;
    }
    for (const fs::path& path : {chinese, deep}) {
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(source.save(qpath(path), "PNG"));
    }
    if (GetParam() == OddPath::symbolic_links) {
        // Windows makes symbolic links only with a privilege that a user
        // seldom has (and Wine not at all).
        fs::create_directories(dir / "real out");
        std::error_code no_links;
        fs::create_symlink(chinese, dir / "link.png", no_links);
        if (!no_links)
            fs::create_directory_symlink(dir / "real out", dir / "linked out", no_links);
        if (no_links)
            GTEST_SKIP() << "cannot make a symbolic link here (" << no_links.message() << ")";
    }
    AppHarness harness;
    harness.run(qpath(c.source), qpath(c.output), "16", QString::fromUtf8("切 片"), QString::fromUtf8("后缀 "));
    EXPECT_EQ(harness.only_box().kind, "information") << harness.only_box().text.toStdString();
    ASSERT_EQ(harness.listed().size(), 6);
    EXPECT_EQ(harness.listed()[5], qpath(c.output / korvel::to_path(QString::fromUtf8("切 片_5_后缀.png"))));
    expect_listed_tiles_match(harness, source, 16);
    const fs::path lands_in = c.lands_in.empty() ? c.output : c.lands_in;
    EXPECT_EQ(files_under(lands_in).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, OddPaths,
                         testing::Values(OddPath::chinese, OddPath::long_names, OddPath::symbolic_links),
                         [](const testing::TestParamInfo<OddPath>& info) { return std::string(name_of(info.param)); });

// A prefix or suffix with separators or ".." names the file that
// std::filesystem's join names, and nothing else is written anywhere.
// Tiles wait in the output folder; a prefix that leads onto another file
// system (an absolute path into a mount) gets its tiles there whole all
// the same, and leaves nothing behind on either.
TEST(Hostile, TilesWhoseNamesLeadOntoAnotherFileSystemGetThereWhole)
{
    TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    Tmpfs other(dir / "other", "size=1m");
    if (!other.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << other.why_not() << ")";
    const QImage source = pattern_image(40, 30, QImage::Format_RGB888);
    ASSERT_TRUE(source.save(qpath(dir / "source.png"), "PNG"));
    AppHarness harness;
    harness.run(qpath(dir / "source.png"), qpath(out), "16", qpath(dir / "other" / "slice"));
    EXPECT_EQ(harness.only_box().title, "完成") << harness.only_box().text.toStdString();
    ASSERT_EQ(harness.listed().size(), 6);
    expect_listed_tiles_match(harness, source, 16);
    EXPECT_EQ(files_under(dir / "other").size(), 6u);
    EXPECT_TRUE(fs::is_empty(out));
}

TEST(Hostile, PrefixesWithSeparatorsWriteOnlyWhereTheJoinPoints)
{
    TempDir dir;
    const fs::path source = dir / "in" / "source.png";
    fs::create_directories(source.parent_path());
    ASSERT_TRUE(pattern_image(2, 1, QImage::Format_RGB888).save(qpath(source), "PNG"));
    fs::create_directories(dir / "elsewhere");
    const fs::path out = dir / "out";
    const struct {
        QString prefix, suffix;
        bool succeeds;
    } cases[] = {
        {"../up", "", true},
        {qpath(dir / "elsewhere" / "abs"), "", true},
        {"a/./b", "", false},  // folder a is missing
#ifdef _WIN32
        {"slice", "x/../y", true},  // Windows takes "slice_0_x\.." away before it looks for the folder
#else
        {"slice", "x/../y", false},  // folder slice_0_x is missing
#endif
        {"..", "..", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix.toStdString() + " | " + c.suffix.toStdString());
        fs::create_directories(out);
        const std::set<fs::path> before = files_under(dir.path());
        AppHarness harness;
        harness.run(qpath(source), qpath(out), "1", c.prefix, c.suffix);
        std::set<fs::path> expected = before;
        ASSERT_EQ(harness.listed().size(), c.succeeds ? 2 : 0);
        for (int n = 0; n < harness.listed().size(); ++n) {
            const fs::path joined = out / korvel::to_path(c.prefix + "_" + QString::number(n) +
                                                         (c.suffix.isEmpty() ? "" : "_" + c.suffix) + ".png");
            ASSERT_EQ(harness.listed()[n], qpath(joined));
            expected.insert(fs::weakly_canonical(joined));
        }
        EXPECT_EQ(harness.only_box().kind, c.succeeds ? "information" : "error") << harness.only_box().text.toStdString();
        std::set<fs::path> after;
        for (const fs::path& path : files_under(dir.path()))
            after.insert(fs::weakly_canonical(path));
        std::set<fs::path> expected_canonical;
        for (const fs::path& path : expected)
            expected_canonical.insert(fs::weakly_canonical(path));
        EXPECT_EQ(after, expected_canonical);
        for (const fs::path& path : after)
            if (path.parent_path() != fs::weakly_canonical(source.parent_path()))
                fs::remove(path);
    }
}

// Extreme tile sizes and image shapes: the right number of tiles, each of
// the right size and content, with no overflow anywhere.
TEST(Hostile, ExtremeSizesAndShapesGiveExactTiles)
{
    TempDir dir;
    const struct {
        int width, height;
        QString size;
        int tiles;
    } cases[] = {
        {1, 1, "1", 1},
        {1, 1, "2147483648", 1},
        {100000, 1, "99999", 2},
        {100000, 1, "100000", 1},
        {100000, 1, "100001", 1},
        {100000, 1, "9223372036854775808", 1},
        {1, 100000, "1000", 100},
        {1, 100000, QString(400, '9'), 1},
        {3, 2, "1", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " by " + c.size.left(24).toStdString());
        const QImage source = pattern_image(c.width, c.height, QImage::Format_RGBA8888);
        const fs::path path = dir / "source.png";
        ASSERT_TRUE(source.save(qpath(path), "PNG"));
        fs::remove_all(dir / "out");
        AppHarness harness;
        harness.run(qpath(path), qpath(dir / "out"), c.size, "t", "", "png");
        EXPECT_EQ(harness.only_box().kind, "information") << harness.only_box().text.toStdString();
        ASSERT_EQ(harness.listed().size(), c.tiles);
        // Sizes beyond the image act as one whole tile.
        bool small = false;
        const qulonglong asked = c.size.toULongLong(&small);
        const int size = small && asked < (1u << 30) ? static_cast<int>(asked) : 1 << 30;
        const int columns = (c.width + size - 1) / size;
        for (int n : {0, c.tiles - 1}) {
            const QRect box(n % columns * size, n / columns * size, size, size);
            const auto difference = compare_with_box(decode_independently(korvel::to_path(harness.listed()[n])),
                                                     source, box.intersected(source.rect()));
            EXPECT_FALSE(difference) << n << ": " << *difference;
        }
    }
}
