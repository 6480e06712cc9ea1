#include "raster/source.h"

#include "raster/decoder.h"
#include "raster/error.h"
#include "raster/tga_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace raster {
namespace {

enum class Sniffed { png, jpeg, tiff, gif, webp, qoi, netpbm, floating_point, tga, other };

Sniffed sniff(std::FILE* stream)
{
    std::uint8_t head[tga_header_size]{};
    const std::size_t got = std::fread(head, 1, sizeof head, stream);
    std::rewind(stream);
    static constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto starts = [&](const char* text, std::size_t at = 0) {
        const std::size_t length = std::strlen(text);
        return got >= at + length && std::memcmp(head + at, text, length) == 0;
    };
    if (got >= 8 && std::memcmp(head, png_signature, 8) == 0)
        return Sniffed::png;
    if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return Sniffed::jpeg;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        return Sniffed::tiff;
    if (starts("GIF87a") || starts("GIF89a"))
        return Sniffed::gif;
    if (starts("RIFF") && starts("WEBP", 8))
        return Sniffed::webp;
    if (starts("qoif"))
        return Sniffed::qoi;
    // P1 to P6 and white space; PAM's P7 and a line break (XV's thumbnails
    // start "P7 332").
    if (got >= 3 && head[0] == 'P' &&
        ((head[1] >= '1' && head[1] <= '6' && std::isspace(head[2])) || (head[1] == '7' && head[2] == '\n')))
        return Sniffed::netpbm;
    // OpenEXR, Radiance HDR (#?RADIANCE, #?RGBE) and PFM (PF colour, Pf grey).
    if ((got >= 4 && std::memcmp(head, "v/1\x01", 4) == 0) || starts("#?RADIANCE") || starts("#?RGBE") ||
        (got >= 3 && head[0] == 'P' && (head[1] == 'F' || head[1] == 'f') && std::isspace(head[2])))
        return Sniffed::floating_point;
    // Last: a TGA has no signature, only a header whose fields must agree.
    TgaHeader tga;
    if (got == tga_header_size && read_tga_header(head, tga))
        return Sniffed::tga;
    return Sniffed::other;
}

}  // namespace

SourceImage::SourceImage(const std::filesystem::path& path) : SourceImage(open_for_reading(path), display_path(path))
{
}

SourceImage::SourceImage(File file, const std::string& name)
{
    switch (sniff(file.get())) {
    case Sniffed::png: decoder_ = open_png(std::move(file), name); break;
    case Sniffed::jpeg: decoder_ = open_jpeg(std::move(file), name); break;
    case Sniffed::tiff: decoder_ = open_tiff(std::move(file), name); break;
    case Sniffed::gif: decoder_ = open_gif(std::move(file), name); break;
    case Sniffed::webp: decoder_ = open_webp(std::move(file), name); break;
    case Sniffed::qoi: decoder_ = open_qoi(std::move(file), name); break;
    case Sniffed::netpbm: decoder_ = open_netpbm(std::move(file), name); break;
    case Sniffed::floating_point: decoder_ = open_floating_point(std::move(file), name); break;
    case Sniffed::tga: decoder_ = open_tga(std::move(file), name); break;
    case Sniffed::other: decoder_ = open_with_qt(std::move(file), name); break;
    }
    format_ = decoder_->format;
    width_ = decoder_->width;
    height_ = decoder_->height;
}

SourceImage::~SourceImage() = default;

const Image& SourceImage::pixels()
{
    decode_rows(height_);
    return *pixels_;
}

std::int64_t SourceImage::decode_rows(std::int64_t rows)
{
    if (failure_)
        std::rethrow_exception(failure_);
    try {
        auto* by_rows = dynamic_cast<RowDecoder*>(decoder_.get());
        if (!pixels_) {
            pixels_ = std::make_unique<Image>(by_rows ? by_rows->begin() : decoder_->decode());
            rows_done_ = by_rows ? 0 : height_;
        }
        rows = std::min(rows, height_);
        if (by_rows && rows > rows_done_) {
            by_rows->read_rows(*pixels_, rows);
            rows_done_ = rows;
        }
    } catch (...) {
        // The pixels stay: other threads may still be reading the rows done.
        failure_ = std::current_exception();
        decoder_.reset();
        throw;
    }
    if (rows_done_ == height_)
        decoder_.reset();  // closes the file; the pixels are all we need now
    return rows_done_;
}

}  // namespace raster
