#pragma once

#include "raster/file.h"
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
    // The same from a stream positioned at its start, e.g. one on memory;
    // `name` stands for the file in messages.
    SourceImage(File file, const std::string& name);
    ~SourceImage();
    SourceImage(const SourceImage&) = delete;
    SourceImage& operator=(const SourceImage&) = delete;

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const std::string& format() const { return format_; }

    // Decodes once; a failed decode throws now and on every later call.
    const Image& pixels();

    // Decoding in bands, so that work on the first rows can overlap the
    // rest: decodes until at least `rows` rows are complete (every row, for
    // formats that cannot go row by row) and returns how many are. The rows
    // below that count of partial_pixels() are final and may be read from
    // other threads while later rows are decoded.
    std::int64_t decode_rows(std::int64_t rows);
    const Image& partial_pixels() const { return *pixels_; }

private:
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Image> pixels_;
    std::exception_ptr failure_;
    std::int64_t rows_done_ = 0;
    std::string format_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
};

// Lifts the pixel-count limits of the readers that have one, for the rest of
// the process. libpng's limits are lifted in each PNG reader.
void lift_pixel_limits();

}  // namespace raster
