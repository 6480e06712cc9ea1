// Formats of floating-point samples, recognised so that they are refused by
// name (see floating_point.h) rather than called unknown.

#include "raster/decoders/decoder.h"
#include "raster/error.h"
#include "raster/floating_point.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace raster {

std::unique_ptr<Decoder> open_floating_point(File file, const std::string& name)
{
    char head[10] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    const char* format = "PFM";
    if (got >= 4 && std::memcmp(head, "v/1\x01", 4) == 0)
        format = "OpenEXR";
    else if (got >= 2 && head[0] == '#' && head[1] == '?')
        format = "Radiance HDR";
    throw Error(ErrorKind::unsupported, about_file(format, name) + ": " + std::string(floating_point_refusal));
}

}  // namespace raster
