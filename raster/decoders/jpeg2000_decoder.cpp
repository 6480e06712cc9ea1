// JPEG 2000 through openjpeg: JP2 files and raw codestreams (J2K), read a
// row of codestream tiles at a time (an untiled image is one tile). Up to 8
// bits a sample gives 8-bit tiles, 9 to 16 bits 16-bit tiles; alpha is the
// component a JP2's channel definition names, or, without one, the one after
// the colour (as JPEG 2000 writers and readers take a fourth or second
// component to be).

#include "raster/decoders/decoder.h"
#include "raster/decoders/iso_boxes.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"
#include "raster/threads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if KORVEL_READS_JPEG2000
#include <openjpeg.h>
#endif

namespace raster {

#if KORVEL_READS_JPEG2000
namespace {

// The file in memory, read through openjpeg's stream callbacks.
struct MemoryStream {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    bool ran_out = false;  // a read or skip wanted bytes past the end
};

OPJ_SIZE_T read_memory(void* buffer, OPJ_SIZE_T length, void* user)
{
    auto& stream = *static_cast<MemoryStream*>(user);
    const std::size_t got = std::min<std::size_t>(length, stream.size - stream.at);
    if (got == 0) {
        stream.ran_out = true;
        return static_cast<OPJ_SIZE_T>(-1);
    }
    std::memcpy(buffer, stream.data + stream.at, got);
    stream.at += got;
    return got;
}

OPJ_OFF_T skip_memory(OPJ_OFF_T length, void* user)
{
    auto& stream = *static_cast<MemoryStream*>(user);
    if (length < 0 || static_cast<std::uint64_t>(length) > stream.size - stream.at) {
        stream.ran_out = length > 0;
        return -1;
    }
    stream.at += static_cast<std::size_t>(length);
    return length;
}

OPJ_BOOL seek_memory(OPJ_OFF_T position, void* user)
{
    auto& stream = *static_cast<MemoryStream*>(user);
    if (position < 0 || static_cast<std::uint64_t>(position) > stream.size) {
        stream.ran_out = true;
        return OPJ_FALSE;
    }
    stream.at = static_cast<std::size_t>(position);
    return OPJ_TRUE;
}

void keep_error(const char* message, void* user)
{
    auto& kept = *static_cast<std::string*>(user);
    if (kept.empty() && message) {
        kept = message;
        while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' '))
            kept.pop_back();
    }
}

void ignore_message(const char*, void*) {}

