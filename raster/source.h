#pragma once

#include "raster/file.h"
#include "raster/image.h"

#include <cstddef>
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
    // The memory of a band dropped before the last band is given is kept
    // for the next one (one band's at most), so that a run in bands does
    // not have the system map and clear fresh pages for every band on the
    // decoding thread.
    std::shared_ptr<const Image> next_band(std::int64_t rows);

    // The rows given out so far.
    std::int64_t rows_done() const { return rows_done_; }

    // Asks the decode under way in pixels() or next_band() on another
    // thread to end; callable from any thread, at any time. That call, or
    // the next one, throws Stopped, as does every later one: a reader in
    // rows stops between steps of a few megabytes (and within its begin(),
    // where that is long and the reader looks); a reader of whole images
    // (libheif, Qt's readers, ICO, ICNS), which cannot stop, is not waited
    // for, but left to finish on the thread of its own where every whole
    // decode runs, which holds all it uses and drops its result.
    // decodes_still_running() counts it until then.
    void stop();

private:
    struct Apart;
    struct Shelf;

    std::shared_ptr<const Image> give(Image band, std::int64_t rows_done);
    // Runs `call` on a thread of its own and waits for it, or for a stop.
    Image call_apart(Image (*call)(Decoder&));
    // Reads the rows from `from` to `until` into `image` a few megabytes
    // at a time, looking for a stop in between.
    void read_in_steps(Image& image, std::int64_t from, std::int64_t until);

    std::shared_ptr<Apart> apart_;
    std::shared_ptr<Shelf> shelf_;
    std::shared_ptr<Decoder> decoder_;
    std::unique_ptr<Image> description_;  // layout, palette, profile; no samples
    std::shared_ptr<const Image> whole_;
    std::exception_ptr failure_;
    std::int64_t rows_done_ = 0;
    std::string about_;  // e.g. "PNG 'name'", for messages
    std::string format_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
};

// How many of the threads that run whole decodes are running: those of
// sources still decoding, and
// those left to finish alone after a stop. Until it is 0, the process must
// not tear down its static objects and libraries under them: it ends
// without doing so (std::_Exit) instead.
std::size_t decodes_still_running();

// Lifts the pixel-count limits of the readers that have one, for the rest of
// the process. libpng's limits are lifted in each PNG reader.
void lift_pixel_limits();

}  // namespace raster
