#pragma once

#include <QString>

#include <cstdint>

namespace korvel {

// The file name of the tile a run counts as `index` (from 1): the prefix,
// the tile's number (index - 1) and the suffix, the empty ones left out,
// joined with "_", then "." and the format, e.g. "slice_3.png".
QString tile_name(const QString& prefix, const QString& suffix, std::uint64_t index, const QString& file_format);

}  // namespace korvel
