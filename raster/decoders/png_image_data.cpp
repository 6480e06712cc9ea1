#include "raster/decoders/png_image_data.h"

#include "raster/file.h"
#include "raster/limits.h"
#include "raster/encoders/png_format.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace raster {
namespace {

using namespace png_format;

struct ChunkHeader {
    std::uint32_t length = 0;
    unsigned char type[4] = {};

    bool is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
    // Ancillary chunks have a lower-case first letter.
    bool ancillary() const { return (type[0] & 0x20) != 0; }
};

// A header as libpng takes it: a length within 2^31 - 1 and four letters.
bool read_header(std::FILE* file, ChunkHeader& header)
{
    unsigned char bytes[8];
    if (std::fread(bytes, 1, 8, file) != 8)
        return false;
    header.length = be32(bytes);
    std::memcpy(header.type, bytes + 4, 4);
    return is_chunk_type(header.type) && header.length <= 0x7fffffffu;
}

// Reads a chunk's data into `data` and checks it against the CRC that
// follows it.
bool read_checked(std::FILE* file, const ChunkHeader& header, unsigned char* data)
{
    unsigned char stored[4];
    if (std::fread(data, 1, header.length, file) != header.length || std::fread(stored, 1, 4, file) != 4)
        return false;
    std::uint32_t crc = libdeflate_crc32(0, header.type, 4);
    if (header.length > 0)  // libdeflate takes a null buffer for "start afresh"
        crc = libdeflate_crc32(crc, data, header.length);
    return crc == be32(stored);
}

// Every IDAT chunk of the run, their data joined; on return `header` is the
// header of the chunk after them.
bool gather_idat(std::FILE* file, ChunkHeader& header, Samples& data)
{
    if (!read_header(file, header) || !header.is("IDAT"))
        return false;
    while (header.is("IDAT")) {
        const std::size_t at = data.size();
        if (header.length > limits::most_image_data_at_once - at)
            return false;
        data.resize(at + header.length);
        if (!read_checked(file, header, data.data() + at) || !read_header(file, header))
            return false;
    }
    return true;
}

// The chunks after the image data, up to IEND: only ancillary chunks that
// libpng would skip unread, each within libpng's size limit and with a
// right CRC, then an empty IEND with a right CRC.
bool plain_end(std::FILE* file, ChunkHeader header)
{
    std::vector<unsigned char> data;
    for (;;) {
        if (header.is("IEND"))
            return header.length == 0 && read_checked(file, header, nullptr);
        // tRNS and iCCP have handlers that act on them even here.
        if (!header.ancillary() || header.is("tRNS") || header.is("iCCP") ||
            header.length > limits::png_most_chunk_bytes)
            return false;
        data.resize(header.length);
        if (!read_checked(file, header, data.data()) || !read_header(file, header))
            return false;
    }
}

struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

bool inflate_into(const Samples& data, unsigned char* out, std::size_t size)
{
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return false;
    std::size_t used = 0, produced = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), data.data(), data.size(), out, size, &used, &produced);
    return result == LIBDEFLATE_SUCCESS && used == data.size() && produced == size;
}


// One row: `in` filtered, `prior` the finished row above (zeros for the
// first row), `out` the finished row.
void unfilter(Filter filter, const std::uint8_t* __restrict in, const std::uint8_t* __restrict prior,
              std::uint8_t* __restrict out, std::size_t length, std::size_t bpp)
{
    const std::size_t head = std::min(bpp, length);
    switch (filter) {
    case none:
        std::memcpy(out, in, length);
        break;
    case sub:
        std::memcpy(out, in, head);
        for (std::size_t i = head; i < length; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + out[i - bpp]);
        break;
    case up:
        for (std::size_t i = 0; i < length; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + prior[i]);
        break;
    case average:
        for (std::size_t i = 0; i < head; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + prior[i] / 2);
        for (std::size_t i = head; i < length; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + (out[i - bpp] + prior[i]) / 2);
        break;
    case paeth:
        for (std::size_t i = 0; i < head; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + prior[i]);
        for (std::size_t i = head; i < length; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] + paeth_predictor(out[i - bpp], prior[i], prior[i - bpp]));
        break;
    }
}

}  // namespace

