// WebP sources made by libwebp's encoder, lossy and lossless, with and
// without alpha, in one token partition and in eight, with a profile and as
// an animation put together chunk by chunk: read whole and in bands, each
// the pixels of libwebp's own one-call decoder; rows given out before the
// file has been read to its end; damage told by its kind, in bands too.

#include "raster/error.h"
#include "raster/image.h"
#include "raster/memory/memory.h"
#include "raster/memory/samples_memory.h"
#include "raster/source.h"
#include "tests/support.h"
#include "tests/support/bytes.h"
#include "tests/support/reader_kit.h"

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using korvel_test::TempDir;
using raster::ErrorKind;
using raster::Layout;
using korvel_test::Bytes;
using korvel_test::first;

void put_le(Bytes& bytes, std::uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes chunk(const char* type, const Bytes& payload)
{
    Bytes bytes(type, type + 4);
    put_le(bytes, static_cast<std::uint32_t>(payload.size()), 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (payload.size() % 2)
        bytes.push_back(0);
    return bytes;
}

Bytes riff(const Bytes& chunks)
{
    Bytes bytes = {'R', 'I', 'F', 'F'};
    put_le(bytes, static_cast<std::uint32_t>(chunks.size() + 4), 4);
    bytes.insert(bytes.end(), {'W', 'E', 'B', 'P'});
    bytes.insert(bytes.end(), chunks.begin(), chunks.end());
    return bytes;
}

// The chunks of a RIFF file after its 12-byte header.
Bytes chunks_of(const Bytes& file)
{
    return Bytes(file.begin() + 12, file.end());
}

Bytes vp8x(std::uint8_t flags, int width, int height)
{
    Bytes payload = {flags, 0, 0, 0};
    put_le(payload, static_cast<std::uint32_t>(width - 1), 3);
    put_le(payload, static_cast<std::uint32_t>(height - 1), 3);
    return chunk("VP8X", payload);
}

constexpr std::uint8_t iccp_flag = 0x20, animation_flag = 0x02;

// Pixels with edges and gradients, and `noisy` ones with noise on top,
// which no encoder compresses much: a file of many chunks.
Bytes pixels(int width, int height, int channels, bool noisy)
{
    Bytes out;
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const int base = c == 3 ? 255 - (x + 2 * y) % 256 : ((x / 5) * 37 + y * (c + 1) * 3 + c * 60) % 256;
                out.push_back(static_cast<std::uint8_t>(noisy ? base ^ (state >> 27) : base));
            }
    return out;
}

Bytes take(std::uint8_t* data, std::size_t size)
{
    Bytes bytes(data, data + size);
    WebPFree(data);
    return bytes;
}

// A lossy file; `partitions` 0 to 3 asks for 1 to 8 token partitions.
// The fastest method, 0, overflows the first partition's 512 KiB on
// images of tens of megapixels.
Bytes lossy(int width, int height, int channels, bool noisy = false, int partitions = 0, int method = 0)
{
    WebPConfig config;
    WebPPicture picture;
    EXPECT_TRUE(WebPConfigInit(&config) && WebPPictureInit(&picture));
    config.quality = 90;
    config.method = method;
    config.partitions = partitions;
    picture.width = width;
    picture.height = height;
    const Bytes samples = pixels(width, height, channels, noisy);
    EXPECT_TRUE(channels == 4 ? WebPPictureImportRGBA(&picture, samples.data(), width * 4)
                              : WebPPictureImportRGB(&picture, samples.data(), width * 3));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    EXPECT_TRUE(WebPEncode(&config, &picture)) << picture.error_code;
    WebPPictureFree(&picture);
    return take(writer.mem, writer.size);
}

Bytes lossless(int width, int height, int channels, bool noisy = false)
{
    const Bytes samples = pixels(width, height, channels, noisy);
    std::uint8_t* out = nullptr;
    const std::size_t size = channels == 4 ? WebPEncodeLosslessRGBA(samples.data(), width, height, width * 4, &out)
                                           : WebPEncodeLosslessRGB(samples.data(), width, height, width * 3, &out);
    return take(out, size);
}

// A simple lossy file (one VP8 chunk) with an extended header and a profile.
Bytes with_profile(const Bytes& simple, int width, int height, const Bytes& profile)
{
    Bytes chunks = vp8x(iccp_flag, width, height);
    const Bytes iccp = chunk("ICCP", profile);
    chunks.insert(chunks.end(), iccp.begin(), iccp.end());
    const Bytes image = chunks_of(simple);
    chunks.insert(chunks.end(), image.begin(), image.end());
    return riff(chunks);
}

// Two frames, lossless, no alpha: the first covers the canvas, the second
// a corner of it, drawn over the first.
Bytes animation(int width, int height)
{
    Bytes chunks = vp8x(animation_flag, width, height);
    const Bytes anim = chunk("ANIM", {0, 0, 0, 0, 0, 0});
    chunks.insert(chunks.end(), anim.begin(), anim.end());
    auto frame = [&](int frame_width, int frame_height, const Bytes& file) {
        Bytes payload;
        put_le(payload, 0, 3);  // x / 2
        put_le(payload, 0, 3);  // y / 2
        put_le(payload, static_cast<std::uint32_t>(frame_width - 1), 3);
        put_le(payload, static_cast<std::uint32_t>(frame_height - 1), 3);
        put_le(payload, 100, 3);  // duration
        payload.push_back(0x02);  // no blending, no disposal
        const Bytes data = chunks_of(file);
        payload.insert(payload.end(), data.begin(), data.end());
        const Bytes anmf = chunk("ANMF", payload);
        chunks.insert(chunks.end(), anmf.begin(), anmf.end());
    };
    frame(width, height, lossless(width, height, 3));
    frame(width / 2, height / 2, lossless(width / 2, height / 2, 3, true));
    return riff(chunks);
}

// libwebp's one-call decoder, as RGB or RGBA.
Bytes decoded_by_libwebp(const Bytes& file, int channels)
{
    int width = 0, height = 0;
    std::uint8_t* out = channels == 4 ? WebPDecodeRGBA(file.data(), file.size(), &width, &height)
                                      : WebPDecodeRGB(file.data(), file.size(), &width, &height);
    EXPECT_NE(out, nullptr);
    return out ? take(out, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels) : Bytes{};
}

struct WebpCase {
    const char* name;
    std::function<Bytes()> file;
    Layout layout;
    // The pixels: libwebp's decode of the file, else of the file this one
    // wraps (an animation's first frame).
    std::function<Bytes()> expected = {};
    Bytes profile = {};
};

void PrintTo(const WebpCase& c, std::ostream* out)
{
    *out << c.name;
}

class WebpPixels : public testing::TestWithParam<WebpCase> {};

TEST_P(WebpPixels, AreLibwebpsWholeAndInBands)
{
    const WebpCase& c = GetParam();
    const Bytes file = c.file();
    const int channels = c.layout == Layout::rgba ? 4 : 3;
    const Bytes want = c.expected ? c.expected() : decoded_by_libwebp(file, channels);
    TempDir dir;
    korvel_test::write_bytes(dir / "image.webp", file);
    for (const std::int64_t first_rows : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
        SCOPED_TRACE(first_rows == 0 ? "whole" : "in bands from " + std::to_string(first_rows));
        raster::Image image;
        if (first_rows == 0) {
            raster::SourceImage source(dir / "image.webp");
            EXPECT_EQ(source.format(), "WEBP");
            image = source.pixels();
        } else {
            image = korvel_test::read_in_bands(dir / "image.webp", first_rows);
        }
        EXPECT_EQ(image.layout, c.layout);
        EXPECT_EQ(image.depth, 8);
        EXPECT_TRUE(Bytes(image.samples.begin(), image.samples.end()) == want) << "pixels differ";
        EXPECT_EQ(image.icc_profile, c.profile);
    }
}

// Larger than a chunk of the file, as the header before the image can be.
Bytes big_profile()
{
    Bytes profile(300'000);
    for (std::size_t i = 0; i < profile.size(); ++i)
        profile[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    return profile;
}

INSTANTIATE_TEST_SUITE_P(
    Webp, WebpPixels,
    testing::Values(
        WebpCase{"lossy", [] { return lossy(67, 203, 3); }, Layout::rgb},
        WebpCase{"lossy_with_alpha", [] { return lossy(45, 77, 4); }, Layout::rgba},
        WebpCase{"lossy_in_eight_partitions", [] { return lossy(70, 150, 3, false, 3); }, Layout::rgb},
        WebpCase{"lossy_in_eight_partitions_of_many_chunks", [] { return lossy(1200, 800, 3, true, 3); }, Layout::rgb},
        WebpCase{"lossless", [] { return lossless(51, 90, 3); }, Layout::rgb},
        WebpCase{"lossless_with_alpha", [] { return lossless(33, 71, 4); }, Layout::rgba},
        // Files of many chunks, whose rows come out chunk by chunk.
        WebpCase{"lossy_of_many_chunks", [] { return lossy(1200, 800, 3, true); }, Layout::rgb},
        WebpCase{"lossy_with_alpha_of_many_chunks", [] { return lossy(900, 700, 4, true); }, Layout::rgba},
        WebpCase{"lossless_of_many_chunks", [] { return lossless(700, 500, 4, true); }, Layout::rgba},
        WebpCase{"lossy_with_a_profile_past_the_first_chunk",
                 [] { return with_profile(lossy(40, 30, 3), 40, 30, big_profile()); }, Layout::rgb, {}, big_profile()},
        WebpCase{"first_frame_of_an_animation", [] { return animation(48, 36); }, Layout::rgb,
                 [] { return decoded_by_libwebp(lossless(48, 36, 3), 3); }}),
    [](const testing::TestParamInfo<WebpCase>& info) { return std::string(info.param.name); });

// The first band comes while most of the file is still unread: the run
// cuts its first tiles as the rest decodes, and a run stopped there reads
// no further.
TEST(WebpBands, TheFirstRowsComeBeforeTheFileIsRead)
{
    for (const Bytes& file : {lossy(1800, 1200, 3, true), lossless(800, 600, 4, true)}) {
        ASSERT_GT(file.size(), std::size_t{1} << 20);
        TempDir dir;
        korvel_test::write_bytes(dir / "image.webp", file);
        raster::File opened = raster::open_for_reading(dir / "image.webp");
        std::FILE* stream = opened.get();
        raster::SourceImage source(std::move(opened), "image.webp");
        const auto band = source.next_band(16);
        ASSERT_TRUE(band);
        EXPECT_LT(std::ftell(stream), static_cast<long>(file.size() / 2));
    }
}

// A lossy image's only large buffer is ours, so where memory is short it
// goes to a file, as a band-read image would.
TEST(WebpBands, ALossyImageBeyondTheMemoryLeftDecodesIntoAFile)
{
    constexpr int width = 4800, height = 4700;  // 68 MB of RGB, past the size whose room is checked
    TempDir dir;
    const Bytes file = lossy(width, height, 3, false, 0, 2);
    korvel_test::write_bytes(dir / "large.webp", file);
    const Bytes want = decoded_by_libwebp(file, 3);

    const raster::BufferFolders disk({dir.path()});
    const korvel_test::NoMemoryLeft no_memory;
    const std::int64_t rows = korvel_test::read_band_by_band(dir / "large.webp", 512, [&](const raster::Image& band) {
        const std::size_t bytes = band.samples.size();
        ASSERT_EQ(std::memcmp(band.samples.data(), want.data() + static_cast<std::size_t>(band.top) * width * 3, bytes),
                  0)
            << "the band from row " << band.top;
    });
    EXPECT_EQ(rows, height);
}

struct BadWebp {
    const char* name;
    std::function<Bytes()> file;
    ErrorKind kind;
};

void PrintTo(const BadWebp& c, std::ostream* out)
{
    *out << c.name;
}

class WebpFailure : public testing::TestWithParam<BadWebp> {};

TEST_P(WebpFailure, IsToldByItsKind)
{
    const BadWebp& c = GetParam();
    TempDir dir;
    korvel_test::write_bytes(dir / "image.webp", c.file());
    for (const std::int64_t first_rows : {std::int64_t{0}, std::int64_t{1}}) {
        SCOPED_TRACE(first_rows == 0 ? "whole" : "in bands");
        try {
            if (first_rows == 0) {
                raster::SourceImage source(dir / "image.webp");
                source.pixels();
            } else {
                korvel_test::read_in_bands(dir / "image.webp", first_rows);
            }
            ADD_FAILURE() << "decoded";
        } catch (const raster::Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find("WebP '"), std::string::npos) << error.what();
        }
    }
}

// The RIFF header says the file is longer than it is.
Bytes riff_longer_than_the_file(Bytes bytes)
{
    const std::uint32_t size = static_cast<std::uint32_t>(bytes.size() - 8 + 100);
    for (int i = 0; i < 4; ++i)
        bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
}

Bytes scrambled_from(Bytes bytes, std::size_t from)
{
    for (std::size_t i = from; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Webp, WebpFailure,
    testing::Values(
        BadWebp{"lossy_cut_short",
                [] {
                    const Bytes whole = lossy(1200, 800, 3, true);
                    return first(whole, whole.size() * 2 / 3);
                },
                ErrorKind::truncated},
        BadWebp{"lossy_cut_in_the_last_chunk",
                [] {
                    const Bytes whole = lossy(67, 203, 3);
                    return first(whole, whole.size() - 40);
                },
                ErrorKind::truncated},
        BadWebp{"lossless_cut_short",
                [] {
                    const Bytes whole = lossless(700, 500, 4, true);
                    return first(whole, whole.size() * 2 / 3);
                },
                ErrorKind::truncated},
        BadWebp{"header_cut_short",
                [] { return first(with_profile(lossy(40, 30, 3), 40, 30, big_profile()), 280'000); },
                ErrorKind::truncated},
        BadWebp{"riff_longer_than_the_file", [] { return riff_longer_than_the_file(lossy(67, 203, 3)); },
                ErrorKind::truncated},
        BadWebp{"lossless_data_scrambled", [] { return scrambled_from(lossless(51, 90, 3), 30); }, ErrorKind::corrupt},
        BadWebp{"animation_cut_short",
                [] {
                    const Bytes whole = animation(48, 36);
                    return first(whole, whole.size() - 30);
                },
                ErrorKind::truncated}),
    [](const testing::TestParamInfo<BadWebp>& info) { return std::string(info.param.name); });

}  // namespace
