#pragma once

#include "raster/crop.h"
#include "raster/image.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

namespace korvel {

// The file content of one tile: the box cut from the decoded source, then
// PNG in its own layout, or for "jpg" RGB JPEG of quality 95 (RGBA
// flattened onto white first). Safe to call from several threads at once.
// A `stop` set meanwhile ends a large tile's encode early, with
// raster::Stopped.
std::vector<std::uint8_t> encode_tile(const raster::Image& pixels, const raster::Box& box, const QString& file_format,
                                      const std::atomic<bool>* stop = nullptr);

}  // namespace korvel
