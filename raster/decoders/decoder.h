#pragma once

#include "raster/error.h"
#include "raster/file.h"
#include "raster/image.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace raster {

// One format's reader, made by reading just the header of an open file.
// decode() reads the pixels; it is called at most once, and after it has
// thrown the decoder is not used again. A call against that is a bug in the
// caller and throws std::logic_error, never Error: nothing is wrong with
// the file.
//
// A decode may be asked, from another thread, to end early (the run that
// wanted it was abandoned): a reader that can looks at stop_requested()
// between rows, chunks or scans and then throws Stopped. One that never
// looks is not waited for (see SourceImage::stop).
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual Image decode() = 0;

    // The flag that asks for the stop; set once, before the decode.
    void listen_for_stop(std::shared_ptr<const std::atomic<bool>> flag) { stop_flag_ = std::move(flag); }

    std::string format;  // "PNG", "JPEG", ...
    std::int64_t width = 0;
    std::int64_t height = 0;

protected:
    // Cheap enough to ask between rows.
    bool stop_requested() const noexcept { return stop_flag_ && stop_flag_->load(std::memory_order_relaxed); }

    [[noreturn]] void used_out_of_turn(const std::string& name) const
    {
        throw std::logic_error(about_file(format, name) + ": the decoder was already used");
    }

private:
    std::shared_ptr<const std::atomic<bool>> stop_flag_;
};

// A reader that can also deliver the rows top to bottom, a band at a time,
// so that a source far larger than memory can be read a few bands at once.
// begin() returns the image's description (size, layout, palette, profile)
// with no samples; or, where this file's rows can only be had all at once
// (an interlaced PNG), the whole image with room for every row. read_rows()
// reads on until `until` rows are complete into an image holding at least
// the rows from the last call's `until` on, the last call also checking what
// follows the pixel data. After a throw neither is called again. A source
// reads a band in several calls of a few megabytes each and looks for a
// stop between them, so read_rows() need not look itself; begin(), which
// may read the whole image, should where it is long.
class RowDecoder : public Decoder {
public:
    Image decode() final
    {
        Image image = begin();
        if (image.samples.empty())
            image.allocate_for_overwrite();
        read_rows(image, image.height);
        return image;
    }
    virtual Image begin() = 0;
    virtual void read_rows(Image& image, std::int64_t until) = 0;
    // Whether begin() decodes all or nearly all of the image before it
    // returns, in a library that cannot be told to stop (an interlaced PNG,
    // an untiled JPEG 2000): the source then calls it on a thread it can
    // leave to finish alone, as it does a whole decode.
    virtual bool begins_with_the_whole_decode() const { return false; }
};

// Opens `file` (positioned at its start) with the reader its first bytes
// call for (formats.cpp), or with Qt's readers when no signature matches.
std::unique_ptr<Decoder> open_by_content(File file, const std::string& name);

// Each reads the header from `file` (positioned at its start) and throws
// Error when it is not a valid header of that format.
std::unique_ptr<Decoder> open_png(File file, const std::string& name);
std::unique_ptr<Decoder> open_jpeg(File file, const std::string& name);
// libtiff: the first page only.
std::unique_ptr<Decoder> open_tiff(File file, const std::string& name);
// GIF, read here: the first frame as a viewer first shows it.
std::unique_ptr<Decoder> open_gif(File file, const std::string& name);
// Windows and OS/2 bitmaps, read here; a JPEG or PNG stream inside goes to
// that reader.
std::unique_ptr<Decoder> open_bmp(File file, const std::string& name);
// libwebp: still images and the first frame of an animation.
std::unique_ptr<Decoder> open_webp(File file, const std::string& name);
// PBM, PGM, PPM (plain and raw) and PAM, in their own depths up to 16 bits.
std::unique_ptr<Decoder> open_netpbm(File file, const std::string& name);
// QOI, RGB or RGBA.
std::unique_ptr<Decoder> open_qoi(File file, const std::string& name);
// OpenEXR, Radiance HDR and PFM: always throws Error(unsupported), naming
// the format.
std::unique_ptr<Decoder> open_floating_point(File file, const std::string& name);
// Truevision TGA, found by a plausible header (it has no signature).
std::unique_ptr<Decoder> open_tga(File file, const std::string& name);
// Windows icons and cursors: the largest entry, exactly as stored.
std::unique_ptr<Decoder> open_ico(File file, const std::string& name);
// Apple icon families: the largest entry.
std::unique_ptr<Decoder> open_icns(File file, const std::string& name);
// Photoshop PSD and PSB: the flattened composite image.
std::unique_ptr<Decoder> open_psd(File file, const std::string& name);
// ZSoft PCX.
std::unique_ptr<Decoder> open_pcx(File file, const std::string& name);
// Silicon Graphics image (SGI, RGB, BW).
std::unique_ptr<Decoder> open_sgi(File file, const std::string& name);
// Sun raster.
std::unique_ptr<Decoder> open_sun_raster(File file, const std::string& name);
// DirectDraw Surface: the top mip level of the first surface.
std::unique_ptr<Decoder> open_dds(File file, const std::string& name);
// FITS: integer samples, the first 2-D plane of the primary array.
std::unique_ptr<Decoder> open_fits(File file, const std::string& name);
// HEIF and AVIF through libheif: the primary image.
std::unique_ptr<Decoder> open_heif(File file, const std::string& name);
// JPEG XL through libjxl.
std::unique_ptr<Decoder> open_jpeg_xl(File file, const std::string& name);
// JPEG 2000 (JP2 files and raw codestreams) through openjpeg.
std::unique_ptr<Decoder> open_jpeg2000(File file, const std::string& name);
// Any other format Qt's image readers know, found from the content.
std::unique_ptr<Decoder> open_with_qt(File file, const std::string& name);

}  // namespace raster
