#include "raster/decoders/decoder.h"
#include "raster/decoders/jpeg_coefficients.h"

#include "raster/error.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <new>

// jpeglib.h first: jerror.h lists some codes only under jconfig.h's settings.
#include <jpeglib.h>
#include <jerror.h>

namespace raster {
namespace {

// libjpeg's error manager with a way back: error_exit longjmps to the setjmp
// in the guarded frame that called into the library.
struct Guard {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    ErrorKind kind = ErrorKind::corrupt;
    char message[JMSG_LENGTH_MAX] = {};
    bool stopped = false;  // the jump was a stop asked for, not an error
};

ErrorKind kind_of(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF:
    case JERR_INPUT_EOF:
    case JERR_INPUT_EMPTY:
        return ErrorKind::truncated;
    case JERR_OUT_OF_MEMORY:
    case JERR_IMAGE_TOO_BIG:
        return ErrorKind::too_large;
    case JERR_FILE_READ:
        return ErrorKind::io;
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CCIR601_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_FRACT_SAMPLE_NOTIMPL:
    case JERR_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_SOF_UNSUPPORTED:
    case JERR_UNKNOWN_MARKER:
        return ErrorKind::unsupported;
    default:
        return ErrorKind::corrupt;
    }
}

// The warnings that mean pixels are missing or made up: libjpeg would go on
// and fill the gap with grey.
bool is_damage_warning(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
        return true;
    default:
        return false;
    }
}

void guard_error_exit(j_common_ptr info)
{
    Guard* guard = reinterpret_cast<Guard*>(info->err);
    guard->kind = kind_of(info->err->msg_code);
    (*info->err->format_message)(info, guard->message);
    std::longjmp(guard->jump, 1);
}

void guard_emit_message(j_common_ptr info, int level)
{
    if (level == -1 && is_damage_warning(info->err->msg_code))
        guard_error_exit(info);
    if (level == -1)
        ++info->err->num_warnings;
}

void install_guard(Guard& guard, jpeg_decompress_struct& info)
{
    info.err = jpeg_std_error(&guard.manager);
    guard.manager.error_exit = guard_error_exit;
    guard.manager.emit_message = guard_emit_message;
}

class JpegDecoder;

// libjpeg's progress hook: called between the rows of blocks of every scan
// that a file of several scans absorbs in jpeg_start_decompress, before its
// first row can come out (seconds for a large progressive file), and with
// every batch of scanlines. A stop asked for ends the decode there.
struct StopWatch {
    jpeg_progress_mgr manager;
    const JpegDecoder* decoder = nullptr;
};

// Everything libjpeg touches lives in this plain struct, so that a longjmp
// out of the library skips no destructor.
struct Decompression {
    jpeg_decompress_struct info;
    Guard guard;
    StopWatch stop_watch;
    JOCTET* icc = nullptr;  // malloc'd by jpeg_read_icc_profile
    unsigned int icc_length = 0;
    JpegCoefficients coefficients;
};

struct DestroyDecompression {
    void operator()(Decompression* d) const
    {
        jpeg_destroy_decompress(&d->info);
        std::free(d->icc);
        delete d;
    }
};

