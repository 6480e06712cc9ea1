// libFuzzer target: arbitrary bytes through the real path of a run, in
// memory: open by content, decode band by band, and encode a tile at the
// top of every band as PNG and as JPEG. Bands of an odd number of rows cut
// across strips, tiles and row groups. Anything but a raster::Error is a
// finding.

#include "raster/codecs.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!stream)
        return 0;
    try {
        raster::SourceImage source(raster::File(stream), "fuzz input");
        // The product's only limit is the machine's memory (reserve_check);
        // libFuzzer's malloc and RSS limits would report a genuinely large
        // image as a crash, and decoding one under ASan is too slow to fuzz.
        // Qt's own 128 MB reader limit stays on for the same reason.
        if (source.width() > (std::int64_t{1} << 26) / std::max<std::int64_t>(source.height(), 1))
            return 0;
        constexpr std::int64_t band_rows = 61;
        for (;;) {
            const std::int64_t top = source.rows_done();
            const std::shared_ptr<const raster::Image> band = source.next_band(band_rows);
            if (!band)
                break;
            const std::int64_t rows = source.rows_done() - top;
            const raster::Box box{0, top, std::min<std::int64_t>(band->width, 97), top + std::min<std::int64_t>(rows, 61)};
            // As a run encodes tiles.
            try {
                raster::encode_png(*band, box);
            } catch (const raster::Error& error) {
                // CMYK has no PNG form; nothing else may fail here.
                if (error.kind() != raster::ErrorKind::unsupported)
                    __builtin_trap();
            }
            raster::encode_jpeg_tile(*band, box, 95);
        }
    } catch (const raster::Error&) {
    }
    return 0;
}
