// libFuzzer target: arbitrary bytes through the real path of a run, in
// memory: open by content, decode band by band, and encode a tile at the
// top of every band as PNG and as JPEG. Bands of an odd number of rows cut
// across strips, tiles and row groups. Anything but a raster::Error is a
// finding.

#include "raster/encoders/encoders.h"
#include "raster/error.h"
#include "raster/file.h"
#include "raster/memory/memory.h"
#include "raster/source.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// libFuzzer ends the run as out of memory when the resident size passes
// -rss_limit_mb (2048 unless given, 0 for none); the memory checks see only
// the machine's memory, which may be far more. They grant three quarters of
// the limit, less what is resident, so that an input needing more is
// refused as too large as on a smaller machine: a quarter stays for what
// they do not count, ASan's quarantine of freed blocks (256 MiB) above all.
// A HEIF grid's or overlay's canvas, sized by the item's data rather than
// by the declared size the pixel bound below sees, is held to it too.
// They grant 1.5 GiB at most, whatever the limit: a canvas of 3 GiB takes
// some 20 s to decode under ASan, near -timeout, and like the images the
// pixel bound leaves out it is too slow to fuzz.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    constexpr std::uint64_t most_granted_mb = 1536;
    std::uint64_t limit_mb = 2048;
    for (int i = 1; i < *argc; ++i)
        std::sscanf((*argv)[i], "-rss_limit_mb=%" SCNu64, &limit_mb);
    const std::uint64_t granted_mb = limit_mb == 0 ? most_granted_mb : std::min(limit_mb / 4 * 3, most_granted_mb);
    raster::set_resident_limit(granted_mb << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!stream)
        return 0;
    try {
        raster::SourceImage source(raster::File(stream), "fuzz input");
        // Decoding a genuinely large image under ASan is too slow to fuzz,
        // so those are left out before the memory checks are asked. Qt's own
        // 128 MB reader limit stays on for the same reason.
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
