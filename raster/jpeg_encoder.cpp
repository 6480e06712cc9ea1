#include "raster/codecs.h"

#include "raster/error.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace raster {
namespace {

// Everything libjpeg touches lives in this plain struct, so that a longjmp
// out of the library skips no destructor.
struct Compression {
    jpeg_compress_struct info;
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    int code = 0;
    char message[JMSG_LENGTH_MAX] = {};
    unsigned char* output = nullptr;  // malloc'd by jpeg_mem_dest
    unsigned long output_size = 0;
};

void error_exit(j_common_ptr info)
{
    Compression* c = reinterpret_cast<Compression*>(info->client_data);
    c->code = info->err->msg_code;
    (*info->err->format_message)(info, c->message);
    std::longjmp(c->jump, 1);
}

void ignore_message(j_common_ptr, int) {}

struct DestroyCompression {
    void operator()(Compression* c) const
    {
        // Value-initialised, so this is safe even before jpeg_create_compress.
        jpeg_destroy_compress(&c->info);
        std::free(c->output);
        delete c;
    }
};

// The guarded frame: setjmp here and only trivially destructible locals.
bool guarded_compress(Compression* c, const Image* image, int quality)
{
    if (setjmp(c->jump))
        return false;
    jpeg_create_compress(&c->info);
    c->info.client_data = c;
    jpeg_mem_dest(&c->info, &c->output, &c->output_size);
    c->info.image_width = static_cast<JDIMENSION>(image->width);
    c->info.image_height = static_cast<JDIMENSION>(image->height);
    c->info.input_components = 3;
    c->info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c->info);
    jpeg_set_quality(&c->info, quality, TRUE);
    c->info.optimize_coding = FALSE;
    c->info.comp_info[0].h_samp_factor = 2;
    c->info.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i) {
        c->info.comp_info[i].h_samp_factor = 1;
        c->info.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c->info, TRUE);
    while (c->info.next_scanline < c->info.image_height) {
        // libjpeg only reads the rows, its API just is not const.
        JSAMPROW row = const_cast<std::uint8_t*>(image->row(c->info.next_scanline));
        jpeg_write_scanlines(&c->info, &row, 1);
    }
    jpeg_finish_compress(&c->info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const Image& rgb8, int quality)
{
    if (rgb8.layout != Layout::rgb || rgb8.depth != 8)
        throw Error(ErrorKind::unsupported, about_tile("JPEG") + ": written from 8-bit RGB only");
    if (rgb8.width <= 0 || rgb8.height <= 0 || rgb8.width > JPEG_MAX_DIMENSION || rgb8.height > JPEG_MAX_DIMENSION)
        throw Error(ErrorKind::unsupported, about_tile("JPEG") + ": cannot be " + std::to_string(rgb8.width) + " x " +
                                                std::to_string(rgb8.height) + " pixels");
    const std::unique_ptr<Compression, DestroyCompression> c(new Compression());
    c->info.err = jpeg_std_error(&c->manager);
    c->info.client_data = c.get();
    c->manager.error_exit = error_exit;
    c->manager.emit_message = ignore_message;
    if (!guarded_compress(c.get(), &rgb8, quality)) {
        // The kind from libjpeg's message code: out of memory, or a setting
        // it refuses for this image.
        const ErrorKind kind = c->code == JERR_OUT_OF_MEMORY ? ErrorKind::too_large : ErrorKind::unsupported;
        throw Error(kind, about_tile("JPEG") + ": " + c->message);
    }
    try {
        return std::vector<std::uint8_t>(c->output, c->output + c->output_size);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_large,
                    about_tile("JPEG") + ": out of memory for its " + std::to_string(c->output_size) + " bytes");
    }
}

}  // namespace raster
