#pragma once

#include "raster/file.h"

#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace raster {

// Per-handle state for libtiff's callbacks; nothing global, so several TIFFs
// (or several handles on one) may be read at once on different threads.
struct TiffContext {
    std::FILE* file = nullptr;
    ReadOutcome read;
    std::string error;  // the first message, which names the cause
    std::string warning;
};

struct CloseTiff {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, CloseTiff>;

// A handle that reads `context.file` from where it stands, as the one reader
// of the stream; null when libtiff refuses the header (context.error says
// why). `name` stands for the file in libtiff's messages. Both opens throw
// std::bad_alloc when libtiff has no memory for its options.
TiffHandle open_tiff_stream(TiffContext& context, const std::string& name);

// One stream that several handles read, each from a position of its own:
// every read or seek of theirs takes the lock and puts the stream where
// that handle left it first, so each sees the file as if it were its only
// reader. The first handle (open_tiff_stream's) must read nothing while
// those do.
struct SharedTiffStream {
    std::FILE* file = nullptr;
    std::mutex mutex;
};

// The state behind one of those handles; it must outlive the handle.
struct SharedTiffReader {
    SharedTiffStream* stream = nullptr;
    long long position = 0;
    TiffContext context;  // its file is unused: reads go through `stream`
};

// Another handle on the file `reader.stream` holds, reading its first page
// anew; null when that fails.
TiffHandle open_tiff_shared(SharedTiffReader& reader, const std::string& name);

}  // namespace raster
