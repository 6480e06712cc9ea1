#pragma once

#include "raster/image.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace raster {

class Decoder;

// An image opened by content. Opening reads only the header; the pixels are
// decoded on the first call of pixels() and kept until the object goes.
class SourceImage {
public:
    explicit SourceImage(const std::filesystem::path& path);
    ~SourceImage();
    SourceImage(const SourceImage&) = delete;
    SourceImage& operator=(const SourceImage&) = delete;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const std::string& format() const { return format_; }

    // Decodes once; a failed decode throws now and on every later call.
    const Image& pixels();

private:
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Image> pixels_;
    std::exception_ptr failure_;
    std::string format_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
};

// Lifts the pixel-count limits of the readers that have one, for the rest of
// the process. libpng's limits are lifted in each PNG reader.
void lift_pixel_limits();

}  // namespace raster
