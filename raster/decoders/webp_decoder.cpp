// WebP through libwebp. A still image is decoded by libwebp's incremental
// decoder, fed from the file a chunk at a time, and its rows go out in bands
// as soon as they are decoded: the first tiles of a large image are cut
// while the rest still decodes, and a run stopped early reads no further.
// libwebp writes into one buffer of the whole image; the buffer is ours,
// and goes to a file when memory is short. On Linux the pages of rows given
// out are handed back to the system, so that a lossy image holds little
// more than the rows being decoded; elsewhere the buffer fills up to the
// image's size, and a lossless image keeps its whole picture inside libwebp
// anyway. An animation's first frame is composed from the whole file at
// once.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"

#include <webp/decode.h>
#include <webp/demux.h>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace raster {
namespace {

// Bytes of the file read and handed to libwebp at once: enough that the
// calls cost nothing beside the decoding, few enough that rows come out
// every few milliseconds. The first reads are smaller, doubling up to that,
// so that opening reads little more than the header.
constexpr std::size_t first_chunk_bytes = std::size_t{4} << 10;
constexpr std::size_t most_chunk_bytes = std::size_t{256} << 10;

// WebPBitstreamFeatures::format of a still image's VP8 (not VP8L) data.
constexpr int lossy = 1;

// Meant for a status other than VP8_STATUS_OK, which would fall to the default and come out as
// corrupt; both callers test for it first.
ErrorKind kind_of(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: return ErrorKind::truncated;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return ErrorKind::unsupported;
    case VP8_STATUS_OUT_OF_MEMORY: return ErrorKind::too_large;
    default: return ErrorKind::corrupt;
    }
}

const char* status_text(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the data ends early";
    }
    return "unknown error";
}

std::uint32_t little_endian_32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Lets the system take back the whole pages in the `size` bytes at `data`,
// which are not read again; a page touched later comes back as zeros, one
// of a file reads back from the file. Pages given back before cost little.
void discard_pages(std::uint8_t* data, std::size_t size)
{
#ifdef __linux__
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)data;
    (void)size;
#endif
}

struct DeleteAnimDecoder {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

struct DeleteIncrementalDecoder {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

class WebpDecoder final : public RowDecoder {
public:
    WebpDecoder(File file, const std::string& name)
        : file_(std::move(file)), name_(name), about_(about_file("WebP", name)), file_size_(bytes_left(file_.get()))
    {
        read_header();
        format = "WEBP";
        width = features_.width;
        height = features_.height;
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = features_.has_alpha ? Layout::rgba : Layout::rgb;
        image.icc_profile = profile_;
        // A lossy image's only large buffer is ours, which a file can hold;
        // a lossless one's and an animation's canvas are libwebp's memory.
        if (features_.format == lossy)
            reserve_samples(width, height, image.bytes_per_pixel(), about_);
        else
            reserve_pixels(width, height, image.bytes_per_pixel(), about_);
        if (features_.has_animation) {
            // Frames are composed on a canvas from the whole file: the image
            // comes whole.
            read_rest();
            image.allocate();
            decode_first_frame(image);
            rows_given_ = height;
        }
        return image;
    }

    // Feeds the file to libwebp until the rows up to `until` are decoded and
    // copies them into the band. A band of the whole image asked for at once
    // (a decode of the whole) is libwebp's own buffer, with nothing to copy.
    void read_rows(Image& image, std::int64_t until) override
    {
        if (!begun_)
            used_out_of_turn(name_);
        if (until <= rows_given_)
            return;
        if (!decoder_)
            start(rows_given_ == 0 && until == height && image.top == 0 ? &image : nullptr);
        while (rows_decoded_ < until)
            feed();
        if (!output_.empty()) {
            // libwebp writes each row once, top to bottom: the rows given
            // out are not touched again.
            const std::size_t row_bytes = image.row_bytes();
            std::memcpy(image.row(rows_given_), output_.data() + static_cast<std::size_t>(rows_given_) * row_bytes,
                        static_cast<std::size_t>(until - rows_given_) * row_bytes);
            discard_pages(output_.data(), static_cast<std::size_t>(until) * row_bytes);
        }
        rows_given_ = until;
        if (until == height)
            finish();
    }

private:
    [[noreturn]] void fail(ErrorKind kind, const std::string& what) const { throw Error(kind, about_ + ": " + what); }

    // The next chunk of the file (in chunk_), empty at its end.
    const std::vector<std::uint8_t>& read_chunk(const std::string& what)
    {
        chunk_.resize(next_chunk_bytes_);
        next_chunk_bytes_ = std::min(2 * next_chunk_bytes_, most_chunk_bytes);
        chunk_.resize(std::fread(chunk_.data(), 1, chunk_.size(), file_.get()));
        if (chunk_.empty() && std::ferror(file_.get()))
            throw_short_read(file_.get(), about_, what);
        return chunk_;
    }

