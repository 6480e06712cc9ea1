#include "raster/source.h"

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/memory/memory.h"

#include <algorithm>
#include <stdexcept>

namespace raster {

SourceImage::SourceImage(const std::filesystem::path& path) : SourceImage(open_for_reading(path), display_path(path))
{
}

SourceImage::SourceImage(File file, const std::string& name) : decoder_(open_by_content(std::move(file), name))
{
    format_ = decoder_->format;
    width_ = decoder_->width;
    height_ = decoder_->height;
    about_ = about_file(format_, name);
}

SourceImage::~SourceImage() = default;

const Image& SourceImage::pixels()
{
    if (!whole_) {
        if (rows_done_ != 0 && !failure_)
            throw std::logic_error(about_ + ": the source is being read in bands");
        whole_ = next_band(height_);
    }
    return *whole_;
}

std::shared_ptr<const Image> SourceImage::next_band(std::int64_t rows)
{
    if (failure_)
        std::rethrow_exception(failure_);
    if (rows_done_ >= height_)
        return nullptr;
    try {
        auto* by_rows = dynamic_cast<RowDecoder*>(decoder_.get());
        if (!description_) {
            Image begun = by_rows ? by_rows->begin() : decoder_->decode();
            if (!by_rows || !begun.samples.empty()) {
                // A format without row order, or a reader that needed all
                // the data at once: the whole image is the one band.
                if (by_rows)
                    by_rows->read_rows(begun, height_);
                return give(std::move(begun), height_);
            }
            description_ = std::make_unique<Image>(std::move(begun));
        }
        const std::int64_t count = std::clamp<std::int64_t>(rows, 1, height_ - rows_done_);
        // Checked here too, so that a refusal names the file.
        reserve_samples(width_, count, description_->bytes_per_pixel(), about_);
        Image band = Image::band_of(*description_, rows_done_, count);
        by_rows->read_rows(band, rows_done_ + count);
        return give(std::move(band), rows_done_ + count);
    } catch (...) {
        failure_ = std::current_exception();
        decoder_.reset();
        throw;
    }
}

std::shared_ptr<const Image> SourceImage::give(Image band, std::int64_t rows_done)
{
    rows_done_ = rows_done;
    if (rows_done_ == height_)
        decoder_.reset();  // closes the file
    return std::make_shared<const Image>(std::move(band));
}

}  // namespace raster
