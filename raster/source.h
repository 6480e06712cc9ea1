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
// read either whole, by pixels(), or band by band, top to bottom, by
// next_band(), which lets a caller hold a few bands of a source far larger
// than memory. A source uses one of the two ways only.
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

    // The next `rows` rows (fewer at the bottom) as an image holding just
    // them, from its `top`. A format that cannot be read in row order comes
    // whole from the first call, with every row. Returns nothing once every
    // row was given; a failure throws now and on every later call. The
    // band is the caller's: it may hand it to other threads and drop it.
    std::shared_ptr<const Image> next_band(std::int64_t rows);

    // The rows given out so far.
    std::int64_t rows_done() const { return rows_done_; }

private:
    std::shared_ptr<const Image> give(Image band, std::int64_t rows_done);

    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Image> description_;  // layout, palette, profile; no samples
    std::shared_ptr<const Image> whole_;
    std::exception_ptr failure_;
    std::int64_t rows_done_ = 0;
    std::string about_;  // e.g. "PNG 'name'", for messages
    std::string format_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
};

// Lifts the pixel-count limits of the readers that have one, for the rest of
// the process. libpng's limits are lifted in each PNG reader.
void lift_pixel_limits();

}  // namespace raster
