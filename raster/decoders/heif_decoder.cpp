// HEIF (HEIC) and AVIF through libheif, which brings the HEVC and AV1
// decoders. The primary image, with the rotation, mirroring and crop that
// the format makes part of the image; an EXIF Orientation stays unapplied,
// as for JPEG. 8-bit images give 8-bit tiles, deeper ones 16-bit tiles.

#include "raster/decoders/decoder.h"
#include "raster/decoders/iso_boxes.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/limits.h"
#include "raster/memory/memory.h"
#include "raster/threads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if KORVEL_READS_HEIF
#include <libheif/heif.h>
#endif

namespace raster {

#if KORVEL_READS_HEIF
namespace {

ErrorKind kind_of(const heif_error& error)
{
    switch (error.code) {
    case heif_error_Invalid_input:
        return error.subcode == heif_suberror_End_of_data ? ErrorKind::truncated : ErrorKind::corrupt;
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Plugin_loading_error: return ErrorKind::unsupported;
    case heif_error_Memory_allocation_error: return ErrorKind::too_large;
    default: return ErrorKind::corrupt;
    }
}

// libheif holds a decoded image twice at once: its planes and the
// interleaved copy it converts them to (a grid's or overlay's canvas too).
constexpr std::uint64_t copies_at_once = 2;

// libheif refuses an image, and a grid or overlay canvas, whose width or
// height reaches this before it allocates the pixels; the canvas sizes are
// in the items' data, which its API does not show us. Our memory check
// decides instead of libheif's default of 32768: the side of the largest
// square whose copies it grants at the widest layout. libheif 1.15 limits
// each side, not their product, so a long narrow image beyond that side is
// refused even when it would fit.
int side_limit()
{
    const std::uint64_t bytes = std::max(available_memory().value_or(std::numeric_limits<std::uint64_t>::max()),
                                         limits::memory_check_from);
    const double side = std::sqrt(static_cast<double>(bytes / (copies_at_once * limits::most_bytes_per_pixel)));
    return static_cast<int>(std::min(side, double{1 << 30}));
}

struct FreeContext {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct ReleaseHandle {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ReleaseImage {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct FreeOptions {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

class HeifDecoder final : public Decoder {
public:
    HeifDecoder(File file, const std::string& name) : name_(name)
    {
        format = "HEIF";
        bytes_ = read_to_end(file.get(), about());
        // AVIF is HEIF with AV1 inside; the brands say which the file is.
        const int head = static_cast<int>(std::min<std::size_t>(bytes_.size(), 4096));
        if (heif_has_compatible_brand(bytes_.data(), head, "avif") == 1 ||
            heif_has_compatible_brand(bytes_.data(), head, "avis") == 1)
            format = "AVIF";
        context_.reset(heif_context_alloc());
        if (!context_)
            throw Error(ErrorKind::too_large, about() + ": no memory for the decoder");
        heif_context_set_maximum_image_size_limit(context_.get(), side_limit());
        // The tiles of a grid image (as phones write) are decoded on this
        // many threads; libheif's own default is 4 whatever the cores.
        heif_context_set_max_decoding_threads(context_.get(), static_cast<int>(usable_cores()));
        check(heif_context_read_from_memory_without_copy(context_.get(), bytes_.data(), bytes_.size(), nullptr));
        heif_image_handle* handle = nullptr;
        check(heif_context_get_primary_image_handle(context_.get(), &handle));
        handle_.reset(handle);
        width = heif_image_handle_get_width(handle);
        height = heif_image_handle_get_height(handle);
        if (width <= 0 || height <= 0)
            throw Error(ErrorKind::corrupt, about() + ": no pixels (" + std::to_string(width) + " x " +
                                                std::to_string(height) + ")");
        alpha_ = heif_image_handle_has_alpha_channel(handle);
        deep_ = heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
    }

