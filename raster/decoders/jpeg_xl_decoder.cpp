// JPEG XL through libjxl: the first frame, as the viewer shows it (its
// orientation applied, which JPEG XL makes part of the image). Up to 8 bits
// a sample gives 8-bit tiles, more gives 16-bit ones; alpha comes
// unpremultiplied. Floating-point samples are refused.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/floating_point.h"
#include "raster/memory/memory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if KORVEL_READS_JPEG_XL
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#endif

namespace raster {

#if KORVEL_READS_JPEG_XL
namespace {

struct DestroyDecoder {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
struct DestroyRunner {
    void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

bool is_srgb(const JxlColorEncoding& c)
{
    return (c.color_space == JXL_COLOR_SPACE_RGB || c.color_space == JXL_COLOR_SPACE_GRAY) &&
           c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB);
}

class JpegXlDecoder final : public Decoder {
public:
    JpegXlDecoder(File file, const std::string& name) : name_(name)
    {
        format = "JPEG XL";
        bytes_ = read_to_end(file.get(), about());
        runner_.reset(JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads()));
        decoder_.reset(JxlDecoderCreate(nullptr));
        if (!decoder_ || !runner_)
            throw Error(ErrorKind::too_large, about() + ": no memory for the decoder");
        if (JxlDecoderSubscribeEvents(decoder_.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
                JXL_DEC_SUCCESS ||
            JxlDecoderSetParallelRunner(decoder_.get(), JxlThreadParallelRunner, runner_.get()) != JXL_DEC_SUCCESS ||
            JxlDecoderSetUnpremultiplyAlpha(decoder_.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetInput(decoder_.get(), bytes_.data(), bytes_.size()) != JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": the decoder refused its settings");
        // The input is left open: then a file cut short asks for more
        // input rather than failing like damage.

        next_event(JXL_DEC_BASIC_INFO, "the header");
        JxlBasicInfo info;
        JxlDecoderGetBasicInfo(decoder_.get(), &info);
        if (info.exponent_bits_per_sample > 0)
            throw Error(ErrorKind::unsupported, about() + ": " + std::string(floating_point_refusal));
        // Orientations 5 to 8 turn the image a quarter.
        const bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
        width = turned ? info.ysize : info.xsize;
        height = turned ? info.xsize : info.ysize;
        deep_ = info.bits_per_sample > 8;
        alpha_ = info.alpha_bits > 0;
        grey_ = info.num_color_channels == 1;
        next_event(JXL_DEC_COLOR_ENCODING, "the colour encoding");
    }

    Image decode() override
    {
        if (decoded_)
            used_out_of_turn(name_);
        decoded_ = true;
        Image image;
        image.width = width;
        image.height = height;
        image.layout = grey_ ? (alpha_ ? Layout::grey_alpha : Layout::grey) : (alpha_ ? Layout::rgba : Layout::rgb);
        image.depth = deep_ ? 16 : 8;
        // libjxl's own planes of 32-bit samples live in memory; ours may go
        // to a file.
        reserve_pixels(width, height, 4 * static_cast<std::uint64_t>(channel_count(image.layout)), about());
        reserve_samples(width, height, image.bytes_per_pixel(), about());
        const JxlPixelFormat pixel_format{static_cast<std::uint32_t>(channel_count(image.layout)),
                                          deep_ ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_BIG_ENDIAN, 0};
        std::size_t needed = 0;
        if (JxlDecoderImageOutBufferSize(decoder_.get(), &pixel_format, &needed) != JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": no output size for the image");
        image.allocate_for_overwrite();
        if (needed != image.samples.size())
            throw Error(ErrorKind::corrupt, about() + ": the image is not the size the header declares");
        if (JxlDecoderSetImageOutBuffer(decoder_.get(), &pixel_format, image.samples.data(), image.samples.size()) !=
            JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": the decoder refused the output buffer");
        next_event(JXL_DEC_FULL_IMAGE, "the pixels");
        read_profile(image);
        return image;
    }

private:
    std::string about() const { return about_file(format, name_); }

    void next_event(JxlDecoderStatus wanted, const std::string& what)
    {
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_.get());
        if (status == wanted)
            return;
        if (status == JXL_DEC_NEED_MORE_INPUT)
            throw Error(ErrorKind::truncated, about() + ": the file ends in " + what);
        if (status == JXL_DEC_ERROR)
            throw Error(ErrorKind::corrupt, about() + ": the data is damaged in " + what);
        throw Error(ErrorKind::corrupt, about() + ": the codestream has no " + what);
    }

    // The profile of the decoded pixels. sRGB, which a file without a
    // profile is taken to be anyway, is not attached, as for other sources.
    void read_profile(Image& image) const
    {
        JxlColorEncoding encoding;
        if (JxlDecoderGetColorAsEncodedProfile(decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
                JXL_DEC_SUCCESS &&
            is_srgb(encoding))
            return;
        std::size_t size = 0;
        if (JxlDecoderGetICCProfileSize(decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
                JXL_DEC_SUCCESS ||
            size == 0)
            return;
        image.icc_profile.resize(size);
        if (JxlDecoderGetColorAsICCProfile(decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           image.icc_profile.data(), size) != JXL_DEC_SUCCESS)
            image.icc_profile.clear();
    }

    std::string name_;
    std::vector<std::uint8_t> bytes_;
    std::unique_ptr<void, DestroyRunner> runner_;  // outlives the decoder that uses it
    std::unique_ptr<JxlDecoder, DestroyDecoder> decoder_;
    bool deep_ = false;
    bool alpha_ = false;
    bool grey_ = false;
    bool decoded_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_jpeg_xl(File file, const std::string& name)
{
    return std::make_unique<JpegXlDecoder>(std::move(file), name);
}

#else

std::unique_ptr<Decoder> open_jpeg_xl(File, const std::string& name)
{
    throw Error(ErrorKind::unsupported, about_file("JPEG XL", name) + ": this build of Korvel has no JPEG XL reader");
}

#endif

}  // namespace raster
