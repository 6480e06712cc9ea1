#pragma once

#include "raster/image.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace raster {

// The image data of an 8- or 16-bit, non-interlaced PNG read in one piece:
// the IDAT chunks gathered from `file`, positioned just past the first IDAT
// chunk's header (where png_read_info leaves it), and inflated by
// libdeflate, about twice as fast as zlib's streaming inflate, straight into
// `image`'s samples; then the chunks after them checked up to IEND.
//
// Only a plainly sound file is read this way. Anything out of the ordinary
// (a CRC that does not match, a zlib stream that does not end exactly with
// the last row, a filter type out of range, a chunk after the image data
// other than IEND or a skippable ancillary one, more compressed data than
// limits::most_image_data_at_once) returns false with the file where it
// was, so that libpng reads the image instead and tells what is wrong.
//
// On true the samples hold the rows still filtered, each row's filter type
// before it; unfilter_rows() turns them into pixels, in place, top to bottom.
bool inflate_image_data(std::FILE* file, Image& image);

// Undoes the filters of rows [first, until) of an image that
// inflate_image_data() filled, every row above `first` being done already.
// The rows from `until` on are not touched, so other threads may read the
// finished rows meanwhile. After the last row the samples are the image's.
void unfilter_rows(Image& image, std::int64_t first, std::int64_t until);

// The image data of an 8- or 16-bit, non-interlaced PNG too large to read in
// one piece, read row by row without libpng: the IDAT chunks in pieces, each
// chunk's CRC checked (by libdeflate) before anything of the next is used,
// inflated by zlib without its own checksum, which libdeflate computes in a
// fraction of zlib's time, and the rows unfiltered here. `file` is
// positioned as inflate_image_data() takes it.
//
// read_rows() returns false on anything out of the ordinary, as
// inflate_image_data() does, leaving `band` partly written; the caller then
// rewinds and lets libpng read the image from its first row, which tells
// what is wrong. Every row given before that is one that libpng gives too:
// no data is used past a chunk whose CRC is not yet checked, and any other
// fault libpng meets no sooner in the stream than we do.
class ImageDataStream {
public:
    // `like` describes the image: its size, layout and depth.
    ImageDataStream(std::FILE* file, const Image& like);
    ~ImageDataStream();
    ImageDataStream(const ImageDataStream&) = delete;
    ImageDataStream& operator=(const ImageDataStream&) = delete;

    // Whether the stream could start (the file tells its position, zlib has
    // its memory); false: libpng reads the image.
    bool ready() const { return ready_; }
    // Rows [first, until) into `band`, which holds them; `first` is where
    // the last call ended. After the last row, the chunks up to IEND are
    // checked too.
    bool read_rows(Image& band, std::int64_t first, std::int64_t until);
    // Puts the file back where libpng left it, for libpng to read the image.
    bool rewind();

private:
    struct Inflater;

    bool next_input();
    bool take_byte(std::uint8_t& byte);
    bool start();
    bool finish();
    bool fail();  // false, and no more reads

    std::FILE* file_;
    std::fpos_t resume_{};  // just past the first IDAT chunk's header, where libpng is
    bool ready_ = false;
    bool started_ = false;
    bool ended_ = false;  // the zlib stream's last block is read
    std::size_t row_bytes_ = 0;
    std::size_t bpp_ = 0;
    std::int64_t height_ = 0;
    std::uint32_t chunk_left_ = 0;  // of the current IDAT chunk's data, not yet read
    std::uint32_t crc_ = 0;        // of the current chunk so far
    std::uint32_t adler_ = 1;      // of the filtered rows so far
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> filtered_;  // rows as inflated, each after its filter type
    std::vector<std::uint8_t> prior_;     // the last finished row
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace raster
