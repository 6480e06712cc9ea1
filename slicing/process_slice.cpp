#include "app/korvel_app.h"

#include "raster/file.h"
#include "raster/source.h"
#include "slicing/paths.h"
#include "slicing/tile_encoding.h"
#include "slicing/tile_grid.h"
#include "slicing/tiles_ahead.h"

#include <QListWidget>
#include <QStringList>

void KorvelApp::process_slice(raster::SourceImage& img, std::int64_t x, std::int64_t y, std::int64_t width,
                              std::int64_t height, const QString& prefix, const QString& suffix, std::uint64_t index,
                              const QString& file_format)
{
    QStringList parts;
    if (!prefix.isEmpty())
        parts << prefix;
    parts << QString::number(index - 1);
    if (!suffix.isEmpty())
        parts << suffix;
    const QString filename = parts.join('_') + '.' + file_format;
    const QString output_path = korvel::join_path(output_dir, filename);

    // During a run the box was cut and encoded already, on a worker; the
    // box is worked out here only for a call outside a run.
    const std::vector<std::uint8_t> bytes =
        tiles_ahead_ ? tiles_ahead_->take(index)
                     : korvel::encode_tile(img.pixels(),
                                           korvel::tile_box(static_cast<std::uint64_t>(x),
                                                            static_cast<std::uint64_t>(y), width, height, slice_size),
                                           file_format);
    raster::write_file(korvel::to_path(output_path), bytes);

    result_list->addItem(output_path);
}
