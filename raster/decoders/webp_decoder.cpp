#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/memory/memory.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace raster {
namespace {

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

struct DeleteAnimDecoder {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

class WebpDecoder final : public Decoder {
public:
    WebpDecoder(File file, const std::string& name) : name_(name), bytes_(read_to_end(file.get(), about_file("WebP", name)))
    {
        const VP8StatusCode status = WebPGetFeatures(bytes_.data(), bytes_.size(), &features_);
        if (status != VP8_STATUS_OK)
            throw Error(kind_of(status), about_file("WebP", name_) + ": " + status_text(status));
        format = "WEBP";
        width = features_.width;
        height = features_.height;
    }

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        reserve_pixels(width, height, features_.has_alpha ? 4 : 3, about_file("WebP", name_));
        Image image = Image::blank(width, height, features_.has_alpha ? Layout::rgba : Layout::rgb, 8);
        if (features_.has_animation)
            decode_first_frame(image);
        else
            decode_still(image);
        read_profile(image);
        bytes_.clear();
        bytes_.shrink_to_fit();
        return image;
    }

private:
    void decode_still(Image& image)
    {
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config))
            throw Error(ErrorKind::unsupported, about_file("WebP", name_) + ": libwebp version mismatch");
        config.output.colorspace = features_.has_alpha ? MODE_RGBA : MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = image.samples.data();
        config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
        config.output.u.RGBA.size = image.samples.size();
        const VP8StatusCode status = WebPDecode(bytes_.data(), bytes_.size(), &config);
        WebPFreeDecBuffer(&config.output);
        if (status != VP8_STATUS_OK)
            throw Error(kind_of(status), about_file("WebP", name_) + ": " + status_text(status));
    }

    // The first frame as it shows on the canvas.
    void decode_first_frame(Image& image)
    {
        const WebPData data{bytes_.data(), bytes_.size()};
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options))
            throw Error(ErrorKind::unsupported, about_file("WebP", name_) + ": libwebp version mismatch");
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        const std::unique_ptr<WebPAnimDecoder, DeleteAnimDecoder> decoder(WebPAnimDecoderNew(&data, &options));
        if (!decoder)
            throw Error(demux_kind(), about_file("WebP", name_) + ": cannot read the animation");
        WebPAnimInfo info{};
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        const bool ok = WebPAnimDecoderGetInfo(decoder.get(), &info) && info.canvas_width == width &&
                        info.canvas_height == height &&
                        WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) && canvas;
        if (ok) {
            const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            if (image.layout == Layout::rgba) {
                std::memcpy(image.samples.data(), canvas, pixels * 4);
            } else {
                for (std::size_t i = 0; i < pixels; ++i)
                    std::memcpy(image.samples.data() + i * 3, canvas + i * 4, 3);
            }
        }
        if (!ok)
            throw Error(demux_kind(), about_file("WebP", name_) + ": cannot decode the first frame");
    }

    // Whether an animation failed for lack of data or for damage.
    ErrorKind demux_kind() const
    {
        const WebPData data{bytes_.data(), bytes_.size()};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
        WebPDemuxDelete(demux);
        return state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER ? ErrorKind::truncated
                                                                                         : ErrorKind::corrupt;
    }

    void read_profile(Image& image) const
    {
        const WebPData data{bytes_.data(), bytes_.size()};
        WebPDemuxer* demux = WebPDemux(&data);
        if (!demux)
            return;
        if (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) {
            WebPChunkIterator chunk;
            if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
                image.icc_profile.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
                WebPDemuxReleaseChunkIterator(&chunk);
            }
        }
        WebPDemuxDelete(demux);
    }

    std::string name_;
    std::vector<std::uint8_t> bytes_;
    WebPBitstreamFeatures features_{};
    bool used_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_webp(File file, const std::string& name)
{
    return std::make_unique<WebpDecoder>(std::move(file), name);
}

}  // namespace raster
