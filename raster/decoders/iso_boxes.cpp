#include "raster/decoders/iso_boxes.h"

namespace raster {

bool boxes_run_past_end(std::span<const std::uint8_t> file)
{
    auto big_endian = [&](std::uint64_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | file[at + i];
        return value;
    };
    std::uint64_t at = 0;
    while (at < file.size()) {
        if (file.size() - at < 8)
            return true;  // not even a box header
        std::uint64_t size = big_endian(at, 4);
        if (size == 0)
            return false;  // the last box, to the end of the file
        if (size == 1) {
            if (file.size() - at < 16)
                return true;
            size = big_endian(at + 8, 8);
        }
        if (size < 8)
            return false;  // damaged, not cut short
        if (size > file.size() - at)
            return true;
        at += size;
    }
    return false;
}

}  // namespace raster
