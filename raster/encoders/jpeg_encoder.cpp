#include "raster/encoders/encoders.h"

#include "raster/convert.h"
#include "raster/error.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace raster {
namespace {

// Everything libjpeg touches lives in this struct, owned outside the
// guarded frame, so that a longjmp out of the library skips no destructor.
struct Compression {
    jpeg_compress_struct info;
    jpeg_error_mgr manager;
    jpeg_destination_mgr destination;
    std::jmp_buf jump;
    int code = 0;
    char message[JMSG_LENGTH_MAX] = {};
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
    // The file, written by libjpeg straight into the vector that is returned.
    std::vector<std::uint8_t> output;
};

void error_exit(j_common_ptr info)
{
    Compression* c = reinterpret_cast<Compression*>(info->client_data);
    c->code = info->err->msg_code;
    (*info->err->format_message)(info, c->message);
    std::longjmp(c->jump, 1);
}

void ignore_message(j_common_ptr, int) {}

Compression& compression_of(j_compress_ptr info)
{
    return *static_cast<Compression*>(info->client_data);
}

bool grow(std::vector<std::uint8_t>& output) noexcept
{
    try {
        output.resize(output.size() * 2);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void start_output(j_compress_ptr info)
{
    Compression& c = compression_of(info);
    c.destination.next_output_byte = c.output.data();
    c.destination.free_in_buffer = c.output.size();
}

// libjpeg calls this with the whole buffer full.
boolean more_output(j_compress_ptr info)
{
    Compression& c = compression_of(info);
    const std::size_t used = c.output.size();
    if (!grow(c.output))
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 10);
    c.destination.next_output_byte = c.output.data() + used;
    c.destination.free_in_buffer = c.output.size() - used;
    return TRUE;
}

void end_output(j_compress_ptr info)
{
    Compression& c = compression_of(info);
    c.output.resize(c.output.size() - c.destination.free_in_buffer);
}

struct DestroyCompression {
    void operator()(Compression* c) const
    {
        // Value-initialised, so this is safe even before jpeg_create_compress.
        jpeg_destroy_compress(&c->info);
        delete c;
    }
};

// The guarded frame: setjmp here and only trivially destructible locals.
bool guarded_compress(Compression* c, const Image* image, const Box* box, int quality)
{
    if (setjmp(c->jump))
        return false;
    jpeg_create_compress(&c->info);
    c->info.client_data = c;
    c->info.dest = &c->destination;
    c->info.image_width = static_cast<JDIMENSION>(box->right - box->left);
    c->info.image_height = static_cast<JDIMENSION>(box->bottom - box->top);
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
    const std::size_t left = static_cast<std::size_t>(box->left) * 3;
    while (c->info.next_scanline < c->info.image_height) {
        if (c->stop && c->stop->load(std::memory_order_relaxed)) {
            c->stopped = true;
            return false;  // jpeg_destroy_compress then abandons the rest
        }
        // libjpeg only reads the rows, its API just is not const.
        JSAMPROW row = const_cast<std::uint8_t*>(image->row(box->top + c->info.next_scanline) + left);
        jpeg_write_scanlines(&c->info, &row, 1);
    }
    jpeg_finish_compress(&c->info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const Image& rgb8, int quality)
{
    return encode_jpeg(rgb8, Box{0, 0, rgb8.width, rgb8.height}, quality);
}

std::vector<std::uint8_t> encode_jpeg(const Image& rgb8, const Box& box, int quality, const std::atomic<bool>* stop)
{
    if (rgb8.layout != Layout::rgb || rgb8.depth != 8)
        throw Error(ErrorKind::unsupported, about_tile("JPEG") + ": written from 8-bit RGB only");
    const std::int64_t width = box.right - box.left, height = box.bottom - box.top;
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        throw Error(ErrorKind::unsupported, about_tile("JPEG") + ": cannot be " + std::to_string(width) + " x " +
                                                std::to_string(height) + " pixels");
    if (box.left < 0 || box.top < 0 || box.right > rgb8.width || box.bottom > rgb8.height)
        throw std::logic_error(about_tile("JPEG") + ": the box lies outside the image");
    std::unique_ptr<Compression, DestroyCompression> c;
    try {
        c.reset(new Compression());
        // Room for a quality-95 photo at about two bits a pixel; it doubles
        // while libjpeg needs more.
        c->output.resize(static_cast<std::size_t>(width * height) / 4 + 4096);
    } catch (const std::bad_alloc&) {
        throw Error(ErrorKind::too_large, about_tile("JPEG") + ": out of memory");
    }
    c->info.err = jpeg_std_error(&c->manager);
    c->info.client_data = c.get();
    c->manager.error_exit = error_exit;
    c->manager.emit_message = ignore_message;
    c->destination.init_destination = start_output;
    c->destination.empty_output_buffer = more_output;
    c->destination.term_destination = end_output;
    c->stop = stop;
    if (!guarded_compress(c.get(), &rgb8, &box, quality)) {
        if (c->stopped)
            throw Stopped();
        // The kind from libjpeg's message code: out of memory, or a setting
        // it refuses for this image.
        const ErrorKind kind = c->code == JERR_OUT_OF_MEMORY ? ErrorKind::too_large : ErrorKind::unsupported;
        throw Error(kind, about_tile("JPEG") + ": " + c->message);
    }
    // The finished tile waits in memory counted by its size: no spare room.
    c->output.shrink_to_fit();
    return std::move(c->output);
}

std::vector<std::uint8_t> encode_jpeg_tile(const Image& image, const Box& box, int quality,
                                           const std::atomic<bool>* stop)
{
    if (image.layout == Layout::rgb && image.depth == 8)
        return encode_jpeg(image, box, quality, stop);
    const Image rgb8 = prepare_for_jpeg(crop(image, box));
    return encode_jpeg(rgb8, Box{0, 0, rgb8.width, rgb8.height}, quality, stop);
}

}  // namespace raster