    Image decode() override
    {
        if (decoded_)
            used_out_of_turn(name_);
        decoded_ = true;
        Image out;
        out.width = width;
        out.height = height;
        out.layout = alpha_ ? Layout::rgba : Layout::rgb;
        out.depth = deep_ ? 16 : 8;
        // libheif's copies live in memory; ours may go to a file.
        reserve_pixels(width, height, copies_at_once * out.bytes_per_pixel(), about());
        reserve_samples(width, height, out.bytes_per_pixel(), about());
        std::unique_ptr<heif_decoding_options, FreeOptions> options(heif_decoding_options_alloc());
        options->strict_decoding = 1;
        const heif_chroma chroma = deep_ ? (alpha_ ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
                                         : (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
        heif_image* decoded = nullptr;
        check(heif_decode_image(handle_.get(), &decoded, heif_colorspace_RGB, chroma, options.get()));
        std::unique_ptr<heif_image, ReleaseImage> image(decoded);
        if (heif_image_get_width(decoded, heif_channel_interleaved) != width ||
            heif_image_get_height(decoded, heif_channel_interleaved) != height)
            throw Error(ErrorKind::corrupt, about() + ": the decoded image is not the size the header declares");
        int stride = 0;
        const std::uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
        if (!pixels)
            throw Error(ErrorKind::corrupt, about() + ": no pixels decoded");
        out.allocate_for_overwrite();
        const std::size_t row_bytes = out.row_bytes();
        for (std::int64_t y = 0; y < height; ++y)
            std::memcpy(out.row(y), pixels + y * static_cast<std::ptrdiff_t>(stride), row_bytes);
        if (deep_)
            widen_to_16_bits(out, heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved));
        image.reset();
        read_profile(out);
        return out;
    }

private:
    std::string about() const { return about_file(format, name_); }

    void check(const heif_error& error) const
    {
        if (error.code == heif_error_Ok)
            return;
        const ErrorKind kind = boxes_run_past_end(bytes_) ? ErrorKind::truncated : kind_of(error);
        std::string message = error.message ? error.message : "libheif failed";
        // Some of libheif's messages end in a line break.
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        throw Error(kind, about() + ": " + message);
    }

    // libheif gives 10- and 12-bit samples in their own range; a 16-bit
    // tile wants the full range, so 1023 (or 4095) becomes 65535.
    static void widen_to_16_bits(Image& image, int bits)
    {
        if (bits <= 0 || bits >= 16)
            return;
        const std::uint32_t max = (1u << bits) - 1;
        std::uint8_t* sample = image.samples.data();
        for (std::uint8_t* end = sample + image.samples.size(); sample != end; sample += 2) {
            const std::uint32_t value = std::min<std::uint32_t>(sample[0] << 8 | sample[1], max);
            const std::uint32_t wide = (value * 65535 + max / 2) / max;
            sample[0] = static_cast<std::uint8_t>(wide >> 8);
            sample[1] = static_cast<std::uint8_t>(wide);
        }
    }

    // An ICC profile travels with the tiles; an nclx colour description is
    // not a profile and is not kept, as a JPEG without one gets none.
    void read_profile(Image& image) const
    {
        const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle_.get());
        if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC)
            return;
        image.icc_profile.resize(heif_image_handle_get_raw_color_profile_size(handle_.get()));
        if (!image.icc_profile.empty())
            check(heif_image_handle_get_raw_color_profile(handle_.get(), image.icc_profile.data()));
    }

    std::string name_;
    std::vector<std::uint8_t> bytes_;  // libheif reads from it without a copy
    std::unique_ptr<heif_context, FreeContext> context_;
    std::unique_ptr<heif_image_handle, ReleaseHandle> handle_;
    bool alpha_ = false;
    bool deep_ = false;
    bool decoded_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_heif(File file, const std::string& name)
{
    return std::make_unique<HeifDecoder>(std::move(file), name);
}

#else

std::unique_ptr<Decoder> open_heif(File, const std::string& name)
{
    throw Error(ErrorKind::unsupported, about_file("HEIF", name) + ": this build of Korvel has no HEIF and AVIF reader");
}

#endif

}  // namespace raster