// The guarded frames: setjmp here, only trivially destructible locals, and
// false when libjpeg reported a fatal error or a warning we treat as one.
bool guarded_open(Decompression* d, std::FILE* stream, const std::string& about)
{
    if (setjmp(d->guard.jump))
        return false;
    jpeg_create_decompress(&d->info);
    d->coefficients.install(d->info, about);
    jpeg_stdio_src(&d->info, stream);
    jpeg_save_markers(&d->info, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(&d->info, TRUE);
    if (!jpeg_read_icc_profile(&d->info, &d->icc, &d->icc_length)) {
        d->icc = nullptr;
        d->icc_length = 0;
    }
    return true;
}

bool guarded_start(Decompression* d)
{
    if (setjmp(d->guard.jump))
        return false;
    jpeg_start_decompress(&d->info);
    return true;
}

// Reads scanlines until `until` are complete; at the end also reads up to
// EOI, so that damage after the last scanline is noticed too.
bool guarded_read(Decompression* d, Image& image, JDIMENSION until)
{
    if (setjmp(d->guard.jump))
        return false;
    while (d->info.output_scanline < until) {
        JSAMPROW rows[16];
        const JDIMENSION first = d->info.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, until - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = image.row(first + i);
        jpeg_read_scanlines(&d->info, rows, count);
    }
    if (until == d->info.output_height)
        jpeg_finish_decompress(&d->info);
    return true;
}

class JpegDecoder final : public RowDecoder {
public:
    JpegDecoder(File file, const std::string& name) : file_(std::move(file)), name_(name)
    {
        install_guard(d_->guard, d_->info);
        if (!guarded_open(d_.get(), file_.get(), about_file("JPEG", name_)))
            fail();
        // After jpeg_create_decompress, which clears the field.
        d_->stop_watch.manager.progress_monitor = look_for_stop;
        d_->stop_watch.decoder = this;
        d_->info.progress = &d_->stop_watch.manager;
        if (d_->icc)
            icc_.assign(d_->icc, d_->icc + d_->icc_length);
        format = "JPEG";
        width = d_->info.image_width;
        height = d_->info.image_height;
        switch (d_->info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            layout_ = Layout::grey;
            d_->info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            layout_ = Layout::rgb;
            d_->info.out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            layout_ = Layout::cmyk;
            d_->info.out_color_space = JCS_CMYK;
            break;
        default:
            throw Error(ErrorKind::unsupported, about_file("JPEG", name_) + ": " +
                                                    std::to_string(d_->info.num_components) +
                                                    " components in an unknown colour space");
        }
    }

    Image begin() override
    {
        if (stage_ != Stage::opened)
            used_out_of_turn(name_);
        stage_ = Stage::over;  // unless every step below succeeds
        Image image;
        image.width = width;
        image.height = height;
        image.layout = layout_;
        image.depth = 8;
        image.icc_profile = std::move(icc_);
        if (!guarded_start(d_.get()))
            fail();
        stage_ = Stage::reading;
        return image;
    }

    void read_rows(Image& image, std::int64_t until) override
    {
        const std::int64_t first = d_->info.output_scanline;
        if (until <= first)
            return;
        if (stage_ != Stage::reading)
            used_out_of_turn(name_);
        stage_ = Stage::over;  // unless the rows are read
        if (!guarded_read(d_.get(), image, static_cast<JDIMENSION>(until)))
            fail();
        if (until < height)
            stage_ = Stage::reading;
        // Adobe writers store CMYK with 0 meaning full ink.
        if (layout_ == Layout::cmyk && d_->info.saw_Adobe_marker)
            for (std::int64_t y = first; y < until; ++y)
                for (std::uint8_t *sample = image.row(y), *end = sample + image.row_bytes(); sample != end; ++sample)
                    *sample = static_cast<std::uint8_t>(255 - *sample);
    }

private:
    enum class Stage { opened, reading, over };

    // Called from inside libjpeg, so ends it as its error manager does.
    static void look_for_stop(j_common_ptr info)
    {
        if (!reinterpret_cast<const StopWatch*>(info->progress)->decoder->stop_requested())
            return;
        Guard* guard = reinterpret_cast<Guard*>(info->err);
        guard->stopped = true;
        std::longjmp(guard->jump, 1);
    }

    // The kind was decided from libjpeg's message code, in kind_of(),
    // unless the coefficient arrays could not be had.
    [[noreturn]] void fail()
    {
        if (d_->guard.stopped)
            throw Stopped();
        if (d_->coefficients.failure())
            std::rethrow_exception(d_->coefficients.failure());
        throw Error(d_->guard.kind, about_file("JPEG", name_) + ": " + d_->guard.message);
    }

    File file_;
    std::string name_;
    // Value-initialised, so jpeg_destroy is safe even before jpeg_create.
    std::unique_ptr<Decompression, DestroyDecompression> d_{new Decompression()};
    std::vector<std::uint8_t> icc_;
    Layout layout_ = Layout::rgb;
    Stage stage_ = Stage::opened;
};

}  // namespace

std::unique_ptr<Decoder> open_jpeg(File file, const std::string& name)
{
    try {
        return std::make_unique<JpegDecoder>(std::move(file), name);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_large, about_file("JPEG", name) + ": out of memory reading the header");
    }
}

}  // namespace raster
