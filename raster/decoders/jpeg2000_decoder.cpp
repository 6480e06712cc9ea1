// Placeholder until the reader is written.

#include "raster/decoders/decoder.h"
#include "raster/error.h"

namespace raster {

std::unique_ptr<Decoder> open_jpeg2000(File, const std::string& name)
{
    throw Error(ErrorKind::unsupported, about_file("jpeg2000", name) + ": not read yet");
}

}  // namespace raster