bool inflate_image_data(std::FILE* file, Image& image)
{
    std::fpos_t start;
    if (std::fgetpos(file, &start) != 0)
        return false;
    const auto give_up = [&] {
        image.samples = Samples();  // the rows will be read by libpng, in bands
        std::clearerr(file);
        std::fsetpos(file, &start);
        return false;
    };
    // Back to the first IDAT chunk's header, which libpng has read.
    if (std::fseek(file, -8, SEEK_CUR) != 0)
        return give_up();
    // Samples: the chunks are read into it, not cleared first.
    Samples data;
    ChunkHeader after;
    try {
        const long long left = bytes_left(file);
        if (left > 0)
            data.reserve(static_cast<std::size_t>(std::min<long long>(left, limits::most_image_data_at_once)));
        if (!gather_idat(file, after, data) || !plain_end(file, after))
            return give_up();
        // Each filtered row is one byte longer than the finished one: room
        // for the difference past the last row lets the rows be finished in
        // place, each written no further on than where it was read from.
        image.allocate_for_overwrite(static_cast<std::size_t>(image.height));
    } catch (const std::bad_alloc&) {
        return give_up();
    }
    const std::size_t row_bytes = image.row_bytes();
    const auto height = static_cast<std::size_t>(image.height);
    if (!inflate_into(data, image.samples.data(), height * (row_bytes + 1)))
        return give_up();
    for (std::size_t y = 0; y < height; ++y)
        if (image.samples[y * (row_bytes + 1)] > paeth)
            return give_up();
    return true;
}

void unfilter_rows(Image& image, std::int64_t first, std::int64_t until)
{
    const std::size_t row_bytes = image.row_bytes();
    const std::size_t bpp = image.bytes_per_pixel();
    std::vector<std::uint8_t> in(row_bytes);
    const std::vector<std::uint8_t> zero_row(first == 0 ? row_bytes : 0, 0);
    for (std::int64_t y = first; y < until; ++y) {
        // The filtered row overlaps where the finished one goes: copied out first.
        const std::uint8_t* filtered = image.samples.data() + static_cast<std::size_t>(y) * (row_bytes + 1);
        const auto filter = static_cast<Filter>(filtered[0]);
        std::memcpy(in.data(), filtered + 1, row_bytes);
        unfilter(filter, in.data(), y == 0 ? zero_row.data() : image.row(y - 1), image.row(y), row_bytes, bpp);
    }
    if (until == image.height)
        image.samples.resize(row_bytes * static_cast<std::size_t>(image.height));
}


struct ImageDataStream::Inflater {
    z_stream stream{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&stream, -15) == Z_OK; }  // raw: the checksum is ours
    ~Inflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

ImageDataStream::ImageDataStream(std::FILE* file, const Image& like)
    : file_(file), row_bytes_(like.row_bytes()), bpp_(like.bytes_per_pixel()), height_(like.height)
{
    try {
        inflater_ = std::make_unique<Inflater>();
        input_.resize(std::size_t{64} << 10);
        prior_.assign(row_bytes_, 0);  // the row above the first is all zero
        // Rows inflated a quarter of a megabyte at a time, at least one.
        filtered_.resize(std::max<std::size_t>(1, (std::size_t{256} << 10) / (row_bytes_ + 1)) * (row_bytes_ + 1));
    } catch (const std::bad_alloc&) {
        return;
    }
    ready_ = inflater_->ready && std::fgetpos(file, &resume_) == 0;
}

ImageDataStream::~ImageDataStream() = default;

bool ImageDataStream::rewind()
{
    std::clearerr(file_);
    return std::fsetpos(file_, &resume_) == 0;
}

// More input, from the current IDAT chunk or the next ones: a chunk's CRC
// is checked at its end, before anything of the next chunk is read.
bool ImageDataStream::next_input()
{
    z_stream& stream = inflater_->stream;
    while (chunk_left_ == 0) {
        unsigned char stored[4];
        ChunkHeader header;
        if (std::fread(stored, 1, 4, file_) != 4 || be32(stored) != crc_ || !read_header(file_, header) ||
            !header.is("IDAT"))
            return false;
        chunk_left_ = header.length;
        crc_ = libdeflate_crc32(0, header.type, 4);
    }
    const std::size_t want = std::min<std::size_t>(chunk_left_, input_.size());
    if (std::fread(input_.data(), 1, want, file_) != want)
        return false;
    crc_ = libdeflate_crc32(crc_, input_.data(), want);
    chunk_left_ -= static_cast<std::uint32_t>(want);
    stream.next_in = input_.data();
    stream.avail_in = static_cast<uInt>(want);
    return true;
}

