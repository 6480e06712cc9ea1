#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace raster {

// Qt's BMP reader pads a file cut short in its pixel data and takes bit
// masks that leave a colour with no bits. This looks at the headers of an
// uncompressed BMP first and throws Error (truncated or corrupt) for both,
// and Error(too_large) for more pixels than memory holds.
// Other files and compressed BMPs pass untouched; the stream is rewound.
void check_bmp(std::FILE* stream, const std::string& name);

// Width and height from the header of a BMP with a Windows header (40 bytes
// or more), or nothing for other files; the stream is rewound. Qt's reader
// refuses the header of a BMP too large for it, whose size we still know.
std::optional<std::pair<std::int64_t, std::int64_t>> bmp_size(std::FILE* stream);

}  // namespace raster
