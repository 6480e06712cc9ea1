/*
 * Makes image fixtures, decodes files two ways, compares the pixels, and gives a test run its
 * temporary folders. read_in_bands goes through the raster library, while decode_independently
 * goes through Qt, so the two can be held against each other; the comparisons return nothing on a
 * match and a text about the first difference otherwise. The PNG and JPEG walkers work on raw
 * bytes without a decoder. Folder names hang on one environment variable, shared with child
 * processes: name_run_folders has to come before the first TempDir, and
 * remove_folders_children_left after the last one is done with.
 */
#include "tests/support.h"

#include "raster/source.h"

#include <gtest/gtest.h>

#include <png.h>

#if KORVEL_READS_HEIF
#include <libheif/heif.h>
#endif

#include <QBuffer>
#include <QColor>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <system_error>

namespace korvel_test {

std::optional<std::filesystem::path> corpus_dir()
{
    const std::filesystem::path dir = KORVEL_CORPUS_DIR;
    // With an error code the check answers false for a folder that is missing or cannot be
    // examined, where the other overload could throw.
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return dir;
    return std::nullopt;
}

std::uint64_t count_files_under(const std::filesystem::path& folder)
{
    std::uint64_t count = 0;
    std::error_code ec;
    // An error, a missing folder included, ends the walk through ec, and the count so far is
    // returned. Folders that are symbolic links are not entered, which is the iterator's default.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so that one entry whose type cannot be read goes uncounted without
        // ending the walk.
        std::error_code ignored;
        count += it->is_regular_file(ignored) ? 1 : 0;
    }
    return count;
}

#ifdef __linux__
// Reads the file word by word, testing the first word of each line against the key. The key
// therefore has to carry its colon, as in "VmSize:".
std::uint64_t process_status_bytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string name;
    std::uint64_t kib = 0;
    while (status >> name) {
        // A figure of 1234 kB comes back as 1234 * 1024 = 1263616. If no number follows the key,
        // the stream is left failed, the loop ends and the result is 0.
        if (name == key && status >> kib)
            return kib * 1024;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}
#endif

namespace {

constexpr char run_variable[] = "KORVEL_TEST_RUN";

std::uint64_t random_number()
{
    // Seeded once per process, on the first call; later calls continue the same sequence.
    static std::mt19937_64 random{std::random_device{}()};
    return random();
}

// Every folder of the run, its death tests' children's too, starts so.
std::string run_prefix()
{
    // The closing dash keeps runs apart when one number begins another: "korvel-test-12-" does not
    // match a folder of run 123. Without the variable the run is called 0.
    return "korvel-test-" + qEnvironmentVariable(run_variable, "0").toStdString() + "-";
}

void remove_folder(const std::filesystem::path& path)
{
    std::error_code ec;
    // A test may have taken away its folder's permissions, and without them the contents could not
    // be listed or deleted. The owner's rights are added to the top folder, not to those below it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // Errors go to ec and are dropped, because this also runs from a destructor, where an
    // exception would end the program.
    std::filesystem::remove_all(path, ec);
}

}  // namespace

// Puts the run's number into the environment, from where run_prefix reads it and child processes
// inherit it. A child that finds no number there makes its own.
void name_run_folders(bool child)
{
    if (!child || qEnvironmentVariableIsEmpty(run_variable))
        qputenv(run_variable, QByteArray::number(static_cast<qulonglong>(random_number())));
}

// Deletes by name alone, so folders of this process that are still in use would go too; no TempDir
// may be alive when it is called.
void remove_folders_children_left()
{
    const std::string prefix = run_prefix();
    std::error_code ec;
    // If the temporary folder cannot be opened, the iterator starts at its end and nothing is
    // removed.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            remove_folder(entry.path());
}

