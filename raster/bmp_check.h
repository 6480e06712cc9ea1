#pragma once

#include <cstdio>
#include <string>

namespace raster {

// Qt's BMP reader pads a file cut short in its pixel data and takes bit
// masks that leave a colour with no bits. This looks at the headers of an
// uncompressed BMP first and throws Error (truncated or corrupt) for both,
// and Error(too_large) for more pixels than memory holds.
// Other files and compressed BMPs pass untouched; the stream is rewound.
void check_bmp(std::FILE* stream, const std::string& name);

}  // namespace raster