bool ImageDataStream::take_byte(std::uint8_t& byte)
{
    z_stream& stream = inflater_->stream;
    if (stream.avail_in == 0 && !next_input())
        return false;
    byte = *stream.next_in++;
    --stream.avail_in;
    return true;
}

// Back at the first IDAT chunk's header, and past the zlib header, which
// must be plain: deflate with a 32 KiB window (libpng refuses some others,
// zlib reads smaller ones differently) and no preset dictionary.
bool ImageDataStream::start()
{
    ChunkHeader header;
    if (std::fseek(file_, -8, SEEK_CUR) != 0 || !read_header(file_, header) || !header.is("IDAT"))
        return false;
    chunk_left_ = header.length;
    crc_ = libdeflate_crc32(0, header.type, 4);
    std::uint8_t method = 0, flags = 0;
    if (!take_byte(method) || !take_byte(flags))
        return false;
    return method == 0x78 && (method * 256 + flags) % 31 == 0 && (flags & 0x20) == 0;
}

bool ImageDataStream::read_rows(Image& band, std::int64_t first, std::int64_t until)
{
    if (!ready_)
        return false;
    if (!started_) {
        started_ = true;
        if (!start()) {
            ready_ = false;
            return false;
        }
    }
    z_stream& stream = inflater_->stream;
    const std::size_t stride = row_bytes_ + 1;
    const auto batch = static_cast<std::int64_t>(filtered_.size() / stride);
    for (std::int64_t y = first; y < until;) {
        const std::int64_t rows = std::min(batch, until - y);
        const std::size_t size = static_cast<std::size_t>(rows) * stride;
        stream.next_out = filtered_.data();
        stream.avail_out = static_cast<uInt>(size);
        while (stream.avail_out > 0) {
            if (stream.avail_in == 0 && !next_input())
                return fail();
            const int status = inflate(&stream, Z_NO_FLUSH);
            // The stream may end only with the last row.
            if (status == Z_STREAM_END && stream.avail_out == 0 && y + rows == height_)
                ended_ = true;
            else if (status != Z_OK)
                return fail();
        }
        adler_ = libdeflate_adler32(adler_, filtered_.data(), size);
        for (std::int64_t i = 0; i < rows; ++i, ++y) {
            const std::uint8_t* filtered = filtered_.data() + static_cast<std::size_t>(i) * stride;
            if (filtered[0] > paeth)
                return fail();
            const std::uint8_t* prior = y > band.top ? band.row(y - 1) : prior_.data();
            unfilter(static_cast<Filter>(filtered[0]), filtered + 1, prior, band.row(y), row_bytes_, bpp_);
        }
    }
    if (until > first)
        std::memcpy(prior_.data(), band.row(until - 1), row_bytes_);
    return until < height_ || finish();
}

// After the last row: the stream ends there, its checksum is right, and the
// IDAT chunks end with it; then the chunks up to IEND, as
// inflate_image_data() takes them.
bool ImageDataStream::finish()
{
    z_stream& stream = inflater_->stream;
    while (!ended_) {
        // The end of the last block may still be to come: nothing more may
        // come out of it.
        std::uint8_t extra = 0;
        stream.next_out = &extra;
        stream.avail_out = 1;
        if (stream.avail_in == 0 && !next_input())
            return fail();
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (stream.avail_out == 0 || (status != Z_OK && status != Z_STREAM_END))
            return fail();
        ended_ = status == Z_STREAM_END;
    }
    std::uint8_t stored[4];
    for (std::uint8_t& byte : stored)
        if (!take_byte(byte))
            return fail();
    if (be32(stored) != adler_ || stream.avail_in != 0 || chunk_left_ != 0)
        return fail();
    unsigned char crc[4];
    ChunkHeader after;
    if (std::fread(crc, 1, 4, file_) != 4 || be32(crc) != crc_ || !read_header(file_, after) || after.is("IDAT") ||
        !plain_end(file_, after))
        return fail();
    return true;
}

bool ImageDataStream::fail()
{
    ready_ = false;
    return false;
}
}  // namespace raster