    // Reads on until libwebp can tell the image's features, which in an
    // extended file come after the chunks before the image data.
    void read_header()
    {
        for (;;) {
            // libwebp takes no bytes at all for a bad argument.
            const VP8StatusCode status = header_.empty() ? VP8_STATUS_NOT_ENOUGH_DATA
                                                         : WebPGetFeatures(header_.data(), header_.size(), &features_);
            if (status == VP8_STATUS_OK)
                break;
            if (status != VP8_STATUS_NOT_ENOUGH_DATA || read_chunk("the header").empty())
                fail(kind_of(status), status_text(status));
            header_.insert(header_.end(), chunk_.begin(), chunk_.end());
        }
        std::memcpy(first_bytes_, header_.data(), std::min(sizeof first_bytes_, header_.size()));
        read_profile();
        // libwebp tells an extended file's features from its VP8X chunk
        // alone; with the image's own header in the bytes read, it tells
        // lossy from lossless too, and holds the two headers' sizes to each
        // other.
        WebPBitstreamFeatures fuller{};
        const VP8StatusCode status = WebPGetFeatures(header_.data(), header_.size(), &fuller);
        if (status == VP8_STATUS_OK)
            features_ = fuller;
        else if (status != VP8_STATUS_NOT_ENOUGH_DATA)
            fail(kind_of(status), status_text(status));
    }

    // Whether the file's first `bytes` are in header_, reading on as
    // needed; false where the file ends before.
    bool have(std::uint64_t bytes)
    {
        while (header_.size() < bytes) {
            if (read_chunk("the header").empty())
                return false;
            header_.insert(header_.end(), chunk_.begin(), chunk_.end());
        }
        return true;
    }

    // The ICC profile of an extended file whose VP8X chunk says it has one:
    // the ICCP chunk, which comes before the image data. A file that ends
    // before it is whole has none, and the image data tells the damage.
    void read_profile()
    {
        constexpr std::size_t riff_header = 12, chunk_header = 8;
        if (!have(riff_header + chunk_header + 1) || std::memcmp(header_.data() + riff_header, "VP8X", 4) != 0 ||
            !(header_[riff_header + chunk_header] & ICCP_FLAG))
            return;
        std::uint64_t at = riff_header;
        while (have(at + chunk_header)) {
            const char* type = reinterpret_cast<const char*>(header_.data() + at);
            const std::uint64_t size = little_endian_32(header_.data() + at + 4);
            if (std::memcmp(type, "ICCP", 4) == 0) {
                if (have(at + chunk_header + size))
                    profile_.assign(header_.begin() + static_cast<std::ptrdiff_t>(at + chunk_header),
                                    header_.begin() + static_cast<std::ptrdiff_t>(at + chunk_header + size));
                return;
            }
            for (const char* image_data : {"VP8 ", "VP8L", "ALPH", "ANIM", "ANMF"})
                if (std::memcmp(type, image_data, 4) == 0)
                    return;
            at += chunk_header + size + (size & 1);
        }
    }

    void read_rest()
    {
        while (!read_chunk("the image data").empty())
            header_.insert(header_.end(), chunk_.begin(), chunk_.end());
    }

    // libwebp writes into `whole` where given, else into a buffer of ours.
    void start(Image* whole)
    {
        if (!WebPInitDecoderConfig(&config_))
            fail(ErrorKind::unsupported, "libwebp version mismatch");
        config_.input = features_;
        const std::size_t row_bytes = static_cast<std::size_t>(width) * (features_.has_alpha ? 4 : 3);
        const std::size_t size = row_bytes * static_cast<std::size_t>(height);
        std::uint8_t* pixels = nullptr;
        if (whole && whole->samples.size() >= size) {
            pixels = whole->samples.data();
        } else {
            output_.resize(size);
            pixels = output_.data();
        }
        config_.output.colorspace = features_.has_alpha ? MODE_RGBA : MODE_RGB;
        config_.output.is_external_memory = 1;
        config_.output.u.RGBA.rgba = pixels;
        config_.output.u.RGBA.stride = static_cast<int>(row_bytes);
        config_.output.u.RGBA.size = size;
        decoder_.reset(WebPIDecode(nullptr, 0, &config_));
        if (!decoder_)
            fail(ErrorKind::too_large, status_text(VP8_STATUS_OUT_OF_MEMORY));
        read_first_partition();
        append(header_);
        header_.clear();
        header_.shrink_to_fit();
    }

