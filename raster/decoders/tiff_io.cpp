/*
 * Connects libtiff to C stdio streams through callbacks, for reading only. Each open passes
 * libtiff two pointers: one reaches the read, seek and size callbacks, the other the message
 * handlers, which store text in that handle's TiffContext. A plain handle moves the stream's own
 * position; a shared one keeps its position in its SharedTiffReader and restores it under the
 * stream's mutex before reading or seeking. The state behind a handle must outlive it, because
 * libtiff keeps the raw pointers.
 */
#include "raster/decoders/tiff_io.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace raster {
namespace {

std::string format_message(const char* module, const char* format, va_list args)
{
    // Longer messages are cut to 511 characters, as vsnprintf always leaves room for the
    // terminator.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string message = text;
    if (module && *module)
        message = std::string(module) + ": " + message;
    return message;
}

int on_error(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* context = static_cast<TiffContext*>(user);
    if (context->error.empty())  // the first message names the cause
        context->error = format_message(module, format, args);
    // Nonzero tells libtiff the message is dealt with, so its global handlers are not called as
    // well.
    return 1;
}

int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    // Unlike errors, each warning replaces the one before, so the last one remains.
    static_cast<TiffContext*>(user)->warning = format_message(module, format, args);
    return 1;
}

// Takes 64-bit offsets, since plain fseek takes a long, which has 32 bits on Windows.
int seek_to(std::FILE* file, long long offset, int whence)
{
#ifdef _WIN32
    return _fseeki64(file, offset, whence);
#else
    return fseeko(file, static_cast<off_t>(offset), whence);
#endif
}

long long tell(std::FILE* file)
{
#ifdef _WIN32
    return _ftelli64(file);
#else
    return ftello(file);
#endif
}

toff_t size_of(std::FILE* file)
{
    const long long here = tell(file);
    if (here < 0 || seek_to(file, 0, SEEK_END) != 0)
        return 0;
    const long long end = tell(file);
    // Puts the stream back, because a plain handle's next read starts wherever the stream stands.
    seek_to(file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<toff_t>(end);
}

tmsize_t on_read(thandle_t handle, void* data, tmsize_t size)
{
    auto* context = static_cast<TiffContext*>(handle);
    if (size <= 0)
        return 0;
    const std::size_t got = read_some(context->file, data, static_cast<std::size_t>(size), context->read);
    return static_cast<tmsize_t>(got);
}

tmsize_t on_write(thandle_t, void*, tmsize_t)
{
    return 0;
}

toff_t on_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* context = static_cast<TiffContext*>(handle);
    // libtiff passes negative SEEK_CUR/SEEK_END offsets as wrapped unsigned.
    if (seek_to(context->file, static_cast<long long>(offset), whence) != 0)
        return static_cast<toff_t>(-1);
    // A failed tell gives -1, which the cast turns into the same failure value as above.
    return static_cast<toff_t>(tell(context->file));
}

int on_close(thandle_t)
{
    return 0;  // the File closes the stream
}

toff_t on_size(thandle_t handle)
{
    return size_of(static_cast<TiffContext*>(handle)->file);
}

int on_map(thandle_t, void**, toff_t*)
{
    return 0;
}

void on_unmap(thandle_t, void*, toff_t) {}

tmsize_t on_shared_read(thandle_t handle, void* data, tmsize_t size)
{
    auto* reader = static_cast<SharedTiffReader*>(handle);
    if (size <= 0)
        return 0;
    std::lock_guard lock(reader->stream->mutex);
    std::FILE* file = reader->stream->file;
    if (seek_to(file, reader->position, SEEK_SET) != 0) {
        // A return of 0 alone would look like the end of the file, so the failed seek is recorded
        // here.
        reader->context.read.io_failed = true;
        return 0;
    }
    const std::size_t got = read_some(file, data, static_cast<std::size_t>(size), reader->context.read);
    // Advances by what arrived, not what was asked: from 100, a request for 50 that gets 20 leaves
    // 120.
    reader->position += static_cast<long long>(got);
    return static_cast<tmsize_t>(got);
}

toff_t on_shared_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* reader = static_cast<SharedTiffReader*>(handle);
    std::lock_guard lock(reader->stream->mutex);
    std::FILE* file = reader->stream->file;
    // The first seek gives SEEK_CUR its base: at position 100, an offset of -8 leads to 92. On
    // failure the reader's position stays unchanged.
    if (seek_to(file, reader->position, SEEK_SET) != 0 || seek_to(file, static_cast<long long>(offset), whence) != 0)
        return static_cast<toff_t>(-1);
    const long long at = tell(file);
    if (at < 0)
        return static_cast<toff_t>(-1);
    reader->position = at;
    return static_cast<toff_t>(at);
}

toff_t on_shared_size(thandle_t handle)
{
    auto* reader = static_cast<SharedTiffReader*>(handle);
    std::lock_guard lock(reader->stream->mutex);
    return size_of(reader->stream->file);
}

TiffHandle open_with(const std::string& name, TiffContext& context, thandle_t handle, TIFFReadWriteProc read,
                     TIFFSeekProc seek, TIFFSizeProc size)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &context);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, &context);
    // "m": read through the procs, never by mapping the file.
    TiffHandle tiff(TIFFClientOpenExt(name.c_str(), "rm", handle, read, on_write, seek, on_close, size, on_map,
                                      on_unmap, options));
    // libtiff copies the handlers while opening, so the options can go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

}  // namespace

TiffHandle open_tiff_stream(TiffContext& context, const std::string& name)
{
    return open_with(name, context, &context, on_read, on_seek, on_size);
}

TiffHandle open_tiff_shared(SharedTiffReader& reader, const std::string& name)
{
    // The callbacks cast the handle back to SharedTiffReader, the message handlers theirs to
    // TiffContext, so the two pointers must not be swapped.
    return open_with(name, reader.context, &reader, on_shared_read, on_shared_seek, on_shared_size);
}

}  // namespace raster