TempDir::TempDir()
{
    // The prefix ties the folder to its run, and the second random number tells apart the folders
    // within that run.
    path_ = std::filesystem::temp_directory_path() / (run_prefix() + std::to_string(random_number()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    remove_folder(path_);
}

// The old folder is saved in the initialiser, before the body changes it. The current folder
// belongs to the whole process, so other threads see the change, and nested objects must end in
// reverse order. If the change throws, the destructor does not run and the old folder is still
// current.
CurrentFolder::CurrentFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path())
{
    std::filesystem::current_path(folder);
}

CurrentFolder::~CurrentFolder()
{
    // The old folder may be gone by now; the error is swallowed, since a destructor must not
    // throw.
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `type` must have at least four characters; exactly four are copied, without a terminator.
std::vector<std::uint8_t> iso_box(const char* type, const std::vector<std::uint8_t>& payload)
{
    // Sized first and filled in place: MinGW's GCC 12 at -O3 takes appends
    // to a vector this short for writes past its end (-Wstringop-overflow).
    std::vector<std::uint8_t> bytes(8 + payload.size());
    // The size counts the 8 header bytes as well: a payload of 4 bytes makes a box of 12, written
    // big-endian as 00 00 00 0C.
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
        bytes[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(type[i]);
    }
    std::copy(payload.begin(), payload.end(), bytes.begin() + 8);
    return bytes;
}

QImage decode_independently(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    // The buffer points at `data` without copying it, so `data` has to outlive the reader. With no
    // file name in play, the format is found from the content, not from a suffix.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Zero lifts Qt's limit on the memory one image may take, which would otherwise refuse large
    // fixtures.
    reader.setAllocationLimit(0);
    // Pixels stay in their stored order; an orientation tag in the file is not applied. A failed
    // read returns a null image.
    reader.setAutoTransform(false);
    return reader.read();
}

// The folders are compiled into this file alone, so that no other object of
// the suite depends on where the sources lie (a compiler cache then serves
// them to a clone in another folder).
std::filesystem::path test_data_dir()
{
    return std::filesystem::path(KORVEL_TEST_DATA_DIR);
}

std::filesystem::path test_data(const std::string& name)
{
    return test_data_dir() / name;
}

std::filesystem::path fuzz_regressions_dir()
{
    return std::filesystem::path(KORVEL_FUZZ_REGRESSIONS_DIR);
}

std::filesystem::path artifacts_dir()
{
    return std::filesystem::path(KORVEL_ARTIFACTS_DIR);
}

raster::Image read_in_bands(const std::filesystem::path& path, std::int64_t first_rows)
{
    raster::SourceImage source(path);
    raster::Image whole;
    std::int64_t rows = first_rows;
    // For first_rows = 3 the requests are 3 rows, then 6, 6 and so on, until next_band returns
    // nothing.
    while (const auto band = source.next_band(rows)) {
        // The bytes gathered so far must equal the rows above this band: with 100 bytes a row, a
        // band whose top is 3 has to find 300. A mismatch fails the test, but reading goes on.
        EXPECT_EQ(static_cast<std::size_t>(band->top) * band->row_bytes(), whole.samples.size());
        if (whole.samples.empty())
            whole = *band;
        else
            whole.samples.insert(whole.samples.end(), band->samples.begin(), band->samples.end());
        rows = 2 * first_rows;
    }
    return whole;
}

std::optional<std::string> compare_with_reference(const raster::Image& image, const std::filesystem::path& reference,
                                                  int ignored_bits)
{
    // Converting a null image gives a null image, so the test below also catches a reference that
    // could not be read.
    const QImage theirs = decode_independently(reference).convertToFormat(QImage::Format_RGBA64);
    if (theirs.isNull())
        return "the reference " + reference.string() + " does not decode";
    if (theirs.width() != image.width || theirs.height() != image.height)
        return "size " + std::to_string(image.width) + " x " + std::to_string(image.height) + ", the reference's " +
               std::to_string(theirs.width()) + " x " + std::to_string(theirs.height());
    const int channels = raster::channel_count(image.layout);
    const bool alpha = image.layout == raster::Layout::grey_alpha || image.layout == raster::Layout::rgba;
    // Brings either depth to 16 bits. Two bytes are joined with the high one first; a single byte
    // is multiplied by 257, which repeats it: 0x80 becomes 0x8080, and 255 becomes 65535.
    auto sample = [&](const std::uint8_t* row, std::int64_t at) -> std::uint16_t {
        return image.depth == 16 ? static_cast<std::uint16_t>(row[2 * at] << 8 | row[2 * at + 1])
                                 : static_cast<std::uint16_t>(row[at] * 257);
    };
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        for (std::int64_t x = 0; x < image.width; ++x) {
            const std::int64_t at = x * channels;
            const std::uint16_t grey = sample(row, at);
            // Grey stands in for all three colours when there are fewer than three channels. Alpha
            // is the last channel, index 1 for grey with alpha and 3 for RGBA; without one the
            // pixel counts as opaque.
            const std::uint16_t ours[4] = {grey, channels >= 3 ? sample(row, at + 1) : grey,
                                           channels >= 3 ? sample(row, at + 2) : grey,
                                           alpha ? sample(row, at + channels - 1) : std::uint16_t{65535}};
            const QRgba64 pixel = theirs.pixelColor(int(x), int(y)).rgba64();
            const std::uint16_t expected[4] = {pixel.red(), pixel.green(), pixel.blue(), pixel.alpha()};
            // The low bits are shifted out of both sides: with 6 ignored, 0xFFC0 and 0xFFFF both
            // become 1023 and count as equal.
            for (int c = 0; c < 4; ++c)
                if (ours[c] >> ignored_bits != expected[c] >> ignored_bits)
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(c) +
                           ": " + std::to_string(ours[c]) + ", the reference's " + std::to_string(expected[c]);
        }
    }
    return std::nullopt;
}

// Goes by the file's first bytes, whatever its name. Just TIFF and WebP are recognised, so nothing
// is returned for any other format, whether Qt can read it or not.
std::optional<std::string> missing_qt_plugin(const std::filesystem::path& path)
{
    const std::vector<std::uint8_t> bytes = read_bytes(path);
    auto starts = [&bytes](std::string_view magic, std::size_t at = 0) {
        // The size test comes first, so a file shorter than the signature is no match and is not
        // read past its end.
        return bytes.size() >= at + magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin() + at);
    };
    const char* format = nullptr;
    if (starts("II*") || starts("MM") || starts("II+"))
        format = "tiff";
    else if (starts("RIFF") && starts("WEBP", 8))
        format = "webp";
    if (format && !QImageReader::supportedImageFormats().contains(format))
        return format;
    return std::nullopt;
}

