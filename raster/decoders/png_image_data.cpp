#include "raster/decoders/png_image_data.h"

#include "raster/file.h"
#include "raster/limits.h"
#include "raster/encoders/png_format.h"

#include <libdeflate.h>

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

}  // namespace raster
