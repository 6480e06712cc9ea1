// JPEG XL through libjxl: the first frame, as the viewer shows it (its
// orientation applied, which JPEG XL makes part of the image). Up to 8 bits
// a sample gives 8-bit tiles, more gives 16-bit ones; alpha comes
// unpremultiplied. Floating-point samples are refused.

#include "raster/decoders/decoder.h"
#include "raster/decoders/jpeg_xl_rows.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/floating_point.h"
#include "raster/memory/memory.h"
#include "raster/threads.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if KORVEL_READS_JPEG_XL
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#endif

namespace raster {

#if KORVEL_READS_JPEG_XL
namespace {

// Drives libjxl from event to event over a file held whole in memory. The constructor runs it as
// far as the basic info and then the colour encoding, and keeps the size and the flags that
// decode() later turns into a layout, a depth and a pixel format. decode() hands libjxl the
// image's own sample buffer, runs on to the finished frame and then attaches a colour profile.
// Each of these steps goes through next_event(), which throws on a status other than the one
// wanted, so the calls must follow the order in which libjxl raises its events.
struct DestroyDecoder {
    void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};
// libjxl hands the runner out as a void pointer, which unique_ptr's default deleter cannot delete.
struct DestroyRunner {
    void operator()(void* runner) const { JxlThreadParallelRunnerDestroy(runner); }
};

// Grey has no primaries to compare, so they count for RGB alone. An RGB encoding with the sRGB
// curve but wider primaries is not sRGB here and keeps its profile.
bool is_srgb(const JxlColorEncoding& c)
{
    return (c.color_space == JXL_COLOR_SPACE_RGB || c.color_space == JXL_COLOR_SPACE_GRAY) &&
           c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB);
}

// The file goes to libjxl a chunk at a time, and its pixels come back
// through a callback as the decoder finishes each group of them: a band can
// be handed out while the rest of the file is still being read, and no copy
// of the whole image is made beside libjxl's own.
class JpegXlDecoder final : public RowDecoder {
public:
    JpegXlDecoder(File file, const std::string& name) : name_(name), file_(std::move(file))
    {
        format = "JPEG XL";
        // The file goes in a 64th at a time: the rows decoded past the band
        // asked for are then about a 64th of the image. libjxl 0.7 keeps
        // fewer threads busy the less it is given at once: on 2 cores a
        // 256th made the decoding alone half as slow again.
        const long long size = bytes_left(file_.get());
        if (size > 0)
            chunk_bytes_ = std::max(chunk_bytes_, static_cast<std::size_t>(size / 64));
        runner_.reset(JxlThreadParallelRunnerCreate(nullptr, usable_cores()));
        decoder_.reset(JxlDecoderCreate(nullptr));
        if (!decoder_ || !runner_)
            throw Error(ErrorKind::too_large, about() + ": no memory for the decoder");
        if (JxlDecoderSubscribeEvents(decoder_.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) !=
                JXL_DEC_SUCCESS ||
            JxlDecoderSetParallelRunner(decoder_.get(), JxlThreadParallelRunner, runner_.get()) != JXL_DEC_SUCCESS ||
            JxlDecoderSetUnpremultiplyAlpha(decoder_.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": the decoder refused its settings");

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

    Image begin() override
    {
        if (rows_)
            used_out_of_turn(name_);
        Image image;
        image.width = width;
        image.height = height;
        image.layout = grey_ ? (alpha_ ? Layout::grey_alpha : Layout::grey) : (alpha_ ? Layout::rgba : Layout::rgb);
        image.depth = deep_ ? 16 : 8;
        // libjxl keeps planes of 32-bit samples of the frame in memory.
        channels_ = channel_count(image.layout);
        reserve_pixels(width, height, 4 * static_cast<std::uint64_t>(channels_), about());
        // Floating point, which libjxl 0.7 hands over group by group as it
        // decodes; it would gather integer samples for the whole frame first.
        const JxlPixelFormat pixel_format{static_cast<std::uint32_t>(channels_), JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
        rows_.emplace(width, height, image.bytes_per_pixel());
        if (JxlDecoderSetImageOutCallback(decoder_.get(), &pixel_format, &JpegXlDecoder::deliver, this) !=
            JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": the decoder refused the pixel callback");
        read_profile(image);
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        if (!rows_)
            used_out_of_turn(name_);
        rows_->aim_at(image, until);
        // The last band waits for the end of the frame too, so that damage
        // after the last row is still found.
        const bool last = until >= height;
        while (rows_->whole_rows() < until || (last && !frame_done_)) {
            if (frame_done_)
                throw Error(ErrorKind::corrupt, about() + ": the frame ends before all its rows were decoded");
            const JxlDecoderStatus status = step("the pixels");
            if (status == JXL_DEC_FULL_IMAGE)
                frame_done_ = true;
            else if (status != JXL_DEC_NEED_MORE_INPUT)
                throw Error(ErrorKind::corrupt, about() + ": the codestream has no pixels");
        }
        rows_->hand_over();
    }

private:
    std::string about() const { return about_file(format, name_); }

    // Called by libjxl's threads, several at once.
    static void deliver(void* decoder, std::size_t x, std::size_t y, std::size_t count, const void* pixels)
    {
        auto& self = *static_cast<JpegXlDecoder*>(decoder);
        if (std::uint8_t* at = self.rows_->place(x, y, count))
            to_samples(static_cast<const float*>(pixels), count * static_cast<std::size_t>(self.channels_), self.deep_,
                       at);
    }

    // Rounded as libjxl rounds its own integer output.
    static void to_samples(const float* values, std::size_t count, bool deep, std::uint8_t* out)
    {
        const float most = deep ? 65535.0f : 255.0f;
        for (std::size_t i = 0; i < count; ++i) {
            const float value = values[i];
            // Written so that NaN becomes 0.
            const float clamped = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
            const auto sample = static_cast<std::uint32_t>(clamped * most + 0.5f);
            if (deep) {
                out[2 * i] = static_cast<std::uint8_t>(sample >> 8);
                out[2 * i + 1] = static_cast<std::uint8_t>(sample);
            } else {
                out[i] = static_cast<std::uint8_t>(sample);
            }
        }
    }

    void next_event(JxlDecoderStatus wanted, const std::string& what)
    {
        for (;;) {
            const JxlDecoderStatus status = step(what);
            if (status == wanted)
                return;
            if (status != JXL_DEC_NEED_MORE_INPUT)
                throw Error(ErrorKind::corrupt, about() + ": the codestream has no " + what);
        }
    }

    // One call of the decoder on the input it has, after giving it the next
    // chunk of the file where it asked for more. A file that has no more is
    // cut short: the input is never closed, so that libjxl tells that apart
    // from damage.
    JxlDecoderStatus step(const std::string& what)
    {
        if (wants_input_ && !feed(what))
            throw Error(ErrorKind::truncated, about() + ": the file ends in " + what);
        const JxlDecoderStatus status = JxlDecoderProcessInput(decoder_.get());
        if (rows_)
            rows_->check(about());
        if (status == JXL_DEC_ERROR)
            throw Error(ErrorKind::corrupt, about() + ": the data is damaged in " + what);
        wants_input_ = status == JXL_DEC_NEED_MORE_INPUT;
        return status;
    }

    // Hands the decoder the bytes it has not used yet and the next chunk of
    // the file; false at the end of the file.
    bool feed(const std::string& what)
    {
        const std::size_t unused = input_given_ ? JxlDecoderReleaseInput(decoder_.get()) : 0;
        input_given_ = false;
        input_.erase(input_.begin(), input_.end() - static_cast<std::ptrdiff_t>(unused));
        // Growing with what waits keeps a large section from being moved
        // down chunk after chunk.
        const std::size_t chunk = std::max(chunk_bytes_, unused);
        const std::size_t kept = input_.size();
        input_.resize(kept + chunk);
        ReadOutcome outcome;
        const std::size_t got = read_some(file_.get(), input_.data() + kept, chunk, outcome);
        input_.resize(kept + got);
        if (outcome.io_failed)
            throw_short_read(file_.get(), about(), what);
        if (got == 0)
            return false;
        if (JxlDecoderSetInput(decoder_.get(), input_.data(), input_.size()) != JXL_DEC_SUCCESS)
            throw Error(ErrorKind::corrupt, about() + ": the decoder refused its input");
        input_given_ = true;
        return true;
    }

    // The profile of the decoded pixels. sRGB, which a file without a
    // profile is taken to be anyway, is not attached, as for other sources.
    void read_profile(Image& image) const
    {
        JxlColorEncoding encoding;
        // This fails for a profile that has no such short description; the ICC bytes are then
        // asked for instead.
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
        // A failed copy may leave the bytes half written, so they are dropped. Trouble with the
        // profile costs the profile and not the decoded pixels.
        if (JxlDecoderGetColorAsICCProfile(decoder_.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           image.icc_profile.data(), size) != JXL_DEC_SUCCESS)
            image.icc_profile.clear();
    }

    std::string name_;
    File file_;
    std::vector<std::uint8_t> input_;  // the bytes given to the decoder
    std::size_t chunk_bytes_ = 1 << 10;
    bool input_given_ = false;
    bool wants_input_ = true;
    std::optional<ScatteredRows> rows_;                // outlives the decoder that fills it
    std::unique_ptr<void, DestroyRunner> runner_;      // outlives the decoder that uses it
    std::unique_ptr<JxlDecoder, DestroyDecoder> decoder_;
    bool deep_ = false;
    bool alpha_ = false;
    bool grey_ = false;
    int channels_ = 0;
    bool frame_done_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_jpeg_xl(File file, const std::string& name)
{
    return std::make_unique<JpegXlDecoder>(std::move(file), name);
}

#else

// Has the same signature as the real one, so callers need no condition of their own. The file is
// not read.
std::unique_ptr<Decoder> open_jpeg_xl(File, const std::string& name)
{
    throw Error(ErrorKind::unsupported, about_file("JPEG XL", name) + ": this build of Korvel has no JPEG XL reader");
}

#endif

}  // namespace raster