struct DestroyCodec {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct DestroyStream {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct DestroyImage {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

// Read a row of codestream tiles at a time, each tile through
// opj_get_decoded_tile, which also applies a JP2's palette, channel
// definitions and colour space to it: openjpeg's planes of 32-bit samples
// then take one tile, not the whole image, and the rows come out in order.
// Which components are which channels is known only from a decoded tile
// (the JP2 transforms are applied there), so the first tile row is decoded
// when reading begins.
class Jpeg2000Decoder final : public RowDecoder {
public:
    Jpeg2000Decoder(File file, const std::string& name) : name_(name)
    {
        format = "JPEG 2000";
        bytes_ = read_to_end(file.get(), about());
        memory_ = {bytes_.data(), bytes_.size(), 0, false};
        codestream_ = bytes_.size() >= 2 && bytes_[0] == 0xff && bytes_[1] == 0x4f;
        codec_.reset(opj_create_decompress(codestream_ ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
        stream_.reset(opj_stream_create(1 << 16, OPJ_TRUE));
        if (!codec_ || !stream_)
            throw Error(ErrorKind::too_large, about() + ": no memory for the decoder");
        opj_stream_set_user_data(stream_.get(), &memory_, nullptr);
        opj_stream_set_user_data_length(stream_.get(), bytes_.size());
        opj_stream_set_read_function(stream_.get(), read_memory);
        opj_stream_set_skip_function(stream_.get(), skip_memory);
        opj_stream_set_seek_function(stream_.get(), seek_memory);
        opj_set_error_handler(codec_.get(), keep_error, &error_);
        opj_set_warning_handler(codec_.get(), ignore_message, nullptr);
        opj_set_info_handler(codec_.get(), ignore_message, nullptr);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        // Strict: a stream cut short fails instead of decoding what it has.
        if (!opj_setup_decoder(codec_.get(), &parameters) || !opj_decoder_set_strict_mode(codec_.get(), OPJ_TRUE))
            fail("the decoder refused its settings");
        opj_codec_set_threads(codec_.get(), static_cast<int>(usable_cores()));
        opj_image_t* image = nullptr;
        if (!opj_read_header(stream_.get(), codec_.get(), &image))
            fail("the header is damaged");
        image_.reset(image);
        read_geometry();
    }

    Image begin() override
    {
        if (begun_)
            used_out_of_turn(name_);
        begun_ = true;
        decode_tile_row(0);
        return description();
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        for (; rows_read_ < until; ++rows_read_) {
            if (rows_read_ >= pending_bottom_)
                decode_tile_row(next_tile_row_);
            std::memcpy(image.row(rows_read_), pending_.row(rows_read_), image.row_bytes());
        }
        if (rows_read_ == height)
            pending_ = Image{};
    }

    // begin() decodes the first row of codestream tiles.
    bool begins_with_the_whole_decode() const override { return tile_rows_ == 1; }

private:
    std::string about() const { return about_file(format, name_); }

    [[noreturn]] void fail(const std::string& what) const
    {
        const ErrorKind kind = cut_short() ? ErrorKind::truncated : ErrorKind::corrupt;
        throw Error(kind, about() + ": " + (error_.empty() ? what : error_));
    }

    // openjpeg checks lengths against the stream's size before it reads, so
    // a file cut short mostly shows as an inconsistent length. It is cut
    // short when a read ran out, a JP2 box runs past the end, or the
    // codestream lacks its closing EOC marker.
    bool cut_short() const
    {
        if (memory_.ran_out)
            return true;
        if (!codestream_)
            return boxes_run_past_end(bytes_);
        return bytes_.size() < 4 || bytes_[bytes_.size() - 2] != 0xff || bytes_[bytes_.size() - 1] != 0xd9;
    }

    [[noreturn]] void refuse(const std::string& what) const
    {
        throw Error(ErrorKind::unsupported, about() + ": " + what);
    }

    int depth() const { return precision_ > 8 ? 16 : 8; }

    // The image's size and its grid of codestream tiles, from the header.
    void read_geometry()
    {
        const opj_image_t& image = *image_;
        header_x0_ = image.x0;
        header_y0_ = image.y0;
        width = static_cast<std::int64_t>(image.x1) - image.x0;
        height = static_cast<std::int64_t>(image.y1) - image.y0;
        if (width <= 0 || height <= 0 || image.numcomps == 0 || !image.comps)
            fail("no pixels");
        opj_codestream_info_v2_t* info = opj_get_cstr_info(codec_.get());
        if (!info)
            fail("the header is damaged");
        tile_x0_ = info->tx0;
        tile_y0_ = info->ty0;
        tile_width_ = info->tdx;
        tile_height_ = info->tdy;
        tiles_across_ = info->tw;
        tile_rows_ = info->th;
        opj_destroy_cstr_info(&info);
        const auto tiles_needed = [](std::int64_t from, std::int64_t to, std::int64_t origin, std::int64_t size) {
            return size <= 0 || origin > from ? -1 : (to - origin + size - 1) / size;
        };
        if (tiles_needed(image.x0, image.x1, tile_x0_, tile_width_) != tiles_across_ ||
            tiles_needed(image.y0, image.y1, tile_y0_, tile_height_) != tile_rows_)
            fail("its tiles do not cover the image");
    }

    // Rows [top, bottom) of the image that tile row `row` covers.
    std::pair<std::int64_t, std::int64_t> tile_row_span(std::uint32_t row) const
    {
        const std::int64_t top = std::max<std::int64_t>(tile_y0_ + std::int64_t{row} * tile_height_, header_y0_);
        const std::int64_t bottom =
            std::min<std::int64_t>(tile_y0_ + (std::int64_t{row} + 1) * tile_height_, header_y0_ + height);
        return {top - header_y0_, bottom - header_y0_};
    }

    // The image as read, without samples.
    Image description() const
    {
        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = depth();
        image.icc_profile = icc_profile_;
        return image;
    }

    // Decodes every tile of tile row `row` into pending_.
    void decode_tile_row(std::uint32_t row)
    {
        if (row >= tile_rows_)
            fail("the image has fewer rows than its header says");
        const auto [top, bottom] = tile_row_span(row);
        // openjpeg's planes for one tile, 32 bits a sample (a palette adds
        // components once the first tile is known).
        reserve_pixels(std::min<std::int64_t>(tile_width_, width), bottom - top,
                       4 * static_cast<std::uint64_t>(std::max(image_->numcomps, numcomps_)), about());
        for (std::uint32_t across = 0; across < tiles_across_; ++across) {
            if (!opj_get_decoded_tile(codec_.get(), stream_.get(), image_.get(), row * tiles_across_ + across))
                fail("the data is damaged");
            if (!layout_known_)
                read_layout();
            if (across == 0) {
                const Image like = description();
                reserve_samples(width, bottom - top, like.bytes_per_pixel(), about());
                pending_ = Image::band_of(like, top, bottom - top);
                pending_bottom_ = bottom;
            }
            copy_tile(top, bottom);
        }
        next_tile_row_ = row + 1;
    }

    // Which components become which channels, from the first decoded tile.
    void read_layout()
    {
        const opj_image_t& image = *image_;
        if (image.color_space == OPJ_CLRSPC_SYCC || image.color_space == OPJ_CLRSPC_EYCC)
            refuse("YCC colour is not supported");
        // A JP2 whose colours an ICC profile defines has no enumerated
        // space; one in CIELab (or another unknown space) has no profile.
        if (image.color_space == OPJ_CLRSPC_UNKNOWN && !(image.icc_profile_buf && image.icc_profile_len > 0))
            refuse("its colour space (e.g. CIELab) is not supported");
        const bool cmyk = image.color_space == OPJ_CLRSPC_CMYK;
        const OPJ_UINT32 colours = cmyk ? 4 : image.numcomps >= 3 ? 3 : 1;
        if (image.numcomps < colours || !image.comps)
            fail("fewer components than its colour space has");
        OPJ_UINT32 alpha = image.numcomps;
        for (OPJ_UINT32 i = colours; i < image.numcomps; ++i)
            if (image.comps[i].alpha) {
                alpha = i;
                break;
            }
        if (alpha == image.numcomps && image.numcomps == colours + 1 && !cmyk)
            alpha = colours;
        for (OPJ_UINT32 i = 0; i < colours; ++i)
            components_.push_back(i);
        if (alpha < image.numcomps)
            components_.push_back(alpha);
        precision_ = image.comps[0].prec;
        for (OPJ_UINT32 i : components_) {
            const opj_image_comp_t& component = image.comps[i];
            if (component.dx != 1 || component.dy != 1)
                refuse("subsampled components are not supported");
            if (component.prec != precision_)
                refuse("components of different depths are not supported");
        }
        if (precision_ < 1 || precision_ > 16)
            refuse(std::to_string(precision_) + "-bit samples are not supported");
        if (cmyk && (precision_ > 8 || alpha < image.numcomps))
            refuse("16-bit or transparent CMYK is not supported");
        switch (components_.size()) {
        case 1: layout_ = Layout::grey; break;
        case 2: layout_ = Layout::grey_alpha; break;
        case 3: layout_ = Layout::rgb; break;
        default: layout_ = cmyk ? Layout::cmyk : Layout::rgba; break;
        }
        if (image.icc_profile_buf && image.icc_profile_len > 0)
            icc_profile_.assign(image.icc_profile_buf, image.icc_profile_buf + image.icc_profile_len);
        numcomps_ = image.numcomps;
        layout_known_ = true;
    }

    // The tile just decoded into its place in pending_, which holds rows
    // [top, bottom).
    void copy_tile(std::int64_t top, std::int64_t bottom)
    {
        const opj_image_t& image = *image_;
        if (image.numcomps != numcomps_ || !image.comps)
            fail("its tiles differ in their components");
        for (std::size_t channel = 0; channel < components_.size(); ++channel) {
            const opj_image_comp_t& component = image.comps[components_[channel]];
            const std::int64_t left = static_cast<std::int64_t>(component.x0) - header_x0_;
            const std::int64_t row = static_cast<std::int64_t>(component.y0) - header_y0_;
            if (!component.data || component.prec != precision_ || component.dx != 1 || component.dy != 1 ||
                left < 0 || left + component.w > width || row != top ||
                row + static_cast<std::int64_t>(component.h) != bottom)
                fail("a tile does not fit its place in the image");
            copy_component(component, left, channel);
        }
    }

    // Signed samples are offset to unsigned; depths other than 8 and 16
    // are scaled to the tile's full range, so that white stays white.
    void copy_component(const opj_image_comp_t& component, std::int64_t left, std::size_t channel)
    {
        const std::int64_t max = (std::int64_t{1} << precision_) - 1;
        const std::int64_t offset = component.sgnd ? std::int64_t{1} << (precision_ - 1) : 0;
        const std::int64_t full = depth() == 16 ? 65535 : 255;
        const std::size_t channels = components_.size();
        const OPJ_INT32* in = component.data;
        for (std::int64_t y = 0; y < static_cast<std::int64_t>(component.h); ++y) {
            std::uint8_t* row = pending_.row(pending_.top + y);
            for (std::int64_t x = left; x < left + static_cast<std::int64_t>(component.w); ++x) {
                const std::int64_t value = std::clamp<std::int64_t>(std::int64_t{*in++} + offset, 0, max);
                const std::int64_t scaled = max == full ? value : (value * full + max / 2) / max;
                const std::size_t at = static_cast<std::size_t>(x) * channels + channel;
                if (depth() == 16) {
                    row[2 * at] = static_cast<std::uint8_t>(scaled >> 8);
                    row[2 * at + 1] = static_cast<std::uint8_t>(scaled);
                } else {
                    row[at] = static_cast<std::uint8_t>(scaled);
                }
            }
        }
    }

    std::string name_;
    std::vector<std::uint8_t> bytes_;
    bool codestream_ = false;  // a raw J2K codestream, not a JP2 file
    MemoryStream memory_;
    std::string error_;  // openjpeg's first error message
    std::unique_ptr<opj_codec_t, DestroyCodec> codec_;
    std::unique_ptr<opj_stream_t, DestroyStream> stream_;
    std::unique_ptr<opj_image_t, DestroyImage> image_;
    std::int64_t header_x0_ = 0;
    std::int64_t header_y0_ = 0;
    std::int64_t tile_x0_ = 0;
    std::int64_t tile_y0_ = 0;
    std::int64_t tile_width_ = 0;
    std::int64_t tile_height_ = 0;
    std::uint32_t tiles_across_ = 0;
    std::uint32_t tile_rows_ = 0;
    std::vector<OPJ_UINT32> components_;  // decoded components, in channel order
    OPJ_UINT32 numcomps_ = 0;
    OPJ_UINT32 precision_ = 8;
    Layout layout_ = Layout::rgb;
    bool layout_known_ = false;
    std::vector<std::uint8_t> icc_profile_;
    Image pending_;  // the rows of the tile row last decoded, up to pending_bottom_
    std::int64_t pending_bottom_ = 0;
    std::uint32_t next_tile_row_ = 0;
    std::int64_t rows_read_ = 0;
    bool begun_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_jpeg2000(File file, const std::string& name)
{
    return std::make_unique<Jpeg2000Decoder>(std::move(file), name);
}

#else

std::unique_ptr<Decoder> open_jpeg2000(File, const std::string& name)
{
    throw Error(ErrorKind::unsupported, about_file("JPEG 2000", name) + ": this build of Korvel has no JPEG 2000 reader");
}

#endif

}  // namespace raster
