#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/memory.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace raster {
namespace {

struct GifContext {
    std::FILE* file = nullptr;
    ReadOutcome read;
};

// giflib's error codes: the one place they become kinds. A short read is
// told apart from a failed one by kind_after(), from what on_read saw.
ErrorKind kind_of(int error)
{
    switch (error) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON: return ErrorKind::truncated;
    case D_GIF_ERR_NOT_ENOUGH_MEM: return ErrorKind::too_large;
    default: return ErrorKind::corrupt;
    }
}

struct CloseGif {
    void operator()(GifFileType* gif) const
    {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

int on_read(GifFileType* gif, GifByteType* data, int length)
{
    auto* context = static_cast<GifContext*>(gif->UserData);
    if (length <= 0)
        return 0;
    const std::size_t got = read_some(context->file, data, static_cast<std::size_t>(length), context->read);
    return static_cast<int>(got);
}

class GifDecoder final : public Decoder {
public:
    GifDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        context_.file = file_.get();
        int error = 0;
        gif_.reset(DGifOpen(&context_, on_read, &error));
        if (!gif_)
            fail(error);
        if (gif_->SWidth <= 0 || gif_->SHeight <= 0)
            throw Error(ErrorKind::corrupt, about_file("GIF", name_) + ": the logical screen is " +
                                                std::to_string(gif_->SWidth) + " x " + std::to_string(gif_->SHeight) +
                                                " pixels");
        format = "GIF";
        width = gif_->SWidth;
        height = gif_->SHeight;
    }

    Image decode() override
    {
        if (used_)
            used_out_of_turn(name_);
        used_ = true;
        std::optional<int> transparent;
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_.get(), &record) == GIF_ERROR)
                fail(gif_->Error);
            if (record == TERMINATE_RECORD_TYPE)
                throw Error(ErrorKind::corrupt, about_file("GIF", name_) + ": the file holds no image");
            if (record == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR)
                    fail(gif_->Error);
                if (code == GRAPHICS_EXT_FUNC_CODE && block) {
                    GraphicsControlBlock control{};
                    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK &&
                        control.TransparentColor != NO_TRANSPARENT_COLOR)
                        transparent = control.TransparentColor;
                    else
                        transparent.reset();
                }
                while (block) {
                    if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR)
                        fail(gif_->Error);
                }
            } else if (record == IMAGE_DESC_RECORD_TYPE) {
                return read_frame(transparent);
            }
        }
    }

private:
    Image read_frame(std::optional<int> transparent)
    {
        if (DGifGetImageDesc(gif_.get()) == GIF_ERROR)
            fail(gif_->Error);
        const GifImageDesc& frame = gif_->Image;
        const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif_->SColorMap;
        if (!colours || colours->ColorCount <= 0 || !colours->Colors)
            throw Error(ErrorKind::corrupt, about_file("GIF", name_) + ": the first frame has no colour table");
        if (frame.Width <= 0 || frame.Height <= 0)
            throw Error(ErrorKind::corrupt, about_file("GIF", name_) + ": the first frame is empty");

        reserve_samples(width, height, 1, about_file("GIF", name_));  // one byte a palette index
        Image image = Image::blank(width, height, Layout::palette, 8);
        for (int i = 0; i < std::min(colours->ColorCount, 256); ++i) {
            const GifColorType& c = colours->Colors[i];
            image.palette.push_back({c.Red, c.Green, c.Blue, 255});
        }
        const int fill = transparent ? *transparent : gif_->SBackGroundColor;
        std::fill(image.samples.begin(), image.samples.end(), static_cast<std::uint8_t>(fill));
        int highest = fill;

        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        auto read_row = [&](int y) {
            if (DGifGetLine(gif_.get(), line.data(), frame.Width) == GIF_ERROR)
                fail(gif_->Error);
            const long long screen_y = static_cast<long long>(frame.Top) + y;
            if (screen_y < 0 || screen_y >= height)
                return;
            std::uint8_t* out = image.row(screen_y);
            // Frames that overhang the screen are clipped to it.
            for (int x = 0; x < frame.Width; ++x) {
                const long long screen_x = static_cast<long long>(frame.Left) + x;
                if (screen_x >= width)
                    break;
                out[screen_x] = line[static_cast<std::size_t>(x)];
                highest = std::max<int>(highest, line[static_cast<std::size_t>(x)]);
            }
        };
        if (frame.Interlace) {
            static constexpr int start[] = {0, 4, 2, 1};
            static constexpr int step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < frame.Height; y += step[pass])
                    read_row(y);
        } else {
            for (int y = 0; y < frame.Height; ++y)
                read_row(y);
        }

        // Indices past the colour table show black, as in most readers.
        if (transparent)
            highest = std::max(highest, *transparent);
        if (static_cast<int>(image.palette.size()) <= highest)
            image.palette.resize(static_cast<std::size_t>(highest) + 1, PaletteEntry{0, 0, 0, 255});
        if (transparent)
            image.palette[static_cast<std::size_t>(*transparent)].a = 0;
        return image;
    }

    [[noreturn]] void fail(int error)
    {
        const char* text = GifErrorString(error);
        throw Error(kind_after(context_.read, kind_of(error)),
                    about_file("GIF", name_) + ": " + (text ? text : "error " + std::to_string(error)));
    }

    // Destroyed in reverse order: giflib's state, then the file.
    File file_;
    std::string name_;
    GifContext context_;
    std::unique_ptr<GifFileType, CloseGif> gif_;
    bool used_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_gif(File file, const std::string& name)
{
    return std::make_unique<GifDecoder>(std::move(file), name);
}

}  // namespace raster
