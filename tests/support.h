#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include "raster/image.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_test {

// ../shared/corpus beside the project, or nothing when this clone has none.
std::optional<std::filesystem::path> corpus_dir();

// Skips the current test with a message when the shared corpus is absent.
#define KORVEL_REQUIRE_CORPUS(var)                                                   \
    const auto var##_found = ::korvel_test::corpus_dir();                            \
    if (!var##_found) {                                                              \
        GTEST_SKIP() << "../shared/corpus is absent; corpus tests need the shared folder"; \
    }                                                                                \
    const std::filesystem::path var = *var##_found

// A fresh folder under the system's temporary folder, removed afterwards,
// named after the run (see name_run_folders).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes `folder` the process's current folder while it lives, then goes
// back to the one before.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder);
    ~CurrentFolder();
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path before_;
};

// A death test's child ends with _Exit, which runs no destructors, so its
// folders would stay behind. The suite's main names each run's folders: a
// child (`child`) takes the name its parent passes on in the environment,
// any other process a new one; once the suite has run, the parent removes
// what its children left.
void name_run_folders(bool child);
void remove_folders_children_left();

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// An ISO base media box (HEIF, JP2): its 32-bit size and type, then
// `payload`.
std::vector<std::uint8_t> iso_box(const char* type, const std::vector<std::uint8_t>& payload);

// Decodes with Qt's own readers, independent of the code under test.
QImage decode_independently(const std::filesystem::path& path);

// Qt's TIFF, WebP, ICNS, MNG, WBMP and TGA plugins are a module of their
// own (qtimageformats) that not every Qt has. The format of `path` when Qt
// has no reader for it, or nothing; the first of `formats` Qt cannot write,
// or nothing.
std::optional<std::string> missing_qt_plugin(const std::filesystem::path& path);
std::optional<std::string> missing_qt_writer(std::initializer_list<const char*> formats);

// Whether this build's Qt must have that module: Linux's does (scripts/setup
// installs qt6-image-formats-plugins), and so does the MinGW prefix's; a
// Qt of qtbase alone (vcpkg's) need not.
#ifdef KORVEL_QT_IMAGE_FORMATS
inline constexpr bool qt_image_formats_promised = true;
#else
inline constexpr bool qt_image_formats_promised = false;
#endif

// Fails the current test when this Qt cannot write one of the formats and
// the build promises the module; skips it with a message when it does not.
#define KORVEL_REQUIRE_QT_WRITERS(...)                                                                  \
    if (const auto korvel_missing_writer = ::korvel_test::missing_qt_writer({__VA_ARGS__})) {           \
        if (::korvel_test::qt_image_formats_promised)                                                   \
            FAIL() << "this Qt has no " << *korvel_missing_writer << " plugin, which this build's should have"; \
        GTEST_SKIP() << "this Qt has no " << *korvel_missing_writer << " plugin to write the fixtures"; \
    }

// A PNG written by libpng itself at its default level (zlib's 6, strategy
// Z_FILTERED) with its rows filtered by `filter` (PNG_FILTER_NONE ...
// PNG_FILTER_PAETH, or PNG_ALL_FILTERS for libpng's own choice per row),
// from samples as an Image holds them; a palette image gets a made-up
// palette of 256 entries; Adam7-interlaced where `interlaced` says.
std::vector<std::uint8_t> libpng_png(const raster::Image& image, int colour_type, int filter, bool interlaced = false);

// Every pixel of `tile` equals the pixel of `source` at the same place in
// `box`, compared as 16-bit RGBA. Returns the first difference, if any.
std::optional<std::string> compare_with_box(const QImage& tile, const QImage& source, QRect box);

// The test images kept in tests/data.
std::filesystem::path test_data_dir();
std::filesystem::path test_data(const std::string& name);

// Inputs the fuzzer once crashed on (tests/fuzz_regressions).
std::filesystem::path fuzz_regressions_dir();

// Where tests leave files for a person to look at (in the build folder).
std::filesystem::path artifacts_dir();

// The source read as a slicing run reads it, band by band: `first_rows`
// rows, then the rest in bands of twice as many, joined into one image
// for comparing. Checks that each band starts where the last one ended.
raster::Image read_in_bands(const std::filesystem::path& path, std::int64_t first_rows);

// Every pixel of `image` (any layout but palette and CMYK) equals the pixel
// of the reference image at `reference` (decoded by Qt), compared as 16-bit
// RGBA after dropping `ignored_bits` low bits: a 10-bit source's reference
// may widen its samples to 16 bits differently. The first difference, if any.
std::optional<std::string> compare_with_reference(const raster::Image& image, const std::filesystem::path& reference,
                                                  int ignored_bits = 0);

// The chunk structure of a PNG file, read straight from its bytes.
struct PngFacts {
    int width = 0, height = 0, bit_depth = 0, colour_type = -1, interlace = -1;
    std::vector<std::string> chunks;  // chunk types in file order
    bool has(const std::string& type) const;
};
PngFacts png_facts(const std::vector<std::uint8_t>& bytes);

// How many files are in a folder and the folders below it; 0 for a folder
// that is not there.
std::uint64_t count_files_under(const std::filesystem::path& folder);

#ifdef __linux__
// A "Key:  1234 kB" figure of /proc/self/status in bytes, 0 when absent:
// "VmSize:" is the address space mapped, which RLIMIT_AS bounds, and
// "VmPeak:" the most it has been since the process started or forked.
std::uint64_t process_status_bytes(const std::string& key);
#endif

// The CRC-32 that PNG chunks carry, for tests that build or patch them.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

// A name for one case of a value-parameterised test, made from its
// description: every character but ASCII letters and digits becomes '_'.
std::string case_name(std::string_view description);

// A deterministic test pattern of the given size and Qt format.
QImage pattern_image(int width, int height, QImage::Format format);
// Deterministic RGB noise, which no encoder can compress: tiles that take
// time to encode and files that take time to decode.
QImage noise_image(int width, int height);
// noise_image() as a HEIC of quality 90, written by libheif's own HEVC
// encoder (x265, at its fastest); false where the build has none.
bool write_noise_heic(const std::filesystem::path& path, int width, int height);

}  // namespace korvel_test

namespace korvel_test {

// The marker segments of a JPEG file up to its first scan: marker byte
// (0xC0 for SOF0, 0xE1 for APP1, ...) and payload without the length.
struct JpegSegment {
    int marker = 0;
    std::vector<std::uint8_t> payload;
};
std::vector<JpegSegment> jpeg_segments(const std::vector<std::uint8_t>& bytes);

}  // namespace korvel_test

// GoogleTest prints QString values as text rather than as UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
