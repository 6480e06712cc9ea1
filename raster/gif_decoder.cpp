/*
 * Decodes the first image of a GIF into an 8-bit palette Image the size of the logical screen.
 * giflib pulls its bytes through on_read, which notes short reads in the shared GifContext, and
 * fail() consults those notes to choose the error kind. decode() walks the records in file order,
 * remembering the transparent index until an image descriptor appears, and read_frame() then
 * places the rows on the screen. The giflib handle is closed once the image is made, and a null
 * gif_ marks the object as used.
 */
#include "raster/decoder.h"
#include "raster/error.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace raster {
namespace {

struct GifContext {
    std::FILE* file = nullptr;
    ReadOutcome read;
};

// giflib sees only the byte count, so whether the stream ended or failed has to travel through
// context->read.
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
        // giflib keeps the address of context_, so the object must stay in place while gif_ is
        // open. As the stream is reached through a callback, closing gif_ leaves the FILE to
        // file_.
        gif_ = DGifOpen(&context_, on_read, &error);
        if (!gif_)
            fail(error);
        if (gif_->SWidth <= 0 || gif_->SHeight <= 0) {
            const std::string size = std::to_string(gif_->SWidth) + " x " + std::to_string(gif_->SHeight);
            // A throwing constructor skips the destructor, so the handle is closed by hand.
            close();
            throw Error(ErrorKind::corrupt, "GIF '" + name_ + "': the logical screen is " + size + " pixels");
        }
        format = "GIF";
        width = gif_->SWidth;
        height = gif_->SHeight;
    }

    ~GifDecoder() override { close(); }

    Image decode() override
    {
        if (!gif_)
            throw Error(ErrorKind::corrupt, "GIF '" + name_ + "': the decoder was already used");
        std::optional<int> transparent;
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &record) == GIF_ERROR)
                fail(gif_->Error);
            if (record == TERMINATE_RECORD_TYPE) {
                close();
                throw Error(ErrorKind::corrupt, "GIF '" + name_ + "': the file holds no image");
            }
            if (record == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR)
                    fail(gif_->Error);
                if (code == GRAPHICS_EXT_FUNC_CODE && block) {
                    GraphicsControlBlock control{};
                    // The first byte of a block is its length and the data follow. A later control
                    // block replaces an earlier one, even when it names no transparent colour.
                    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK &&
                        control.TransparentColor != NO_TRANSPARENT_COLOR)
                        transparent = control.TransparentColor;
                    else
                        transparent.reset();
                }
                // The remaining sub-blocks have to be consumed before the next record can be read;
                // giflib sets block to null after the last.
                while (block) {
                    if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR)
                        fail(gif_->Error);
                }
            } else if (record == IMAGE_DESC_RECORD_TYPE) {
                Image image = read_frame(transparent);
                close();
                return image;
            }
        }
    }

private:
    Image read_frame(std::optional<int> transparent)
    {
        if (DGifGetImageDesc(gif_) == GIF_ERROR)
            fail(gif_->Error);
        const GifImageDesc& frame = gif_->Image;
        const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif_->SColorMap;
        if (!colours || colours->ColorCount <= 0 || !colours->Colors) {
            close();
            throw Error(ErrorKind::corrupt, "GIF '" + name_ + "': the first frame has no colour table");
        }
        if (frame.Width <= 0 || frame.Height <= 0) {
            close();
            throw Error(ErrorKind::corrupt, "GIF '" + name_ + "': the first frame is empty");
        }

        Image image = Image::blank(width, height, Layout::palette, 8);
        for (int i = 0; i < std::min(colours->ColorCount, 256); ++i) {
            const GifColorType& c = colours->Colors[i];
            image.palette.push_back({c.Red, c.Green, c.Blue, 255});
        }
        // Screen pixels the frame does not cover take the transparent index, or the background
        // index if there is none. `highest` starts there so that the palette reaches that index
        // even if no frame pixel uses it.
        const int fill = transparent ? *transparent : gif_->SBackGroundColor;
        std::fill(image.samples.begin(), image.samples.end(), static_cast<std::uint8_t>(fill));
        int highest = fill;

        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        auto read_row = [&](int y) {
            if (DGifGetLine(gif_, line.data(), frame.Width) == GIF_ERROR)
                fail(gif_->Error);
            // The row has already been read from the stream, so skipping one outside the screen
            // keeps giflib in step with the data.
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
            // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4,
            // then 2, 6, then 1, 3, 5, 7, 9.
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
        // With 4 colours and a highest index of 6, entries 4 to 6 are added. The resize comes
        // before the alpha write because the transparent index may itself lie past the table.
        if (static_cast<int>(image.palette.size()) <= highest)
            image.palette.resize(static_cast<std::size_t>(highest) + 1, PaletteEntry{0, 0, 0, 255});
        if (transparent)
            image.palette[static_cast<std::size_t>(*transparent)].a = 0;
        return image;
    }

    void close()
    {
        if (gif_) {
            int ignored = 0;
            DGifCloseFile(gif_, &ignored);
            gif_ = nullptr;
        }
    }

    // `error` is taken by value because callers pass gif_->Error, and close() frees the structure
    // holding it. A failed stream read outranks the end of the file, and anything else counts as
    // corrupt.
    [[noreturn]] void fail(int error)
    {
        close();
        const char* text = GifErrorString(error);
        const std::string detail = "GIF '" + name_ + "': " + (text ? text : "error " + std::to_string(error));
        if (context_.read.io_failed)
            throw Error(ErrorKind::io, detail);
        const bool short_data =
            context_.read.hit_eof || error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON;
        throw Error(short_data ? ErrorKind::truncated : ErrorKind::corrupt, detail);
    }

    File file_;
    std::string name_;
    GifContext context_;
    GifFileType* gif_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> open_gif(File file, const std::string& name)
{
    return std::make_unique<GifDecoder>(std::move(file), name);
}

}  // namespace raster