std::optional<std::string> missing_qt_writer(std::initializer_list<const char*> formats)
{
    for (const char* format : formats)
        if (!QImageWriter::supportedImageFormats().contains(format))
            return format;
    return std::nullopt;
}

std::optional<std::string> compare_with_box(const QImage& tile, const QImage& source, QRect box)
{
    // Must come before the loops, which take their bounds from the box and use them on the tile.
    if (tile.size() != box.size())
        return "tile is " + std::to_string(tile.width()) + "x" + std::to_string(tile.height()) + ", box is " +
               std::to_string(box.width()) + "x" + std::to_string(box.height());
    const QImage a = tile.convertToFormat(QImage::Format_RGBA64);
    const QImage b = source.convertToFormat(QImage::Format_RGBA64);
    for (int y = 0; y < box.height(); ++y)
        for (int x = 0; x < box.width(); ++x) {
            const QRgba64 p = a.pixelColor(x, y).rgba64();
            // Tile pixel (x, y) is matched with the source pixel moved by the box's corner: for a
            // box at (32, 64), tile pixel (1, 2) goes with source pixel (33, 66).
            const QRgba64 q = b.pixelColor(box.left() + x, box.top() + y).rgba64();
            // Fully transparent pixels may differ in colour only.
            if (p.alpha() == 0 && q.alpha() == 0)
                continue;
            if (p != q)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs";
        }
    return std::nullopt;
}

bool PngFacts::has(const std::string& type) const
{
    for (const std::string& chunk : chunks)
        if (chunk == type)
            return true;
    return false;
}

PngFacts png_facts(const std::vector<std::uint8_t>& bytes)
{
    PngFacts facts;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    };
    // The first chunk follows the 8-byte signature, which is not checked here.
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t length = be32(at);
        const std::string type(bytes.begin() + static_cast<long>(at) + 4, bytes.begin() + static_cast<long>(at) + 8);
        facts.chunks.push_back(type);
        // IHDR has 13 bytes of data, starting 8 bytes into the chunk: width, height, then five
        // single bytes, of which compression and filter method are passed over. If it is cut
        // short, the fields keep their defaults.
        if (type == "IHDR" && at + 8 + 13 <= bytes.size()) {
            facts.width = static_cast<int>(be32(at + 8));
            facts.height = static_cast<int>(be32(at + 12));
            facts.bit_depth = bytes[at + 16];
            facts.colour_type = bytes[at + 17];
            facts.interlace = bytes[at + 20];
        }
        // Length, type and checksum take 12 bytes beyond the data, so an IHDR at 8 puts the next
        // chunk at 8 + 12 + 13 = 33. A length running past the end stops the loop after its type
        // has been listed; checksums are not verified.
        at += 12 + std::size_t{length};
    }
    return facts;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    // Works bit by bit from the low end. The inner mask is all ones when the lowest bit is set and
    // zero otherwise, so the polynomial is applied without a branch.
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Descriptions that differ in punctuation alone end up with the same name: "a-b" and "a b" both
// give "a_b". A character of several UTF-8 bytes becomes one '_' per byte.
std::string case_name(std::string_view description)
{
    std::string name(description);
    for (char& c : name)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9'))
            c = '_';
    return name;
}

