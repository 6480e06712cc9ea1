#include "raster/source.h"

#include "raster/decoder.h"
#include "raster/error.h"

#include <array>
#include <cstring>

namespace raster {
namespace {

enum class Sniffed { png, jpeg, other };

Sniffed sniff(std::FILE* stream)
{
    std::array<unsigned char, 8> head{};
    const std::size_t got = std::fread(head.data(), 1, head.size(), stream);
    std::rewind(stream);
    static constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got == 8 && std::memcmp(head.data(), png_signature, 8) == 0)
        return Sniffed::png;
    if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return Sniffed::jpeg;
    return Sniffed::other;
}

}  // namespace

SourceImage::SourceImage(const std::filesystem::path& path)
{
    File file = open_for_reading(path);
    const std::string name = display_path(path);
    switch (sniff(file.get())) {
    case Sniffed::png: decoder_ = open_png(std::move(file), name); break;
    case Sniffed::jpeg: decoder_ = open_jpeg(std::move(file), name); break;
    case Sniffed::other: decoder_ = open_with_qt(std::move(file), name); break;
    }
    format_ = decoder_->format;
    width_ = decoder_->width;
    height_ = decoder_->height;
}

SourceImage::~SourceImage() = default;

const Image& SourceImage::pixels()
{
    if (failure_)
        std::rethrow_exception(failure_);
    if (!pixels_) {
        try {
            pixels_ = std::make_unique<Image>(decoder_->decode());
        } catch (...) {
            failure_ = std::current_exception();
            decoder_.reset();
            throw;
        }
        decoder_.reset();  // closes the file; the pixels are all we need now
    }
    return *pixels_;
}

}  // namespace raster
