// Placeholder until the reader is written.

#include "raster/decoders/decoder.h"
#include "raster/error.h"

namespace raster {

std::unique_ptr<Decoder> open_ico(File file, const std::string& name)
{
    return open_with_qt(std::move(file), name);
}

}  // namespace raster