QImage pattern_image(int width, int height, QImage::Format format)
{
    // Drawn with alpha first and converted at the end, so a format without alpha loses it there.
    // Pixel (3, 2) is red 27, green 37, blue 1, alpha 250.
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor((x * 7 + y * 3) % 256, (x * 5 + y * 11) % 256, (x ^ y) % 256,
                                             255 - (x + y) % 256));
    return image.convertToFormat(format);
}

QImage noise_image(int width, int height)
{
    QImage noise(width, height, QImage::Format_RGB888);
    std::uint32_t state = 12345;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width() * 3; ++x) {
            // The product wraps at 32 bits by design. The top byte is used because the low bits of
            // such a generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            noise.scanLine(y)[x] = static_cast<uchar>(state >> 24);
        }
    return noise;
}

bool write_noise_heic(const std::filesystem::path& path, int width, int height)
{
#if KORVEL_READS_HEIF
    const QImage noise = noise_image(width, height);
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    // Each later step runs only while `written` holds, and the pointers start as null, so the
    // releases at the end suit every way through.
    bool written = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
    if (written) {
        heif_encoder_set_lossy_quality(encoder, 90);
        heif_encoder_set_parameter(encoder, "preset", "ultrafast");
        written = heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code ==
                      heif_error_Ok &&
                  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8).code == heif_error_Ok;
    }
    if (written) {
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Copied row by row, since libheif may pad its rows and the stride can exceed width * 3.
        for (int y = 0; y < height; ++y)
            std::copy_n(noise.constScanLine(y), width * 3, plane + static_cast<std::ptrdiff_t>(y) * stride);
        written = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(context, path.string().c_str()).code == heif_error_Ok;
    }
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    return written;
#else
    (void)path;
    (void)width;
    (void)height;
    return false;
#endif
}

std::vector<std::uint8_t> libpng_png(const raster::Image& image, int colour_type, int filter, bool interlaced)
{
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // An error inside libpng jumps back here; the test is marked as failed and the caller gets an
    // empty vector.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the fixture";
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, std::size_t length) {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), image.depth,
                 colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    std::vector<png_color> palette(256);
    // Values wrap to a byte: entry 100 is red 100, green 155 and blue 700 - 512 = 188.
    for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 7)};
    if (colour_type == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 otherwise. Every pass has to be handed all the rows; libpng picks
    // out the pixels that belong to it.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (std::int64_t y = 0; y < image.height; ++y)
            png_write_row(png, image.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace korvel_test

namespace korvel_test {

std::vector<JpegSegment> jpeg_segments(const std::vector<std::uint8_t>& bytes)
{
    std::vector<JpegSegment> segments;
    std::size_t at = 2;  // past SOI
    while (at + 4 <= bytes.size() && bytes[at] == 0xff) {
        const int marker = bytes[at + 1];
        const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        // The length counts its own two bytes, so less than 2 is invalid. A segment reaching past
        // the end is dropped and ends the walk.
        if (length < 2 || at + 2 + length > bytes.size())
            break;
        // With a length of 16 the payload is the 14 bytes from at + 4, and the next marker lies at
        // + 18.
        segments.push_back({marker, {bytes.begin() + static_cast<long>(at) + 4,
                                     bytes.begin() + static_cast<long>(at + 2 + length)}});
        // Compressed data follows the scan header without a length of its own, so the walk cannot
        // step over it. The scan header itself is in the list.
        if (marker == 0xda)
            break;
        at += 2 + length;
    }
    return segments;
}

}  // namespace korvel_test
