#include "raster/source.h"

#include "raster/decoders/decoder.h"
#include "raster/error.h"

#include <algorithm>

namespace raster {

SourceImage::SourceImage(const std::filesystem::path& path) : SourceImage(open_for_reading(path), display_path(path))
{
}

SourceImage::SourceImage(File file, const std::string& name) : decoder_(open_by_content(std::move(file), name))
{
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