    // For lossy (VP8) data, reads on until the header holds its first
    // partition (the modes of the whole image) and room for the table of
    // the token partitions' sizes after it, so that libwebp has them from
    // its first bytes: handed more bytes before it has set up the token
    // partitions' readers, libwebp moves those null pointers (undefined
    // behaviour, which the fuzzer's sanitizer stops at). An animation is not
    // read here.
    void read_first_partition()
    {
        constexpr std::uint64_t riff_header = 12, chunk_header = 8, frame_header = 10;
        constexpr std::uint64_t most_partition_table = 3 * 7;
        std::uint64_t at = riff_header;
        while (have(at + chunk_header)) {
            const char* type = reinterpret_cast<const char*>(header_.data() + at);
            const std::uint64_t size = little_endian_32(header_.data() + at + 4);
            if (std::memcmp(type, "VP8 ", 4) == 0) {
                const std::uint64_t data = at + chunk_header;
                if (have(data + 3)) {
                    const std::uint8_t* tag = header_.data() + data;
                    const std::uint32_t first_partition = (tag[0] | tag[1] << 8 | tag[2] << 16) >> 5;
                    have(data + frame_header + first_partition + most_partition_table);
                }
                return;
            }
            // libwebp passes over every other chunk before the image data.
            if (std::memcmp(type, "VP8L", 4) == 0)
                return;
            at += chunk_header + size + (size & 1);
        }
    }

    void feed()
    {
        const std::vector<std::uint8_t>& more = read_chunk("the image data");
        if (more.empty())
            fail(ErrorKind::truncated, "the file ends in the image data, at row " + std::to_string(rows_decoded_) +
                                           " of " + std::to_string(height));
        append(more);
    }

    void append(const std::vector<std::uint8_t>& bytes)
    {
        const VP8StatusCode status = WebPIAppend(decoder_.get(), bytes.data(), bytes.size());
        if (status != VP8_STATUS_OK && status != VP8_STATUS_SUSPENDED)
            fail(kind_of(status), status_text(status));
        int last_y = 0;
        if (status == VP8_STATUS_OK)
            rows_decoded_ = height;
        else if (WebPIDecGetRGB(decoder_.get(), &last_y, nullptr, nullptr, nullptr))
            rows_decoded_ = std::clamp<std::int64_t>(last_y, rows_decoded_, height);
    }

    // Every row is out: what follows the image must be there too, all the
    // RIFF header says the file holds.
    void finish()
    {
        decoder_.reset();
        output_ = Samples();
        if (file_size_ < 8 || std::memcmp(first_bytes_, "RIFF", 4) != 0)
            return;
        const std::uint64_t riff_end = std::uint64_t{8} + little_endian_32(first_bytes_ + 4);
        if (static_cast<std::uint64_t>(file_size_) < riff_end)
            fail(ErrorKind::truncated, "the file holds " + std::to_string(file_size_) + " bytes, its RIFF header says " +
                                           std::to_string(riff_end));
    }

    // The first frame as it shows on the canvas.
    void decode_first_frame(Image& image)
    {
        const WebPData data{header_.data(), header_.size()};
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options))
            fail(ErrorKind::unsupported, "libwebp version mismatch");
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        const std::unique_ptr<WebPAnimDecoder, DeleteAnimDecoder> decoder(WebPAnimDecoderNew(&data, &options));
        if (!decoder)
            fail(demux_kind(), "cannot read the animation");
        WebPAnimInfo info{};
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        const bool ok = WebPAnimDecoderGetInfo(decoder.get(), &info) && info.canvas_width == width &&
                        info.canvas_height == height &&
                        WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) && canvas;
        if (!ok)
            fail(demux_kind(), "cannot decode the first frame");
        const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        if (image.layout == Layout::rgba) {
            std::memcpy(image.samples.data(), canvas, pixels * 4);
        } else {
            for (std::size_t i = 0; i < pixels; ++i)
                std::memcpy(image.samples.data() + i * 3, canvas + i * 4, 3);
        }
    }

    // Whether an animation failed for lack of data or for damage.
    ErrorKind demux_kind() const
    {
        const WebPData data{header_.data(), header_.size()};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
        WebPDemuxDelete(demux);
        return state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER ? ErrorKind::truncated
                                                                                         : ErrorKind::corrupt;
    }

    File file_;
    std::string name_;
    std::string about_;
    long long file_size_ = -1;
    // The bytes read before the decoding starts: the header, or for an
    // animation the whole file.
    std::vector<std::uint8_t> header_;
    std::uint8_t first_bytes_[8] = {};
    std::vector<std::uint8_t> profile_;
    std::vector<std::uint8_t> chunk_;
    std::size_t next_chunk_bytes_ = first_chunk_bytes;
    WebPBitstreamFeatures features_{};
    // libwebp's incremental decoder keeps pointers into the configuration
    // and writes into the output: both outlive it.
    WebPDecoderConfig config_{};
    Samples output_;  // the decoded image, unless the band asked for is the whole
    std::unique_ptr<WebPIDecoder, DeleteIncrementalDecoder> decoder_;
    bool begun_ = false;
    std::int64_t rows_decoded_ = 0;
    std::int64_t rows_given_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> open_webp(File file, const std::string& name)
{
    return std::make_unique<WebpDecoder>(std::move(file), name);
}

}  // namespace raster
