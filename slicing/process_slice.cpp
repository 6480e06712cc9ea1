#include "app/korvel_app.h"
#include "app/result_lines.h"

#include "raster/file.h"
#include "slicing/paths.h"
#include "slicing/tile_name.h"

#include <algorithm>

void KorvelApp::process_slice(const std::filesystem::path& written, const QString& prefix, const QString& suffix,
                              std::uint64_t index, const QString& file_format)
{
    const QString filename = korvel::tile_name(prefix, suffix, index, file_format);
    const QString output_path = korvel::join_path(output_dir, filename);
    raster::move_into_place(written, korvel::to_path(output_path));
    // The line is usually there already, shown while the run wrote the
    // tile's temporary file.
    result_lines->show_lines(std::max(result_lines->shown(), index));
}
